// The hardware encoder's frame path over software-backed transforms: frames
// in through system memory and as GPU textures, pacing against asynchronous
// transforms, outputs matched to their frames and repaired, the hand-over
// to software after repeated failures, and output that really decodes.
#include <gtest/gtest.h>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "capture/d3d11_device.h"
#include "capture/frame_adapters.h"
#include "capture/nv12_texture_pool.h"
#include "codec_harness.h"
#include "encode/av1_obu.h"
#include "encode/encoder_selection.h"
#include "encode/hardware_inventory.h"
#include "encode/mf_video_encoder.h"
#include "encode/video_encoder_factory.h"
#include "libyuv/convert_from.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "simulated_hardware.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace halvit::testing;

constexpr int kW = 320;
constexpr int kH = 180;

testing::LogCapture& logs() {
  static testing::LogCapture capture("encode-mf-frames");
  return capture;
}

// Whatever is neither VP9 nor AV1 counts as H.264, so a new codec constant needs its own branch
// here and in the helpers below.
webrtc::VideoCodecType typeOf(int codec) {
  return codec == kCodecVp9 ? webrtc::kVideoCodecVP9
         : codec == kCodecAv1 ? webrtc::kVideoCodecAV1
                              : webrtc::kVideoCodecH264;
}

webrtc::SdpVideoFormat formatOf(int codec) {
  return codec == kCodecH264 ? standardH264Formats()[1]
                             : webrtc::SdpVideoFormat(codecSdpName(codec));
}

// Pictures come back in the order of the units, and expectDecodes pairs them by position. The AV1
// decoder takes plain byte vectors, so the unit data is copied out for it.
std::vector<DecodedPicture> decode(int codec, const std::vector<EncodedUnit>& units) {
  if (codec == kCodecAv1) {
    std::vector<std::vector<uint8_t>> data;
    for (const auto& u : units) data.push_back(u.data);
    return decodeAv1(data);
  }
  if (codec == kCodecVp9) return decodeVpx(webrtc::kVideoCodecVP9, units);
  return decodeH264(units);
}

// Every unit decodes to a picture close to the frame it came from; frame i
// carries RTP timestamp 1000 + 3000 i.
void expectDecodes(int codec, const std::vector<EncodedUnit>& units, const char* what) {
  // An ASSERT in this helper leaves the helper and not the test that called it. The size check
  // below also has to pass before the loop may index both lists with the same i.
  ASSERT_FALSE(units.empty()) << what;
  const auto pictures = decode(codec, units);
  ASSERT_EQ(pictures.size(), units.size()) << what;
  for (std::size_t i = 0; i < units.size(); ++i) {
    ASSERT_EQ(pictures[i].width, units[i].width) << what << " unit " << i;
    // The source picture is found from the timestamp and not from the position, so streams with
    // dropped or missing frames can be checked too. A unit stamped 13000 gives (13000 - 1000) /
    // 3000 = 4 and is compared with screen frame 4.
    const int index = static_cast<int>((units[i].rtpTimestamp - 1000) / 3000);
    const auto source = lumaOf(*makeScreenFrame(units[i].width, units[i].height, index));
    EXPECT_GT(psnr(pictures[i].y, source), 28.0) << what << " unit " << i;
  }
}

// Holds what a test needs to run one encoder: the simulated hardware, the selection record the
// encoder reports to, and the sink that collects its output. Tests set the knobs first, then call
// start(), then feed frames, and read the transform's record afterwards.
class MfFramePipeline : public ::testing::Test {
 protected:
  // The capture is built before an encoder can log. The simulated hardware outlives a single test,
  // so knobs and records left by the previous one must be cleared here.
  void SetUp() override {
    logs();
    hw().resetAll();
  }
  static SimulatedHardware& hw() { return installSimulatedHardware(); }
  // H.264 has further simulated transforms, but the frame tests look at the first one, which the
  // encoder picks as long as it accepts the format.
  TransformSlot& slotOf(int codec) {
    return codec == kCodecVp9 ? hw().vp9 : codec == kCodecAv1 ? hw().av1 : hw().h264First;
  }

