/*
 * Implements the WebRTC encoder interface on a libaom context. InitEncode fills stream_ and cfg_,
 * opens the context and owes the stream a keyframe; Encode then points libaom at a frame's planes,
 * gathers the packets and hands one image with its dependency description to the callback.
 * SetRates and the core switch change the running context in place between frames. These calls
 * share their state without a lock, so they must not overlap. Encode refuses to run until
 * InitEncode has succeeded and a callback is registered.
 */
#include "encode/av1_encoder.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/svc/scalable_video_controller_no_layering.h"
#include "encode/av1_aom_settings.h"
#include "encode/core_budget.h"

namespace halvit {
namespace {

constexpr unsigned kRtpTicksPerSecond = 90000;
// Scaling thresholds on libaom's 0..255 qindex scale, as the quality scaler
// reads the image's qp.
constexpr int kScalingLowQindex = 145;
constexpr int kScalingHighQindex = 205;

// One object behind two interfaces: the encoder calls and the core switch edit the same stream_
// and cfg_.
class Av1Encoder final : public webrtc::VideoEncoder, public CoreSwitch {
 public:
  ~Av1Encoder() override { Release(); }

  // The arguments are checked before Release, so a refused call leaves a running stream as it was.
  // Past the checks the old stream is gone, even when a later step fails.
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    if (codec == nullptr || codec->codecType != webrtc::kVideoCodecAV1 || codec->width < 1 ||
        codec->height < 1 || codec->maxFramerate < 1 || settings.number_of_cores < 1)
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    if (codec->numberOfSimulcastStreams > 1) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    if (auto mode = codec->GetScalabilityMode();
        mode && *mode != webrtc::ScalabilityMode::kL1T1)
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    Release();
    codec_ = *codec;
    stream_.width = codec->width;
    stream_.height = codec->height;
    stream_.framerate = codec->maxFramerate;
    // libaom starts on at least 1 kbps. A start rate of zero leaves ratesConfigured_ false below,
    // so Encode drops frames until SetRates brings a rate.
    stream_.targetKbps = std::max(1u, codec->startBitrate);
    offeredCores_ = settings.number_of_cores;
    // oneCore_ may have been set before this call or during an earlier stream, and holds for the
    // new one. offeredCores_ is kept so that the switch can widen again later.
    stream_.cores = oneCore_ ? 1 : offeredCores_;
    stream_.frameDropping = codec->GetFrameDropEnabled();
    // Every source of this program is screen-like; camera streams lose
    // little from the screen tools and gain on slides and text.
    stream_.screenContent = true;
    if (!makeAv1EncoderConfig(stream_, cfg_)) return WEBRTC_VIDEO_CODEC_ERROR;
    if (aom_codec_enc_init(&ctx_, aom_codec_av1_cx(), &cfg_, 0) != AOM_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    // Set before the controls, so that Release on their failure destroys the context just opened.
    inited_ = true;
    if (!applyAv1EncoderControls(&ctx_, stream_)) {
      Release();
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    structure_ = std::make_unique<webrtc::ScalableVideoControllerNoLayering>();
    ratesConfigured_ = codec->startBitrate > 0;
    keyframePending_ = true;
    pts_ = 0;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    // The flag keeps a second Release, such as the destructor's, from destroying the context
    // twice. callback_ and oneCore_ are left alone and serve the next InitEncode.
    if (inited_) aom_codec_destroy(&ctx_);
    inited_ = false;
    described_.reset();
    structure_.reset();
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frameTypes) override {
    if (!inited_ || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!ratesConfigured_) {
      // The library paused the stream (zero bitrate): nothing may be sent.
      callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    bool keyframe = keyframePending_;
    if (frameTypes != nullptr) {
      for (webrtc::VideoFrameType t : *frameTypes)
        if (t == webrtc::VideoFrameType::kVideoFrameKey) keyframe = true;
    }

    // The sequence header says how the colours are meant, so that a file
    // written from this stream is shown right without the transport's
    // description; a change needs a new sequence, which starts at a keyframe.
    if (frame.color_space() && (!described_ || *described_ != *frame.color_space())) {
      // Primaries, transfer and matrix can be cast because both libraries number them by the code
      // points of ITU-T H.273.
      const webrtc::ColorSpace& space = *frame.color_space();
      aom_codec_control(&ctx_, AV1E_SET_COLOR_PRIMARIES, static_cast<int>(space.primaries()));
      aom_codec_control(&ctx_, AV1E_SET_TRANSFER_CHARACTERISTICS,
                        static_cast<int>(space.transfer()));
      aom_codec_control(&ctx_, AV1E_SET_MATRIX_COEFFICIENTS, static_cast<int>(space.matrix()));
      // The range is mapped by hand: the library's kFull is 2, where libaom takes 1 for full and 0
      // for studio range. Other range ids count as studio.
      aom_codec_control(&ctx_, AV1E_SET_COLOR_RANGE,
                        space.range() == webrtc::ColorSpace::RangeID::kFull ? 1 : 0);
      if (described_) keyframe = true;
      described_ = *frame.color_space();
    }

    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
    aom_image_t image;
    // `image` holds bare pointers into `buffer` or, after a conversion, into `held`. Both stay in
    // scope until Encode returns, past the last use of the planes.
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> held;
    if (!wrapImage(buffer, image, held)) return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;

    std::vector<webrtc::ScalableVideoController::LayerFrameConfig> layers =
        structure_->NextFrameConfig(keyframe);
    if (layers.empty()) return WEBRTC_VIDEO_CODEC_ERROR;
    const auto& layer = layers.front();
    // The structure may start with a keyframe of its own. libaom must then be forced to make one
    // too, or the dependency description would not match the bitstream.
    keyframe = keyframe || layer.IsKeyframe();

    // libaom budgets a frame by the time its timestamps say it stands for:
    // each one stands for an interval at the rate the library sets, not for
    // the time since the last frame coded (longer when frames were given up).
    const auto duration = static_cast<unsigned long>(
        std::lround(kRtpTicksPerSecond / std::max(1.0, stream_.framerate)));
    const aom_enc_frame_flags_t flags = keyframe ? AOM_EFLAG_FORCE_KF : 0;
    if (aom_codec_encode(&ctx_, &image, pts_, duration, flags) != AOM_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    // At 30 frames a second a frame stands for 90000 / 30 = 3000 ticks, giving timestamps 0, 3000,
    // 6000. The clock also moves on for a frame libaom then drops, but not when the encode call
    // fails.
    pts_ += static_cast<aom_codec_pts_t>(duration);

    std::vector<uint8_t> data;
    bool producedKey = false;
    aom_codec_iter_t iter = nullptr;
    // `iter` starts null and libaom advances it until no packet is left. The packets stay libaom's
    // memory, so their bytes are copied; several frame packets are joined into one image.
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT || pkt->data.frame.sz == 0) continue;
      const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
      data.insert(data.end(), bytes, bytes + pkt->data.frame.sz);
      if (pkt->data.frame.flags & AOM_FRAME_IS_KEY) producedKey = true;
    }
    // libaom can accept a frame and give no bytes for it, as when frame dropping is on.
    // keyframePending_ then stays set, so a stream whose first frame is dropped still opens with a
    // keyframe.
    if (data.empty()) {
      callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    keyframePending_ = false;

    webrtc::EncodedImage out;
    out.SetEncodedData(webrtc::EncodedImageBuffer::Create(data.data(), data.size()));
    out._frameType = producedKey ? webrtc::VideoFrameType::kVideoFrameKey
                                 : webrtc::VideoFrameType::kVideoFrameDelta;
    out._encodedWidth = static_cast<uint32_t>(image.d_w);
    out._encodedHeight = static_cast<uint32_t>(image.d_h);
    out.SetTimestamp(frame.timestamp());
    out.ntp_time_ms_ = frame.ntp_time_ms();
    out.capture_time_ms_ = frame.render_time_ms();
    out.rotation_ = frame.rotation();
    out.content_type_ = codec_.mode == webrtc::VideoCodecMode::kScreensharing
                            ? webrtc::VideoContentType::SCREENSHARE
                            : webrtc::VideoContentType::UNSPECIFIED;
    out.SetColorSpace(frame.color_space());
    int qindex = -1;
    if (aom_codec_control(&ctx_, AOME_GET_LAST_QUANTIZER, &qindex) == AOM_CODEC_OK) out.qp_ = qindex;

    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecAV1;
    info.end_of_picture = true;
    if (producedKey && !layer.IsKeyframe()) {
      // libaom made a keyframe on its own: describe it as one.
      layers = structure_->NextFrameConfig(/*restart=*/true);
    }
    // layers.front() is read anew because the assignment above may have replaced the element that
    // `layer` refers to.
    info.generic_frame_info = structure_->OnEncodeDone(layers.front());
    // A receiver needs the template structure to read the dependency descriptions that follow, so
    // it goes out with each keyframe, together with the picture size.
    if (producedKey) {
      info.template_structure = structure_->DependencyStructure();
      info.template_structure->resolutions = {
          webrtc::RenderResolution(static_cast<int>(image.d_w), static_cast<int>(image.d_h))};
    }
    callback_->OnEncodedImage(out, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& parameters) override {
    if (!inited_) return;
    const uint32_t bps = parameters.bitrate.get_sum_bps();
    // A zero sum pauses the stream: Encode drops frames while cfg_ keeps the last rate.
    ratesConfigured_ = bps > 0;
    if (!ratesConfigured_) return;
    stream_.framerate = std::max(1.0, parameters.framerate_fps);
    // Rounded to the nearest kbps: 1234567 bps gives 1235067 / 1000 = 1235, and 400 bps gives 0,
    // which is raised to 1.
    cfg_.rc_target_bitrate = std::max(1u, (bps + 500) / 1000);
    aom_codec_enc_config_set(&ctx_, &cfg_);
    structure_->OnRatesUpdated(parameters.bitrate);
  }

  // Before InitEncode the wish is only stored for it to read. On a running encoder the change is
  // tried with a copy of stream_, so a refusal leaves stream_ and oneCore_ telling what the
  // encoder still does.
  bool codeOnOneCore(bool one) override {
    if (inited_ && one != oneCore_) {
      Av1StreamSettings next = stream_;
      next.cores = one ? 1 : offeredCores_;
      if (!setAv1EncoderCores(&ctx_, cfg_, next)) return false;
      stream_ = next;
    }
    oneCore_ = one;
    return true;
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.supports_native_handle = false;
    info.implementation_name = "libaom";
    info.has_trusted_rate_controller = true;
    info.is_hardware_accelerated = false;
    info.scaling_settings = ScalingSettings(kScalingLowQindex, kScalingHighQindex);
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420,
                                    webrtc::VideoFrameBuffer::Type::kNV12};
    info.requested_resolution_alignment = 1;
    info.is_qp_trusted = true;
    return info;
  }

 private:
  // Points `image` at the frame's planes without a copy; other buffer types
  // are converted to I420 once and held for the call.
  bool wrapImage(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, aom_image_t& image,
                 rtc::scoped_refptr<webrtc::VideoFrameBuffer>& held) {
    if (!buffer) return false;
    if (buffer->width() != static_cast<int>(cfg_.g_w) ||
        buffer->height() != static_cast<int>(cfg_.g_h)) {
      // The library re-initialises on size changes; a stray size means a
      // frame we cannot describe to libaom at this configuration.
      cfg_.g_w = static_cast<unsigned>(buffer->width());
      cfg_.g_h = static_cast<unsigned>(buffer->height());
      if (aom_codec_enc_config_set(&ctx_, &cfg_) != AOM_CODEC_OK) return false;
    }
    if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNV12) {
      const webrtc::NV12BufferInterface* nv12 = buffer->GetNV12();
      // aom_img_wrap sets the format and size, but lays the planes out as one contiguous block
      // from the single pointer. The frame's planes have their own addresses and strides, so these
      // are overwritten afterwards.
      aom_img_wrap(&image, AOM_IMG_FMT_NV12, nv12->width(), nv12->height(), 1,
                   const_cast<uint8_t*>(nv12->DataY()));
      // libaom reads NV12's interleaved plane through U alone; a V pointer
      // makes it take the chroma as two planar planes (wrong colours).
      image.planes[AOM_PLANE_Y] = const_cast<uint8_t*>(nv12->DataY());
      image.planes[AOM_PLANE_U] = const_cast<uint8_t*>(nv12->DataUV());
      image.planes[AOM_PLANE_V] = nullptr;
      image.stride[AOM_PLANE_Y] = nv12->StrideY();
      image.stride[AOM_PLANE_U] = nv12->StrideUV();
      image.stride[AOM_PLANE_V] = 0;
      return true;
    }
    const webrtc::I420BufferInterface* i420 = nullptr;
    if (buffer->type() == webrtc::VideoFrameBuffer::Type::kI420) {
      i420 = buffer->GetI420();
    } else {
      rtc::scoped_refptr<webrtc::I420BufferInterface> converted = buffer->ToI420();
      if (!converted) return false;
      i420 = converted.get();
      // `converted` ends with this block; `held` keeps the buffer alive for the caller, whose
      // image points into it.
      held = converted;
    }
    aom_img_wrap(&image, AOM_IMG_FMT_I420, i420->width(), i420->height(), 1,
                 const_cast<uint8_t*>(i420->DataY()));
    image.planes[AOM_PLANE_Y] = const_cast<uint8_t*>(i420->DataY());
    image.planes[AOM_PLANE_U] = const_cast<uint8_t*>(i420->DataU());
    image.planes[AOM_PLANE_V] = const_cast<uint8_t*>(i420->DataV());
    image.stride[AOM_PLANE_Y] = i420->StrideY();
    image.stride[AOM_PLANE_U] = i420->StrideU();
    image.stride[AOM_PLANE_V] = i420->StrideV();
    return true;
  }

  webrtc::VideoCodec codec_;
  Av1StreamSettings stream_;
  aom_codec_enc_cfg_t cfg_{};
  aom_codec_ctx_t ctx_{};
  bool inited_ = false;
  int offeredCores_ = 1;  // the library's
  // Survives Release: the choice belongs to the object, not to one stream.
  bool oneCore_ = false;
  bool ratesConfigured_ = false;
  bool keyframePending_ = true;
  aom_codec_pts_t pts_ = 0;  // in 90 kHz ticks
  absl::optional<webrtc::ColorSpace> described_;  // what the sequence header says
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::unique_ptr<webrtc::ScalableVideoController> structure_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> createAv1Encoder() { return std::make_unique<Av1Encoder>(); }

SwitchableEncoder createSwitchableAv1Encoder() {
  auto encoder = std::make_unique<Av1Encoder>();
  // Taken before the move empties `encoder`. Moving a unique_ptr does not move the object, so the
  // pointer stays good as long as the returned encoder lives.
  CoreSwitch* cores = encoder.get();
  return {std::move(encoder), cores};
}

}  // namespace halvit
