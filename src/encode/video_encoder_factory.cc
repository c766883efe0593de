#include "encode/video_encoder_factory.h"

#include <algorithm>
#include <cctype>

#include "absl/strings/match.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "api/video_codecs/video_encoder_software_fallback_wrapper.h"
#include "diagnostics/page_text.h"
#include "encode/av1_encoder.h"
#include "encode/core_budget.h"
#include "encode/encoder_selection.h"
#include "encode/forwarding_encoder.h"
#include "encode/hardware_inventory.h"
#include "encode/mf_video_encoder.h"
#include "encode/offered_frame_rate.h"
#include "encode/passthrough_encoder.h"
#include "encode/software_encoder_factory.h"

namespace halvit {

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string softwareLibraryFor(const std::string& codecName) {
  const std::string name = upperCase(codecName);
  if (name == "VP8" || name == "VP9") return "libvpx";
  if (name == "AV1") return "libaom";
  return "libwebrtc";
}

namespace {

constexpr const char* kSoftwareName = pageText("Software (CPU)");

bool anyEncoder(const std::string& preference) {
  return preference.empty() || preference == "auto";
}

// Reports itself when software encoding really starts: after the library's
// fallback wrapper has switched from the hardware encoder to this one.
class SoftwareReportingEncoder final : public ForwardingEncoder {
 public:
  SoftwareReportingEncoder(std::unique_ptr<webrtc::VideoEncoder> wrapped,
                           std::shared_ptr<EncoderSelection> selection, std::string codecName,
                           bool asRequested)
      : ForwardingEncoder(std::move(wrapped)),
        selection_(std::move(selection)),
        codecName_(std::move(codecName)),
        asRequested_(asRequested) {}

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    const int result = ForwardingEncoder::InitEncode(codec, settings);
    pendingReport_ = result == 0;
    return result;
  }
  int32_t Release() override {
    pendingReport_ = false;
    return ForwardingEncoder::Release();
  }
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frameTypes) override {
    if (pendingReport_) {
      pendingReport_ = false;
      if (selection_)
        selection_->report("software", kSoftwareName, softwareLibraryFor(codecName_),
                           upperCase(codecName_), false, false, asRequested_);
    }
    return ForwardingEncoder::Encode(frame, frameTypes);
  }

 private:
  std::shared_ptr<EncoderSelection> selection_;
  std::string codecName_;
  bool asRequested_;
  bool pendingReport_ = false;
};

// VP9 codes no finer than libvpx quantizer 8 (q-index 32), the library's own
// limit for screen content. A live source on a direct LAN path is sent at a
// fixed rate far above what a desktop needs, which otherwise holds VP9 at
// quantizer 2: a picture no one tells from quantizer 8's, at a sixth to a
// quarter more CPU a frame and three times the bytes.
constexpr int kVp9FinestQuantizer = 8;

// Tells the encoder the rate frames are offered at when the library's own
// measure is lower (offered_frame_rate.h). The offered count is sampled at
// every frame coded; a change of the rate told by a tenth or more reaches
// the encoder before that frame.
class OfferedRateEncoder final : public ForwardingEncoder {
 public:
  OfferedRateEncoder(std::unique_ptr<webrtc::VideoEncoder> wrapped, OfferedFrameCount offered)
      : ForwardingEncoder(std::move(wrapped)), offered_(std::move(offered)) {}

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    maxFps_ = codec ? codec->maxFramerate : 0;
    rates_.reset();
    return ForwardingEncoder::InitEncode(codec, settings);
  }
  void SetRates(const RateControlParameters& parameters) override {
    rates_ = parameters;
    applyRates();
  }
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frameTypes) override {
    meter_.sample(offered_());
    if (rates_ && rates_->bitrate.get_sum_bps() > 0) {
      const double fps = budgetFrameRate(rates_->framerate_fps, meter_.fps(), maxFps_);
      if (fps > applied_ * 1.1 || fps < applied_ * 0.9) applyRates();
    }
    return ForwardingEncoder::Encode(frame, frameTypes);
  }

 private:
  void applyRates() {
    if (!rates_) return;
    RateControlParameters told = *rates_;
    told.framerate_fps = budgetFrameRate(rates_->framerate_fps, meter_.fps(), maxFps_);
    applied_ = told.framerate_fps;
    ForwardingEncoder::SetRates(told);
  }

  OfferedFrameCount offered_;
  OfferedFrameRate meter_;
  absl::optional<RateControlParameters> rates_;
  double applied_ = 0;
  double maxFps_ = 0;
};

