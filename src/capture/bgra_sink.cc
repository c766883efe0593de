#include "capture/bgra_sink.h"

#include <mutex>
#include <vector>

#include "libyuv/convert_argb.h"

namespace halvit {

namespace {

// The conversion buffer shared by the copies of one wiring's NV12 callback.
struct ConversionBuffer {
  std::mutex mutex;
  std::vector<std::uint8_t> pixels;  // guarded by mutex
};

}  // namespace

void wireBgraSink(ICapture& capture, BgraFrameCallback sink) {
  if (!sink) return;
  capture.setBgraCallback(sink);
  auto buffer = std::make_shared<ConversionBuffer>();
  capture.setNv12Callback([sink, buffer](const std::uint8_t* y, int yStride,
                                         const std::uint8_t* uv, int uvStride, int width,
                                         int height, std::int64_t timestampUs) {
    // A stride shorter than a row would read outside the planes; a chroma
    // row of an odd width holds one more byte than the width.
    if (!y || !uv || width < 1 || height < 1 || yStride < width ||
        uvStride < std::int64_t{width} + (width & 1)) {
      return;
    }
    std::lock_guard<std::mutex> lock(buffer->mutex);
    buffer->pixels.resize(static_cast<std::size_t>(width) * height * 4);
    // libyuv's ARGB is B, G, R, A in memory: BGRA with alpha 255.
    if (libyuv::NV12ToARGB(y, yStride, uv, uvStride, buffer->pixels.data(), width * 4, width,
                           height) != 0) {
      return;
    }
    sink(buffer->pixels.data(), width, height, width * 4, timestampUs);
  });
}

}  // namespace halvit
