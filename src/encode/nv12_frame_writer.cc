/*
 * Turns a library frame into tight NV12 at the encode size, trying the cheapest route first.
 * writeNv12 picks the route by buffer type: NV12 planes and GPU read-backs both end in placeNv12,
 * which copies when sizes match and scales otherwise. What is left, including a GPU frame whose
 * read-back failed, goes through I420.
 */
#include "encode/nv12_frame_writer.h"

#include "api/video/i420_buffer.h"
#include "capture/frame_adapters.h"
#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"

namespace halvit {
namespace {

// Copies or box-scales NV12 planes into the tight destination.
bool placeNv12(const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride,
               int sourceWidth, int sourceHeight, int width, int height,
               std::uint8_t* destination) {
  std::uint8_t* dy = destination;
  std::uint8_t* duv = destination + static_cast<std::size_t>(width) * height;
  // Interleaved UV needs an even row length, so odd widths round up: at 5x3 the luma takes 15
  // bytes, then come 2 chroma rows of 6 bytes.
  const int duvStride = (width + 1) & ~1;
  if (sourceWidth == width && sourceHeight == height) {
    libyuv::CopyPlane(y, yStride, dy, width, width, height);
    libyuv::CopyPlane(uv, uvStride, duv, duvStride, duvStride, (height + 1) / 2);
    return true;
  }
  return libyuv::NV12Scale(y, yStride, uv, uvStride, sourceWidth, sourceHeight, dy, width, duv,
                           duvStride, width, height, libyuv::kFilterBox) == 0;
}

}  // namespace

bool writeNv12(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, int width, int height,
               std::uint8_t* destination, std::vector<std::uint8_t>& scratch) {
  if (!buffer || width <= 0 || height <= 0) return false;
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNV12) {
    const webrtc::NV12BufferInterface* nv12 = buffer->GetNV12();
    return placeNv12(nv12->DataY(), nv12->StrideY(), nv12->DataUV(), nv12->StrideUV(),
                     nv12->width(), nv12->height(), width, height, destination);
  }
  if (const D3D11VideoFrameBuffer* gpu = asD3D11VideoFrameBuffer(buffer.get())) {
    const auto& frame = gpu->nativeFrame();
    if (frame && frame->readNv12(scratch)) {
      const int fw = frame->width();
      const int fh = frame->height();
      // The read-back is laid out as tight NV12 of the frame's own size, for 4x2 that is 12 bytes
      // with UV from byte 8. A shorter scratch is not read; control falls through to ToI420.
      if (scratch.size() >= static_cast<std::size_t>(fw) * fh * 3 / 2)
        return placeNv12(scratch.data(), fw, scratch.data() + static_cast<std::size_t>(fw) * fh,
                         fw, fw, fh, width, height, destination);
    }
  }
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
  if (!i420) return false;
  if (i420->width() != width || i420->height() != height) {
    // ToI420 may hand back the source's own buffer, so scaling writes into a new one.
    rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(width, height);
    scaled->ScaleFrom(*i420);
    i420 = scaled;
  }
  return libyuv::I420ToNV12(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
                            i420->DataV(), i420->StrideV(), destination, width,
                            destination + static_cast<std::size_t>(width) * height,
                            (width + 1) & ~1, width, height) == 0;
}

}  // namespace halvit