std::unique_ptr<webrtc::VideoEncoder> makeCardH264Encoder(
    const webrtc::SdpVideoFormat& format, const std::string& preference,
    const std::shared_ptr<EncoderSelection>& selection) {
  std::unique_ptr<webrtc::VideoEncoder> hardware =
      createMfVideoEncoder(format, preference, selection);
  std::unique_ptr<webrtc::VideoEncoder> software = createSoftwareH264Encoder(format);
  if (!software) return hardware;
  auto reporting = std::make_unique<SoftwareReportingEncoder>(
      std::move(software), selection, format.name,
      anyEncoder(preference) || preference == "software");
  if (!hardware) return reporting;
  return webrtc::CreateVideoEncoderSoftwareFallbackWrapper(std::move(reporting), std::move(hardware),
                                                           /*prefer_temporal_support=*/false);
}

class HalvitVideoEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  HalvitVideoEncoderFactory(std::string encoderPreference,
                            std::shared_ptr<EncoderSelection> selection,
                            const std::string& passthroughCodec, OfferedFrameCount offeredFrames,
                            bool live)
      : live_(live),
        offeredFrames_(std::move(offeredFrames)),
        softwareFactory_(makeSoftwareEncoderFactory()),
        hardwareFormats_(hardwareH264Formats()),
        hardwareVp9_(isHardwareCodecAvailable(kCodecVp9)),
        hardwareAv1_(isHardwareCodecAvailable(kCodecAv1)),
        encoderPreference_(std::move(encoderPreference)),
        selection_(std::move(selection)),
        passthroughCodec_(upperCase(passthroughCodec)) {
    // A file's H.264 can be passed through where no H.264 encoder exists.
    if (passthroughCodec_ == "H264" && hardwareFormats_.empty())
      hardwareFormats_ = standardH264Formats();
  }

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats = softwareFactory_->GetSupportedFormats();
    formats.insert(formats.end(), hardwareFormats_.begin(), hardwareFormats_.end());
    return formats;
  }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalabilityMode) const override {
    if (isHardwareOnly(format)) {
      CodecSupport support;
      support.is_supported = !scalabilityMode;
      support.is_power_efficient = !scalabilityMode;
      return support;
    }
    CodecSupport support = softwareFactory_->QueryCodecSupport(format, scalabilityMode);
    if (prefersHardware(format) && support.is_supported &&
        (!scalabilityMode || *scalabilityMode == "L1T1"))
      support.is_power_efficient = true;
    return support;
  }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    if (!passthroughCodec_.empty() && passthroughCodec_ == upperCase(format.name))
      return makePassthrough(format);
    if (isHardwareOnly(format))
      return createMfVideoEncoder(format, encoderPreference_, selection_);

    SwitchableEncoder switchable;
    if (absl::EqualsIgnoreCase(format.name, "VP9"))
      switchable = createSoftwareVp9Encoder(format, kVp9FinestQuantizer);
    else if (absl::EqualsIgnoreCase(format.name, "AV1"))
      switchable = createSwitchableAv1Encoder();
    else
      switchable.encoder = softwareFactory_->CreateVideoEncoder(format);
    // VP8 has no switch and codes on one core whatever the picture: given
    // more, libvpx runs its rows on threads that wait for the row above by
    // spinning, and when the cores are shared (a build beside the share) a
    // preempted row leaves the others spinning through their time slices:
    // 1080p frames then cost some twenty times the CPU of one thread and the
    // encoder falls to a few frames a second. One thread codes a moving
    // 1080p picture in about half a frame interval. A file's encoder codes
    // on every core it is given from its first frame to its last: what it
    // writes never depends on the load of the machine.
    std::unique_ptr<webrtc::VideoEncoder> software =
        live_ && switchable.encoder ? makeCoreBudgetEncoder(std::move(switchable))
                                    : std::move(switchable.encoder);
    if (software && offeredFrames_)
      software = std::make_unique<OfferedRateEncoder>(std::move(software), offeredFrames_);
    if (software && selection_)
      selection_->report("software", kSoftwareName, softwareLibraryFor(format.name),
                         upperCase(format.name), false, false,
                         anyEncoder(encoderPreference_) || encoderPreference_ == "software");
    if (!prefersHardware(format)) return software;
    std::unique_ptr<webrtc::VideoEncoder> hardware =
        createMfVideoEncoder(format, encoderPreference_, selection_);
    if (!hardware) return software;
    if (!software) return hardware;
    auto reporting = std::make_unique<SoftwareReportingEncoder>(
        std::move(software), selection_, format.name, anyEncoder(encoderPreference_));
    // No temporal-layer preference: the wrapper would read the settings as
    // VP8's and stop the process on a VP9 or AV1 stream. The hardware
    // encoder declines layers itself, which hands them to software anyway.
    return webrtc::CreateVideoEncoderSoftwareFallbackWrapper(std::move(reporting),
                                                             std::move(hardware),
                                                             /*prefer_temporal_support=*/false);
  }

 private:
  bool isHardwareOnly(const webrtc::SdpVideoFormat& format) const {
    return std::any_of(hardwareFormats_.begin(), hardwareFormats_.end(),
                       [&](const webrtc::SdpVideoFormat& f) { return format.IsSameCodec(f); });
  }

  bool prefersHardware(const webrtc::SdpVideoFormat& format) const {
    if (encoderPreference_ == "software") return false;
    if (absl::EqualsIgnoreCase(format.name, "VP9")) return hardwareVp9_;
    if (absl::EqualsIgnoreCase(format.name, "AV1")) return hardwareAv1_;
    return false;
  }

  std::unique_ptr<webrtc::VideoEncoder> makePassthrough(const webrtc::SdpVideoFormat& format) {
    PassthroughVideoEncoder::SubstituteMaker maker;
    if (passthroughCodec_ == "AV1") {
      // Cards are encoded exactly as an ordinary AV1 stream would be.
      maker = [format, preference = encoderPreference_, selection = selection_] {
        HalvitVideoEncoderFactory plain(preference, selection, std::string(), {}, /*live=*/true);
        return plain.CreateVideoEncoder(format);
      };
    } else {
      // A hardware encoder draws the cards where one exists; OpenH264 takes
      // over when there is none or it fails, so the card always reaches the
      // wall instead of the file's last picture.
      maker = [format, preference = encoderPreference_, selection = selection_] {
        return makeCardH264Encoder(format, preference, selection);
      };
    }
    return std::make_unique<PassthroughVideoEncoder>(std::move(maker), selection_);
  }

  bool live_;
  OfferedFrameCount offeredFrames_;
  std::unique_ptr<webrtc::VideoEncoderFactory> softwareFactory_;
  std::vector<webrtc::SdpVideoFormat> hardwareFormats_;
  bool hardwareVp9_;
  bool hardwareAv1_;
  std::string encoderPreference_;
  std::shared_ptr<EncoderSelection> selection_;
  std::string passthroughCodec_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> makeVideoEncoderFactory(
    const std::string& encoderPreference, std::shared_ptr<EncoderSelection> selection,
    const std::string& passthroughCodec, OfferedFrameCount offeredFrames) {
  return std::make_unique<HalvitVideoEncoderFactory>(encoderPreference, std::move(selection),
                                                     passthroughCodec, std::move(offeredFrames),
                                                     /*live=*/true);
}

