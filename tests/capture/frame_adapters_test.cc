#include "capture/frame_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "support/log_capture.h"
#include "rtc_base/time_utils.h"

namespace halvit {
namespace {

// The library clock under the test's control.
class ManualClock : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return nowUs * 1000; }
  int64_t nowUs = 1'000'000'000;
};

struct Received {
  int width;
  int height;
  int64_t timestampUs;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
};

class RecordingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    frames.push_back({frame.width(), frame.height(), frame.timestamp_us(),
                      frame.video_frame_buffer()});
  }
  std::vector<Received> frames;
};

// Exposes the library's adapter so a test can ask for crops and rate limits.
class TestSource : public VideoFrameSource {
 public:
  using VideoFrameSource::video_adapter;
};

// A source of its own with a sink on it, for a case of a table.
struct WatchedSource {
  WatchedSource() { asSource()->AddOrUpdateSink(&received, rtc::VideoSinkWants()); }
  ~WatchedSource() { asSource()->RemoveSink(&received); }
  rtc::VideoSourceInterface<webrtc::VideoFrame>* asSource() { return source.get(); }
  rtc::scoped_refptr<TestSource> source = rtc::make_ref_counted<TestSource>();
  RecordingSink received;
};

class FakeNativeFrame : public INativeFrame {
 public:
  FakeNativeFrame(int w, int h, int64_t ts) : w_(w), h_(h), ts_(ts) {
    // Y = column (mod 256), UV = 100 + row.
    bytes_.resize(static_cast<size_t>(w) * (h + h / 2));
    for (int row = 0; row < h + h / 2; ++row)
      for (int col = 0; col < w; ++col)
        bytes_[static_cast<size_t>(row) * w + col] =
            static_cast<uint8_t>(row < h ? col : 100 + (row - h));
  }
  ID3D11Texture2D* texture() const override { return nullptr; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  int64_t timestampUs() const override { return ts_; }
  bool readNv12(std::vector<uint8_t>& out) override {
    ++reads;
    if (failRead) return false;
    out = bytes_;
    return true;
  }
  bool failRead = false;
  int reads = 0;

 private:
  int w_, h_;
  int64_t ts_;
  std::vector<uint8_t> bytes_;
};

class FrameSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = rtc::SetClockForTesting(&clock);
    source = rtc::make_ref_counted<TestSource>();
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())
        ->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  }
  void TearDown() override {
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())->RemoveSink(&sink);
    source = nullptr;
    rtc::SetClockForTesting(previous);
  }

  // Pushes a solid BGRA picture and returns what arrived (size only).
  void pushBgra(int w, int h, int64_t ts = 0) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0x80);
    clock.nowUs += 33'333;
    source->pushBgra(px.data(), w, h, w * 4, ts);
  }

  ManualClock clock;
  rtc::ClockInterface* previous = nullptr;
  rtc::scoped_refptr<TestSource> source;
  RecordingSink sink;
};

TEST_F(FrameSourceTest, SizeRulesCeilingMinimumAndCodecLimit) {
  struct Case {
    int inW, inH, ceiling, minW, minH, limit, outW, outH;
  } cases[] = {
      {1920, 1080, 0, 0, 0, 4096, 1920, 1080},
      {1920, 1080, 720, 0, 0, 4096, 1280, 720},
      {1920, 1080, 721, 0, 0, 4096, 1280, 720},
      {1920, 1080, 40, 160, 64, 4096, 160, 90},
      {1920, 1080, 1, 0, 0, 4096, 16, 16},  // a 4x2 picture, padded to the encoders' smallest
      {5120, 1440, 0, 0, 0, 4096, 4096, 1152},
      {2160, 4320, 0, 0, 0, 4096, 2048, 4096},
      {5120, 1440, 0, 0, 0, 8192, 5120, 1440},
      {7680, 4320, 2160, 0, 0, 4096, 3840, 2160},
  };
  for (const auto& c : cases) {
    source->maxOutputHeight = c.ceiling;
    source->minOutputWidth = c.minW;
    source->minOutputHeight = c.minH;
    source->codecSizeLimit = c.limit;
    sink.frames.clear();
    pushBgra(c.inW, c.inH);
    ASSERT_EQ(sink.frames.size(), 1u) << c.inW << "x" << c.inH;
    EXPECT_EQ(sink.frames[0].width, c.outW) << c.inW << "x" << c.inH << " ceiling " << c.ceiling;
    EXPECT_EQ(sink.frames[0].height, c.outH) << c.inW << "x" << c.inH << " ceiling " << c.ceiling;
    EXPECT_EQ(source->outputWidth.load(), c.outW);
    EXPECT_EQ(source->outputHeight.load(), c.outH);
  }
}

