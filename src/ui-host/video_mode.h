#pragma once
// The "video" mode, a console tool over the video-file code: "probe" prints
// what the program makes of a file, "transcode" re-encodes it into a file
// that can be sent as it is, "play" plays it through the file capture and
// the passthrough encoder as a stream would (nothing is sent) and counts
// what comes out, decoding AV1 again to prove it decodes.
#include <cstdint>
#include <string>
#include <vector>

namespace halvit {

struct VideoFileProbe;

// The play verb's options.
struct VideoPlayOptions {
  int seconds = 8;         // at least 1
  std::int64_t drop = -1;  // sequence number of the one unit kept from the encoder; -1 none
  bool live = false;
  bool noDecode = false;
  bool audioIdle = false;
};

// False, with the reason in `error` when given, when "--seconds" (1 or more)
// or "--drop" (-1 or more) is not one whole number in range.
bool readVideoPlayOptions(int argc, char** argv, VideoPlayOptions& options,
                          std::string* error = nullptr);

// What is wrong with the values of a video verb's options and operands that
// opening no file can tell (play's numbers, transcode's codec, an output that
// is the input); empty when nothing. `argv` is VideoArguments' option shape.
std::string videoValueProblem(int argc, char** argv, const std::vector<std::string>& operands);

// Where a transcode goes when no output is named: the input without the file
// name's extension, plus ".halvit-av1.mp4" (AV1) or ".halvit.mp4".
std::string defaultTranscodeOutput(const std::string& input, bool av1);

// The probe's lines on standard output.
void printVideoProbe(const VideoFileProbe& probe);

// Exit codes: 0 success; 1 the file (or the transcoded output) cannot be
// streamed as it is, or the transcode failed; 3 the file capture did not
// open or start; 64 usage error.
int runVideo(int argc, char** argv);

}  // namespace halvit
