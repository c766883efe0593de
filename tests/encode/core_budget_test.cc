// How many cores a software encoder codes on: one while it keeps up, the
// library's when one core takes most of each frame interval, one again once
// its frames have been cheap for a while. The cores change in place, never
// by starting the encoder again, and are weighed by CPU time.
#include "encode/core_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "codec_harness.h"
#include "encode/av1_encoder.h"
#include "encode/software_encoder_factory.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace halvit {
namespace {

using namespace halvit::testing;

constexpr double kAt30 = 1000.0 / 30;

struct FrameRun {
  double cpuMs;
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
    if (budget.observe(100, kAt30)) out.changedAt.push_back(frame);
  for (const FrameRun& run : runs) {
    for (int i = 0; i < run.frames; ++i, ++frame)
      if (budget.observe(run.cpuMs, run.intervalMs)) out.changedAt.push_back(frame);
    out.manyAfterRun.push_back(budget.manyCores());
  }
  return out;
}

TEST(CoreBudget, MoreCoresOnlyWhileOneCoreCannotKeepUp) {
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
       true, 1920, 1080, {{26, kAt30, 30}}, {true}, {7}},
      {"AV1 on one core, far behind", true, 1920, 1080, {{47, kAt30, 30}}, {true}, {7}},
      {"seven dear frames in fifteen keep one core",
       true, 1920, 1080, {{26, kAt30, 7}, {5, kAt30, 8}, {26, kAt30, 7}, {5, kAt30, 8}},
       {false, false, false, false}, {}},
      {"under three quarters of the interval keeps one core",
       true, 1920, 1080, {{24, kAt30, 300}}, {false}, {}},
      {"one slow frame (a keyframe) among quick ones",
       true, 1920, 1080, {{200, kAt30, 1}, {5, kAt30, 60}, {200, kAt30, 1}}, {false, false, false},
       {}},
      {"the same frame time with frames offered at 10 a second",
       true, 1920, 1080, {{26, 100, 300}}, {false}, {}},
      {"back to one core after five seconds of cheap frames",
       true, 1920, 1080, {{30, kAt30, 8}, {5, kAt30, 149}, {5, kAt30, 1}}, {true, true, false},
       {7, 157}},
      {"frames that cost the threads over three fifths of the interval keep the many",
       true, 1920, 1080, {{30, kAt30, 8}, {22, kAt30, 600}}, {true, true}, {7}},
      {"frames under three fifths of the interval on the many go back",
       true, 1920, 1080, {{30, kAt30, 8}, {18, kAt30, 150}}, {true, false}, {7, 157}},
      {"a dear frame among the newest keeps the many",
       true, 1920, 1080, {{30, kAt30, 8}, {5, kAt30, 145}, {30, kAt30, 1}, {5, kAt30, 14}, {5, kAt30, 1}},
       {true, true, true, true, false}, {7, 168}},
      {"VP8 stays on one core however slow", false, 1920, 1080, {{60, kAt30, 300}}, {false}, {}},
      {"1920x1200 starts on one core", true, 1920, 1200, {{4, kAt30, 30}}, {false}, {}},
      {"4K starts and stays on the many", true, 3840, 2160, {{1, kAt30, 600}}, {true}, {}},
      {"VP8 at 4K stays on one core", false, 3840, 2160, {{1, kAt30, 30}}, {false}, {}},
      {"no frame rate known yet weighs nothing", true, 1920, 1080, {{60, 0, 300}}, {false}, {}},
  };
  // On the many, two dear frames in every ten keep them.
  std::vector<FrameRun> mixed = {{30, kAt30, 8}};
  for (int i = 0; i < 30; ++i) {
    mixed.push_back({2, kAt30, 8});
    mixed.push_back({24, kAt30, 2});
  }
  std::vector<Case> all = cases;
  all.push_back({"two dear frames in ten on the many keep them", true, 1920, 1080, mixed,
                 std::vector<bool>(mixed.size(), true), {7}});
  for (const Case& c : all) {
    const Outcome out = weigh(c.mayUseMore, c.width, c.height, c.runs);
    EXPECT_EQ(out.manyAfterRun, c.manyAfterRun) << c.what;
    EXPECT_EQ(out.changedAt, c.changedAt) << c.what;
  }
}

