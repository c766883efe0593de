/*
 * Checks a device buffer and converts a rectangle of it to BGRA. The first function must succeed
 * before the second is used, because it does the length check that the copy relies on, and it
 * replaces MJPEG with a decoded picture the copy can read. Other formats pass through as a view of
 * the device's own buffer, so no pixels move until the rectangle is known.
 */
#include "capture/device_frame_conversion.h"

#include <cstring>

#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "os/image_codec.h"
#include "os/video_devices.h"

namespace halvit {
namespace {

// The fewest bytes the frame can occupy, or 0 for an unsupported format or too short a line. The
// last packed row may lack its padding: 638x2 in 24-bit with 1916-byte lines needs 1916 + 1914 =
// 3830. NV12 counts whole lines, with chroma rounded up, so 5 rows need 5 + 3 lines.
std::size_t packedLength(const DeviceFrameView& f) {
  const int bpp = os::packedBytesPerPixel(f.pixelFormat);
  if (bpp == 0 || f.bytesPerLine < f.width * bpp) return 0;
  const std::size_t rows = static_cast<std::size_t>(f.bytesPerLine) * (f.height - 1);
  const std::size_t last = static_cast<std::size_t>(f.width) * bpp;
  if (f.pixelFormat == os::kPixelNv12)
    return static_cast<std::size_t>(f.bytesPerLine) * (f.height + (f.height + 1) / 2);
  return rows + last;
}

}  // namespace

bool uncompressDeviceFrame(const DeviceFrameView& in, std::vector<std::uint8_t>& scratch,
                           DeviceFrameView* out) {
  if (!in.data || in.width < 1 || in.height < 1) return false;
  if (in.pixelFormat != os::kPixelMjpeg) {
    const std::size_t need = packedLength(in);
    if (need == 0 || in.length < need) return false;
    *out = in;
    return true;
  }
  os::DecodedImage picture = os::decodeJpeg(in.data, in.length);
  // A different size is refused because callers choose rectangles by the device's stated size.
  if (!picture.ok() || picture.width != in.width || picture.height != in.height) return false;
  // `out` points into `scratch`, so the caller must keep it unchanged for as long as the view is
  // used.
  scratch = std::move(picture.bgra);
  *out = DeviceFrameView{scratch.data(), scratch.size(), os::kPixelXbgr32,
                         in.width,       in.height,      in.width * 4};
  return true;
}

bool copyRectToBgra(const DeviceFrameView& f, int x, int y, int w, int h, std::uint8_t* bgra) {
  if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > f.width || y + h > f.height) return false;
  const int dstStride = w * 4;
  const std::uint8_t* row = f.data + static_cast<std::size_t>(y) * f.bytesPerLine;
  switch (f.pixelFormat) {
    case os::kPixelYuyv:
      // Two bytes per pixel, with chroma shared by each pair, so an odd x would start in the
      // middle of a pair.
      return libyuv::YUY2ToARGB(row + x * 2, f.bytesPerLine, bgra, dstStride, w, h) == 0;
    case os::kPixelUyvy:
      return libyuv::UYVYToARGB(row + x * 2, f.bytesPerLine, bgra, dstStride, w, h) == 0;
    case os::kPixelNv12: {
      const std::uint8_t* uv = f.data + static_cast<std::size_t>(f.bytesPerLine) * f.height +
                               static_cast<std::size_t>(y / 2) * f.bytesPerLine + x;
      return libyuv::NV12ToARGB(row + x, f.bytesPerLine, uv, f.bytesPerLine, bgra, dstStride, w,
                                h) == 0;
    }
    case os::kPixelBgr24:
      // libyuv's RGB24 is blue, green, red in memory, as the device sends it.
      return libyuv::RGB24ToARGB(row + x * 3, f.bytesPerLine, bgra, dstStride, w, h) == 0;
    case os::kPixelBgr32:
    case os::kPixelXbgr32:
    case os::kPixelAbgr32:
      for (int i = 0; i < h; ++i)
        std::memcpy(bgra + static_cast<std::size_t>(i) * dstStride,
                    row + static_cast<std::size_t>(i) * f.bytesPerLine + x * 4, dstStride);
      return true;
    default:
      return false;
  }
}

}  // namespace halvit
