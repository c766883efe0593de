#include "app/video_file_source.h"

#include <cmath>

#include "app/start_request.h"

namespace halvit {

SourceOptions videoFileSourceOptions(const VideoFileProbe& probe, int copy, int count,
                                     const std::string& codec) {
  SourceOptions o;
  o.kind = kSourceSynthetic;
  o.syntheticIndex = copy;
  o.syntheticWidth = probe.width;
  o.syntheticHeight = probe.height;
  o.file = probe.path;
  o.passthrough = probe.passthrough;
  o.fileKbps = probe.videoKbps;
  // Halves round away from zero; a rate that rounds to nothing is no rate.
  const long rounded = probe.fps > 0 ? std::lround(probe.fps) : 0;
  o.fps = rounded > 0 ? static_cast<int>(rounded) : 30;
  // The session carries the file's own sound; no cursor to draw.
  o.cursor = false;
  o.audio = false;
  o.codec = probe.passthrough ? probe.videoCodecId : codec;
  std::string base = probe.fileName;
  const std::size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  o.label = clampLabel(count < 2 ? base : base + " " + std::to_string(copy + 1));
  return o;
}

}  // namespace halvit
