#include "app/developer_sources.h"

#include <cmath>

#include "app/start_request.h"

namespace halvit {

SourceOptions syntheticPatternOptions(int n, int width, int height, int fps,
                                      const std::string& codec, const std::string& audio) {
  SourceOptions options;
  options.kind = kSourceSynthetic;
  options.syntheticIndex = n;
  options.syntheticWidth = width;
  options.syntheticHeight = height;
  options.syntheticAudio = audio;
  options.fps = fps;
  options.cursor = false;
  options.audio = false;
  options.codec = codec;
  options.label = "Synth " + std::to_string(n + 1);
  return options;
}

std::string videoFileBaseName(const std::string& fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string::npos || dot == 0) return fileName;
  return fileName.substr(0, dot);
}

SourceOptions videoFileCopyOptions(const VideoFileProbe& probe, const std::string& path, int n,
                                   int count, const std::string& codec) {
  SourceOptions options;
  options.kind = kSourceSynthetic;
  options.syntheticIndex = n;
  options.syntheticWidth = probe.width;
  options.syntheticHeight = probe.height;
  options.file = path;
  options.passthrough = probe.passthrough;
  options.fileKbps = probe.videoKbps;
  // Halves round away from zero; a rate that rounds to nothing is no rate.
  const long rounded = probe.fps > 0 ? std::lround(probe.fps) : 0;
  options.fps = rounded > 0 ? static_cast<int>(rounded) : 30;
  options.cursor = false;
  options.audio = false;
  options.codec = probe.passthrough ? probe.videoCodecId : codec;
  const std::string base = videoFileBaseName(probe.fileName);
  options.label = clampLabel(count < 2 ? base : base + " " + std::to_string(n + 1));
  return options;
}

}  // namespace halvit
