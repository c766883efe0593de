/*
 * Adapts the media module's H.264 backend to WebRTC's decoder interface. Configure loads the
 * module and makes the backend, and Decode refuses images until both that backend and a callback
 * are present. Each image is parsed for its QP, then decoded, and the resulting pictures go to the
 * callback as frames. After Release, Configure must run again before decoding can go on.
 */
#include "encode/h264_video_decoder.h"

#include <atomic>
#include <string>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_decoder.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "diagnostics/log.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "os/media_io_loader.h"

namespace halvit {

namespace {

class H264VideoDecoder final : public webrtc::VideoDecoder {
 public:
  bool Configure(const Settings&) override {
    // Dropped before loading, so after a failed reconfiguration Decode reports uninitialized
    // instead of using the old backend.
    backend_.reset();
    std::string reason;
    const os::MediaIoModule* module = os::loadMediaIoModule(&reason);
    if (!module) {
      // Shared by all decoders in the process, so repeated failures log one line.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) logLine("error", "H.264 decoder: the media library did not load - " + reason);
      return false;
    }
    return os::succeeded(module->makeH264Decoder(backend_));
  }

  int32_t Decode(const webrtc::EncodedImage& image, bool, int64_t) override {
    if (!backend_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!image.data() || image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // Must come before decode, whose callback below passes the QP on. The parser is a member
    // because slices can depend on parameter sets seen in earlier images.
    parser_.ParseBitstream(rtc::ArrayView<const std::uint8_t>(image.data(), image.size()));
    const absl::optional<int> sliceQp = parser_.GetLastSliceQp();
    absl::optional<std::uint8_t> qp;
    // Outside 0 to 255 the QP stays unset; a plain cast would turn 300 into 44.
    if (sliceQp && *sliceQp >= 0 && *sliceQp <= 255) qp = static_cast<std::uint8_t>(*sliceQp);
    const os::HRESULT hr =
        backend_->decode(image.data(), image.size(), [&](const os::DecodedI420& picture) {
          // The planes are copied, so the frame does not depend on the backend's picture memory.
          webrtc::VideoFrame frame =
              webrtc::VideoFrame::Builder()
                  .set_video_frame_buffer(webrtc::I420Buffer::Copy(
                      picture.width, picture.height, picture.y, picture.strideY, picture.u,
                      picture.strideU, picture.v, picture.strideV))
                  .set_timestamp_rtp(image.Timestamp())
                  .build();
          callback_->Decoded(frame, absl::nullopt, qp);
        });
    return os::succeeded(hr) ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
  }

  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    backend_.reset();
    return WEBRTC_VIDEO_CODEC_OK;
  }

  const char* ImplementationName() const override { return "FFmpeg"; }

 private:
  std::unique_ptr<os::H264DecoderBackend> backend_;
  webrtc::H264BitstreamParser parser_;
  // Not owned, and kept across Release; it must stay valid while Decode can run.
  webrtc::DecodedImageCallback* callback_ = nullptr;
};

}  // namespace

std::unique_ptr<webrtc::VideoDecoder> makeH264VideoDecoder() {
  return std::make_unique<H264VideoDecoder>();
}

}  // namespace halvit
