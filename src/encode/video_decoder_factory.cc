/*
 * Makes video decoders for VP8, VP9, AV1 and H.264, with an AV1 decoder built here directly on
 * dav1d. That decoder copies each encoded image into a dav1d buffer, feeds it until it is used up,
 * and hands finished pictures as I420 frames to the registered callback, inside the Decode call.
 * Configure and RegisterDecodeCompleteCallback must both come before Decode, which otherwise
 * reports an uninitialized codec.
 */
#include "encode/video_decoder_factory.h"

#include <dav1d/dav1d.h>

#include <cstring>

#include "absl/strings/match.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "encode/h264_formats.h"
#include "encode/h264_video_decoder.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/codecs/vp9/include/vp9.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace halvit {

namespace {

class Dav1dVideoDecoder final : public webrtc::VideoDecoder {
 public:
  ~Dav1dVideoDecoder() override { Release(); }
  bool Configure(const Settings&) override {
    // Closes a context left from an earlier Configure, which dav1d_open would otherwise overwrite
    // and leak.
    Release();
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = 2;
    // One frame in flight keeps dav1d from holding pictures back for frame threading. That saves
    // delay, and it matters for timestamps too: drain stamps pictures with the current image's
    // time, so a picture held back would get a later one.
    settings.max_frame_delay = 1;
    return dav1d_open(&context_, &settings) == 0;
  }
  int32_t Decode(const webrtc::EncodedImage& image, bool, int64_t) override {
    if (!context_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    Dav1dData data{};
    std::uint8_t* bytes = dav1d_data_create(&data, image.size());
    if (!bytes) return WEBRTC_VIDEO_CODEC_ERROR;
    // Copied because dav1d may keep references to its input after this call, while the image
    // belongs to the caller.
    std::memcpy(bytes, image.data(), image.size());
    int32_t result = WEBRTC_VIDEO_CODEC_OK;
    while (data.sz > 0) {
      const int sent = dav1d_send_data(context_, &data);
      // EAGAIN is no failure: dav1d takes no more input until pictures are fetched. The data stays
      // as it was, drain makes room, and the loop sends it again.
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
        result = WEBRTC_VIDEO_CODEC_ERROR;
        break;
      }
      drain(image.Timestamp());
    }
    // After an error this frees the bytes not consumed; when everything was sent, dav1d has
    // already taken the data and there is nothing left to free.
    dav1d_data_unref(&data);
    // An error leaves the loop before its own drain, so pictures finished earlier still go out
    // here while the result stays an error.
    drain(image.Timestamp());
    return result;
  }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  // May be called repeatedly. The callback stays registered, so a new Configure is enough to
  // decode again.
  int32_t Release() override {
    if (context_) dav1d_close(&context_);
    context_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  const char* ImplementationName() const override { return "dav1d"; }

 private:
  void drain(std::uint32_t rtpTimestamp) {
    Dav1dPicture picture{};
    // Ends at any nonzero result, whether no picture is ready or decoding failed. All pictures
    // fetched in one call get the same timestamp.
    while (dav1d_get_picture(context_, &picture) == 0) {
      deliver(picture, rtpTimestamp);
      dav1d_picture_unref(&picture);
    }
  }
  void deliver(const Dav1dPicture& picture, std::uint32_t rtpTimestamp) {
    // Deeper pictures store two bytes per sample, which the byte copies below cannot carry; they
    // are dropped without a callback.
    if (picture.p.bpc != 8) return;
    const int w = picture.p.w;
    const int h = picture.p.h;
    auto buffer = webrtc::I420Buffer::Create(w, h);
    const auto* y = static_cast<const std::uint8_t*>(picture.data[0]);
    // Copied row by row, since the two buffers may pad their rows differently.
    for (int row = 0; row < h; ++row) {
      std::memcpy(buffer->MutableDataY() + row * buffer->StrideY(), y + row * picture.stride[0], w);
    }
    // Rounded up so that odd sizes keep their last column and row: a 5x3 picture has 3x2 chroma
    // samples.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    if (picture.p.layout == DAV1D_PIXEL_LAYOUT_I420) {
      const auto* u = static_cast<const std::uint8_t*>(picture.data[1]);
      const auto* v = static_cast<const std::uint8_t*>(picture.data[2]);
      for (int row = 0; row < ch; ++row) {
        std::memcpy(buffer->MutableDataU() + row * buffer->StrideU(), u + row * picture.stride[1],
                    cw);
        std::memcpy(buffer->MutableDataV() + row * buffer->StrideV(), v + row * picture.stride[1],
                    cw);
      }
    } else {
      // 128 is neutral chroma, so monochrome pictures come out grey, and so do 4:2:2 and 4:4:4
      // ones, whose chroma planes do not have the I420 size.
      for (int row = 0; row < ch; ++row) {
        std::memset(buffer->MutableDataU() + row * buffer->StrideU(), 128, cw);
        std::memset(buffer->MutableDataV() + row * buffer->StrideV(), 128, cw);
      }
    }
    webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(buffer)
                                   .set_timestamp_rtp(rtpTimestamp)
                                   .build();
    callback_->Decoded(frame, absl::nullopt, absl::nullopt);
  }

  Dav1dContext* context_ = nullptr;
  // Not owned; it must outlive its use by Decode.
  webrtc::DecodedImageCallback* callback_ = nullptr;
};

// The library's own factory is not used: it brings the library's H.264
// decoder, and with it FFmpeg, into every program that makes one.
class BuildDecoderFactory final : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats{webrtc::SdpVideoFormat(cricket::kVp8CodecName)};
    for (const webrtc::SdpVideoFormat& format : webrtc::SupportedVP9DecoderCodecs())
      formats.push_back(format);
    for (const webrtc::SdpVideoFormat& format : h264DecoderFormats()) formats.push_back(format);
    formats.emplace_back(cricket::kAv1CodecName);
    return formats;
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override {
    const auto is = [&](const char* name) { return absl::EqualsIgnoreCase(format.name, name); };
    if (is(cricket::kVp8CodecName)) return webrtc::VP8Decoder::Create();
    if (is(cricket::kVp9CodecName)) {
      // VP9 is checked by profile as well as by name, so a profile the library's decoder does not
      // list gives null here.
      if (!format.IsCodecInList(webrtc::SupportedVP9DecoderCodecs())) return nullptr;
      return webrtc::VP9Decoder::Create();
    }
    if (is(cricket::kAv1CodecName)) return makeDav1dVideoDecoder();
    // Every H.264 profile an encoder sends (constrained high among them),
    // not only those listed.
    if (is(cricket::kH264CodecName)) return makeH264VideoDecoder();
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<webrtc::VideoDecoderFactory> makeVideoDecoderFactory() {
  return std::make_unique<BuildDecoderFactory>();
}

// Also usable without the factory; the decoder has no dav1d context until Configure is called.
std::unique_ptr<webrtc::VideoDecoder> makeDav1dVideoDecoder() {
  return std::make_unique<Dav1dVideoDecoder>();
}

}  // namespace halvit