// A clock the test moves: each reading is `stepMs` later than the one
// before, so every Encode call between two readings takes `stepMs`.
struct SteppedClock {
  double stepMs = 0;
  std::int64_t us = 0;
  std::int64_t read() { return us += static_cast<std::int64_t>(stepMs * 1000); }
};

// An encoder and its switch that record what they are asked; the switch
// refuses changes while `refuse` is set.
class RecordingEncoder : public webrtc::VideoEncoder, public CoreSwitch {
 public:
  struct Log {
    std::vector<int> startedOnCores;
    std::vector<bool> oneCoreAsked;  // every call of the switch
    std::vector<bool> oneCoreAtStart;
    int releases = 0;
    int encoded = 0;
    bool refuse = false;
  };
  explicit RecordingEncoder(Log& log) : log_(log) {}
  int InitEncode(const webrtc::VideoCodec*, const Settings& settings) override {
    log_.startedOnCores.push_back(settings.number_of_cores);
    log_.oneCoreAtStart.push_back(oneCore_);
    started_ = true;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    ++log_.releases;
    started_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override {
    if (!started_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    ++log_.encoded;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}
  bool codeOnOneCore(bool one) override {
    log_.oneCoreAsked.push_back(one);
    if (started_ && log_.refuse) return false;
    oneCore_ = one;
    return true;
  }
  bool oneCore() const { return oneCore_; }

 private:
  Log& log_;
  bool started_ = false;
  bool oneCore_ = false;
};

webrtc::VideoCodec codecOf(int width, int height) {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecVP9;
  codec.width = static_cast<std::uint16_t>(width);
  codec.height = static_cast<std::uint16_t>(height);
  codec.maxFramerate = 30;
  return codec;
}

const webrtc::VideoFrame& tinyFrame() {
  static const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                              .set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16))
                                              .set_timestamp_us(0)
                                              .build();
  return frame;
}

// Wrapped, a slow encoder is switched to the library's cores and back in
// place: started once, on the cores the library offers, narrowed to one
// before its first frame, never released.
TEST(CoreBudget, TheEncoderChangesCoresInPlace) {
  RecordingEncoder::Log log;
  SteppedClock clock;
  auto encoder = makeCoreBudgetEncoder({std::make_unique<RecordingEncoder>(log), nullptr},
                                       {[&] { return clock.read(); }, [&] { return clock.read(); }});
  // Without a switch: one core whatever the library offers.
  webrtc::VideoCodec codec = codecOf(1920, 1080);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings(8)), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(log.startedOnCores, std::vector<int>({1}));

  log = {};
  auto inner = std::make_unique<RecordingEncoder>(log);
  CoreSwitch* cores = inner.get();
  encoder = makeCoreBudgetEncoder({std::move(inner), cores},
                                  {[&] { return clock.read(); }, [&] { return clock.read(); }});
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings(8)), WEBRTC_VIDEO_CODEC_OK);
  encoder->SetRates(rates(4000000, 30));
  auto code = [&](int frames, double ms) {
    clock.stepMs = ms;
    for (int i = 0; i < frames; ++i)
      ASSERT_EQ(encoder->Encode(tinyFrame(), nullptr), WEBRTC_VIDEO_CODEC_OK);
  };
  code(100, 4);
  // The last 15 frames weighed: under half of them slow.
  code(7, 30);
  EXPECT_EQ(log.oneCoreAsked, std::vector<bool>({true}));
  code(1, 30);
  EXPECT_EQ(log.oneCoreAsked, std::vector<bool>({true, false}));
  code(150, 3);
  EXPECT_EQ(log.oneCoreAsked, std::vector<bool>({true, false, true}));
  EXPECT_EQ(log.startedOnCores, std::vector<int>({8}));
  EXPECT_EQ(log.oneCoreAtStart, std::vector<bool>({true}));
  EXPECT_EQ(log.releases, 0);
  EXPECT_EQ(log.encoded, 258);
  // A picture too large for one core starts on the many.
  codec = codecOf(3840, 2160);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings(8)), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(log.oneCoreAtStart, std::vector<bool>({true, false}));
}

