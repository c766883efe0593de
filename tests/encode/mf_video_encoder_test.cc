// The hardware encoder's set-up over simulated transforms: which formats get
// one, how InitEncode configures the transform (size, rates, profile,
// properties, zero-copy), what it declines, how refusals move on to the next
// transform, rate changes, release and the selection record.
#include "encode/mf_video_encoder.h"

#include <gtest/gtest.h>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "codec_harness.h"
#include "encode/encoder_selection.h"
#include "encode/hardware_inventory.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "os/com_apartment.h"
#include "simulated_hardware.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace halvit::testing;
using P = os::CodecApiProperty;

testing::LogCapture& logs() {
  static testing::LogCapture capture("encode-mf-setup");
  return capture;
}

// Works on the hardware encoder alone, without the factory and without a callback, because these
// tests judge what InitEncode does to the transform and not the encoded output. A test sets knobs,
// makes an encoder, initialises it and reads the transform record, the selection snapshot and the
// log lines.
class MfEncoderSetup : public ::testing::Test {
 protected:
  // The simulated hardware is shared by the tests, so its knobs and counters are put back before
  // each one. Without that, activation counts would include earlier tests.
  void SetUp() override {
    logs();
    hw().resetAll();
  }
  static SimulatedHardware& hw() { return installSimulatedHardware(); }

  // The order of the standard list matters to both helpers: entry 0 has to be High and entry 1
  // Baseline, as the profile checks for 100 and 66 below confirm.
  static webrtc::SdpVideoFormat h264High() { return standardH264Formats()[0]; }
  static webrtc::SdpVideoFormat h264Baseline() { return standardH264Formats()[1]; }

  // The preference is either "auto" or a device id, which binds the encoder to that device's
  // transforms. The selection record is shared with the fixture, so several encoders made in one
  // test report into the same one.
  std::unique_ptr<webrtc::VideoEncoder> make(const webrtc::SdpVideoFormat& format,
                                             const std::string& preference = "auto") {
    return createMfVideoEncoder(format, preference, selection);
  }

  std::shared_ptr<EncoderSelection> selection = std::make_shared<EncoderSelection>();
};

// The result code is not looked at and the value starts at zero, so callers compare with packed
// pairs that are not zero.
std::uint64_t u64(const os::ComPtr<os::MfMediaType>& type, os::MfKey key) {
  std::uint64_t v = 0;
  type->GetUINT64(key, &v);
  return v;
}

TEST_F(MfEncoderSetup, OnlyHardwareCodecsAndProfilesGetAnEncoder) {
  EXPECT_NE(make(h264Baseline()), nullptr);
  // The codec name is matched without regard to case, as the lower-case spelling here has to work
  // too.
  EXPECT_NE(make(webrtc::SdpVideoFormat("vp9")), nullptr);
  EXPECT_NE(make(webrtc::SdpVideoFormat("AV1")), nullptr);
  EXPECT_EQ(make(webrtc::SdpVideoFormat("VP8")), nullptr);
  // Profiles other than the main one are refused, and so is a profile that is not a number. The
  // caller gets null and no encoder that would fail later in InitEncode.
  EXPECT_EQ(make(webrtc::SdpVideoFormat("VP9", {{"profile-id", "2"}})), nullptr);
  EXPECT_EQ(make(webrtc::SdpVideoFormat("AV1", {{"profile", "1"}})), nullptr);
  EXPECT_EQ(make(webrtc::SdpVideoFormat("AV1", {{"profile", "x"}})), nullptr);
  // Making one opens nothing.
  EXPECT_EQ(hw().h264First.record->activations, 0);
}

