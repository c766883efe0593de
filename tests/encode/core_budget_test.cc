// How many cores a software encoder codes on: one while it keeps up, the
// library's when one core takes most of each frame interval, one again once
// its frames have been cheap for a while.
#include "encode/core_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace halvit {
namespace {

struct FrameRun {
  double encodeMs;
  double intervalMs;
  int frames;
};

// The budget after each run of frames, and the frames at which it changed.
struct Outcome {
  std::vector<bool> manyAfterRun;
  std::vector<int> changedAt;
};

// Each case starts as a stream does: its first second slow whatever comes
// after (the keyframe and the frames that sharpen the picture), which moves
// nothing (a change there is at a negative frame).
Outcome weigh(bool mayUseMore, int width, int height, const std::vector<FrameRun>& runs) {
  CoreBudget budget(mayUseMore);
  budget.start(width, height);
  Outcome out;
  int frame = -static_cast<int>(CoreBudget::kFramesSettling);
  for (; frame < 0; ++frame)
    if (budget.observe(100, 1000.0 / 30)) out.changedAt.push_back(frame);
  for (const FrameRun& run : runs) {
    for (int i = 0; i < run.frames; ++i, ++frame)
      if (budget.observe(run.encodeMs, run.intervalMs)) out.changedAt.push_back(frame);
    out.manyAfterRun.push_back(budget.manyCores());
  }
  return out;
}

TEST(CoreBudget, MoreCoresOnlyWhileOneCoreCannotKeepUp) {
  constexpr double kAt30 = 1000.0 / 30;
  struct Case {
    std::string what;
    bool mayUseMore;
    int width, height;
    std::vector<FrameRun> runs;
    std::vector<bool> manyAfterRun;
    std::vector<int> changedAt;
  };
  const std::vector<Case> cases = {
      {"a still screen stays on one core", true, 1920, 1080, {{4, kAt30, 600}}, {false}, {}},
      {"a 1080p picture moving everywhere (VP9 on one core)",
       true, 1920, 1080, {{26, kAt30, 30}}, {true}, {14}},
      {"AV1 on one core, far behind", true, 1920, 1080, {{47, kAt30, 30}}, {true}, {14}},
      {"under three quarters of the interval keeps one core",
       true, 1920, 1080, {{24, kAt30, 300}}, {false}, {}},
      {"one slow frame (a keyframe) among quick ones",
       true, 1920, 1080, {{200, kAt30, 1}, {5, kAt30, 60}, {200, kAt30, 1}}, {false, false, false},
       {}},
      {"the same frame time with frames offered at 10 a second",
       true, 1920, 1080, {{26, 100, 300}}, {false}, {}},
      {"back to one core after five seconds of cheap frames",
       true, 1920, 1080, {{30, kAt30, 15}, {5, kAt30, 149}, {5, kAt30, 1}}, {true, true, false},
       {14, 164}},
      {"frames that stay dear on the many keep them",
       true, 1920, 1080, {{30, kAt30, 15}, {10, kAt30, 600}}, {true, true}, {14}},
      {"VP8 stays on one core however slow", false, 1920, 1080, {{60, kAt30, 300}}, {false}, {}},
      {"1920x1200 starts on one core", true, 1920, 1200, {{4, kAt30, 30}}, {false}, {}},
      {"4K starts and stays on the many", true, 3840, 2160, {{1, kAt30, 600}}, {true}, {}},
      {"VP8 at 4K stays on one core", false, 3840, 2160, {{1, kAt30, 30}}, {false}, {}},
      {"no frame rate known yet weighs nothing", true, 1920, 1080, {{60, 0, 300}}, {false}, {}},
  };
  // On the many, two dear frames in every ten keep them.
  std::vector<FrameRun> mixed = {{30, kAt30, 15}};
  for (int i = 0; i < 30; ++i) {
    mixed.push_back({2, kAt30, 8});
    mixed.push_back({12, kAt30, 2});
  }
  std::vector<Case> all = cases;
  all.push_back({"two dear frames in ten on the many keep them", true, 1920, 1080, mixed,
                 std::vector<bool>(mixed.size(), true), {14}});
  for (const Case& c : all) {
    const Outcome out = weigh(c.mayUseMore, c.width, c.height, c.runs);
    EXPECT_EQ(out.manyAfterRun, c.manyAfterRun) << c.what;
    EXPECT_EQ(out.changedAt, c.changedAt) << c.what;
  }
}

// An encoder that takes the time it is told on a clock of the test's own,
// and records how it is started.
class TimedEncoder : public webrtc::VideoEncoder {
 public:
  struct Log {
    std::vector<int> startedOnCores;
    int releases = 0;
    std::vector<webrtc::EncodedImageCallback*> callbacks;
    std::vector<double> ratesFps;
    int encoded = 0;
  };
  TimedEncoder(Log& log, std::int64_t& clockUs, const double& encodeMs)
      : log_(log), clockUs_(clockUs), encodeMs_(encodeMs) {}
  int InitEncode(const webrtc::VideoCodec*, const Settings& settings) override {
    log_.startedOnCores.push_back(settings.number_of_cores);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    log_.callbacks.push_back(callback);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    ++log_.releases;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override {
    clockUs_ += static_cast<std::int64_t>(encodeMs_ * 1000);
    ++log_.encoded;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters& parameters) override {
    log_.ratesFps.push_back(parameters.framerate_fps);
  }

 private:
  Log& log_;
  std::int64_t& clockUs_;
  const double& encodeMs_;
};

class NoSink : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {
    return Result(Result::OK);
  }
};

// Wrapped, a slow encoder is started again on the library's cores with the
// same callback and rates, and on one core once its frames are cheap.
TEST(CoreBudget, TheEncoderIsStartedAgainOnTheNewBudget) {
  TimedEncoder::Log log;
  std::int64_t clockUs = 0;
  double encodeMs = 4;
  auto encoder = makeCoreBudgetEncoder(std::make_unique<TimedEncoder>(log, clockUs, encodeMs),
                                       /*mayUseMore=*/true, [&clockUs] { return clockUs; });
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecVP9;
  codec.width = 1920;
  codec.height = 1080;
  codec.maxFramerate = 30;
  ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                            webrtc::VideoEncoder::Capabilities(false), 8, 1200)),
            WEBRTC_VIDEO_CODEC_OK);
  NoSink sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 4000000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30));
  const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                       .set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16))
                                       .set_timestamp_us(0)
                                       .build();
  auto code = [&](int frames, double ms) {
    encodeMs = ms;
    for (int i = 0; i < frames; ++i) ASSERT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
  };
  code(100, 4);
  // The last 15 frames weighed: under half of them slow.
  code(7, 30);
  EXPECT_EQ(log.startedOnCores, std::vector<int>({1}));
  code(1, 30);
  EXPECT_EQ(log.startedOnCores, std::vector<int>({1, 8}));
  EXPECT_EQ(log.releases, 1);
  EXPECT_EQ(log.callbacks, std::vector<webrtc::EncodedImageCallback*>({&sink, &sink}));
  EXPECT_EQ(log.ratesFps, std::vector<double>({30, 30}));
  code(150, 3);
  EXPECT_EQ(log.startedOnCores, std::vector<int>({1, 8, 1}));
  EXPECT_EQ(log.encoded, 258);
  encoder->Release();
  EXPECT_EQ(log.releases, 3);
}

}  // namespace
}  // namespace halvit