// A change the encoder refuses, either way: the stream goes on, on the
// budget it had, the log says so, and nothing is asked again until the
// encoder is started again.
TEST(CoreBudget, ARefusedChangeLeavesTheStreamWhereItWas) {
  for (const bool refuseMore : {true, false}) {
    SCOPED_TRACE(refuseMore ? "more cores refused" : "one core refused");
    LogCapture logs("core-budget-refused");
    RecordingEncoder::Log log;
    SteppedClock clock;
    auto inner = std::make_unique<RecordingEncoder>(log);
    RecordingEncoder* raw = inner.get();
    auto encoder = makeCoreBudgetEncoder({std::move(inner), raw},
                                         {[&] { return clock.read(); }, [&] { return clock.read(); }});
    webrtc::VideoCodec codec = codecOf(1920, 1080);
    ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings(8)), WEBRTC_VIDEO_CODEC_OK);
    encoder->SetRates(rates(4000000, 30));
    auto code = [&](int frames, double ms) {
      clock.stepMs = ms;
      for (int i = 0; i < frames; ++i)
        ASSERT_EQ(encoder->Encode(tinyFrame(), nullptr), WEBRTC_VIDEO_CODEC_OK) << i;
    };
    log.refuse = refuseMore;
    code(300, 30);
    log.refuse = true;
    code(600, 3);
    const std::vector<bool> asked = refuseMore ? std::vector<bool>{true, false}
                                               : std::vector<bool>{true, false, true};
    EXPECT_EQ(log.oneCoreAsked, asked);
    EXPECT_EQ(raw->oneCore(), refuseMore);
    EXPECT_EQ(log.releases, 0);
    EXPECT_EQ(log.encoded, 900);
    EXPECT_EQ(logs.count(refuseMore ? "1920x1080 frames take most of the frame interval on one "
                                      "core, but the encoder refused 8 cores - staying on one core"
                                    : "1920x1080 frames are quick again, but the encoder refused "
                                      "one core - staying on 8 cores"),
              1);
    EXPECT_EQ(logs.count("coding on"), refuseMore ? 0 : 1);
    // Started again, it may be asked again.
    log.refuse = false;
    ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings(8)), WEBRTC_VIDEO_CODEC_OK);
    encoder->SetRates(rates(4000000, 30));
    code(60, 30);
    EXPECT_FALSE(raw->oneCore());
    EXPECT_EQ(logs.count("frames take most of the frame interval on one core - coding on 8 cores"),
              refuseMore ? 1 : 2);
  }
}

// A machine that codes a picture: what one core takes for each frame (a
// loaded core's sibling slows it), what the threads take together on many
// (a tenth to four fifths more), what the coding thread itself takes there
// (its share, which the load skews: a preempted worker leaves its rows to
// the others), and the other threads of the process meanwhile.
struct Machine {
  double slowLow = 1, slowHigh = 1;
  double spreadLow = 1.1, spreadHigh = 1.5;
  double mainShareLow = 0.25, mainShareHigh = 0.3;
  double backgroundMs = 0.5;
};

