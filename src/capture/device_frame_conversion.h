#pragma once
// Turning what a capture device sends (NV12, YUY2, UYVY, MJPEG, 24- or 32-bit
// RGB) into BGRA rows: MJPEG is decoded whole, every other format converts
// just the rectangle asked for, straight into the destination.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvit {

// One device buffer in the device's pixel format (a kPixel* code).
struct DeviceFrameView {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::uint32_t pixelFormat = 0;
  int width = 0;
  int height = 0;
  int bytesPerLine = 0;  // ignored for MJPEG
};

// The frame in a format copyRectToBgra reads: MJPEG decoded into `scratch`
// as BGRA, anything else unchanged. False for a buffer too short for its
// size, a picture that does not decode to that size, or a format not listed.
bool uncompressDeviceFrame(const DeviceFrameView& in, std::vector<std::uint8_t>& scratch,
                           DeviceFrameView* out);

// Writes the rectangle as tight BGRA rows (w * 4 bytes each) to `bgra`.
// x, y, w and h are even and inside the frame. 24-bit and YUV pixels get
// alpha 255; 32-bit pixels keep the fourth byte the device sent.
bool copyRectToBgra(const DeviceFrameView& frame, int x, int y, int w, int h, std::uint8_t* bgra);

}  // namespace halvit
