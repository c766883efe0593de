#include "encode/software_encoder_factory.h"

#include "absl/strings/match.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "encode/av1_encoder.h"
#include "media/base/codec.h"
#include "modules/video_coding/codecs/h264/h264_encoder_impl.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/codecs/vp8/vp8_scalability.h"
#include "modules/video_coding/codecs/vp9/include/vp9.h"

namespace halvit {
namespace {

class SoftwareEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats;
    absl::InlinedVector<webrtc::ScalabilityMode, webrtc::kScalabilityModeCount> vp8Modes;
    for (webrtc::ScalabilityMode m : webrtc::kVP8SupportedScalabilityModes) vp8Modes.push_back(m);
    formats.emplace_back("VP8", webrtc::SdpVideoFormat::Parameters(), vp8Modes);
    // Our AV1 encoder codes one spatial and one temporal layer.
    formats.emplace_back("AV1", webrtc::SdpVideoFormat::Parameters(),
                         absl::InlinedVector<webrtc::ScalabilityMode, webrtc::kScalabilityModeCount>{
                             webrtc::ScalabilityMode::kL1T1});
    for (const webrtc::SdpVideoFormat& f : webrtc::SupportedVP9Codecs(/*add_scalability_modes=*/true))
      formats.push_back(f);
    return formats;
  }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalabilityMode) const override {
    CodecSupport support;
    for (const webrtc::SdpVideoFormat& f : GetSupportedFormats()) {
      if (!format.IsSameCodec(f)) continue;
      if (!scalabilityMode) {
        support.is_supported = true;
      } else {
        for (webrtc::ScalabilityMode m : f.scalability_modes)
          if (webrtc::ScalabilityModeToString(m) == *scalabilityMode) support.is_supported = true;
      }
      break;
    }
    return support;
  }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    if (absl::EqualsIgnoreCase(format.name, "VP8")) return webrtc::VP8Encoder::Create();
    if (absl::EqualsIgnoreCase(format.name, "AV1")) return createAv1Encoder();
    if (absl::EqualsIgnoreCase(format.name, "VP9"))
      return webrtc::VP9Encoder::Create(cricket::VideoCodec(format));
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> makeSoftwareEncoderFactory() {
  return std::make_unique<SoftwareEncoderFactory>();
}

std::unique_ptr<webrtc::VideoEncoder> createSoftwareH264Encoder(
    const webrtc::SdpVideoFormat& format) {
  if (!absl::EqualsIgnoreCase(format.name, "H264")) return nullptr;
  return std::make_unique<webrtc::H264EncoderImpl>(cricket::VideoCodec(format));
}

}  // namespace halvit