class ModelEncoder : public webrtc::VideoEncoder, public CoreSwitch {
 public:
  ModelEncoder(std::mt19937& random, const Machine& machine, std::int64_t& threadUs,
               std::int64_t& processUs)
      : random_(random), machine_(machine), threadUs_(threadUs), processUs_(processUs) {}
  int InitEncode(const webrtc::VideoCodec*, const Settings&) override {
    ++starts;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    ++releases;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override {
    const double work = nextFrameMs * uniform(machine_.slowLow, machine_.slowHigh);
    const double background = uniform(0, machine_.backgroundMs);
    const auto us = [](double ms) { return static_cast<std::int64_t>(ms * 1000); };
    if (oneCore) {
      threadUs_ += us(work);
      processUs_ += us(work + background);
    } else {
      const double all = work * uniform(machine_.spreadLow, machine_.spreadHigh);
      threadUs_ += us(all * uniform(machine_.mainShareLow, machine_.mainShareHigh));
      processUs_ += us(all + background);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}
  bool codeOnOneCore(bool one) override {
    if (one != oneCore) ++switches;
    oneCore = one;
    return true;
  }

  double nextFrameMs = 0;
  bool oneCore = false;
  int starts = 0;
  int releases = 0;
  int switches = 0;  // changes, those before each start included

 private:
  double uniform(double low, double high) {
    return std::uniform_real_distribution<>(low, high)(random_);
  }
  std::mt19937& random_;
  const Machine& machine_;
  std::int64_t& threadUs_;
  std::int64_t& processUs_;
};

// One picture held for a while: its one-core cost per frame (each frame
// within a fifth of it either way), whether the library starts the encoder
// again as it begins, and a keyframe the wall asks for (-1: none).
struct Scene {
  int frames;
  double oneCoreMs;
  bool restart;
  int keyframeAt;
};

// Driven sequences of pictures: motion bursts of a few frames to a few
// seconds, still screens, pictures near the thresholds, keyframes the wall
// asks for, the library starting the encoder again, on an idle machine and
// on a loaded one. The budget changes at most once per picture (a start
// may also put it back on one core), never starts or releases the encoder
// itself, and a still screen at the end settles on one core.
TEST(CoreBudget, SettlesOnceForEachChangeOfPicture) {
  const Machine idle{};
  const Machine loaded{1.0, 1.4, 1.1, 1.8, 0.2, 1.0, 2.0};
  for (unsigned seed = 1; seed <= 60; ++seed) {
    const Machine& machine = seed % 2 ? loaded : idle;
    std::mt19937 random(seed);
    auto uniform = [&](double low, double high) {
      return std::uniform_real_distribution<>(low, high)(random);
    };
    auto frames = [&](int low, int high) { return static_cast<int>(uniform(low, high)); };
    std::vector<Scene> scenes;
    for (int i = 0; i < 12; ++i) {
      const bool restart = uniform(0, 1) < 0.2;
      const int keyframeAt = uniform(0, 1) < 0.3 ? frames(0, 40) : -1;
      switch (frames(0, 4)) {
        case 0:  // a burst of motion
          scenes.push_back({frames(3, 90), uniform(26, 70), restart, -1});
          break;
        case 1:  // a still screen
          scenes.push_back({frames(60, 400), uniform(1, 8), restart, keyframeAt});
          break;
        case 2:  // between the two
          scenes.push_back({frames(60, 400), uniform(8, 30), restart, keyframeAt});
          break;
        default:  // lasting motion
          scenes.push_back({frames(200, 600), uniform(16, 60), restart, keyframeAt});
      }
    }
    constexpr int kStillKeyframeAt = 10;
    scenes.push_back({kStillKeyframeAt + static_cast<int>(CoreBudget::kFramesSettling +
                                                          CoreBudget::kFramesBeforeOne) + 60,
                      uniform(1, 8), false, kStillKeyframeAt});

    std::int64_t threadUs = 0;
    std::int64_t processUs = 0;
    auto inner = std::make_unique<ModelEncoder>(random, machine, threadUs, processUs);
    ModelEncoder* model = inner.get();
    auto encoder = makeCoreBudgetEncoder({std::move(inner), model},
                                         {[&] { return threadUs; }, [&] { return processUs; }});
    const webrtc::VideoCodec codec = codecOf(1920, 1080);
    const std::vector<webrtc::VideoFrameType> key{webrtc::VideoFrameType::kVideoFrameKey};
    const std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
    int restarts = 0;
    for (std::size_t s = 0; s < scenes.size(); ++s) {
      const Scene& scene = scenes[s];
      if (s == 0 || scene.restart) {
        restarts += s > 0;
        ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings(8)), WEBRTC_VIDEO_CODEC_OK);
        encoder->SetRates(rates(4000000, 30));
      }
      const int switchesBefore = model->switches;
      for (int f = 0; f < scene.frames; ++f) {
        double ms = scene.oneCoreMs * uniform(0.8, 1.2);
        // A keyframe takes many frames' time, and the frames after it
        // sharpen the whole picture: a stream's first ones take longest.
        if (scene.restart && f == 0) ms = std::max(ms * 8, 60.0);
        else if (scene.restart && f <= 8) ms = std::max(ms * 3, 40.0);
        else if (f == scene.keyframeAt) ms = std::max(ms * 8, 40.0);
        else if (scene.keyframeAt >= 0 && f > scene.keyframeAt && f <= scene.keyframeAt + 20)
          ms = std::max(ms * 3, 28.0);
        model->nextFrameMs = ms;
        ASSERT_EQ(encoder->Encode(tinyFrame(), f == scene.keyframeAt ? &key : &delta),
                  WEBRTC_VIDEO_CODEC_OK);
      }
      EXPECT_LE(model->switches - switchesBefore, 1)
          << "seed " << seed << ", picture " << s << " of " << scene.frames << " frames at "
          << scene.oneCoreMs << " ms" << (scene.restart ? ", started again" : "");
    }
    EXPECT_TRUE(model->oneCore) << "seed " << seed;
    EXPECT_EQ(model->starts, restarts + 1) << "seed " << seed;
    EXPECT_EQ(model->releases, 0) << "seed " << seed;
  }
}

