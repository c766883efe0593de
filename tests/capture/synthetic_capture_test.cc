#include "capture/synthetic_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace halvit {
namespace {

// Pixel (x, y) of a tight BGRA frame as blue, green, red, alpha.
std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& frame, int width, int x, int y) {
  const uint8_t* p = frame.data() + (static_cast<size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::vector<uint8_t> render(const SyntheticCapture& capture, uint64_t n) {
  std::vector<uint8_t> frame(static_cast<size_t>(capture.width()) * capture.height() * 4);
  capture.renderFrame(n, frame.data());
  return frame;
}

constexpr std::array<uint8_t, 4> kWhite = {255, 255, 255, 255};

TEST(SyntheticCapture, ClampsSizeAndRate) {
  struct Case {
    int width, height, fps, outWidth, outHeight, outFps;
  };
  const Case cases[] = {
      {8, 20000, 0, 16, 16384, 1},   {1920, 1080, 240, 1920, 1080, 120},
      {-5, -5, -30, 16, 16, 1},      {16, 16384, 120, 16, 16384, 120},
      {640, 360, 30, 640, 360, 30},
  };
  for (const auto& c : cases) {
    SyntheticCapture capture(c.width, c.height, c.fps, 0, "x", "");
    EXPECT_EQ(capture.width(), c.outWidth);
    EXPECT_EQ(capture.height(), c.outHeight);
    EXPECT_EQ(capture.fps(), c.outFps);
  }
}

TEST(SyntheticCapture, BackgroundHueFollowsThePatternIndex) {
  struct Case {
    int index;
    uint8_t r, g, b;
  };
  const Case cases[] = {
      {0, 37, 97, 126},   {1, 77, 37, 126},  {2, 126, 37, 76},  {3, 126, 98, 37},
      {4, 55, 126, 37},   {5, 37, 126, 119}, {-1, 37, 126, 56},  // hue 133
      {-3, 126, 37, 38},                                        // hue -1 acts as 359
      {-10, 52, 37, 126},                                       // hue -110 acts as 250
  };
  for (const auto& c : cases) {
    SyntheticCapture capture(64, 64, 30, c.index, "", "");
    const auto frame = render(capture, 0);
    EXPECT_EQ(pixel(frame, 64, 0, 0), (std::array<uint8_t, 4>{c.b, c.g, c.r, 255}))
        << "index " << c.index;
    EXPECT_EQ(capture.backgroundColor(), (std::array<uint8_t, 3>{c.b, c.g, c.r}));
  }
}

TEST(SyntheticCapture, FrameZeroAt1080pPlacesBoxAndTexts) {
  SyntheticCapture capture(1920, 1080, 30, 0, "A", "");
  const auto frame = render(capture, 0);
  const std::array<uint8_t, 4> background = {126, 97, 37, 255};
  const std::array<uint8_t, 4> boxed = {165, 144, 102, 255};  // 0.7 v + 76.5
  // Box: columns 864..1055, rows 864..971.
  EXPECT_EQ(pixel(frame, 1920, 864, 864), boxed);
  EXPECT_EQ(pixel(frame, 1920, 1055, 971), boxed);
  EXPECT_EQ(pixel(frame, 1920, 863, 864), background);
  EXPECT_EQ(pixel(frame, 1920, 1056, 900), background);
  EXPECT_EQ(pixel(frame, 1920, 900, 863), background);
  EXPECT_EQ(pixel(frame, 1920, 900, 972), background);

  // Label "A" at scale 9, top row 439, from column (1920 - 72) / 2 = 924.
  // Its first glyph row 0x0C lights glyph columns 2 and 3.
  EXPECT_EQ(pixel(frame, 1920, 924 + 18, 439), kWhite);
  EXPECT_EQ(pixel(frame, 1920, 924 + 35, 447), kWhite);
  EXPECT_EQ(pixel(frame, 1920, 924 + 17, 439), background);
  EXPECT_EQ(pixel(frame, 1920, 924 + 36, 439), background);
  EXPECT_EQ(pixel(frame, 1920, 924 + 18, 438), background);

  // "1920x1080" at scale 6 from column 744, row 583: "1" rows 0x0C, 0x0E.
  EXPECT_EQ(pixel(frame, 1920, 744 + 12, 583), kWhite);
  EXPECT_EQ(pixel(frame, 1920, 744 + 11, 583), background);
  EXPECT_EQ(pixel(frame, 1920, 744 + 6, 589), kWhite);
  EXPECT_EQ(pixel(frame, 1920, 744 + 6, 588), background);
  EXPECT_EQ(pixel(frame, 1920, 744 + 12, 582), background);

  // "frame 0" at scale 6 from column 792, row 658: "f" row 0x1C.
  EXPECT_EQ(pixel(frame, 1920, 792 + 12, 658), kWhite);
  EXPECT_EQ(pixel(frame, 1920, 792 + 11, 658), background);
  EXPECT_EQ(pixel(frame, 1920, 792 + 12, 657), background);
  // The last glyph "0" starts at 792 + 6 * 48; its first row 0x3E begins at bit 1.
  EXPECT_EQ(pixel(frame, 1920, 792 + 288 + 6, 658), kWhite);
  EXPECT_EQ(pixel(frame, 1920, 792 + 288 + 5, 658), background);
}

TEST(SyntheticCapture, EveryPixelIsOpaqueAndFramesDiffer) {
  SyntheticCapture capture(320, 180, 30, 2, "label", "");
  const auto first = render(capture, 0);
  const auto later = render(capture, 45);
  for (size_t i = 3; i < first.size(); i += 4) ASSERT_EQ(first[i], 255);
  EXPECT_NE(first, later);
  EXPECT_EQ(first, render(capture, 0));  // drawing is a function of the frame number
}

TEST(SyntheticCapture, WideLabelsAreClippedAndNonAsciiBytesLeaveGaps) {
  // Guard bytes after the frame catch any write past the last row.
  SyntheticCapture wide(16, 16, 30, 0, std::string(200, 'W'), "");
  std::vector<uint8_t> buffer(16 * 16 * 4 + 256, 0xAB);
  wide.renderFrame(7, buffer.data());
  for (size_t i = 16 * 16 * 4; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << i;

  SyntheticCapture accented(320, 180, 30, 0, "A\xC3\xA9Z", "");
  SyntheticCapture spaced(320, 180, 30, 0, "A  Z", "");
  EXPECT_EQ(render(accented, 3), render(spaced, 3));
  SyntheticCapture plain(320, 180, 30, 0, "AxxZ", "");
  EXPECT_NE(render(accented, 3), render(plain, 3));
}

// A manual clock: sleeping advances it, and a test can add lateness.
class ManualClock final : public FrameClock {
 public:
  int64_t nowNs() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleepMs(int64_t milliseconds) override {
    std::lock_guard lock(mutex_);
    EXPECT_GT(milliseconds, 0);
    now_ += milliseconds * 1'000'000;
  }
  void advance(int64_t ns) {
    std::lock_guard lock(mutex_);
    now_ += ns;
  }

 private:
  std::mutex mutex_;
  int64_t now_ = 5'000'000'000;
};

struct Delivery {
  int64_t atNs;
  bool matchesFrameNumber;
};

// Runs a capture on the manual clock until `frames` have been delivered.
std::vector<Delivery> runOnManualClock(int fps, int frames, int lateFrame, int64_t lateNs) {
  SyntheticCapture capture(48, 32, fps, 1, "p", "");
  auto clock = std::make_shared<ManualClock>();
  capture.setClock(clock);
  std::mutex mutex;
  std::condition_variable enough;
  std::vector<Delivery> deliveries;
  std::vector<uint8_t> expected(48 * 32 * 4);
  capture.setBgraCallback([&](const uint8_t* pixels, int width, int height, int stride,
                              int64_t timestampUs) {
    std::lock_guard lock(mutex);
    if (static_cast<int>(deliveries.size()) >= frames) return;
    EXPECT_EQ(width, 48);
    EXPECT_EQ(height, 32);
    EXPECT_EQ(stride, 48 * 4);
    EXPECT_EQ(timestampUs, 0);  // stamped on arrival by the adapters
    capture.renderFrame(deliveries.size(), expected.data());
    deliveries.push_back(
        {clock->nowNs(), std::memcmp(pixels, expected.data(), expected.size()) == 0});
    if (static_cast<int>(deliveries.size()) == lateFrame + 1) clock->advance(lateNs);
    if (static_cast<int>(deliveries.size()) == frames) enough.notify_all();
  });
  EXPECT_TRUE(capture.start());
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(enough.wait_for(lock, std::chrono::seconds(20),
                                [&] { return static_cast<int>(deliveries.size()) >= frames; }));
  }
  capture.stop();
  return deliveries;
}

int64_t ceilToMs(int64_t ns) { return (ns + 999'999) / 1'000'000 * 1'000'000; }

TEST(SyntheticCapture, PacesOnAnAbsoluteScheduleInWholeMilliseconds) {
  const int64_t origin = 5'000'000'000;
  const int64_t period = 1'000'000'000 / 30;
  const auto deliveries = runOnManualClock(30, 40, -1, 0);
  ASSERT_EQ(deliveries.size(), 40u);
  for (size_t n = 0; n < deliveries.size(); ++n) {
    // Each wait ends at the first whole millisecond at or past the due time,
    // and rounding never accumulates: the schedule stays on origin + n * period.
    EXPECT_EQ(deliveries[n].atNs - origin, ceilToMs(n * period)) << "frame " << n;
    EXPECT_TRUE(deliveries[n].matchesFrameNumber) << "frame " << n;
  }
}

TEST(SyntheticCapture, LateFramesCatchUpWithoutSkippingNumbers) {
  const int64_t origin = 5'000'000'000;
  const int64_t period = 1'000'000'000 / 30;
  // Frame 2's consumer takes 200 ms.
  const auto deliveries = runOnManualClock(30, 12, 2, 200'000'000);
  ASSERT_EQ(deliveries.size(), 12u);
  const int64_t lateAt = deliveries[2].atNs + 200'000'000;
  for (size_t n = 3; n < deliveries.size(); ++n) {
    const int64_t due = origin + static_cast<int64_t>(n) * period;
    if (due <= lateAt) {
      EXPECT_EQ(deliveries[n].atNs, lateAt) << "frame " << n << " follows at once";
    } else {
      EXPECT_EQ(deliveries[n].atNs - origin, ceilToMs(n * period)) << "frame " << n;
    }
  }
  EXPECT_EQ(deliveries[8].atNs, lateAt);  // 8 * 33.3 ms is still behind
  EXPECT_GT(deliveries[9].atNs, lateAt);
  for (const auto& d : deliveries) EXPECT_TRUE(d.matchesFrameNumber);
}

TEST(SyntheticCapture, HoldsItsRateOnTheSteadyClock) {
  using std::chrono::steady_clock;
  SyntheticCapture capture(64, 48, 50, 0, "rate", "");
  std::mutex mutex;
  std::vector<steady_clock::time_point> arrivals;
  capture.setBgraCallback([&](const uint8_t*, int, int, int, int64_t) {
    std::lock_guard lock(mutex);
    arrivals.push_back(steady_clock::now());
  });
  const auto started = steady_clock::now();
  capture.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  const auto stopping = steady_clock::now();
  capture.stop();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(arrivals.empty());
  // Never ahead of the schedule: frame n is due n periods after the thread's
  // start, which comes after `started`. A busy machine only makes it later.
  const auto period = std::chrono::milliseconds(20);
  for (size_t n = 0; n < arrivals.size(); ++n)
    EXPECT_GE(arrivals[n] - started, static_cast<int>(n) * period) << "frame " << n;
  // And keeping up: every frame due up to 300 ms before the stop came. The
  // 300 ms are for a busy machine starting or waking the thread late; late
  // frames follow at once, so lateness does not add up.
  const auto due = (stopping - started - std::chrono::milliseconds(300)) / period;
  EXPECT_GE(static_cast<int64_t>(arrivals.size()), static_cast<int64_t>(due));
}

// Waits until `frames` has `count` entries; false after a generous deadline.
bool waitForFrames(std::mutex& mutex, const std::vector<bool>& frames, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mutex);
      if (frames.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(SyntheticCapture, StartTwiceRunsOneThreadAndRestartBeginsAtFrameZero) {
  SyntheticCapture capture(32, 24, 100, 3, "t", "");
  std::mutex mutex;
  std::vector<bool> inOrder;
  uint64_t next = 0;
  std::vector<uint8_t> expected(32 * 24 * 4);
  capture.setBgraCallback([&](const uint8_t* pixels, int, int, int, int64_t) {
    std::lock_guard lock(mutex);
    capture.renderFrame(next++, expected.data());
    inOrder.push_back(std::memcmp(pixels, expected.data(), expected.size()) == 0);
  });
  capture.stop();  // nothing to stop
  EXPECT_TRUE(capture.start());
  EXPECT_TRUE(capture.start());
  EXPECT_TRUE(waitForFrames(mutex, inOrder, 5));
  capture.stop();
  capture.stop();
  {
    std::lock_guard lock(mutex);
    // A second thread would deliver frame 0 again in between.
    for (size_t i = 0; i < inOrder.size(); ++i) EXPECT_TRUE(inOrder[i]) << i;
    inOrder.clear();
    next = 0;
  }
  EXPECT_TRUE(capture.start());
  EXPECT_TRUE(waitForFrames(mutex, inOrder, 2));
  capture.stop();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(inOrder.empty());
  for (size_t i = 0; i < inOrder.size(); ++i) EXPECT_TRUE(inOrder[i]) << i;
}

TEST(SyntheticCapture, KeepsTheCaptureDefaults) {
  SyntheticCapture capture(640, 360, 30, 0, "d", "count");
  capture.setRegion(10, 10, 100, 100);
  EXPECT_EQ(capture.width(), 640);
  EXPECT_EQ(capture.height(), 360);
  EXPECT_EQ(capture.startFailure(), static_cast<int>(CaptureStartFailure::Generic));
  EXPECT_FALSE(capture.deliversNv12());
  EXPECT_FALSE(capture.deliversNativeFrames());
  EXPECT_FALSE(capture.deliversEncoded());
  EXPECT_EQ(capture.contentState(), ContentState::Live);
  EXPECT_EQ(capture.requestFullFrame(), nullptr);
  // The programme is handed out once: one capture feeds one audio input.
  const auto voice = capture.createAudioSource();
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->sampleRate(), 16000);
  EXPECT_EQ(voice->channels(), 1);
  EXPECT_EQ(capture.createAudioSource(), nullptr);
  SyntheticCapture silent(640, 360, 30, 0, "d", "Count");
  EXPECT_EQ(silent.createAudioSource(), nullptr);
}

}  // namespace
}  // namespace halvit