// No encoder is handed a side thinner than the encoders take: a picture the
// codec's longest side, or the library's own adaptation, makes thinner than
// 16 is padded with black to 16, keeping its shape, for every codec and
// every kind of frame. A bright picture, so its rows and its padding show.
TEST_F(FrameSourceTest, APictureMadeThinnerThanTheEncodersTakeIsPadded) {
  struct Case {
    const char* what;
    bool bgra;
    int inW, inH, limit;
    absl::optional<int> maxPixels;  // the library's adaptation asked for
    int outW, outH;
    int pictureTop, pictureRows;  // where its rows are in the output
  } cases[] = {
      {"wide NV12 through a 4096 codec", false, 12000, 40, 4096, {}, 4096, 16, 2, 12},
      {"wide BGRA through a 4096 codec", true, 12000, 40, 4096, {}, 4096, 16, 2, 12},
      {"wide NV12 through an 8192 codec", false, 12000, 40, 8192, {}, 8192, 26, 0, 26},
      {"wide NV12 at the 8192 codec's thinnest", false, 20000, 20, 8192, {}, 8192, 16, 4, 8},
      {"halved by the adaptation", false, 4096, 20, 4096, 30000, 2048, 16, 2, 10},
      {"thin already, within the codec", true, 640, 8, 4096, {}, 640, 16, 4, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    source->codecSizeLimit = c.limit;
    source->video_adapter()->OnOutputFormatRequest(absl::nullopt, c.maxPixels, absl::nullopt);
    sink.frames.clear();
    clock.nowUs += 33'333;
    if (c.bgra) {
      std::vector<uint8_t> px(static_cast<size_t>(c.inW) * c.inH * 4, 0xF0);
      source->pushBgra(px.data(), c.inW, c.inH, c.inW * 4, 0);
    } else {
      std::vector<uint8_t> planes(static_cast<size_t>(c.inW) * c.inH * 3 / 2, 128);
      std::fill(planes.begin(), planes.begin() + static_cast<std::ptrdiff_t>(c.inW) * c.inH, 220);
      source->pushNv12(planes.data(), c.inW, planes.data() + static_cast<size_t>(c.inW) * c.inH,
                       c.inW, c.inW, c.inH, 0);
    }
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].width, c.outW);
    EXPECT_EQ(sink.frames[0].height, c.outH);
    if (sink.frames[0].width != c.outW || sink.frames[0].height != c.outH) continue;
    const auto i420 = sink.frames[0].buffer->ToI420();
    ASSERT_NE(i420, nullptr);
    for (int row = 0; row < c.outH; ++row) {
      const bool picture = row >= c.pictureTop && row < c.pictureTop + c.pictureRows;
      const uint8_t* y = i420->DataY() + static_cast<size_t>(row) * i420->StrideY();
      for (const int x : {0, c.outW / 2, c.outW - 1})
        EXPECT_EQ(y[x] > 100, picture) << "row " << row << " column " << x << ": " << int(y[x]);
    }
  }
  source->video_adapter()->OnOutputFormatRequest(absl::nullopt, absl::nullopt, absl::nullopt);
}

// Fresh memory costs a page fault per page in the first conversion into it:
// the output is readied while no one wants frames yet, and a picture comes
// back for the next frame once the encoder lets it go.
TEST(FrameSourceBuffers, OutputIsReadiedBeforeFramesAreWantedAndReused) {
  struct LettingGo : rtc::VideoSinkInterface<webrtc::VideoFrame> {
    void OnFrame(const webrtc::VideoFrame& frame) override {
      ++frames;
      lastY = frame.video_frame_buffer()->GetI420()->DataY()[0];
    }
    int frames = 0;
    int lastY = -1;
  } sink;
  auto source = rtc::make_ref_counted<VideoFrameSource>();
  const int w = 320, h = 180;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0xFF);
  source->pushBgra(px.data(), w, h, w * 4, 1000);
  const std::size_t readied = source->outputBuffersMade();
  EXPECT_GE(readied, 2u) << "nothing readied before frames were wanted";
  static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())
      ->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  for (int i = 1; i <= 20; ++i) source->pushBgra(px.data(), w, h, w * 4, 1000 + i * 33'333);
  EXPECT_EQ(sink.frames, 20);
  EXPECT_EQ(sink.lastY, 235);  // white, converted into a reused buffer
  EXPECT_EQ(source->outputBuffersMade(), readied) << "a buffer was made for each frame";
  static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())->RemoveSink(&sink);
}

