#pragma once
// The records every transcode shares: one output's options and result, the
// job of an H.264 pass, the progress function, the per-input working record,
// the target bit rate rule, and putting a finished file in place.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/media_reader.h"
#include "os/picture_geometry.h"

namespace halvit {

struct TranscodeOptions {
  int maxLongSide = 0;      // 0 or less: only the built-in size limits
  bool audio = true;        // carry the input's audio when there is some
  double bitsPerPixel = 0;  // 0 or less: the path's default
  int minKbps = 0;          // below 1: a floor of 1000 kbit/s
};

struct TranscodeResult {
  bool ok = false;                 // the output exists under its final name
  bool canceled = false;
  bool outputNotWritable = false;  // the output's folder is missing, denied or read-only
  std::string error;               // user-facing reason when not ok and not canceled
  std::vector<std::string> notes;  // what the transcode changed, user-facing
  // A finished file that could not take its final name is kept here instead
  // of being thrown away; empty otherwise.
  std::string keptPath;
};

struct TranscodeJob {
  std::string output;  // final MP4 path, UTF-8
  TranscodeOptions options;
};

// Fraction done: up to 0.99 while reading, 1.0 once at the end of a success.
using TranscodeProgress = std::function<void(double)>;

constexpr double kH264BitsPerPixel = 0.12;
constexpr double kAv1BitsPerPixel = 0.08;

// The per-input working record of one pass. Owns its reader.
struct TranscodeContext {
  TranscodeContext() = default;
  TranscodeContext(const TranscodeContext&) = delete;
  TranscodeContext& operator=(const TranscodeContext&) = delete;

  std::string path;
  std::unique_ptr<os::MediaReader> reader;
  int videoStream = 0;
  int audioStream = 0;
  bool hasAudio = false;
  int audioSampleRate = 0;
  int audioChannels = 0;
  std::int64_t duration = 0;  // 100-ns units; 0 when unknown
  int sourceWidth = 0;        // as shown: rotation applied
  int sourceHeight = 0;
  int sourceRotation = 0;     // clockwise degrees the decoded frames still need
  bool sourceMirror = false;  // and then mirrored left to right
  os::PictureColour colour;   // what the decoded pictures' values mean
  double sourceBitrate = 0;   // bit/s of the whole file; 0 when unknown
  int width = 0;              // encoded size: the picture's frame
  int height = 0;
  // The decoded picture's geometry: the decode size, the picture turned
  // upright and scaled, and the frame it is padded into.
  os::PictureFit picture;
  std::uint32_t frameRateNum = 30;
  std::uint32_t frameRateDen = 1;  // includes frameStep
  double fps = 30.0;
  int frameStep = 1;
  std::int64_t frameDuration = 0;  // 100-ns units
  double bitrate = 0;
  std::string partialPath;
  int gop = 30;
  std::vector<std::string> notes;
};

// The target bit rate in bit/s of a w x h output at the context's rate, with
// the path's default bits per pixel.
double transcodeTargetBitrate(const TranscodeContext& context, int width, int height,
                              const TranscodeOptions& options, double defaultBitsPerPixel);

// The partial name a transcode writes under until the file is complete.
std::string partialOutputPath(const std::string& output);

// Moves a finished partial file to `output`, replacing any file there, and
// logs the summary. When the move fails the finished file is kept under a
// free name beside the output (or its partial name), which `keptPath` and
// the error name; false.
bool finishTranscodeOutput(const TranscodeContext& context, const std::string& output,
                           const std::string& partialPath, std::uint64_t frames,
                           double askedBitrate, TranscodeResult& result);

// Deletes a file when it exists; errors are ignored.
void deleteTranscodeFile(const std::string& path);

}  // namespace halvit
