/*
 * Turns captured BGRA, NV12, native and already encoded pictures into WebRTC video frames. Raw
 * pictures take one path: mapTimestamp puts the capture time on the library's clock, adaptFrame
 * decides whether the frame goes on and with what crop, size and padding, the pixels are converted
 * or scaled into a pooled buffer, and handOn sends it out. Native frames that need no change are
 * wrapped instead of copied, and encoded units skip adaptation. The timestamp mapping, the readied
 * size and the recent units carry over from call to call without a lock here, so pushes must come
 * one at a time.
 */
#include "capture/frame_adapters.h"

#include <algorithm>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "api/video/color_space.h"
#include "api/video/nv12_buffer.h"
#include "api/video/video_frame.h"
#include "diagnostics/log.h"
#include "libyuv/convert.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"
#include "os/picture_geometry.h"
#include "rtc_base/time_utils.h"

namespace halvit {

namespace {

// Clears the lowest bit: 721 becomes 720. NV12 and I420 share one chroma sample among 2x2 pixels,
// so odd sizes and offsets would not line up with it.
constexpr std::int32_t even(std::int64_t v) { return static_cast<std::int32_t>(v & ~1LL); }
constexpr std::int32_t evenAtLeast2(std::int64_t v) { return std::max<std::int32_t>(even(v), 2); }

std::size_t nv12Bytes(int w, int h) {
  return static_cast<std::size_t>(w) * h + static_cast<std::size_t>(w) * (h / 2);
}

// Copies `height` Y rows and height / 2 UV rows of `width` bytes each.
void nv12PlaneCopy(const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride,
                   webrtc::NV12Buffer& out, int width, int height) {
  // Both planes take `width` bytes a row, since a UV row holds width / 2 pairs of two bytes. The
  // halved height counts on the even crop sizes from adaptFrame.
  libyuv::CopyPlane(y, yStride, out.MutableDataY(), out.StrideY(), width, height);
  libyuv::CopyPlane(uv, uvStride, out.MutableDataUV(), out.StrideUV(), width, height / 2);
}

}  // namespace

// ---- Colour and rotation ----

webrtc::VideoRotation webrtcRotation(int degrees) {
  // Anything but these three values, such as 360 or -90, means no rotation.
  switch (degrees) {
    case 90: return webrtc::kVideoRotation_90;
    case 180: return webrtc::kVideoRotation_180;
    case 270: return webrtc::kVideoRotation_270;
    default: return webrtc::kVideoRotation_0;
  }
}

absl::optional<webrtc::ColorSpace> webrtcColorSpace(const VideoColour& colour) {
  if (!colour.specified()) return absl::nullopt;
  webrtc::ColorSpace space;
  // 255 is no code point of any of the three: an out-of-range value fails.
  const auto code = [](int value) {
    // A plain cast would wrap: 300 would become 44 and could pass for a real code point.
    return static_cast<std::uint8_t>(value < 0 || value > 255 ? 255 : value);
  };
  // One rejected field drops the whole description, so a frame never carries a half-filled colour
  // space.
  if (!space.set_primaries_from_uint8(code(colour.primaries)) ||
      !space.set_transfer_from_uint8(code(colour.transfer)) ||
      !space.set_matrix_from_uint8(code(colour.matrix)) ||
      !space.set_range_from_uint8(static_cast<std::uint8_t>(
          colour.fullRange ? webrtc::ColorSpace::RangeID::kFull
                           : webrtc::ColorSpace::RangeID::kLimited)))
    return absl::nullopt;
  return space;
}

// ---- Native buffers ----

std::string_view storageRepresentation(const webrtc::VideoFrameBuffer& buffer) {
  // An empty view stands for any buffer that is not one of ours, so callers can compare the result
  // without a null check.
  if (buffer.type() != webrtc::VideoFrameBuffer::Type::kNative) return {};
  const auto* ours = dynamic_cast<const HalvitNativeBuffer*>(&buffer);
  return ours ? ours->storageRepresentation() : std::string_view{};
}

const EncodedFrameBuffer* asEncodedFrameBuffer(const webrtc::VideoFrameBuffer* buffer) {
  if (!buffer || storageRepresentation(*buffer) != kEncodedStorageRepresentation) return nullptr;
  // The cast is unchecked: it holds as long as no other class returns
  // kEncodedStorageRepresentation.
  return static_cast<const EncodedFrameBuffer*>(buffer);
}

const D3D11VideoFrameBuffer* asD3D11VideoFrameBuffer(const webrtc::VideoFrameBuffer* buffer) {
  if (!buffer || buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) return nullptr;
  return dynamic_cast<const D3D11VideoFrameBuffer*>(buffer);
}

// A buffer without a frame reports 0 x 0, and ToI420 then returns null.
int D3D11VideoFrameBuffer::width() const { return nativeFrame_ ? nativeFrame_->width() : 0; }
int D3D11VideoFrameBuffer::height() const { return nativeFrame_ ? nativeFrame_->height() : 0; }

rtc::scoped_refptr<webrtc::I420BufferInterface> D3D11VideoFrameBuffer::ToI420() {
  if (!nativeFrame_) return nullptr;
  const int w = nativeFrame_->width();
  const int h = nativeFrame_->height();
  if (w < 1 || h < 1) return nullptr;
  std::vector<std::uint8_t> nv12;
  // A failed or short readback gives null, not a partly filled picture.
  if (!nativeFrame_->readNv12(nv12) || nv12.size() < nv12Bytes(w, h)) return nullptr;
  auto i420 = webrtc::I420Buffer::Create(w, h);
  const std::uint8_t* y = nv12.data();
  // The readback is packed: w * h bytes of Y, then the UV rows, both with a stride of w.
  const std::uint8_t* uv = y + static_cast<std::size_t>(w) * h;
  if (libyuv::NV12ToI420(y, w, uv, w, i420->MutableDataY(), i420->StrideY(), i420->MutableDataU(),
                         i420->StrideU(), i420->MutableDataV(), i420->StrideV(), w, h) != 0) {
    return nullptr;
  }
  return i420;
}

int EncodedFrameBuffer::width() const { return accessUnit_ ? accessUnit_->width : 0; }
int EncodedFrameBuffer::height() const { return accessUnit_ ? accessUnit_->height : 0; }

rtc::scoped_refptr<webrtc::I420BufferInterface> EncodedFrameBuffer::ToI420() {
  // Nothing is decoded here: software that asks for pixels gets a black picture of the unit's
  // size, or 2 in place of a missing side.
  const int w = width() < 1 ? 2 : width();
  const int h = height() < 1 ? 2 : height();
  auto i420 = webrtc::I420Buffer::Create(w, h);
  webrtc::I420Buffer::SetBlack(i420.get());
  return i420;
}

// ---- VideoFrameSource ----

rtc::scoped_refptr<VideoFrameSource> VideoFrameSource::create() {
  return rtc::make_ref_counted<VideoFrameSource>();
}

// The library's rate limit judges each frame by the time it was captured: a
// capture thread that runs late hands over frames in bursts, and judged by
// arrival the second of two close frames would be dropped although the two
// were captured a frame interval apart.
AdaptResult VideoFrameSource::adaptFrame(int width, int height, std::int64_t timestampUs,
                                         const PictureArea& picture) {
  AdaptResult r;
  int outW = 0, outH = 0, cropW = 0, cropH = 0, cropX = 0, cropY = 0;
  // When the library drops the frame, r goes back as constructed; deliver is set to true only near
  // the end, and each caller checks it.
  if (!AdaptFrame(width, height, timestampUs, &outW, &outH, &cropW, &cropH, &cropX, &cropY)) return r;
  std::int64_t w = outW;
  std::int64_t h = outH;

  // Our height ceiling, not below the codec's minimum picture.
  const std::int32_t ceiling = maxOutputHeight.load(std::memory_order_relaxed);
  // Lowers the height only, never raises it. For 1366x768 with a ceiling of 720, the width becomes
  // (1366 * 720 + 384) / 768 = 1281, then 1280 when made even.
  if (ceiling > 0 && h > ceiling && w > 0) {
    std::int64_t target = std::max<std::int64_t>(even(ceiling), 2);
    const std::int32_t minW = minOutputWidth.load(std::memory_order_relaxed);
    const std::int32_t minH = minOutputHeight.load(std::memory_order_relaxed);
    if (minW > 0 || minH > 0) {
      std::int64_t floor = minH;
      // The height at which the width still reaches minW, rounded up. For 1920x400 and a minW of
      // 640 it is 134; a ceiling of 100 is raised to that, and the width comes out as 642.
      if (minW > 0) floor = std::max<std::int64_t>(floor, (minW * h + w - 1) / w);
      floor = (floor + 1) & ~1LL;
      // The floor may lift the target, but not above the height the frame already has.
      if (target < floor) target = std::min<std::int64_t>(floor, even(h));
    }
    w = evenAtLeast2((w * target + h / 2) / h);
    h = target;
  }

  // Even offsets keep the crop on the start of a chroma sample; deliverNv12 halves cropY to find
  // the UV row.
  r.cropX = even(cropX);
  r.cropY = even(cropY);
  r.cropWidth = even(cropW);
  r.cropHeight = even(cropH);
  // The codec's longest side, by the one geometry every picture of a file
  // has: a picture padded into its frame is scaled as the frame would have
  // been and fitted first, then padded again; one factor for both sides,
  // and its padding never scaled into it.
  const std::int64_t limit = codecSizeLimit.load(std::memory_order_relaxed);
  // Padding is handled only when the picture is smaller than its frame and lies wholly inside it;
  // any other area is ignored and the frame is treated as a plain picture.
  const bool framed = !picture.whole() && w > 0 && h > 0 && cropW > 0 && cropH > 0 &&
                      (picture.width != width || picture.height != height) &&
                      picture.left >= 0 && picture.top >= 0 &&
                      picture.left + picture.width <= width &&
                      picture.top + picture.height <= height;
  os::PictureLimits limits;
  limits.maxSide = limit > 0 ? static_cast<int>(limit) : 0;
  limits.minSide = 2;
  std::int64_t beforeW = w;
  std::int64_t beforeH = h;
  if (framed) {
    // The scale the library and the ceiling have asked for. A full 1920x1080 crop reduced to
    // 960x540 gives 0.5, and the smaller ratio is taken if the sides differ.
    limits.maxScale = std::min(static_cast<double>(w) / cropW, static_cast<double>(h) / cropH);
    limits.minSide = os::kEncoderMinSide;
    const os::PictureFit fit = os::fitPicture(picture.width, picture.height, 1, 1, 0, limits);
    beforeW = picture.width;
    beforeH = picture.height;
    w = fit.frameWidth;
    h = fit.frameHeight;
    // The source is now the picture alone, replacing the library's crop, so the old padding is
    // left out and new padding comes from fit.
    r.cropX = even(picture.left);
    r.cropY = even(picture.top);
    r.cropWidth = std::max(2, even(picture.width));
    r.cropHeight = std::max(2, even(picture.height));
    // A placement that is not whole sends pushBgra and deliverNv12 down their padding path.
    r.placed = {fit.left, fit.top, fit.pictureWidth, fit.pictureHeight};
  } else if (w > 0 && h > 0 &&
             ((limit > 0 && (w > limit || h > limit)) || w < os::kEncoderMinSide ||
              h < os::kEncoderMinSide)) {
    // Fitted to the codec's side, and a picture that comes out thinner than
    // the encoders take (a wide one, or one the adaptation scaled down) is
    // padded to it, never stretched.
    limits.minSide = os::kEncoderMinSide;
    const os::PictureFit fit =
        os::fitPicture(static_cast<int>(w), static_cast<int>(h), 1, 1, 0, limits);
    w = fit.frameWidth;
    h = fit.frameHeight;
    // Set only when padding is needed; otherwise the frame is filled by an ordinary scale.
    if (fit.padded()) r.placed = {fit.left, fit.top, fit.pictureWidth, fit.pictureHeight};
  }
  // Logged when the size before fitting changes, not for each frame.
  if (limit > 0 && (beforeW > limit || beforeH > limit) &&
      (beforeW != loggedWidth_ || beforeH != loggedHeight_)) {
    loggedWidth_ = static_cast<std::int32_t>(beforeW);
    loggedHeight_ = static_cast<std::int32_t>(beforeH);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    logLine("video", "capture " + std::to_string(beforeW) + "x" + std::to_string(beforeH) +
                         " exceeds the " + std::to_string(limit) +
                         " px hardware codec limit - scaling to " +
                         (!r.placed.whole() ? std::to_string(r.placed.width) + "x" +
                                       std::to_string(r.placed.height) + " in a " + size + " frame"
                                 : size));
  }

  r.deliver = true;
  r.width = static_cast<std::int32_t>(w);
  r.height = static_cast<std::int32_t>(h);
  // Evening can leave nothing: a crop one pixel wide becomes 0 and the frame is dropped.
  if (r.cropWidth < 1 || r.cropHeight < 1 || r.width < 1 || r.height < 1) r.deliver = false;
  return r;
}

std::int64_t VideoFrameSource::mapTimestamp(std::int64_t captureUs, std::int64_t nowUs) {
  std::int64_t candidate = nowUs;
  // A missing time, or the same one again, falls back to the arrival time and leaves the offset
  // alone.
  if (captureUs > 0 && captureUs != lastCaptureTimestampUs_) {
    if (!timestampOffsetSet_) {
      // A capture time already on the library's clock goes on as it is: the
      // wall plays picture and sound in step by these times, and an offset
      // taken from the first frame would hold every picture back by however
      // long that one waited. Another clock is moved onto the library's.
      const std::int64_t behindUs = nowUs - captureUs;
      // Set once, from the first usable time. A capture time ahead of now counts as another clock,
      // as does one more than kSameClockWithinUs behind; the difference then becomes the offset.
      timestampOffsetUs_ = behindUs >= 0 && behindUs <= kSameClockWithinUs ? 0 : behindUs;
      timestampOffsetSet_ = true;
    }
    candidate = captureUs + timestampOffsetUs_;
    lastCaptureTimestampUs_ = captureUs;
  }
  // Strictly rising: if the last stamp was 5000000 and the candidate is 4990000, the frame gets
  // 5001000, one millisecond on.
  lastTimestampUs_ = candidate > lastTimestampUs_ ? candidate : lastTimestampUs_ + 1000;
  return lastTimestampUs_;
}

void VideoFrameSource::handOn(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                              std::int64_t timestampUs, const VideoColour& colour,
                              int rotation) {
  // Counted only when a frame really goes on: a GPU frame that could not be
  // read back is not an adapted frame.
  framesAdapted.fetch_add(1, std::memory_order_relaxed);
  // Both sizes are read before the buffer is moved into the frame below.
  outputWidth.store(buffer->width(), std::memory_order_relaxed);
  outputHeight.store(buffer->height(), std::memory_order_relaxed);
  OnFrame(webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(std::move(buffer))
              .set_rotation(webrtcRotation(rotation))
              .set_color_space(webrtcColorSpace(colour))
              .set_timestamp_us(timestampUs)
              .build());
}

void VideoFrameSource::readyOutput(int width, int height) {
  const bool nv12 = nv12Output.load(std::memory_order_relaxed) == 1;
  // Height takes bits 1 to 32 and width the bits above, so size and format compare as one number.
  // Callers pass sides of at least 1, so a real key is never 0 and 0 can mean that nothing was
  // readied yet.
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(width)) << 33) |
                            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(height)) << 1) |
                            (nv12 ? 1u : 0u);
  if (key == readiedFor_) return;
  // The first pictures come before any are wanted: ready what the encoder
  // holds while the next is converted (about two). A later change of size or
  // format may come while frames are wanted: one, which the frame needs anyway.
  const std::size_t count = readiedFor_ == 0 ? kKeptOutputPictures : 1;
  readiedFor_ = key;
  outputPool_.ready(evenAtLeast2(width), evenAtLeast2(height), nv12, count);
}

