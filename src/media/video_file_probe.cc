/*
 * Names a probe's outcome from two flags, `passthrough` being tested before `ok`.
 */
#include "media/video_file_probe.h"

namespace halvit {

std::string videoFileVerdict(const VideoFileProbe& probe) {
  if (probe.passthrough) return "passthrough";
  return probe.ok ? "live encode" : "unusable";
}

}  // namespace halvit