TEST_F(MfEncoderSetup, ConfiguresTheTransformFromTheCodecSettings) {
  auto encoder = make(h264High());
  // Odd dimensions and zeros for bitrate and frame rate, so the checks below see the values
  // InitEncode fills in itself.
  auto codec = makeCodecSettings(webrtc::kVideoCodecH264, 1921, 1081, 0, 0);
  codec.maxBitrate = 5000;
  codec.H264()->keyFrameInterval = 0;  // two seconds
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);

  const TransformRecord& r = *hw().h264First.record;
  ASSERT_TRUE(r.outputType && r.inputType);
  // Rounded down to even numbers, 1921 to 1920 and 1081 to 1080. Both media types must carry the
  // same size.
  EXPECT_EQ(u64(r.outputType, os::MfKey::FrameSize), os::packPair(1920, 1080));
  EXPECT_EQ(u64(r.inputType, os::MfKey::FrameSize), os::packPair(1920, 1080));
  // A frame rate of 0 becomes 30, written as the fraction 30/1. The keyframe spacing of 60 further
  // down follows from it: two seconds at 30 frames.
  EXPECT_EQ(u64(r.outputType, os::MfKey::FrameRate), os::packPair(30, 1));
  // With no start bitrate the maximum of 5000 kbps is used, converted to bits per second.
  EXPECT_EQ(r.outputType->uint32Or(os::MfKey::AvgBitrate, 0), 5'000'000u);
  EXPECT_EQ(r.outputType->uint32Or(os::MfKey::Mpeg2Profile, 0), 100u);
  EXPECT_EQ(r.outputType->uint32Or(os::MfKey::MaxKeyframeSpacing, 0), 60u);
  EXPECT_EQ(r.last(P::AVEncCommonRateControlMode), 1);
  EXPECT_EQ(r.last(P::AVEncCommonMeanBitRate), 5'000'000);
  // Peak and buffer are derived from the mean: 5,000,000 * 1.3 = 6,500,000 and 5,000,000 / 4 =
  // 1,250,000, a quarter of a second's worth of data.
  EXPECT_EQ(r.last(P::AVEncCommonMaxBitRate), 6'500'000);
  EXPECT_EQ(r.last(P::AVEncCommonBufferSize), 1'250'000);
  EXPECT_EQ(r.last(P::AVEncVideoMaxQP), 42);
  EXPECT_EQ(r.last(P::AVEncH264CABACEnable), 1);
  // No B-pictures, since they would make the encoder wait for later frames and work against the
  // low-latency mode requested below.
  EXPECT_EQ(r.last(P::AVEncMPVDefaultBPictureCount), 0);
  EXPECT_EQ(r.last(P::AVEncMPVGOPSize), 60);
  EXPECT_EQ(r.last(P::AVLowLatencyMode), 1);
  EXPECT_EQ(r.last(P::AVEncCommonRealTime), 1);
  const std::vector<os::MftMessage> start = {os::MftMessage::CommandFlush,
                                             os::MftMessage::NotifyBeginStreaming,
                                             os::MftMessage::NotifyStartOfStream};
  // The whole list is compared, so an additional message or another order fails as well. The flush
  // comes before streaming begins, and the start of stream comes last.
  EXPECT_EQ(r.messages, start);
  EXPECT_EQ(logs().count("H.264 frame size 1921x1081 is odd - encoding at 1920x1080 (NV12 "
                         "requires even)"),
            1);
  EXPECT_GE(logs().count("H.264 configured: profile=High, CABAC requested, MaxQP=42, "
                         "QualityVsSpeed=66, peak=1.3x"),
            1);

  const auto s = selection->snapshot();
  EXPECT_EQ(s.kind, SimulatedHardware::kNvidiaId);  // the only device listing this transform
  EXPECT_EQ(s.name, "GeForce RTX 4090");
  EXPECT_EQ(s.implementation, "Sim H.264 A");
  EXPECT_EQ(s.codec, "H264");
  EXPECT_TRUE(s.hardware);
  // The transform was not marked as able to take D3D11 textures, so its input stays on the CPU.
  EXPECT_FALSE(s.zeroCopy);
  // WebRTC is given a fixed name per codec, while the selection record above names the transform
  // that was really opened.
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "MediaFoundationH264");
  EXPECT_TRUE(encoder->GetEncoderInfo().is_hardware_accelerated);
}