  // H.264 through the factory, which hands out the hardware encoder as it is.
  std::unique_ptr<webrtc::VideoEncoder> start(int codec, int fps = 30) {
    // VP9 and AV1 are created directly here, because their factory encoder can change over to
    // software and would hide what the hardware path does.
    auto encoder = codec == kCodecH264
                       ? makeVideoEncoderFactory("auto", selection, "")->CreateVideoEncoder(formatOf(codec))
                       : createMfVideoEncoder(formatOf(codec), "auto", selection);
    auto settings = makeCodecSettings(typeOf(codec), kW, kH, 1500, fps);
    // This has to be an EXPECT, since an ASSERT cannot be used in a function that returns a value.
    // A failure here therefore does not stop the test.
    EXPECT_EQ(encoder->InitEncode(&settings, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
    // The encoder gets the plain address of the fixture's sink. That holds because the tests keep
    // the encoder in a local variable, which is destroyed before the fixture.
    encoder->RegisterEncodeCompleteCallback(&sink);
    return encoder;
  }

  // The index picks both the picture content and the RTP timestamp, which lets expectDecodes trace
  // a unit back to its source. Frames made here are kW x kH in system memory, so they take the CPU
  // input path.
  static int32_t encodeFrame(webrtc::VideoEncoder& encoder, int index, bool key = false) {
    std::vector<webrtc::VideoFrameType> types = {key ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    return encoder.Encode(makeVideoFrame(makeScreenFrame(kW, kH, index), index), &types);
  }

  // In the order of delivery, without sorting, so that reordering and gaps stay visible.
  std::vector<std::uint32_t> timestamps() const {
    std::vector<std::uint32_t> out;
    for (const auto& u : sink.units) out.push_back(u.rtpTimestamp);
    return out;
  }

  std::shared_ptr<EncoderSelection> selection = std::make_shared<EncoderSelection>();
  EncodedSink sink;
};

TEST_F(MfFramePipeline, EachCodecEncodesFramesThatDecode) {
  struct Case {
    const char* what;
    int codec;
    bool async;
    bool providesSamples;
  };
  const Case cases[] = {{"H.264 synchronous", kCodecH264, false, true},
                        {"H.264 asynchronous, our output buffers", kCodecH264, true, false},
                        {"VP9 asynchronous", kCodecVp9, true, true},
                        {"AV1 synchronous", kCodecAv1, false, true}};
  for (const Case& c : cases) {
    // Record counters and sink contents would otherwise add up over the cases. The knobs are set
    // after this reset, which would undo them, and before start() opens the transform.
    hw().resetAll();
    sink.units.clear();
    TransformKnobs& knobs = *slotOf(c.codec).knobs;
    knobs.async = c.async;
    knobs.providesSamples = c.providesSamples;
    auto encoder = start(c.codec);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(encodeFrame(*encoder, i), WEBRTC_VIDEO_CODEC_OK) << c.what;
    const TransformRecord& r = *slotOf(c.codec).record;
    // Times are in units of 100 ns. The step at 30 fps is 10,000,000 / 30 cut to 333333 and
    // multiplied by the frame index, so frame 3 lands on 999999 and not on 1,000,000.
    const std::vector<std::int64_t> times = {0, 333333, 666666, 999999,
                                             1333332, 1666665, 1999998, 2333331};
    EXPECT_EQ(r.inputTimes, times) << c.what;
    EXPECT_EQ(r.cpuInputs, 8) << c.what;
    // The first frame of a configuration is forced to be a keyframe.
    EXPECT_EQ(r.keyframesForced, 1) << c.what;
    // Eight units for eight frames, with no drain in between: an encoder that held back its last
    // output would fail here. The ASSERT also guards the indexing below.
    ASSERT_EQ(sink.units.size(), 8u) << c.what;
    EXPECT_TRUE(sink.units[0].keyframe) << c.what;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sink.units[i].rtpTimestamp, 1000u + 3000u * i) << c.what;
    EXPECT_EQ(sink.units[0].info.codecType, typeOf(c.codec)) << c.what;
    // No QP is expected of AV1 here; the set-up tests likewise find that encoder reporting its QP
    // as not trusted.
    if (c.codec != kCodecAv1) {
      EXPECT_GE(sink.units[1].qp, 0) << c.what;
    }
    expectDecodes(c.codec, sink.units, c.what);
  }
}

TEST_F(MfFramePipeline, KeyframeRequestsAndFrameRateChanges) {
  auto encoder = start(kCodecH264);
  for (int i = 0; i < 3; ++i) encodeFrame(*encoder, i);
  encodeFrame(*encoder, 3, /*key=*/true);
  // The bitrate equals the 1500 kbps given at start, so the frame rate is the one thing that
  // changes.
  encoder->SetRates(rates(1'500'000, 60));
  encodeFrame(*encoder, 4);
  const TransformRecord& r = *hw().h264First.record;
  // One forced by the first frame and one by the request at frame 3. The change of frame rate must
  // not add a third.
  EXPECT_EQ(r.keyframesForced, 2);
  ASSERT_EQ(sink.units.size(), 5u);
  EXPECT_TRUE(sink.units[3].keyframe);
  EXPECT_FALSE(sink.units[2].keyframe);
  // The step follows the new rate from the next frame on; the index runs on.
  EXPECT_EQ(r.inputTimes.back(), 166666 * 4);
  EXPECT_EQ(r.inputTimes[3], 333333 * 3);
}

TEST_F(MfFramePipeline, GpuFramesOfTheEncodeSizeGoAsTextures) {
  hw().h264First.knobs->d3d11Aware = true;
  auto encoder = start(kCodecH264);
  // Without zero-copy the frames below would be read back to system memory, and the texture count
  // would say nothing about the texture path.
  ASSERT_TRUE(selection->snapshot().zeroCopy);
  auto pool = std::make_shared<Nv12TexturePool>(sharedD3D11DevicePtr(), sharedD3D11Context());
  auto other = std::make_shared<Nv12TexturePool>(sharedD3D11DevicePtr(), sharedD3D11Context());
  // The second pool makes textures of 640x360, which do not match the configured 320x180 and so
  // cannot be handed to the transform as they are.
  ASSERT_TRUE(pool->resize(kW, kH));
  ASSERT_TRUE(other->resize(2 * kW, 2 * kH));
  for (int i = 0; i < 6; ++i) {
    // Frames 0-3 at the encode size, 4-5 at twice that (read back and scaled).
    auto& from = i < 4 ? pool : other;
    const int w = i < 4 ? kW : 2 * kW;
    const int h = i < 4 ? kH : 2 * kH;
    auto picture = makeScreenFrame(w, h, i);
    // NV12 takes one and a half bytes per pixel: 320 x 180 gives 57,600 bytes of luma and 28,800
    // of interleaved chroma, 86,400 in all.
    std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h * 3 / 2);
    // The chroma plane starts right after the luma, at offset w * h. Both planes have a stride of
    // w, because the interleaved half-width U and V samples together fill a full row.
    libyuv::I420ToNV12(picture->DataY(), picture->StrideY(), picture->DataU(), picture->StrideU(),
                       picture->DataV(), picture->StrideV(), nv12.data(), w,
                       nv12.data() + static_cast<std::size_t>(w) * h, w, w, h);
    auto native = acquireNativeFrame(from, 0);
    ASSERT_TRUE(native);
    {
      // The immediate context is shared, so the upload must hold the lock. The inner scope gives
      // it back before Encode is called.
      auto lock = lockSharedD3D11Context(from->context.get());
      from->context->UpdateSubresource(native->texture(), nv12.data(), static_cast<std::uint32_t>(w));
    }
    // The frame buffer and the local handle both go out of scope at the end of the pass. After
    // that, a texture stays out of its pool only as long as the encoder or the transform holds on
    // to it.
    auto frame = makeVideoFrame(rtc::make_ref_counted<D3D11VideoFrameBuffer>(native), i);
    ASSERT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
  }
  // The four frames of the encode size went in as textures. The two larger ones were counted as
  // CPU input, and both kinds are mixed within one running stream.
  EXPECT_EQ(hw().h264First.record->textureInputs, 4);
  EXPECT_EQ(hw().h264First.record->cpuInputs, 2);
  ASSERT_EQ(sink.units.size(), 6u);
  // The scaled frames are smaller pictures of the same content: check the
  // texture frames strictly, the scaled ones only for decoding.
  std::vector<EncodedUnit> textureUnits(sink.units.begin(), sink.units.begin() + 4);
  expectDecodes(kCodecH264, textureUnits, "texture input");
  const auto all = decodeH264(sink.units);
  // The last frame came in 640 wide and leaves 320 wide, so the configured size holds whatever
  // size the input has.
  EXPECT_EQ(all.back().width, kW);
  // Every pooled texture went back to its pool once the transform let go.
  encoder->Release();
  EXPECT_TRUE(acquireNativeFrame(pool, 0));
}

TEST_F(MfFramePipeline, AnAsynchronousTransformThatNeverAsksDropsEveryFrame) {
  hw().h264First.knobs->async = true;
  hw().h264First.knobs->neverRequestInput = true;
  auto encoder = start(kCodecH264);
  // Time here is the simulated clock, which the encoder's own waits move forward, so the budgets
  // can be measured without the test really waiting.
  const std::int64_t before = hw().clock->nowNs();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(encodeFrame(*encoder, i), WEBRTC_VIDEO_CODEC_OK);
  // The long first-input budget applies until some input has been taken.
  EXPECT_GE(hw().clock->nowNs() - before, 3 * 200'000'000LL);
  // A frame without an input slot is a drop and not an error: Encode still returns OK, and the
  // sink hears of the loss through its dropped count.
  EXPECT_EQ(sink.dropped, 3);
  EXPECT_TRUE(sink.units.empty());
  EXPECT_EQ(hw().h264First.record->inputTimes.size(), 0u);
  EXPECT_GE(logs().count("H.264 VA-API encoder: frames dropped (no input slot) x1"), 1);
}

TEST_F(MfFramePipeline, InputWaitsCountAsStallsAndTheShortBudgetDrops) {
  hw().vp9.knobs->async = true;
  // Requests after 40 ms (first input), then 10 ms, then 13 ms.
  hw().vp9.knobs->inputRequestDelaysMs = {40, 10, 13, 0};
  auto encoder = start(kCodecVp9);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(encodeFrame(*encoder, i), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(hw().vp9.record->inputTimes.size(), 2u);
  EXPECT_EQ(sink.dropped, 1);
  EXPECT_EQ(logs().count("VP9 VA-API encoder: input stalls x1 (worst input wait 40 ms)"), 1);
  // The late request serves the next frame.
  EXPECT_EQ(encodeFrame(*encoder, 3), WEBRTC_VIDEO_CODEC_OK);
  // Frames 0, 1 and 3 came out. The input request that came too late for frame 2 was kept and not
  // thrown away with the frame.
  EXPECT_EQ(sink.units.size(), 3u);
  EXPECT_EQ(sink.units.back().rtpTimestamp, 1000u + 3000u * 3);
}

TEST_F(MfFramePipeline, ReorderedOutputsKeepTheirOwnTimestamps) {
  hw().h264First.knobs->async = true;
  hw().h264First.knobs->swapOutputPairs = true;
  auto encoder = start(kCodecH264);
  for (int i = 0; i < 4; ++i) encodeFrame(*encoder, i);
  // Outputs arrive as frames 1, 0, 3, 2. Matching them to frames in the order of arrival would
  // give 1000, 4000, 7000, 10000 and put the wrong time on every picture.
  const std::vector<std::uint32_t> expected = {4000, 1000, 10000, 7000};
  EXPECT_EQ(timestamps(), expected);
  EXPECT_GE(logs().count("H.264 VA-API encoder: reordered output x1"), 1);
}

TEST_F(MfFramePipeline, AnOutputMatchingNoFrameIsDroppedAndAKeyframeFollows) {
  // The count starts at zero: the output of frame 3 carries a time that belongs to no pending
  // frame.
  hw().h264First.knobs->mislabelOutput = 3;
  auto encoder = start(kCodecH264);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(encodeFrame(*encoder, i), WEBRTC_VIDEO_CODEC_OK);
  const std::vector<std::uint32_t> expected = {1000, 4000, 7000, 13000, 16000, 19000, 22000};
  EXPECT_EQ(timestamps(), expected);  // frame 3's picture is nobody else's
  // Unit 3 is frame 4, stamped 13000. Later pictures may refer to the dropped one, which the
  // receiver never gets, so the stream has to start again from a keyframe.
  EXPECT_TRUE(sink.units[3].keyframe);
  EXPECT_EQ(hw().h264First.record->keyframesForced, 2);
  EXPECT_GE(logs().count("H.264 VA-API encoder: unmatched output x1"), 1);
  expectDecodes(kCodecH264, sink.units, "after the dropped output");
}

TEST_F(MfFramePipeline, KeyframesWithoutSequenceHeadersAreRepaired) {
  struct Case {
    const char* what;
    int codec;
    bool inType;
    bool ivf;
  };
  const Case cases[] = {{"H.264 header in the output type", kCodecH264, true, false},
                        {"AV1 header in the output type, IVF framing", kCodecAv1, true, true},
                        {"AV1 header only in the first keyframe", kCodecAv1, false, false}};
  for (const Case& c : cases) {
    hw().resetAll();
    sink.units.clear();
    TransformKnobs& knobs = *slotOf(c.codec).knobs;
    // These knobs decide where the encoder can find a header: in the output type, or only in the
    // first keyframe, which it then has to remember.
    knobs.sequenceHeaderInType = c.inType;
    knobs.ivf = c.ivf;
    // Without a copy in the type the first keyframe keeps its header, so
    // there is one to cache; later keyframes come without.
    knobs.stripSequenceHeaderFrom = 1;
    auto encoder = start(c.codec);
    for (int i = 0; i < 6; ++i) encodeFrame(*encoder, i, /*key=*/i == 4);
    ASSERT_EQ(sink.units.size(), 6u) << c.what;
    ASSERT_TRUE(sink.units[4].keyframe) << c.what;
    // A wall that joins at the later keyframe decodes from it alone.
    std::vector<EncodedUnit> late(sink.units.begin() + 4, sink.units.end());
    expectDecodes(c.codec, late, c.what);
    expectDecodes(c.codec, sink.units, c.what);
  }
}

TEST_F(MfFramePipeline, AStreamChangeForcesTheNextKeyframe) {
  hw().h264First.knobs->streamChangeAtOutput = 2;
  auto encoder = start(kCodecH264);
  for (int i = 0; i < 5; ++i) encodeFrame(*encoder, i);
  // The first frame accounts for one forced keyframe and the stream change for the other, as no
  // keyframe is requested in this test.
  EXPECT_EQ(hw().h264First.record->keyframesForced, 2);
  expectDecodes(kCodecH264, sink.units, "stream change");
}

TEST_F(MfFramePipeline, RepeatedFailuresHandVp9AndAv1ToSoftware) {
  struct Case {
    int codec;
    os::HRESULT failure;
    const char* software;
  };
  const Case cases[] = {{kCodecVp9, os::E_FAIL, "libvpx"},
                        {kCodecAv1, os::DXGI_ERROR_DEVICE_REMOVED, "libaom"}};
  for (const Case& c : cases) {
    hw().resetAll();
    sink.units.clear();
    // Counted from zero, so inputs 0 and 1 succeed and the third one is the first to fail. The two
    // cases use different error codes, and both must lead to the same hand-over.
    slotOf(c.codec).knobs->failInputsFrom = 2;
    slotOf(c.codec).knobs->failInputResult = c.failure;
    // The factory is needed here, as start() would return a VP9 or AV1 encoder that has no
    // software behind it.
    auto factory = makeVideoEncoderFactory("auto", selection, "");
    auto encoder = factory->CreateVideoEncoder(formatOf(c.codec));
    auto settings = makeCodecSettings(typeOf(c.codec), kW, kH, 1500, 30);
    ASSERT_EQ(encoder->InitEncode(&settings, encoderSettings()), WEBRTC_VIDEO_CODEC_OK);
    encoder->RegisterEncodeCompleteCallback(&sink);
    encoder->SetRates(rates(1'500'000, 30));
    EXPECT_TRUE(selection->snapshot().hardware) << c.software;
    std::vector<int32_t> results;
    for (int i = 0; i < 8; ++i) results.push_back(encodeFrame(*encoder, i));
    // Frames 2 and 3 are lost with an error. Frame 4 fails as well, but the software encoder takes
    // over within the same call and encodes it, so the caller sees success.
    const std::vector<int32_t> expected = {0, 0, -1, -1, 0, 0, 0, 0};
    EXPECT_EQ(results, expected) << c.software;
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, c.software);
    const auto s = selection->snapshot();
    EXPECT_EQ(s.kind, "software");
    EXPECT_EQ(s.implementation, c.software);
    // Hardware frames 0-1, then software from the frame of the third failure.
    ASSERT_EQ(sink.units.size(), 6u) << c.software;
    // Unit 2 is frame 4, the first picture of a new encoder. It cannot refer to the hardware
    // pictures before it and must be a keyframe.
    EXPECT_TRUE(sink.units[2].keyframe) << c.software;
    std::vector<EncodedUnit> software(sink.units.begin() + 2, sink.units.end());
    expectDecodes(c.codec, software, c.software);
  }
}

TEST_F(MfFramePipeline, RepeatedFailuresReopenTheH264Transform) {
  hw().h264First.knobs->failInputsFrom = 2;
  auto encoder = start(kCodecH264);
  std::vector<int32_t> results;
  for (int i = 0; i < 7; ++i) results.push_back(encodeFrame(*encoder, i));
  // Two frames, three refusals (the third reopens), two frames, a refusal.
  const std::vector<int32_t> expected = {0, 0, -1, -1, -1, 0, 0};
  EXPECT_EQ(results, expected);
  EXPECT_EQ(hw().h264First.record->activations, 2);
  EXPECT_GE(logs().count("H.264 VA-API encoder keeps refusing input - opening it again"), 1);
  // Frames 0, 1, 5 and 6. The unit after the gap is frame 5, stamped 1000 + 3000 * 5 = 16000, and
  // has to be a keyframe because the reopened transform knows no earlier picture.
  ASSERT_EQ(sink.units.size(), 4u);
  EXPECT_TRUE(sink.units[2].keyframe);
  EXPECT_EQ(sink.units[2].rtpTimestamp, 1000u + 3000u * 5);
  expectDecodes(kCodecH264, sink.units, "reopened");
}

TEST_F(MfFramePipeline, ReleaseDeliversNothingAndGivesUpOnAHangingDrain) {
  hw().vp9.knobs->async = true;
  hw().vp9.knobs->neverCompleteDrain = true;
  // With outputs swapped in pairs, the picture of frame 0 waits for a partner that never comes.
  hw().vp9.knobs->swapOutputPairs = true;  // one output still inside at release
  auto encoder = start(kCodecVp9);
  encodeFrame(*encoder, 0);
  EXPECT_TRUE(sink.units.empty());
  const std::int64_t before = hw().clock->nowNs();
  EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_TRUE(sink.units.empty());
  // Release waits at least 240 ms of simulated time for the drain to end and then gives up, so a
  // transform that hangs cannot block it forever.
  EXPECT_GE(hw().clock->nowNs() - before, 240'000'000LL);
  EXPECT_GE(logs().count("VP9 VA-API encoder did not finish draining - releasing anyway"), 1);
  // The encoder object is still there after Release, but it must refuse frames until it is
  // initialised again.
  EXPECT_EQ(encodeFrame(*encoder, 1), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

}  // namespace
}  // namespace halvit