void VideoFrameSource::pushBgra(const std::uint8_t* bgra, int width, int height,
                                int strideBytes, std::int64_t timestampUs) {
  // A stride shorter than a row would read outside the picture.
  if (!bgra || width < 1 || height < 1 || strideBytes < std::int64_t{width} * 4) return;
  // Readies by the incoming size, before adaptation; an adapted output may have another size.
  readyOutput(width, height);
  const std::int64_t ts = mapTimestamp(timestampUs, rtc::TimeMicros());
  const AdaptResult r = adaptFrame(width, height, ts);
  if (!r.deliver) return;
  const std::uint8_t* crop =
      bgra + static_cast<std::ptrdiff_t>(r.cropY) * strideBytes + r.cropX * 4;
  if (!r.placed.whole()) {
    // Padded: placed as an NV12 picture is.
    auto temp = webrtc::NV12Buffer::Create(r.cropWidth, r.cropHeight);
    // libyuv names the format after the 32-bit word: its ARGB is B, G, R, A in memory on a
    // little-endian machine.
    libyuv::ARGBToNV12(crop, strideBytes, temp->MutableDataY(), temp->StrideY(),
                       temp->MutableDataUV(), temp->StrideUV(), r.cropWidth, r.cropHeight);
    AdaptResult whole = r;
    // The temporary already starts at the crop's corner, so applying the offsets again would read
    // beyond it.
    whole.cropX = whole.cropY = 0;
    deliverNv12(whole, temp->DataY(), temp->StrideY(), temp->DataUV(), temp->StrideUV(), ts);
    return;
  }
  // The colour conversion does not scale. When the sizes match it writes straight into the output;
  // otherwise it fills a temporary of the crop size, which is then scaled.
  const bool direct = r.width == r.cropWidth && r.height == r.cropHeight;

  if (nv12Output.load(std::memory_order_relaxed) == 1) {
    auto convert = [&](webrtc::NV12Buffer& to) {
      libyuv::ARGBToNV12(crop, strideBytes, to.MutableDataY(), to.StrideY(), to.MutableDataUV(),
                         to.StrideUV(), r.cropWidth, r.cropHeight);
    };
    auto out = outputPool_.nv12(r.width, r.height);
    if (direct) {
      convert(*out);
    } else {
      auto temp = webrtc::NV12Buffer::Create(r.cropWidth, r.cropHeight);
      convert(*temp);
      out->CropAndScaleFrom(*temp, 0, 0, r.cropWidth, r.cropHeight);
    }
    handOn(out, ts);
    return;
  }
  auto convert = [&](webrtc::I420Buffer& to) {
    libyuv::ARGBToI420(crop, strideBytes, to.MutableDataY(), to.StrideY(), to.MutableDataU(),
                       to.StrideU(), to.MutableDataV(), to.StrideV(), r.cropWidth, r.cropHeight);
  };
  auto out = outputPool_.i420(r.width, r.height);
  if (direct) {
    convert(*out);
  } else {
    auto temp = webrtc::I420Buffer::Create(r.cropWidth, r.cropHeight);
    convert(*temp);
    out->ScaleFrom(*temp);
  }
  handOn(out, ts);
}

