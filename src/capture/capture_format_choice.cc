/*
 * Picks one of the formats a capture device offers and sets it on the device. Capabilities are
 * filtered by exact size and by whether their pixel format has a known name, then scored, and the
 * winner's interval range bounds the requested rate. The naming functions serve both the matching
 * and the log, so a name must equal the text a DeviceMode carries.
 */
#include "capture/capture_format_choice.h"

#include <vector>

#include "diagnostics/log.h"
#include "os/video_devices.h"

namespace halvit {
namespace {

// Naming a format in pinnedSubtypeName also makes it eligible for pinning.
bool consumable(std::uint32_t pixelFormat) { return pinnedSubtypeName(pixelFormat) != "other"; }

void logDevice(const std::string& text) { logLine("v4l2", text); }

}  // namespace

std::string connectedSubtypeName(std::uint32_t pixelFormat) {
  if (pixelFormat == os::kPixelAbgr32) return "ARGB32";
  return pinnedSubtypeName(pixelFormat);
}

std::string pinnedSubtypeName(std::uint32_t pixelFormat) {
  switch (pixelFormat) {
    case os::kPixelBgr24:
      return "RGB24";
    case os::kPixelBgr32:
    case os::kPixelXbgr32:
    case os::kPixelAbgr32:
      return "RGB32";
    case os::kPixelYuyv:
      return "YUY2";
    case os::kPixelUyvy:
      return "UYVY";
    case os::kPixelNv12:
      return "NV12";
    case os::kPixelMjpeg:
      return "MJPG";
    default:
      return "other";
  }
}

std::uint32_t pinCaptureFormat(os::VideoDevice& device, const DeviceMode& mode) {
  const std::vector<os::VideoCapability> caps = device.capabilities();
  if (caps.empty()) return 0;
  const int wantFps = mode.fps >= 1 ? mode.fps : 30;
  // Intervals count 100 ns units, rounded to nearest: 30 fps gives 333333 and 60 fps gives 166667.
  const auto wantInterval = static_cast<std::int64_t>(10'000'000.0 / wantFps + 0.5);

  const os::VideoCapability* chosen = nullptr;
  int bestScore = -1;
  for (const auto& cap : caps) {
    if (cap.width != mode.width || cap.height != mode.height || !consumable(cap.pixelFormat))
      continue;
    // Format weighs 2 and rate 1, so the requested format at an unsuitable rate (2) beats another
    // format at the right rate (1). Even a score of 0 beats the initial -1, and ties keep the
    // capability listed first.
    int score = mode.format.empty() || mode.format == pinnedSubtypeName(cap.pixelFormat) ? 2 : 0;
    if (cap.minInterval <= wantInterval && wantInterval <= cap.maxInterval) score += 1;
    if (score > bestScore) {
      bestScore = score;
      chosen = &cap;
    }
  }
  if (!chosen) {
    logDevice("no capture cap matches " + std::to_string(mode.width) + "x" +
              std::to_string(mode.height) +
              " in a format this backend can consume - leaving the pin at its default");
    return 0;
  }
  const std::string name = pinnedSubtypeName(chosen->pixelFormat);
  if (!mode.format.empty() && mode.format != name) {
    logDevice("requested format " + mode.format + " is not available here - using " + name +
              " at the same resolution");
  }
  // A bound of 0 is ignored. Asking for 60 fps (166667) where the minimum is 333333 gives 333333,
  // or 30 fps.
  std::int64_t interval = wantInterval;
  if (chosen->minInterval > 0 && chosen->minInterval > interval) interval = chosen->minInterval;
  if (chosen->maxInterval > 0 && chosen->maxInterval < interval) interval = chosen->maxInterval;

  std::int64_t effective = interval;
  os::HRESULT hr = device.setFormat(chosen->pixelFormat, chosen->width, chosen->height, interval);
  if (os::failed(hr)) {
    // Some devices take only the interval they enumerate as their default.
    effective = chosen->defaultInterval;
    hr = device.setFormat(chosen->pixelFormat, chosen->width, chosen->height, effective);
    if (os::succeeded(hr))
      logDevice("device rejected a pinned frame interval - running at its enumerated default");
  }
  const bool pinned = os::succeeded(hr);
  const std::int64_t fps = effective > 0 ? 10'000'000 / effective : 0;
  logDevice(std::string(pinned ? "pinned " : "SetFormat FAILED for ") + std::to_string(mode.width) +
            "x" + std::to_string(mode.height) + " " + name + " @" + std::to_string(fps) +
            "fps (requested " + (mode.format.empty() ? std::string("any") : mode.format) + " @" +
            std::to_string(wantFps) + ")");
  return pinned ? chosen->pixelFormat : 0;
}

}  // namespace halvit
