/*
 * Creates the hardware encoder for a negotiated format and runs its life cycle, from choosing a
 * transform to draining it. InitEncode releases whatever was open, derives size, rates and
 * keyframe spacing, and has openTransform try the candidates in turn; configureTransform sets one
 * up and adoptTransform keeps the first that agrees. Release undoes this and also cleans up after
 * a failed InitEncode and for the destructor. The pending frames, cached sequence headers and
 * request count are reset here and used by the frame path, so they must start afresh with each
 * transform.
 */
#include "encode/mf_video_encoder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "absl/strings/match.h"
#include "api/video_codecs/av1_profile.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/vp9_profile.h"
#include "capture/d3d11_device.h"
#include "diagnostics/log.h"
#include "encode/encoder_selection.h"
#include "encode/mf_video_encoder_impl.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/svc/scalable_video_controller_no_layering.h"
#include "os/com_apartment.h"

namespace halvit {
namespace {

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<EncoderClock>& testClock() {
  static std::shared_ptr<EncoderClock> clock;
  return clock;
}

// Returns the pointer by value, so an encoder keeps its clock even if a test replaces it later.
std::shared_ptr<EncoderClock> encoderClock() {
  std::lock_guard<std::mutex> lock(clockMutex());
  return testClock() ? testClock() : steadyEncoderClock();
}

// Gives the profile number that setMediaTypes writes into the output type. Constrained High counts
// as High (100); an unparsable or unlisted profile falls back to Baseline (66).
int h264ProfileOf(const webrtc::SdpVideoFormat& format) {
  const auto id = webrtc::ParseSdpForH264ProfileLevelId(format.parameters);
  if (!id) return 66;
  switch (id->profile) {
    case webrtc::H264Profile::kProfileMain: return 77;
    case webrtc::H264Profile::kProfileConstrainedHigh:
    case webrtc::H264Profile::kProfileHigh: return 100;
    default: return 66;
  }
}

// The codec index for a format, or -1 when no hardware encoder takes it.
int codecOf(const webrtc::SdpVideoFormat& format) {
  if (absl::EqualsIgnoreCase(format.name, "H264")) return kCodecH264;
  // The transform's input type is NV12, which is 8-bit 4:2:0, so a VP9 or AV1 profile above 0
  // yields -1 and createMfVideoEncoder returns null.
  if (absl::EqualsIgnoreCase(format.name, "VP9")) {
    const auto profile = webrtc::ParseSdpForVP9Profile(format.parameters);
    return !profile || *profile == webrtc::VP9Profile::kProfile0 ? kCodecVp9 : -1;
  }
  if (absl::EqualsIgnoreCase(format.name, "AV1")) {
    const auto profile = webrtc::ParseSdpForAV1Profile(format.parameters);
    return profile && *profile == webrtc::AV1Profile::kProfile0 ? kCodecAv1 : -1;
  }
  return -1;
}

webrtc::VideoCodecType codecTypeOf(int codec) {
  switch (codec) {
    case kCodecVp9: return webrtc::kVideoCodecVP9;
    case kCodecAv1: return webrtc::kVideoCodecAV1;
    default: return webrtc::kVideoCodecH264;
  }
}

os::MfSubtype subtypeOf(int codec) {
  switch (codec) {
    case kCodecVp9: return os::MfSubtype::VP90;
    case kCodecAv1: return os::MfSubtype::AV1;
    default: return os::MfSubtype::H264;
  }
}

std::string hex(os::HRESULT hr) {
  char text[16];
  // The cast keeps a negative HRESULT at eight digits; with 0x and the terminator that takes 11 of
  // the 16 bytes.
  std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<std::uint32_t>(hr));
  return text;
}

// Upper limit on the event polls in drainForRelease. An empty poll waits 1 ms, so a silent
// transform holds Release up for about 250 ms.
constexpr int kDrainIterations = 250;

}  // namespace

void setMfEncoderClockForTesting(std::shared_ptr<EncoderClock> clock) {
  std::lock_guard<std::mutex> lock(clockMutex());
  testClock() = std::move(clock);
}

