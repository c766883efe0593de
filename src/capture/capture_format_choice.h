#pragma once
// Choosing which of a capture device's formats to pin for a requested mode:
// the same size, preferably the requested pixel format, preferably a
// frame-interval range that holds the requested rate; and the two ways the
// device capture names a pixel format.
#include <cstdint>
#include <string>

#include "capture/capture.h"

namespace halvit {

namespace os {
class VideoDevice;
}

// For the device capture's log lines: "RGB24", "RGB32", "ARGB32", "YUY2",
// "UYVY", "NV12", "MJPG", else "other".
std::string connectedSubtypeName(std::uint32_t pixelFormat);
// The names a DeviceMode's format uses: as above with ARGB32 as "RGB32".
std::string pinnedSubtypeName(std::uint32_t pixelFormat);

// Pins the best capability for `mode` with the requested frame interval
// clamped to its range, logging what it did. Returns the pinned pixel
// format, or 0 when nothing matched or the device refused; never fails the
// caller's start.
std::uint32_t pinCaptureFormat(os::VideoDevice& device, const DeviceMode& mode);

}  // namespace halvit