std::unique_ptr<webrtc::VideoEncoderFactory> makeFileVideoEncoderFactory(
    const std::string& encoderPreference, std::shared_ptr<EncoderSelection> selection) {
  return std::make_unique<HalvitVideoEncoderFactory>(encoderPreference, std::move(selection),
                                                     std::string(), OfferedFrameCount(),
                                                     /*live=*/false);
}

std::vector<EncoderInventoryEntry> listVideoEncoders() {
  std::vector<EncoderInventoryEntry> rows;
  for (const EncoderDevice& device : hardwareEncoderDevices()) {
    EncoderInventoryEntry row;
    row.id = device.id;
    row.label = device.name;
    row.vendor = device.vendor;
    row.hardware = true;
    row.captureAdapter = device.isCaptureAdapter;
    for (int codec : device.codecs)
      if (canEncodeWith(codec, device.id)) row.codecs.push_back(codecSdpName(codec));
    if (row.codecs.empty()) continue;
    for (const std::string& name : device.mftNames)
      row.detail += (row.detail.empty() ? "" : ", ") + name;
    rows.push_back(std::move(row));
  }
  EncoderInventoryEntry software;
  software.id = "software";
  software.label = kSoftwareName;
  software.vendor = "CPU";
  software.detail = "libvpx / libaom";
  for (const webrtc::SdpVideoFormat& f : makeSoftwareEncoderFactory()->GetSupportedFormats()) {
    if (f.name == "rtx" || f.name == "red" || f.name == "ulpfec" || f.name == "flexfec-03") continue;
    const std::string name = upperCase(f.name);
    if (std::find(software.codecs.begin(), software.codecs.end(), name) == software.codecs.end())
      software.codecs.push_back(name);
  }
  rows.push_back(std::move(software));
  return rows;
}

}  // namespace halvit