TEST_F(FrameSourceTest, CodecLimitLineOnlyWhenTheOversizeChanges) {
  testing::LogCapture logs("codec-limit");
  const std::string line =
      "[video] capture 5120x1440 exceeds the 4096 px hardware codec limit - scaling to 4096x1152";
  pushBgra(5120, 1440);
  pushBgra(5120, 1440);
  EXPECT_EQ(logs.count(line), 1);
  pushBgra(3840, 2160);  // within the limit: the memory stays
  pushBgra(5120, 1440);
  EXPECT_EQ(logs.count(line), 1);
  pushBgra(2160, 4320);
  pushBgra(5120, 1440);
  EXPECT_EQ(logs.count(line), 2);
  EXPECT_EQ(logs.count("capture 2160x4320 exceeds the 4096 px hardware codec limit - scaling to "
                       "2048x4096"),
            1);
}

TEST_F(FrameSourceTest, BgraBecomesI420OrNv12) {
  const int w = 64, h = 32;
  std::vector<uint8_t> px(static_cast<size_t>(w + 8) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 0, px[i + 1] = 0, px[i + 2] = 255, px[i + 3] = 0;  // red, alpha 0
  }
  source->pushBgra(px.data(), w, h, (w + 8) * 4, 5);
  source->nv12Output = 1;
  source->pushBgra(px.data(), w, h, (w + 8) * 4, 10);
  source->maxOutputHeight = 16;
  source->pushBgra(px.data(), w, h, (w + 8) * 4, 15);
  ASSERT_EQ(sink.frames.size(), 3u);
  auto i420 = sink.frames[0].buffer->GetI420();
  ASSERT_NE(i420, nullptr);
  // libyuv's studio-range red.
  EXPECT_NEAR(i420->DataY()[0], 82, 2);
  EXPECT_NEAR(i420->DataV()[0], 240, 2);
  ASSERT_EQ(sink.frames[1].buffer->type(), webrtc::VideoFrameBuffer::Type::kNV12);
  auto nv12 = sink.frames[1].buffer->GetNV12();
  EXPECT_NEAR(nv12->DataY()[w * h - 1], 82, 2);
  EXPECT_NEAR(nv12->DataUV()[1], 240, 2);
  ASSERT_EQ(sink.frames[2].buffer->type(), webrtc::VideoFrameBuffer::Type::kNV12);
  EXPECT_EQ(sink.frames[2].width, 32);
  EXPECT_EQ(sink.frames[2].height, 16);
  EXPECT_NEAR(sink.frames[2].buffer->GetNV12()->DataY()[0], 82, 2);
  EXPECT_EQ(source->framesAdapted.load(), 3);
}

TEST_F(FrameSourceTest, InvalidInputIsIgnored) {
  std::vector<uint8_t> px(64 * 64 * 4);
  source->pushBgra(nullptr, 64, 64, 256, 1);
  source->pushBgra(px.data(), 0, 64, 256, 1);
  source->pushNv12(px.data(), 64, nullptr, 64, 64, 64, 1);
  source->pushNv12(px.data(), 64, px.data(), 64, 64, -1, 1);
  source->pushBgra(px.data(), 64, 64, 252, 1);  // stride shorter than a row
  source->pushBgra(px.data(), 1 << 29, 2, 256, 1);  // a row of 2 GiB: far beyond the stride
  source->pushNv12(px.data(), 63, px.data(), 64, 64, 64, 1);
  source->pushNv12(px.data(), 64, px.data(), 32, 64, 64, 1);
  source->pushNative(nullptr);
  source->pushNative(std::make_shared<FakeNativeFrame>(0, 0, 1));
  source->pushEncoded(nullptr, 1);
  auto empty = std::make_shared<EncodedAccessUnit>();
  empty->width = 64;
  empty->height = 64;
  source->pushEncoded(empty, 1);
  EXPECT_TRUE(sink.frames.empty());
  EXPECT_EQ(source->framesAdapted.load(), 0);
}