TEST_F(MfEncoderSetup, RateDefaults) {
  struct Case {
    unsigned startKbps, maxKbps, fps;
    std::int64_t target, avg, gop;
  };
  // The first case has nothing to go by and falls back to 2 Mbit/s and 30 fps. In the last one the
  // two rates part: the mean follows the start bitrate of 800 kbps, while the media type carries
  // the maximum of 3200, and 15 fps for two seconds makes a GOP of 30.
  const Case cases[] = {{0, 0, 0, 2'000'000, 2'000'000, 60},
                        {0, 5000, 30, 5'000'000, 5'000'000, 60},
                        {800, 3200, 15, 800'000, 3'200'000, 30}};
  for (const Case& c : cases) {
    hw().resetAll();
    auto encoder = make(webrtc::SdpVideoFormat("VP9"));
    auto codec = makeCodecSettings(webrtc::kVideoCodecVP9, 640, 360, 800, 30);
    // These values replace the ones the helper has just set, zeros included, because the zeros are
    // what trigger the defaults.
    codec.startBitrate = c.startKbps;
    codec.maxBitrate = c.maxKbps;
    codec.maxFramerate = c.fps;
    codec.VP9()->keyFrameInterval = 0;
    ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
    const TransformRecord& r = *hw().vp9.record;
    EXPECT_EQ(r.last(P::AVEncCommonMeanBitRate), c.target) << c.startKbps << "/" << c.maxKbps;
    EXPECT_EQ(r.outputType->uint32Or(os::MfKey::AvgBitrate, 0), c.avg);
    EXPECT_EQ(r.last(P::AVEncMPVGOPSize), c.gop);
  }
}

TEST_F(MfEncoderSetup, ProfileDecidesCabacAndAv1SetsNoMaxQp) {
  auto h264 = make(h264Baseline());
  auto codec = makeCodecSettings(webrtc::kVideoCodecH264, 640, 360);
  ASSERT_EQ(h264->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(hw().h264First.record->outputType->uint32Or(os::MfKey::Mpeg2Profile, 0), 66u);
  // The property must not be sent at all, which is why the calls are counted. Baseline has no
  // CABAC, so not even a request to turn it off is expected.
  EXPECT_EQ(hw().h264First.record->count(P::AVEncH264CABACEnable), 0);
  EXPECT_GE(logs().count("profile=Baseline, CABAC OFF (profile forbids it), MaxQP=42"), 1);

  auto av1 = make(webrtc::SdpVideoFormat("AV1"));
  auto av1Codec = makeCodecSettings(webrtc::kVideoCodecAV1, 640, 360);
  ASSERT_EQ(av1->InitEncode(&av1Codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  // The maximum QP of 42 is meant for H.264 here, and AV1 must be configured without it, which its
  // log line also shows by naming no MaxQP.
  EXPECT_EQ(hw().av1.record->count(P::AVEncVideoMaxQP), 0);
  EXPECT_GE(logs().count("AV1 configured: profile=Main-420-8, QualityVsSpeed=66, peak=1.3x"), 1);
  EXPECT_EQ(av1->GetEncoderInfo().is_qp_trusted, false);
}

TEST_F(MfEncoderSetup, SetRatesPassesOnlyChangesBeyondTenPercent) {
  auto encoder = make(h264Baseline());
  auto codec = makeCodecSettings(webrtc::kVideoCodecH264, 640, 360, 2000);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  const TransformRecord& r = *hw().h264First.record;
  // InitEncode itself sets the rate once, so later counts include that call.
  ASSERT_EQ(r.count(P::AVEncCommonMeanBitRate), 1);
  // Both values are measured against the 2,000,000 that was last applied: 2,150,000 is 7.5 percent
  // above it and 1,800,000 exactly 10 percent below. The skipped rate must not become the new
  // base, as 1,800,000 is more than 10 percent below 2,150,000.
  encoder->SetRates(rates(2'150'000, 30));
  encoder->SetRates(rates(1'800'000, 30));  // exactly at the bound
  EXPECT_EQ(r.count(P::AVEncCommonMeanBitRate), 1);
  // At 15 percent above the applied rate the change goes through, and peak and buffer move along
  // with it: 2,300,000 * 1.3 = 2,990,000 and 2,300,000 / 4 = 575,000.
  encoder->SetRates(rates(2'300'000, 30));
  EXPECT_EQ(r.count(P::AVEncCommonMeanBitRate), 2);
  EXPECT_EQ(r.last(P::AVEncCommonMeanBitRate), 2'300'000);
  EXPECT_EQ(r.last(P::AVEncCommonMaxBitRate), 2'990'000);
  EXPECT_EQ(r.last(P::AVEncCommonBufferSize), 575'000);
  // A bitrate of zero is far beyond the bound but must still not reach the transform, even though
  // the frame rate changes in the same call.
  encoder->SetRates(rates(0, 60));
  EXPECT_EQ(r.count(P::AVEncCommonMeanBitRate), 2);
}

TEST_F(MfEncoderSetup, DeclinesWhatHardwareDoesNotDo) {
  auto vp9 = make(webrtc::SdpVideoFormat("VP9"));
  auto layered = makeCodecSettings(webrtc::kVideoCodecVP9, 640, 360);
  // One temporal layer more than the hardware path handles. The parameter error lets the caller
  // turn to a software encoder.
  layered.VP9()->numberOfTemporalLayers = 2;
  EXPECT_EQ(vp9->InitEncode(&layered, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_GE(logs().count("hardware VP9 declines SVC/temporal layers - using libvpx"), 1);

  auto av1 = make(webrtc::SdpVideoFormat("AV1"));
  auto l1t3 = makeCodecSettings(webrtc::kVideoCodecAV1, 640, 360);
  // One spatial and three temporal layers. For AV1 the layering is given by the scalability mode
  // and not by a layer count as for VP9.
  l1t3.SetScalabilityMode(webrtc::ScalabilityMode::kL1T3);
  EXPECT_EQ(av1->InitEncode(&l1t3, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_GE(logs().count("hardware AV1 declines SVC/temporal layers - using libaom"), 1);

  auto wrongType = makeCodecSettings(webrtc::kVideoCodecVP8, 640, 360);
  EXPECT_EQ(vp9->InitEncode(&wrongType, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  // A width of 1 would be rounded down to 0, so such a size has to be refused.
  auto tiny = makeCodecSettings(webrtc::kVideoCodecVP9, 1, 360);
  EXPECT_EQ(vp9->InitEncode(&tiny, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(vp9->InitEncode(nullptr, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  // All of the VP9 refusals come before a transform is opened, so nothing needs to be shut down
  // after them.
  EXPECT_EQ(hw().vp9.record->activations, 0);
}

TEST_F(MfEncoderSetup, ARefusingTransformGivesWayToTheNext) {
  hw().h264First.knobs->outputTypeResult = os::MF_E_INVALIDMEDIATYPE;
  auto encoder = make(h264Baseline());
  auto codec = makeCodecSettings(webrtc::kVideoCodecH264, 640, 360);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_GE(logs().count("H.264 VA-API encoder refused SetOutputType (0xC00D36B4) at 640x360"), 1);
  // The refused transform was already activated, so it has to be shut down before the encoder goes
  // on to the next one.
  EXPECT_EQ(hw().h264First.record->shutdowns, 1);
  EXPECT_EQ(selection->snapshot().implementation, "Sim H.264 B");
  EXPECT_GE(logs().count("hardware H.264 encode via Sim H.264 B at 640x360 (CPU input)"), 1);
}

TEST_F(MfEncoderSetup, NoTransformAcceptingFailsAndNamesTheBoundDevice) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*spoil)(TransformKnobs&);
    const char* line;
  };
  const Case cases[] = {
      {"input type", [](TransformKnobs& k) { k.inputTypeResult = os::E_INVALIDARG; },
       "H.264 VA-API encoder refused SetInputType (0x80070057) at 640x360"},
      {"start of stream", [](TransformKnobs& k) { k.startOfStreamResult = os::E_FAIL; },
       "H.264 VA-API encoder refused START_OF_STREAM (0x80004005) at 640x360"},
      {"asynchronous without events",
       [](TransformKnobs& k) {
         k.async = true;
         k.noEventGenerator = true;
       },
       nullptr},
      {"activation", [](TransformKnobs& k) { k.failActivation = true; }, nullptr},
  };
  for (const Case& c : cases) {
    hw().resetAll();
    // Both transforms of the bound device are spoiled, because a working second one would be taken
    // and InitEncode would succeed.
    c.spoil(*hw().h264First.knobs);
    c.spoil(*hw().h264Second.knobs);
    // Fills the record with an old selection, so that the empty kind checked below proves the
    // failed InitEncode cleared it.
    selection->report("x", "x", "x", "x", true, true, true);
    auto encoder = make(h264Baseline(), SimulatedHardware::kNvidiaId);
    auto codec = makeCodecSettings(webrtc::kVideoCodecH264, 640, 360);
    EXPECT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_ERROR) << c.what;
    if (c.line) EXPECT_GE(logs().count(c.line), 1) << c.what;
    EXPECT_EQ(hw().amdH264.record->activations, 0) << c.what;  // bound to NVIDIA
    EXPECT_EQ(selection->snapshot().kind, "") << c.what;
    // After a failed InitEncode the encoder must refuse frames just like one that was never
    // initialised.
    EXPECT_EQ(encoder->Encode(makeVideoFrame(makeScreenFrame(640, 360, 0), 0), nullptr),
              WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  }
  // Checked after the loop, once the four cases have each logged the same final line.
  EXPECT_GE(logs().count("no hardware H.264 VA-API encoder accepted the requested format on " +
                         std::string(SimulatedHardware::kNvidiaId)),
            4);
}

TEST_F(MfEncoderSetup, ZeroCopyOnTheCaptureAdapterOnly) {
  hw().h264First.knobs->d3d11Aware = true;
  auto encoder = make(h264Baseline());
  auto codec = makeCodecSettings(webrtc::kVideoCodecH264, 640, 360);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  // Handing over the device manager is what lets the transform open the capture textures directly.
  // It must happen for the adapter that captures and for no other.
  EXPECT_TRUE(hw().h264First.record->deviceManagerSet);
  EXPECT_TRUE(selection->snapshot().zeroCopy);
  EXPECT_GE(logs().count("H.264 VA-API encoder: zero-copy input enabled (simulated GPU textures)"), 1);

  // This transform can take textures as well, so the different adapter alone is the reason for the
  // CPU path.
  hw().amdH264.knobs->d3d11Aware = true;
  auto amd = make(h264Baseline(), SimulatedHardware::kAmdId);
  ASSERT_EQ(amd->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_FALSE(hw().amdH264.record->deviceManagerSet);
  // Both encoders report into the same selection, and the later one replaces the entry of the
  // first.
  EXPECT_EQ(selection->snapshot().kind, SimulatedHardware::kAmdId);
  EXPECT_GE(logs().count("H.264 VA-API encoder on Radeon RX 7900 is not the capture adapter - frames "
                         "cross on the CPU"),
            1);
}

TEST_F(MfEncoderSetup, ARefusedCaptureDeviceIsRetriedWithCpuInputExceptForVp9) {
  // Both H.264 transforms of the bound device refuse, so moving on to the second would not help by
  // itself. The retry with CPU input has to come first.
  for (auto* slot : {&hw().h264First, &hw().h264Second}) {
    slot->knobs->d3d11Aware = true;
    slot->knobs->refuseInputWithDevice = true;
  }
  // Bound, so the AMD transform (which would take it at once) is no candidate.
  auto encoder = make(h264Baseline(), SimulatedHardware::kNvidiaId);
  auto codec = makeCodecSettings(webrtc::kVideoCodecH264, 640, 360);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_GE(logs().count("H.264 VA-API encoder Sim H.264 A refused the capture device - retrying with CPU "
                         "input"),
            1);
  // Opened once with the capture device and once without it. The same transform is tried again
  // before the next in line gets its turn, so the name below is still that of the first.
  EXPECT_EQ(hw().h264First.record->activations, 2);
  EXPECT_EQ(selection->snapshot().implementation, "Sim H.264 A");
  EXPECT_FALSE(selection->snapshot().zeroCopy);

  hw().vp9.knobs->d3d11Aware = true;
  hw().vp9.knobs->refuseInputWithDevice = true;
  auto vp9 = make(webrtc::SdpVideoFormat("VP9"));
  auto vp9Codec = makeCodecSettings(webrtc::kVideoCodecVP9, 640, 360);
  EXPECT_EQ(vp9->InitEncode(&vp9Codec, encoderSettings()), WEBRTC_VIDEO_CODEC_ERROR);
  // A single activation shows that VP9 was not opened a second time for CPU input.
  EXPECT_EQ(hw().vp9.record->activations, 1);
}

TEST_F(MfEncoderSetup, RefusedPropertiesAreCollectedNotFatal) {
  // The log line names the properties in a different order from this list, so that order does not
  // come from the knob.
  hw().h264First.knobs->refusedProperties = {P::AVEncVideoMaxQP, P::AVEncCommonBufferSize};
  auto encoder = make(h264Baseline());
  auto codec = makeCodecSettings(webrtc::kVideoCodecH264, 640, 360);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_GE(logs().count("H.264 VA-API encoder rejected: BufferSize, MaxQP"), 1);
}

TEST_F(MfEncoderSetup, AnUnusableDevicePreferenceFallsBackToAnyDevice) {
  // This device lists no VP9 transform. The preference is a wish and not a condition: the encoder
  // opens on another device and the record says that the request was not met.
  auto encoder = make(webrtc::SdpVideoFormat("VP9"), SimulatedHardware::kAmdId);
  auto codec = makeCodecSettings(webrtc::kVideoCodecVP9, 640, 360);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_GE(logs().count("encoder device 'ven_1002:dev_744c' cannot encode VP9 - using any "
                         "available device"),
            1);
  EXPECT_FALSE(selection->snapshot().asRequested);
  EXPECT_EQ(selection->snapshot().kind, SimulatedHardware::kNvidiaId);
}

TEST_F(MfEncoderSetup, ReleaseIsRepeatableAndInitEncodeStartsAfresh) {
  selection->setRequested("auto");
  auto encoder = make(h264Baseline());
  auto codec = makeCodecSettings(webrtc::kVideoCodecH264, 640, 360);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  // InitEncode takes one COM apartment reference. The count must be back at 0 after both Release
  // calls, so the second must not give up a reference it no longer has.
  EXPECT_EQ(os::apartmentInitCount(), 1);
  EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(os::apartmentInitCount(), 0);
  // The second Release must not shut the transform down again, and the first has to end streaming
  // as its last message.
  EXPECT_EQ(hw().h264First.record->shutdowns, 1);
  EXPECT_EQ(hw().h264First.record->messages.back(), os::MftMessage::NotifyEndStreaming);
  const auto s = selection->snapshot();
  EXPECT_EQ(s.kind, "");
  EXPECT_FALSE(s.hardware);
  // Release clears what was in use but keeps what the user asked for, so the request still stands
  // for the next InitEncode.
  EXPECT_EQ(s.requested, "auto");

  // The same encoder object opens a new transform after Release, which the second activation and
  // the refilled record show.
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(hw().h264First.record->activations, 2);
  EXPECT_TRUE(selection->snapshot().hardware);
}

}  // namespace
}  // namespace halvit