void VideoFrameSource::pushNv12(const std::uint8_t* y, int yStride, const std::uint8_t* uv,
                                int uvStride, int width, int height, std::int64_t timestampUs,
                                const VideoColour& colour, const PictureArea& picture) {
  // The UV plane needs a full `width` bytes a row as well, as U and V are interleaved.
  if (!y || !uv || width < 1 || height < 1 || yStride < width || uvStride < width) return;
  readyOutput(width, height);
  const std::int64_t ts = mapTimestamp(timestampUs, rtc::TimeMicros());
  const AdaptResult r = adaptFrame(width, height, ts, picture);
  if (!r.deliver) return;
  deliverNv12(r, y, yStride, uv, uvStride, ts, colour);
}

void VideoFrameSource::deliverNv12(const AdaptResult& r, const std::uint8_t* y, int yStride,
                                   const std::uint8_t* uv, int uvStride,
                                   std::int64_t timestampUs, const VideoColour& colour) {
  // With cropX 6, cropY 4 and strides of 1920, Y starts at 4 * 1920 + 6 = 7686 and UV at 2 * 1920
  // + 6 = 3846. Halving and doubling cropX lands on a U byte, never on a V.
  const std::uint8_t* yCrop = y + static_cast<std::ptrdiff_t>(r.cropY) * yStride + r.cropX;
  const std::uint8_t* uvCrop =
      uv + static_cast<std::ptrdiff_t>(r.cropY / 2) * uvStride + (r.cropX / 2) * 2;
  if (!r.placed.whole()) {
    // Black (limited range, as decoded pictures are), the picture scaled
    // into its place.
    auto out = outputPool_.nv12(r.width, r.height);
    // Must come before the scaling, which writes only the placed rectangle and leaves the borders
    // as they are.
    libyuv::SetPlane(out->MutableDataY(), out->StrideY(), r.width, r.height, 16);
    libyuv::SetPlane(out->MutableDataUV(), out->StrideUV(), r.width, (r.height + 1) / 2, 128);
    std::uint8_t* placedY =
        out->MutableDataY() + static_cast<std::ptrdiff_t>(r.placed.top) * out->StrideY() +
        r.placed.left;
    // The column is not halved: two luma columns share one two-byte UV pair, so the byte offset
    // equals an even left.
    std::uint8_t* placedUv =
        out->MutableDataUV() + static_cast<std::ptrdiff_t>(r.placed.top / 2) * out->StrideUV() +
        r.placed.left;
    libyuv::NV12Scale(yCrop, yStride, uvCrop, uvStride, r.cropWidth, r.cropHeight, placedY,
                      out->StrideY(), placedUv, out->StrideUV(), r.placed.width, r.placed.height,
                      libyuv::kFilterBilinear);
    handOn(out, timestampUs, colour);
    return;
  }
  if (r.width == r.cropWidth && r.height == r.cropHeight) {

    auto out = outputPool_.nv12(r.width, r.height);
    nv12PlaneCopy(yCrop, yStride, uvCrop, uvStride, *out, r.width, r.height);
    handOn(out, timestampUs, colour);
    return;
  }
  // CropAndScaleFrom takes a WebRTC buffer, not bare planes, so the crop is copied into one first.
  auto temp = webrtc::NV12Buffer::Create(r.cropWidth, r.cropHeight);
  nv12PlaneCopy(yCrop, yStride, uvCrop, uvStride, *temp, r.cropWidth, r.cropHeight);
  auto out = outputPool_.nv12(r.width, r.height);
  out->CropAndScaleFrom(*temp, 0, 0, r.cropWidth, r.cropHeight);
  handOn(out, timestampUs, colour);
}