TEST_F(FrameSourceTest, CropsAreEvenSoChromaStaysAligned) {
  // A 4:3 request on a 1285-wide NV12 picture centres the crop at an odd x.
  source->video_adapter()->OnOutputFormatRequest(std::make_pair(4, 3), absl::nullopt,
                                                 absl::nullopt);
  const int w = 1285, h = 722;
  FakeNativeFrame picture(w, h, 0);
  std::vector<uint8_t> planes;
  picture.readNv12(planes);
  clock.nowUs += 33'333;
  source->pushNv12(planes.data(), w, planes.data() + static_cast<size_t>(w) * h, w, w, h, 7);
  ASSERT_EQ(sink.frames.size(), 1u);
  const auto& f = sink.frames[0];
  ASSERT_LT(f.width, w);
  auto nv12 = f.buffer->GetNV12();
  ASSERT_NE(nv12, nullptr);
  // The first delivered column came from an even source column.
  const int firstColumn = nv12->DataY()[0];
  EXPECT_EQ(firstColumn % 2, 0) << "crop x " << firstColumn;
  EXPECT_EQ(firstColumn, ((w - f.width) / 2) & ~1);
  EXPECT_EQ(nv12->DataUV()[0], 100);  // first UV row of the source, not the second
}

TEST_F(FrameSourceTest, MapTimestampRisesStrictly) {
  // (capture time, now) -> expected result, applied in order on one source.
  struct Step {
    int64_t capture, now, want;
  } steps[] = {
      // A capture clock of its own, a minute behind the library's.
      {0, 60'005'000, 60'005'000},      // no capture time: the clock
      {0, 60'005'000, 60'006'000},      // clock not ahead: last + 1000
      {100, 60'009'000, 60'009'000},    // first capture time fixes offset 60'008'900
      {100, 60'012'000, 60'012'000},    // same capture time again: the clock
      {200, 60'012'500, 60'013'000},    // not ahead of the last result: last + 1000
      {1'200, 60'013'000, 60'014'000},  // 1'200 + 60'008'900 is below the last: last + 1000
  };
  auto mapper = rtc::make_ref_counted<TestSource>();
  for (const auto& s : steps) {
    EXPECT_EQ(mapper->mapTimestamp(s.capture, s.now), s.want) << s.capture << "@" << s.now;
  }
  // Going backwards after the offset is fixed: last + 1000 each.
  EXPECT_EQ(mapper->mapTimestamp(50, 60'020'000), 60'015'000);
  EXPECT_EQ(mapper->mapTimestamp(40, 60'020'000), 60'016'000);
  // Forward again past the last result: the offset stays the first one.
  EXPECT_EQ(mapper->mapTimestamp(10'000, 60'020'000), 60'018'900);
}

// The wall plays picture and sound in step by their capture times: a picture
// stamped later than it was taken is held back by that much. Capture times on
// the library's clock (every capture here stamps with it) reach the library
// as they are, however long the first frame or any other waited to be pushed.
TEST_F(FrameSourceTest, CaptureTimesOnTheLibraryClockReachItUnshifted) {
  struct Case {
    const char* name;
    std::vector<int64_t> waitsUs;  // capture to push, frame by frame
  } cases[] = {
      {"first frame on time", {0, 2'000, 1'000, 500}},
      {"first frame waited for its output pictures", {30'000, 1'000, 500, 8'000, 1'000}},
      {"first frame waited through a loaded start", {900'000, 1'000, 20'000, 2'000}},
      {"a later frame stalled", {1'000, 1'000, 250'000, 1'000}},
  };
  std::vector<uint8_t> px(64 * 64 * 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedSource fresh;
    std::vector<int64_t> captures;
    int64_t capture = clock.nowUs;
    for (const int64_t wait : c.waitsUs) {
      // The next picture is read once the last was pushed.
      capture = std::max(capture + 33'333, clock.nowUs);
      clock.nowUs = capture + wait;
      captures.push_back(capture);
      fresh.source->pushBgra(px.data(), 64, 64, 256, capture);
    }
    ASSERT_EQ(fresh.received.frames.size(), captures.size());
    for (size_t i = 0; i < captures.size(); ++i)
      EXPECT_EQ(fresh.received.frames[i].timestampUs, captures[i]) << "frame " << i;
  }
}

TEST_F(FrameSourceTest, DeliveredTimestampsRiseEvenForRepeatedFrames) {
  std::vector<uint8_t> px(64 * 64 * 4);
  for (int64_t ts : {1'000, 1'000, 1'000, 34'000, 20'000, 0}) {
    clock.nowUs += 100;  // the clock barely moves
    source->pushBgra(px.data(), 64, 64, 256, ts);
  }
  ASSERT_EQ(sink.frames.size(), 6u);
  for (size_t i = 1; i < sink.frames.size(); ++i)
    EXPECT_GT(sink.frames[i].timestampUs, sink.frames[i - 1].timestampUs) << i;
}

// The rate limit counts capture times: frames captured a frame interval
// apart all pass however the capture thread bunches their arrival (a stall,
// then the frames held up all at once), and a capture faster than the limit
// is still thinned to it.
TEST_F(FrameSourceTest, TheRateLimitJudgesCaptureTimesNotArrival) {
  struct Case {
    const char* name;
    int64_t captureStepUs;
    int burst;                     // frames arriving 1 ms apart after a stall
    int expectedMin, expectedMax;  // of 60 frames at a 30 fps limit
  } cases[] = {
      {"30 fps capture arriving in pairs", 33'333, 2, 60, 60},
      {"30 fps capture arriving in threes", 33'333, 3, 60, 60},
      {"60 fps capture arriving in pairs", 16'667, 2, 29, 31},
  };
  std::vector<uint8_t> px(64 * 64 * 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedSource limited;
    limited.source->video_adapter()->OnOutputFormatRequest(absl::nullopt, absl::nullopt, 30);
    int64_t capture = 5'000'000;
    for (int i = 0; i < 60; ++i) {
      clock.nowUs += i % c.burst == 0 ? c.burst * c.captureStepUs - (c.burst - 1) * 1'000 : 1'000;
      capture += c.captureStepUs;
      limited.source->pushBgra(px.data(), 64, 64, 256, capture);
    }
    EXPECT_GE(static_cast<int>(limited.received.frames.size()), c.expectedMin);
    EXPECT_LE(static_cast<int>(limited.received.frames.size()), c.expectedMax);
  }
}

TEST_F(FrameSourceTest, GpuFrameStaysNativeUnlessItMustBeScaled) {
  auto frame = std::make_shared<FakeNativeFrame>(1920, 1080, 500);
  clock.nowUs += 33'333;
  source->pushNative(frame);
  ASSERT_EQ(sink.frames.size(), 1u);
  const auto* native = asD3D11VideoFrameBuffer(sink.frames[0].buffer.get());
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->nativeFrame(), frame);
  EXPECT_EQ(asEncodedFrameBuffer(sink.frames[0].buffer.get()), nullptr);
  EXPECT_EQ(frame->reads, 0);
  // An encoder that needs pixels reads it back.
  auto i420 = sink.frames[0].buffer->ToI420();
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->width(), 1920);
  EXPECT_EQ(i420->DataY()[7], 7);
  EXPECT_EQ(i420->DataU()[0], 100);

  source->maxOutputHeight = 720;
  clock.nowUs += 33'333;
  source->pushNative(frame);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[1].buffer->type(), webrtc::VideoFrameBuffer::Type::kNV12);
  EXPECT_EQ(sink.frames[1].width, 1280);
  EXPECT_EQ(sink.frames[1].height, 720);
  EXPECT_EQ(source->framesAdapted.load(), 2);
}

TEST_F(FrameSourceTest, GpuFrameThatCannotBeReadBackIsDroppedAndNotCounted) {
  auto frame = std::make_shared<FakeNativeFrame>(1920, 1080, 500);
  frame->failRead = true;
  source->maxOutputHeight = 720;
  source->pushNative(frame);
  EXPECT_TRUE(sink.frames.empty());
  EXPECT_EQ(source->framesAdapted.load(), 0);
  EXPECT_EQ(frame->reads, 1);
  // A native buffer whose read-back fails gives no pixels.
  auto buffer = rtc::make_ref_counted<D3D11VideoFrameBuffer>(frame);
  EXPECT_EQ(buffer->ToI420(), nullptr);
  EXPECT_EQ(rtc::make_ref_counted<D3D11VideoFrameBuffer>(nullptr)->ToI420(), nullptr);
}

TEST_F(FrameSourceTest, EncodedUnitsPassEvenWhenTheAdapterDrops) {
  source->video_adapter()->OnOutputFormatRequest(absl::nullopt, absl::nullopt, 1);
  auto unit = std::make_shared<EncodedAccessUnit>();
  unit->data = {0, 0, 0, 1, 0x65};
  unit->width = 5120;  // above the codec limit: untouched all the same
  unit->height = 1440;
  unit->keyframe = true;
  std::vector<uint8_t> px(64 * 64 * 4);
  for (int i = 0; i < 3; ++i) {
    clock.nowUs += 1'000;
    source->pushBgra(px.data(), 64, 64, 256, 0);
    source->pushEncoded(unit, 0);
  }
  int encoded = 0, raw = 0;
  for (const auto& f : sink.frames) {
    if (const auto* e = asEncodedFrameBuffer(f.buffer.get())) {
      ++encoded;
      EXPECT_EQ(e->accessUnit(), unit);
      EXPECT_EQ(f.width, 5120);
    } else {
      ++raw;
    }
  }
  EXPECT_EQ(encoded, 3);
  EXPECT_LT(raw, 3);
  EXPECT_EQ(source->framesAdapted.load(), encoded + raw);
}

TEST_F(FrameSourceTest, EncodedFramesCarryTheUnitsHandedOnBeforeThem) {
  const size_t carried = VideoFrameSource::kEarlierUnitsCarried;
  const size_t pushes = carried + 4;
  std::vector<std::shared_ptr<EncodedAccessUnit>> units;
  for (size_t i = 0; i < pushes; ++i) {
    auto unit = std::make_shared<EncodedAccessUnit>();
    unit->data = {0, 0, 0, 1, 0x41, static_cast<uint8_t>(i)};
    unit->width = 64;
    unit->height = 64;
    unit->sequence = static_cast<int64_t>(i);
    units.push_back(unit);
    clock.nowUs += 33'333;
    source->pushEncoded(unit, 5'000'000 + static_cast<int64_t>(i) * 33'333);
  }
  ASSERT_EQ(sink.frames.size(), pushes);
  for (size_t i = 0; i < pushes; ++i) {
    const auto* buffer = asEncodedFrameBuffer(sink.frames[i].buffer.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->accessUnit(), units[i]);
    // The latest ones before it, oldest first, at the times their own frames had.
    const auto& earlier = buffer->earlierUnits();
    const size_t expected = std::min(i, carried);
    ASSERT_EQ(earlier.size(), expected) << "frame " << i;
    for (size_t k = 0; k < expected; ++k) {
      const size_t index = i - expected + k;
      EXPECT_EQ(earlier[k].unit, units[index]) << "frame " << i;
      EXPECT_EQ(earlier[k].timestampUs, sink.frames[index].timestampUs) << "frame " << i;
    }
  }
}

TEST(EncodedFrameBuffer, MarkerAndBlackPictures) {
  auto unit = std::make_shared<EncodedAccessUnit>();
  auto buffer = rtc::make_ref_counted<EncodedFrameBuffer>(unit);
  EXPECT_EQ(storageRepresentation(*buffer), "halvit-encoded-au");
  EXPECT_EQ(buffer->type(), webrtc::VideoFrameBuffer::Type::kNative);
  EXPECT_EQ(asEncodedFrameBuffer(buffer.get()), buffer.get());
  EXPECT_EQ(asD3D11VideoFrameBuffer(buffer.get()), nullptr);
  auto gpu = rtc::make_ref_counted<D3D11VideoFrameBuffer>(nullptr);
  EXPECT_EQ(storageRepresentation(*gpu), "");
  EXPECT_EQ(asEncodedFrameBuffer(gpu.get()), nullptr);
  EXPECT_EQ(gpu->width(), 0);
  EXPECT_EQ(storageRepresentation(*webrtc::I420Buffer::Create(2, 2)), "");

  struct Case {
    int w, h, outW, outH;
  } cases[] = {{0, 0, 2, 2}, {1, 1, 1, 1}, {640, 0, 640, 2}, {320, 240, 320, 240}};
  for (const auto& c : cases) {
    unit->width = c.w;
    unit->height = c.h;
    auto i420 = buffer->ToI420();
    ASSERT_NE(i420, nullptr);
    EXPECT_EQ(i420->width(), c.outW);
    EXPECT_EQ(i420->height(), c.outH);
    EXPECT_EQ(i420->DataY()[0], 0);  // black
    EXPECT_EQ(i420->DataU()[0], 128);
    EXPECT_EQ(buffer->width(), c.w);
  }
}

}  // namespace
}  // namespace halvit