// The real encoders change their threads in place: the stream goes on
// without a keyframe and every frame decodes to its picture.
TEST(CoreBudget, AChangeOfCoresCostsNoKeyframe) {
  constexpr int kWidth = 640;  // two threads on the library's cores
  constexpr int kHeight = 360;
  for (const char* name : {"VP9", "AV1"}) {
    SCOPED_TRACE(name);
    LogCapture logs(std::string("core-budget-") + name);
    const bool vp9 = std::string(name) == "VP9";
    SwitchableEncoder switchable = vp9 ? createSoftwareVp9Encoder(webrtc::SdpVideoFormat(name), 8)
                                       : createSwitchableAv1Encoder();
    ASSERT_NE(switchable.cores, nullptr);
    SteppedClock clock;
    auto encoder = makeCoreBudgetEncoder(std::move(switchable),
                                         {[&] { return clock.read(); }, [&] { return clock.read(); }});
    webrtc::VideoCodec codec =
        makeCodecSettings(vp9 ? webrtc::kVideoCodecVP9 : webrtc::kVideoCodecAV1, kWidth, kHeight, 800);
    ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings(8)), 0);
    EncodedSink sink;
    encoder->RegisterEncodeCompleteCallback(&sink);
    encoder->SetRates(rates(800000, 30));
    std::vector<std::vector<uint8_t>> sources;
    std::size_t threadsOnOne = 0;
    std::size_t threadsOnMany = 0;
    for (int i = 0; i < 210; ++i) {
      // Slow frames after the first second move it to the many, quick ones
      // after that back to one.
      clock.stepMs = i >= 40 && i < 52 ? 30 : 2;
      auto buffer = makeScreenFrame(kWidth, kHeight, i);
      sources.push_back(lumaOf(*buffer));
      ASSERT_EQ(encoder->Encode(makeVideoFrame(buffer, i), nullptr), 0) << i;
      if (i == 40) threadsOnOne = threadsOfThisProcess();
      if (i == 70) threadsOnMany = threadsOfThisProcess();
    }
    EXPECT_GT(threadsOnMany, threadsOnOne) << "the encoder never took more threads";
    EXPECT_EQ(logs.count("640x360 frames take most of the frame interval on one core - coding on 8 cores"), 1);
    EXPECT_EQ(logs.count("640x360 frames are quick again - coding on one core"), 1);
    ASSERT_EQ(sink.units.size(), sources.size());
    std::vector<int> keys;
    for (std::size_t i = 0; i < sink.units.size(); ++i)
      if (sink.units[i].keyframe) keys.push_back(static_cast<int>(i));
    EXPECT_EQ(keys, std::vector<int>({0}));
    std::vector<DecodedPicture> decoded;
    if (vp9) {
      decoded = decodeVpx(webrtc::kVideoCodecVP9, sink.units);
    } else {
      std::vector<std::vector<uint8_t>> units;
      for (const auto& u : sink.units) units.push_back(u.data);
      decoded = decodeAv1(units);
    }
    ASSERT_EQ(decoded.size(), sources.size());
    for (std::size_t i = 0; i < decoded.size(); ++i)
      EXPECT_GT(psnr(decoded[i].y, sources[i]), 22.0) << "frame " << i;
    encoder->Release();
  }
}

}  // namespace
}  // namespace halvit
