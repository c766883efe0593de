#pragma once
// Small video and audio files for the media tests, made with the ffmpeg
// command line into a scratch folder the first time a test asks for each,
// once per test program, and removed when the program ends.
#include <string>
#include <vector>

namespace halvit::mediatest {

// The path of fixture `name` (see media_fixtures.cc for the list), made on
// first use. Empty when it cannot be made here; `why` then says why (no
// encoder for it, or ffmpeg failed).
std::string fixturePath(const std::string& name, std::string* why = nullptr);

// Whether this ffmpeg build has the named encoder.
bool hasEncoder(const std::string& encoder);

// Runs a program (searched on PATH) with `args`, standard output into
// `output` when given; the exit code, or -1 when it could not run.
int runProgram(const std::vector<std::string>& args, std::string* output = nullptr);

// A file's first picture as the ffmpeg tool shows it (its display matrix
// applied), as tight RGB; empty when ffmpeg cannot decode it.
struct ShownPicture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  // The colour at (x, y), as {r, g, b}.
  std::vector<int> at(int x, int y) const;
};
ShownPicture ffmpegShownPicture(const std::string& path);

// What ffprobe says a file shows: its video packets not marked to be
// discarded (an edit list's hidden ones are), and its length in seconds.
// Zero of each when ffprobe cannot read it.
struct FfprobeShown {
  int frames = 0;
  double seconds = 0;
};
FfprobeShown ffprobeShown(const std::string& path);

// Each picture FFmpeg's command line shows of a file's first video track, in
// seconds from the first, as it lays them on its timeline (an edit list's
// hidden pictures left out, a transport stream's clock played on across
// its jumps), and where the last one ends. Empty when ffmpeg cannot decode it.
std::vector<double> ffmpegPictureTimes(const std::string& path, double* end = nullptr);

// Where a file's first sound track rises above `level` (of 32768) after at
// least 0.1 s below it, in seconds from the file's start, as ffmpeg hears it
// with every sample at its time (silence in a gap). Empty when ffmpeg cannot
// decode it.
std::vector<double> ffmpegSoundOnsets(const std::string& path, int level);

// The scratch folder the fixtures live in.
std::string fixtureFolder();

// How combed a luma plane is: the mean of |2 row - row above - row below|.
// Woven fields of a moving picture score several times what a whole frame
// does.
double combing(const unsigned char* luma, int stride, int width, int height);

}  // namespace halvit::mediatest

// Skips the calling test, with the reason, when a fixture cannot be made.
#define HALVIT_FIXTURE_OR_SKIP(var, name)                                    \
  std::string var;                                                           \
  do {                                                                       \
    std::string why_;                                                        \
    var = ::halvit::mediatest::fixturePath(name, &why_);                     \
    if (var.empty()) GTEST_SKIP() << "fixture " << (name) << ": " << why_;   \
  } while (0)