void VideoFrameSource::pushNative(const std::shared_ptr<INativeFrame>& frame) {
  if (!frame || frame->width() < 1 || frame->height() < 1) return;
  const int w = frame->width();
  const int h = frame->height();
  const std::int64_t ts = mapTimestamp(frame->timestampUs(), rtc::TimeMicros());
  const AdaptResult r = adaptFrame(w, h, ts);
  if (!r.deliver) return;
  // Passed on without touching pixels only if nothing changes at all. An odd side fails this: 1921
  // is cropped to 1920, so the frame is read back.
  if (r.cropX == 0 && r.cropY == 0 && r.cropWidth == w && r.cropHeight == h && r.width == w &&
      r.height == h) {
    handOn(rtc::make_ref_counted<D3D11VideoFrameBuffer>(frame), ts);
    return;
  }
  std::vector<std::uint8_t> nv12;
  // A failed readback drops the frame here, before handOn could count it.
  if (!frame->readNv12(nv12) || nv12.size() < nv12Bytes(w, h)) return;
  deliverNv12(r, nv12.data(), w, nv12.data() + static_cast<std::size_t>(w) * h, w, ts);
}

void VideoFrameSource::pushEncoded(const std::shared_ptr<const EncodedAccessUnit>& unit,
                                   std::int64_t timestampUs) {
  if (!unit || unit->data.empty() || unit->width < 1 || unit->height < 1) return;
  // Encoded units skip adaptation: never dropped, cropped or scaled here.
  const std::int64_t ts = mapTimestamp(timestampUs, rtc::TimeMicros());
  // Built before this unit joins recentUnits_, so the buffer is given only the units that came
  // before it.
  auto buffer = rtc::make_ref_counted<EncodedFrameBuffer>(unit, recentUnits_);
  // Drops the oldest, at the front, so the list never grows beyond kEarlierUnitsCarried and stays
  // in order of arrival.
  if (recentUnits_.size() == kEarlierUnitsCarried) recentUnits_.erase(recentUnits_.begin());
  recentUnits_.push_back({unit, ts});
  handOn(std::move(buffer), ts, unit->colour, unit->rotation);
}

}  // namespace halvit
