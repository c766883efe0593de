/*
 * Pins down the rules that capture back-ends share, without running a real one. Regions are
 * clamped, stored in a slot that other threads may read, and fitted into a frame; the tests take
 * these steps one by one and put the slot under concurrent load. The rest fixes the state texts,
 * the mode label and what ICapture answers when a back-end overrides just the required methods.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/capture.h"

namespace halvit {
namespace {

TEST(Region, ClampsNegativesAndRoundsDownToEven) {
  struct Case {
    int x, y, w, h;
    CaptureRegion want;
    bool whole;
  } cases[] = {
      {-5, 3, 101, 0, {0, 2, 100, 0}, true},
      {101, 51, 641, 481, {100, 50, 640, 480}, false},
      {100, 100, 641, 480, {100, 100, 640, 480}, false},
      {0, 0, 1, 1, {0, 0, 0, 0}, true},
      {-1, -2, -3, 7, {0, 0, 0, 6}, true},
      {2, 2, 2, 2, {2, 2, 2, 2}, false},
  };
  for (const auto& c : cases) {
    auto got = clampRegion(c.x, c.y, c.w, c.h);
    EXPECT_EQ(got, c.want) << c.x << "," << c.y << "," << c.w << "," << c.h;
    EXPECT_EQ(got.wholeFrame(), c.whole);
    RegionSlot slot;
    // The slot applies the same clamping itself, so callers may pass raw values to set().
    slot.set(c.x, c.y, c.w, c.h);
    EXPECT_EQ(slot.load(), c.want);
  }
}

TEST(Region, ConcurrentUpdatesAreNeverTorn) {
  // Every field of the two regions differs, so a mix of the two is visible.
  const CaptureRegion a{0, 2, 640, 480};
  const CaptureRegion b{1000, 700, 1280, 720};
  RegionSlot slot;
  // Stored before the threads start, as a reader that met the slot's initial region would count it
  // as torn.
  slot.store(a);
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        // The writers begin on opposite regions and alternate, so the slot keeps changing between
        // the two.
        const auto& r = ((i + w) & 1) ? a : b;
        slot.set(r.x, r.y, r.width, r.height);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto got = slot.load();
        // The load is copied once and compared as a whole; comparing two separate loads would
        // report ordinary updates as torn.
        if (got != a && got != b) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  while (reads.load() < 200000) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Region, CropWithinAFrame) {
  struct Case {
    CaptureRegion region;
    int w, h;
    CaptureRegion expect;
  };
  // The origin is held to at most the frame size minus 2, then the size is cut to what remains.
  // From x = 1800, 1920 - 1800 leaves 120 of the 640 columns; x = 5000 becomes 1918 and leaves 2.
  const Case cases[] = {
      {{0, 0, 0, 0}, 1920, 1080, {0, 0, 1920, 1080}},        // unset: whole frame
      {{100, 50, 640, 360}, 1920, 1080, {100, 50, 640, 360}},  // inside
      {{1800, 1000, 640, 360}, 1920, 1080, {1800, 1000, 120, 80}},  // cut at the edges
      {{5000, 5000, 640, 360}, 1920, 1080, {1918, 1078, 2, 2}},     // origin kept inside
      {{1919, 0, 640, 360}, 1920, 1080, {1918, 0, 2, 360}},    // a 2-pixel strip stays
      {{0, 0, 1, 360}, 1920, 1080, {0, 0, 1920, 1080}},        // less than 2 wide: whole frame
      {{0, 0, 640, 1}, 1920, 1080, {0, 0, 1920, 1080}},        // less than 2 high: whole frame
  };
  for (const auto& c : cases) {
    const CaptureRegion got = regionWithinFrame(c.region, c.w, c.h);
    EXPECT_EQ(got, c.expect) << c.region.x << "," << c.region.y << " " << c.region.width << "x"
                             << c.region.height << " -> " << got.x << "," << got.y << " "
                             << got.width << "x" << got.height;
  }
}

TEST(Region, ReferenceSizeKeptOnlyWhenBothPositive) {
  RegionReferenceSize ref;
  EXPECT_TRUE(ref.offer(1920, 1080));
  // A refused offer changes neither field: the valid height of 720 is not taken over either, so
  // width and height always belong to the same offer.
  EXPECT_FALSE(ref.offer(0, 720));
  EXPECT_FALSE(ref.offer(1280, -1));
  EXPECT_EQ(ref.width, 1920);
  EXPECT_EQ(ref.height, 1080);
}

TEST(CaptureTypes, ContentStateTextsAndModeLabel) {
  EXPECT_STREQ(contentStateText(ContentState::Live), "live");
  EXPECT_STREQ(contentStateText(ContentState::Minimized), "minimized");
  EXPECT_STREQ(contentStateText(ContentState::NotResponding), "notResponding");
  EXPECT_STREQ(contentStateText(ContentState::Stalled), "stalled");
  EXPECT_EQ(static_cast<int>(ContentState::Stalled), 3);
  // The two escaped bytes are the UTF-8 multiplication sign. The literal is split because a hex
  // escape takes in all the hex digits after it and would swallow the 1080.
  EXPECT_EQ(deviceModeLabel(1920, 1080, 30, "NV12"), "1920\xC3\x97" "1080 @30 NV12");
}

// A back-end that implements only what it must.
class MinimalCapture : public ICapture {
 public:
  bool start() override { return true; }
  void stop() override {}
  int width() const override { return 0; }
  int height() const override { return 0; }
  void setBgraCallback(BgraFrameCallback) override {}
};

TEST(CaptureTypes, InterfaceDefaults) {
  MinimalCapture capture;
  ASSERT_TRUE(capture.start());
  // Generic is the default answer even after a successful start, so it means something only once
  // start() has returned false.
  EXPECT_EQ(capture.startFailure(), static_cast<int>(CaptureStartFailure::Generic));
  EXPECT_FALSE(capture.deliversNv12());
  EXPECT_FALSE(capture.deliversNativeFrames());
  EXPECT_FALSE(capture.deliversEncoded());
  EXPECT_EQ(capture.createAudioSource(), nullptr);
  EXPECT_EQ(capture.contentState(), ContentState::Live);
  EXPECT_EQ(capture.requestFullFrame(), nullptr);
  // Recognisable values, so that the checks below show that a refused copy leaves the buffer and
  // both sizes untouched.
  std::vector<std::uint8_t> pixels{1, 2, 3};
  int w = 7, h = 9;
  EXPECT_FALSE(capture.copyLatestFrame(pixels, w, h));
  EXPECT_EQ(pixels.size(), 3u);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 9);
}

}  // namespace
}  // namespace halvit