// Returns null when the format or the available hardware rules the codec out. A preferred device
// that is unknown or lacks the codec does not fail the call: `device` stays empty, and asRequested
// goes false so that the selection report can show it.
std::unique_ptr<webrtc::VideoEncoder> createMfVideoEncoder(
    const webrtc::SdpVideoFormat& format, const std::string& encoderPreference,
    std::shared_ptr<EncoderSelection> selection) {
  const int codec = codecOf(format);
  if (codec < 0 || !isHardwareCodecAvailable(codec)) return nullptr;
  std::optional<EncoderDevice> device;
  bool asRequested = true;
  if (!encoderPreference.empty() && encoderPreference != "auto") {
    const EncoderDevice* found = findEncoderDevice(encoderPreference);
    if (found != nullptr &&
        std::find(found->codecs.begin(), found->codecs.end(), codec) != found->codecs.end()) {
      device = *found;
    } else {
      logLine("codec", "encoder device '" + asciiOnly(encoderPreference) + "' cannot encode " +
                           codecDisplayName(codec) + " - using any available device");
      asRequested = false;
    }
  }
  return std::make_unique<mf::MfVideoEncoder>(codec, format, std::move(device), asRequested,
                                              std::move(selection), encoderClock());
}

namespace mf {

MfVideoEncoder::MfVideoEncoder(int codec, const webrtc::SdpVideoFormat& format,
                               std::optional<EncoderDevice> device, bool asRequested,
                               std::shared_ptr<EncoderSelection> selection,
                               std::shared_ptr<EncoderClock> clock)
    : asRequested_(asRequested),
      selection_(std::move(selection)),
      codec_(codec),
      clock_(clock ? std::move(clock) : steadyEncoderClock()),
      stats_(codecDisplayName(codec)) {
  if (device) {
    deviceId_ = device->id;
    deviceName_ = device->name;
    adapterLuid_ = device->adapterLuid;
    vendorKey_ = vendorKeyOf(device->id);
    onCaptureAdapter_ = device->isCaptureAdapter;
  }
  // For VP9 and AV1 the value is 1, which configureTransform logs as Profile0-420-8 and
  // Main-420-8.
  profile_ = codec_ == kCodecH264 ? h264ProfileOf(format) : 1;
}

MfVideoEncoder::~MfVideoEncoder() { Release(); }

// The checks come before Release, so a refused call leaves a running encoder as it was. Past them
// the old transform is gone, and a failure to open a new one leaves the object released, with
// Encode answering uninitialized.
int MfVideoEncoder::InitEncode(const webrtc::VideoCodec* s, const Settings& settings) {
  if (s == nullptr || s->codecType != codecTypeOf(codec_) || s->width < 2 || s->height < 2)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  if (codec_ == kCodecVp9 &&
      (s->VP9().numberOfTemporalLayers > 1 || s->VP9().numberOfSpatialLayers > 1)) {
    logLine("codec", "hardware VP9 declines SVC/temporal layers - using libvpx");
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  if (codec_ == kCodecAv1 && s->GetScalabilityMode() &&
      *s->GetScalabilityMode() != webrtc::ScalabilityMode::kL1T1) {
    logLine("codec", "hardware AV1 declines SVC/temporal layers - using libaom");
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  const webrtc::VideoCodec requested = *s;  // `s` may be our own copy
  Release();
  codecSettings_ = requested;
  encoderSettings_ = settings;

  // COM counts its initialisations per thread, so the matching comUninitialize in Release has to
  // run on this same thread. It is made only if this call succeeded, or the count would fall out
  // of balance.
  const os::HRESULT com = os::comInitialize(os::Apartment::multiThreaded);
  comInitialized_ = os::succeeded(com);
  comInitAttempted_ = true;

  // Clears the lowest bit: 1281 becomes 1280. The minimum of 2 checked above keeps the result from
  // being 0.
  width_ = requested.width & ~1;
  height_ = requested.height & ~1;
  if (width_ != requested.width || height_ != requested.height)
    logLine("codec", codecName() + " frame size " + std::to_string(requested.width) + "x" +
                         std::to_string(requested.height) + " is odd - encoding at " +
                         std::to_string(width_) + "x" + std::to_string(height_) +
                         " (NV12 requires even)");

  fps_ = requested.maxFramerate != 0 ? static_cast<int>(requested.maxFramerate) : 30;
  // WebRTC states these rates in kbit/s: a startBitrate of 1500 becomes 1,500,000. Without one the
  // maximum is used, and without either 2 Mbit/s.
  targetBps_ = requested.startBitrate != 0 ? requested.startBitrate * 1000
                                           : requested.maxBitrate * 1000;
  if (targetBps_ == 0) targetBps_ = 2'000'000;
  maxBps_ = requested.maxBitrate != 0 ? requested.maxBitrate * 1000 : targetBps_;

  int interval = 0;
  if (codec_ == kCodecH264) interval = requested.H264().keyFrameInterval;
  if (codec_ == kCodecVp9) interval = requested.VP9().keyFrameInterval;
  // With no interval given, and for AV1 in every case, the spacing is two seconds' worth of
  // frames: 60 at 30 fps.
  gopSize_ = static_cast<std::uint32_t>(interval >= 1 ? interval : 2 * fps_);

  if (!openTransform()) {
    Release();
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

// Tries the candidates in the order enumerated. One that fails after being offered the capture
// device may object to that device alone, so it gets a second try with cpuInputOnly_ set, which
// makes configureTransform skip the offer. VP9 gets no second round. cpuInputOnly_ is put back to
// false before leaving, so the next opening starts with zero copy again.
bool MfVideoEncoder::openTransform() {
  std::vector<EncoderTransformDesc> candidates;
  enumerateEncoderMfts(codec_, adapterLuid_, vendorKey_, candidates);
  if (candidates.empty()) return false;

  cpuInputOnly_ = false;
  // Points into `candidates`, which must not grow or be reordered from here on.
  std::vector<const EncoderTransformDesc*> retry;
  for (const EncoderTransformDesc& candidate : candidates) {
    os::ComPtr<os::MfTransform> t;
    if (!candidate.activate || os::failed(candidate.activate->ActivateObject(&t)) || !t)
      continue;
    if (configureTransform(t.get())) {
      adoptTransform(candidate.activate.get(), t.get(), mftFriendlyName(candidate));
      return true;
    }
    if (zeroCopyOffered_ && codec_ != kCodecVp9) retry.push_back(&candidate);
    // An activation object hands out the same transform until it is shut down, so the retry needs
    // this to get a fresh one.
    candidate.activate->ShutdownObject();
  }

  cpuInputOnly_ = true;
  for (const EncoderTransformDesc* candidate : retry) {
    logLine("codec", codecName() + " VA-API encoder " + mftFriendlyName(*candidate) +
                         " refused the capture device - retrying with CPU input");
    os::ComPtr<os::MfTransform> t;
    if (os::failed(candidate->activate->ActivateObject(&t)) || !t) continue;
    if (configureTransform(t.get())) {
      adoptTransform(candidate->activate.get(), t.get(), mftFriendlyName(*candidate));
      cpuInputOnly_ = false;
      return true;
    }
    candidate->activate->ShutdownObject();
  }
  cpuInputOnly_ = false;
  logLine("codec", "no hardware " + codecName() + " VA-API encoder accepted the requested format" +
                       (deviceId_.empty() ? "" : " on " + deviceId_));
  return false;
}

// The order matters: an asynchronous transform must be unlocked before it accepts other work, the
// device manager goes in before the types, and the start messages follow once types and properties
// are settled. On false the caller shuts the transform down; members set so far are cleared by the
// next attempt or by Release.
bool MfVideoEncoder::configureTransform(os::MfTransform* t) {
  // Left over from a candidate that failed, these would describe the wrong transform to Encode and
  // takeEvents.
  deviceManager_.reset();
  zeroCopyOffered_ = false;
  codecApi_.reset();
  eventGenerator_.reset();
  isAsync_ = false;

  os::ComPtr<os::MfAttributes> attributes;
  if (os::succeeded(t->GetAttributes(&attributes)) && attributes) {
    isAsync_ = attributes->uint32Or(os::MfKey::TransformAsync, 0) != 0;
    if (isAsync_) attributes->SetUINT32(os::MfKey::TransformAsyncUnlock, 1);
    attributes->SetUINT32(os::MfKey::LowLatency, 1);
    if (attributes->uint32Or(os::MfKey::D3D11Aware, 0) != 0 && !cpuInputOnly_) {
      if (onCaptureAdapter_)
        zeroCopyOffered_ = enableZeroCopy(t);
      else
        logLine("codec", codecName() + " VA-API encoder on " + asciiOnly(deviceName_) +
                             " is not the capture adapter - frames cross on the CPU");
    }
  }

  if (!setMediaTypes(t)) return false;

  codecApi_ = t->queryCodecApi();
  rejected_.clear();
  cabacRequested_ = false;
  applyCodecProperties();

  std::string profileText = "unknown";
  if (codec_ == kCodecVp9) {
    profileText = "Profile0-420-8";
  } else if (codec_ == kCodecAv1) {
    profileText = "Main-420-8";
  } else if (profile_ == 66) {
    profileText = "Baseline";
  } else if (profile_ == 77) {
    profileText = "Main";
  } else if (profile_ == 100) {
    profileText = "High";
  }
  std::string cabacText;
  if (codec_ == kCodecH264)
    cabacText = cabacRequested_ ? ", CABAC requested" : ", CABAC OFF (profile forbids it)";
  logLine("codec", codecName() + " configured: profile=" + profileText + cabacText +
                       (codec_ == kCodecAv1 ? "" : ", MaxQP=42") +
                       ", QualityVsSpeed=66, peak=1.3x");
  // A property that the transform turns down is reported but does not fail the set-up.
  if (!rejected_.empty()) logLine("codec", codecName() + " VA-API encoder rejected: " + rejected_);

  if (isAsync_) {
    eventGenerator_ = t->queryEventGenerator();
    // An asynchronous transform asks for input and announces output through events, so without
    // them it could not be driven.
    if (!eventGenerator_) return false;
  }

  const std::pair<os::MftMessage, const char*> start[] = {
      {os::MftMessage::CommandFlush, "FLUSH"},
      {os::MftMessage::NotifyBeginStreaming, "BEGIN_STREAMING"},
      {os::MftMessage::NotifyStartOfStream, "START_OF_STREAM"}};
  for (const auto& [message, name] : start) {
    if (const os::HRESULT hr = t->ProcessMessage(message, 0); os::failed(hr)) {
      logRefused(name, hr);
      return false;
    }
  }

  pending_.clear();
  sequenceHeader_.clear();
  av1Output_.sequenceHeader.clear();
  // A new transform has no reference pictures, so its first frame has to be a keyframe.
  keyframePending_ = true;
  // Requests set off by START_OF_STREAM wait in the event queue until takeEvents reads them, so
  // counting from 0 here loses none.
  inputRequests_ = 0;
  frameIndex_ = 0;
  consecutiveFailures_ = 0;
  if (codec_ == kCodecAv1)
    av1Structure_ = std::make_unique<webrtc::ScalableVideoControllerNoLayering>();
  return true;
}

// True means that the device was offered, not that it was taken. openTransform uses the answer to
// decide on a CPU retry, while deviceManager_ is set only on acceptance and tells Encode to try
// textures.
bool MfVideoEncoder::enableZeroCopy(os::MfTransform* t) {
  os::ComPtr<os::D3D11Device> device = sharedD3D11DevicePtr();
  if (!device) return false;
  std::uint32_t token = 0;
  os::ComPtr<os::MfDxgiDeviceManager> manager;
  if (os::failed(os::MFCreateDXGIDeviceManager(&token, &manager)) ||
      os::failed(manager->ResetDevice(device.get(), token)))
    return false;
  if (os::succeeded(t->ProcessMessage(os::MftMessage::SetD3DManager,
                                      reinterpret_cast<std::uintptr_t>(manager.get())))) {
    deviceManager_ = std::move(manager);
    logLine("codec",
            codecName() + " VA-API encoder: zero-copy input enabled (simulated GPU textures)");
  }
  return true;
}

// The output type goes first because Media Foundation encoders commonly work out from it which
// input types they accept. A refusal of either type is logged and ends this candidate's attempt.
bool MfVideoEncoder::setMediaTypes(os::MfTransform* t) {
  const std::uint64_t frameSize =
      os::packPair(static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
  const std::uint64_t frameRate = os::packPair(static_cast<std::uint32_t>(fps_), 1);
  const std::uint64_t square = os::packPair(1, 1);

  // What both types say: progressive video of the encode size and rate.
  auto videoType = [&](os::MfSubtype subtype) {
    os::ComPtr<os::MfMediaType> type;
    if (os::failed(os::MFCreateMediaType(&type))) return type;
    type->SetUINT32(os::MfKey::MajorType, static_cast<std::uint32_t>(os::MfMajorType::Video));
    type->SetUINT32(os::MfKey::Subtype, static_cast<std::uint32_t>(subtype));
    type->SetUINT32(os::MfKey::InterlaceMode, os::MFVideoInterlace_Progressive);
    type->SetUINT64(os::MfKey::FrameSize, frameSize);
    type->SetUINT64(os::MfKey::FrameRate, frameRate);
    type->SetUINT64(os::MfKey::PixelAspectRatio, square);
    return type;
  };

  os::ComPtr<os::MfMediaType> out = videoType(subtypeOf(codec_));
  if (!out) return false;
  // The type carries the ceiling; the working rate follows from applyRateProperties through the
  // codec API.
  out->SetUINT32(os::MfKey::AvgBitrate, maxBps_);
  out->SetUINT32(os::MfKey::Mpeg2Profile, static_cast<std::uint32_t>(profile_));
  out->SetUINT32(os::MfKey::AllSamplesIndependent, 0);
  out->SetUINT32(os::MfKey::MaxKeyframeSpacing, gopSize_ != 0 ? gopSize_ : 0xFFFFFFFFu);
  if (const os::HRESULT hr = t->SetOutputType(0, out.get(), 0); os::failed(hr)) {
    logRefused("SetOutputType", hr);
    return false;
  }

  os::ComPtr<os::MfMediaType> in = videoType(os::MfSubtype::NV12);
  if (!in) return false;
  if (const os::HRESULT hr = t->SetInputType(0, in.get(), 0); os::failed(hr)) {
    logRefused("SetInputType", hr);
    return false;
  }
  return true;
}

// codecApi_ must not be null here; both callers return early when it is. A failure only adds the
// name to rejected_, which configureTransform logs as one list.
void MfVideoEncoder::setProperty(os::CodecApiProperty property, const os::PropVariant& value,
                                 const char* nameOnFailure) {
  if (os::succeeded(codecApi_->SetValue(property, value)) || nameOnFailure == nullptr) return;
  if (!rejected_.empty()) rejected_ += ", ";
  rejected_ += nameOnFailure;
}

void MfVideoEncoder::applyCodecProperties() {
  if (!codecApi_) return;
  using P = os::CodecApiProperty;
  using V = os::PropVariant;
  setProperty(P::AVEncCommonRateControlMode, V::ui4(1), "RateControlMode=PeakConstrainedVBR");
  applyRateProperties();
  setProperty(P::AVEncCommonQualityVsSpeed, V::ui4(66), "QualityVsSpeed");
  if (codec_ != kCodecAv1) setProperty(P::AVEncVideoMaxQP, V::ui4(42), "MaxQP");
  // Baseline has no CABAC, so the property is sent for Main and High.
  if (codec_ == kCodecH264 && (profile_ == 77 || profile_ == 100)) {
    cabacRequested_ = true;
    setProperty(P::AVEncH264CABACEnable, V::boolean(true), "CABAC");
  }
  // B pictures refer to later frames, so they would add delay and put outputs out of input order.
  setProperty(P::AVEncMPVDefaultBPictureCount, V::ui4(0), "BPictureCount");
  setProperty(P::AVEncMPVGOPSize, V::ui4(gopSize_), "GOPSize");
  setProperty(P::AVLowLatencyMode, V::boolean(true), "LowLatencyMode");
  setProperty(P::AVEncCommonRealTime, V::boolean(true), "RealTime");
}

// At 2,000,000 bit/s this asks for a mean of 2,000,000, a peak of 2,600,000 and a buffer of
// 500,000 bits, a quarter of a second. The peak is worked out in 64 bits and capped, since 13
// times a rate above about 330 Mbit/s no longer fits in 32.
void MfVideoEncoder::applyRateProperties() {
  if (!codecApi_) return;
  using P = os::CodecApiProperty;
  const std::uint64_t peak = static_cast<std::uint64_t>(targetBps_) * 13 / 10;
  setProperty(P::AVEncCommonMeanBitRate, os::PropVariant::ui4(targetBps_), "MeanBitRate");
  setProperty(P::AVEncCommonMaxBitRate,
              os::PropVariant::ui4(peak > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                      : static_cast<std::uint32_t>(peak)),
              "MaxBitRate");
  setProperty(P::AVEncCommonBufferSize, os::PropVariant::ui4(targetBps_ / 4), "BufferSize");
}

// Keeps the activation object besides the transform because Release needs it for ShutdownObject.
// The report reads deviceManager_, so this has to follow a successful configureTransform.
void MfVideoEncoder::adoptTransform(os::MfActivate* activate, os::MfTransform* transform,
                                    const std::string& name) {
  activate_ = os::ComPtr<os::MfActivate>::share(activate);
  transform_ = os::ComPtr<os::MfTransform>::share(transform);
  reportHardwareSelection(name);
  logLine("codec", "hardware " + codecName() + " encode via " + name +
                       (deviceName_.empty() ? "" : " on " + asciiOnly(deviceName_)) + " at " +
                       std::to_string(width_) + "x" + std::to_string(height_) +
                       (deviceManager_ ? "" : " (CPU input)"));
}

// When no device was chosen beforehand, the transform's name is the clue to which one is at work.
// A device is filled in when exactly one lists both this codec and this name; with two equal cards
// the fields stay empty, since the name cannot tell them apart.
void MfVideoEncoder::reportHardwareSelection(const std::string& mftName) {
  if (!selection_) return;
  std::string kind = deviceId_;
  std::string name = deviceName_;
  if (kind.empty()) {
    const EncoderDevice* only = nullptr;
    int matches = 0;
    for (const EncoderDevice& d : hardwareEncoderDevices()) {
      if (std::find(d.codecs.begin(), d.codecs.end(), codec_) == d.codecs.end()) continue;
      if (std::find(d.mftNames.begin(), d.mftNames.end(), mftName) == d.mftNames.end()) continue;
      only = &d;
      ++matches;
    }
    if (matches == 1) {
      kind = only->id;
      name = only->name;
    }
  }
  selection_->report(kind, name, mftName, codecSdpName(codec_), true,
                     static_cast<bool>(deviceManager_), asRequested_);
}

void MfVideoEncoder::logRefused(const char* what, os::HRESULT hr) {
  logLine("codec", codecName() + " VA-API encoder refused " + what + " (" + hex(hr) + ") at " +
                       std::to_string(width_) + "x" + std::to_string(height_));
}

void MfVideoEncoder::SetRates(const RateControlParameters& p) {
  const std::uint32_t b = p.bitrate.get_sum_bps();
  // A zero total ends the call, frame rate included, and the last settings stay in force.
  if (b == 0) return;
  // Changes within 10 percent are ignored: from 2,000,000, a rate of 2,150,000 is skipped and
  // 2,250,000 is applied. The comparison is with the last applied rate, so a slow drift still gets
  // through once it adds up.
  const std::uint64_t above = static_cast<std::uint64_t>(targetBps_) * 11 / 10;
  const std::uint64_t below = static_cast<std::uint64_t>(targetBps_) * 9 / 10;
  if (b != targetBps_ && (b > above || b < below)) {
    targetBps_ = b;
    applyRateProperties();
  }
  if (p.framerate_fps > 0) {
    // 29.97 becomes 30. A rate below 0.5 would round to 0 and leaves fps_ as it was.
    const int rounded = static_cast<int>(p.framerate_fps + 0.5);
    if (rounded != 0) fps_ = rounded;
  }
}

webrtc::VideoEncoder::EncoderInfo MfVideoEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = codec_ == kCodecVp9   ? "MediaFoundationVP9"
                             : codec_ == kCodecAv1 ? "MediaFoundationAV1"
                                                   : "MediaFoundationH264";
  info.has_trusted_rate_controller = true;
  info.is_hardware_accelerated = true;
  // Lets GPU-backed frames reach Encode unconverted, which the texture path depends on.
  info.supports_native_handle = true;
  info.supports_simulcast = false;
  info.requested_resolution_alignment = 2;
  info.scaling_settings = webrtc::VideoEncoder::ScalingSettings::kOff;
  // deliverOutput leaves qp_ at -1 for AV1, so there is no value to trust.
  info.is_qp_trusted = codec_ != kCodecAv1;
  info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kNV12,
                                  webrtc::VideoFrameBuffer::Type::kI420};
  return info;
}

// The pointer is stored without ownership, so it has to stay valid while frames are encoded.
// Release keeps it, so a reopened transform goes on delivering to it.
int32_t MfVideoEncoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

// May be called repeatedly, since objects already gone are skipped. codecSettings_ and
// encoderSettings_ survive, which is what lets recoverFromFailures open the encoder again.
int32_t MfVideoEncoder::Release() {
  deviceManager_.reset();
  if (transform_) {
    transform_->ProcessMessage(os::MftMessage::NotifyEndOfStream, 0);
    transform_->ProcessMessage(os::MftMessage::CommandDrain, 0);
    drainForRelease();
    transform_->ProcessMessage(os::MftMessage::CommandFlush, 0);
    transform_->ProcessMessage(os::MftMessage::NotifyEndStreaming, 0);
  }
  codecApi_.reset();
  eventGenerator_.reset();
  transform_.reset();
  if (activate_) {
    activate_->ShutdownObject();
    activate_.reset();
  }
  pending_.clear();
  sequenceHeader_.clear();
  av1Output_.sequenceHeader.clear();
  inputRequests_ = 0;
  if (selection_) selection_->reset();
  // Comes after the COM objects above have been let go, as they must not be released once COM is
  // shut down on the thread.
  if (comInitAttempted_) {
    if (comInitialized_) os::comUninitialize();
    comInitialized_ = false;
    comInitAttempted_ = false;
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

// With the queue empty deliverOutput returns at once, so the callback gets no images during a
// release. The asynchronous branch reads events itself because takeEvents passes over
// METransformDrainComplete, the event that ends the wait.
void MfVideoEncoder::drainForRelease() {
  pending_.clear();  // whatever still comes out is discarded
  if (!isAsync_) {
    while (processOneOutput()) {
    }
    return;
  }
  if (!eventGenerator_) return;
  for (int i = 0; i < kDrainIterations; ++i) {
    os::MfMediaEvent event;
    const os::HRESULT hr = eventGenerator_->GetEvent(os::MF_EVENT_FLAG_NO_WAIT, &event);
    if (hr == os::MF_E_NO_EVENTS_AVAILABLE) {
      clock_->waitUs(1000);
      continue;
    }
    if (os::failed(hr)) return;
    if (event.type == os::MediaEventType::METransformHaveOutput) processOneOutput();
    if (event.type == os::MediaEventType::METransformDrainComplete) return;
  }
  logLine("codec", codecName() + " VA-API encoder did not finish draining - releasing anyway");
}

}  // namespace mf
}  // namespace halvit
