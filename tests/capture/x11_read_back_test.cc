// The capture item's read-back buffers are handed on without a copy: a
// picture someone still holds is never read over, by the item or through the
// window capture's pump, while the captured window keeps changing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "capture/wgc_capture.h"
#include "capture/x11_fixture.h"
#include "os/x11_capture.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::FixtureWindow;
using testing::FixtureWindowOptions;
using testing::waitFor;

constexpr std::uint32_t kColours[] = {0xC03020, 0x20C040, 0x3040D0, 0xE0E020};

std::uint32_t rgbAt(const std::uint8_t* pixels, int stride, int x, int y) {
  const std::uint8_t* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Pages of [from, from + bytes) not yet in this process's page table: each
// costs a page fault when first read.
int pagesNotMapped(const std::uint8_t* from, std::size_t bytes) {
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return -1;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(from) / page;
  const auto end = (reinterpret_cast<std::uintptr_t>(from) + bytes + page - 1) / page;
  int missing = 0;
  for (std::uintptr_t p = start; p < end; ++p) {
    std::uint64_t entry = 0;
    if (::pread(pagemap, &entry, sizeof entry, static_cast<off_t>(p * sizeof entry)) !=
        static_cast<ssize_t>(sizeof entry)) {
      missing = -1;
      break;
    }
    if (!(entry >> 63)) ++missing;  // bit 63: present
  }
  ::close(pagemap);
  return missing;
}

std::uint64_t checksum(const os::X11CapturedFrame& frame) {
  std::uint64_t hash = 1469598103934665603ull;
  for (int y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = frame.pixels + static_cast<std::size_t>(y) * frame.stride;
    for (int i = 0; i < frame.width * 4; ++i) hash = (hash ^ row[i]) * 1099511628211ull;
  }
  return hash;
}

// Repaints the window in turn with each colour until stopped, starting with
// one it does not show yet.
class Painter {
 public:
  explicit Painter(FixtureWindow& window) : thread_([this, &window] {
    for (std::size_t i = 1; !stop_; ++i) {
      window.fill(kColours[i % std::size(kColours)]);
      ++fills_;
      std::this_thread::sleep_for(4ms);
    }
  }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }
  int fills() const { return fills_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> fills_{0};
  std::thread thread_;
};

class X11ReadBack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logs_ = new testing::LogCapture("x11-read-back"); }
  static void TearDownTestSuite() {
    delete logs_;
    logs_ = nullptr;
  }
  void SetUp() override {
    FixtureWindowOptions o;
    o.title = "read-back fixture";
    o.width = 240;
    o.height = 160;
    o.colour = kColours[0];
    window_ = std::make_unique<FixtureWindow>(o);
    ASSERT_TRUE(window_->waitViewable());
  }

  static testing::LogCapture* logs_;
  std::unique_ptr<FixtureWindow> window_;
};
testing::LogCapture* X11ReadBack::logs_ = nullptr;

TEST_F(X11ReadBack, HeldPicturesStayAsTheyWereReadWhileTheWindowChanges) {
  struct Held {
    os::X11CapturedFrame frame;
    std::uint64_t sum;
  };
  std::mutex mutex;
  std::vector<Held> held;
  std::atomic<bool> holding{true};
  std::atomic<int> frames{0};
  std::atomic<std::uint32_t> lastColour{0};

  std::string error;
  auto item = os::X11CaptureItem::forWindow(window_->id(), &error);
  ASSERT_NE(item, nullptr) << error;
  item->setMinUpdateIntervalUs(5'000);
  ASSERT_TRUE(item->start({[&](const os::X11CapturedFrame& frame) {
                             ++frames;
                             lastColour = rgbAt(frame.pixels, frame.stride, 120, 80);
                             if (!holding) return;
                             std::lock_guard<std::mutex> lock(mutex);
                             held.push_back({frame, checksum(frame)});
                           },
                           {}}));
  {
    // Everything read is held: the item must read into buffers nobody holds,
    // or wait for one, however often the window changes.
    // Both read-back buffers end up held; the window then changes several
    // times more, which a read into a held buffer would show. (Counted, not
    // timed: a busy machine paints slowly.)
    Painter painter(*window_);
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return held.size() >= 2;
    }, 10s));
    const int paintedBefore = painter.fills();
    EXPECT_TRUE(waitFor([&] { return painter.fills() >= paintedBefore + 8; }, 10s));
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& h : held) EXPECT_EQ(checksum(h.frame), h.sum) << "a held picture was read over";
  }

  // Letting go lets the item read again.
  holding = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    held.clear();
  }
  window_->fill(0x808080);
  EXPECT_TRUE(waitFor([&] { return lastColour == 0x808080; }, 3s));
  item->stop();
}

TEST_F(X11ReadBack, HeldPictureOutlivesTheItem) {
  std::mutex mutex;
  os::X11CapturedFrame kept;
  std::string error;
  auto item = os::X11CaptureItem::forWindow(window_->id(), &error);
  ASSERT_NE(item, nullptr) << error;
  ASSERT_TRUE(item->start({[&](const os::X11CapturedFrame& frame) {
                             std::lock_guard<std::mutex> lock(mutex);
                             if (!kept.hold) kept = frame;
                           },
                           {}}));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return kept.hold != nullptr;
  }));
  item.reset();
  // The server has let the buffer go with the connection; the pixels are
  // still mapped for whoever holds them.
  EXPECT_EQ(rgbAt(kept.pixels, kept.stride, 120, 80), kColours[0]);
  EXPECT_EQ(rgbAt(kept.pixels, kept.stride, 239, 159), kColours[0]);
}

// The server writes the pictures; left to the first reader here, every page
// of a fresh buffer would fault in the thread that converts it, when a
// stream starts and time counts most.
TEST_F(X11ReadBack, PicturesArriveInMemoryAlreadyMappedHere) {
  std::mutex mutex;
  std::vector<int> missing;
  std::string error;
  auto item = os::X11CaptureItem::forWindow(window_->id(), &error);
  ASSERT_NE(item, nullptr) << error;
  item->setMinUpdateIntervalUs(5'000);
  ASSERT_TRUE(item->start({[&](const os::X11CapturedFrame& frame) {
                             const int notMapped = pagesNotMapped(
                                 frame.pixels, static_cast<std::size_t>(frame.stride) * frame.height);
                             std::lock_guard<std::mutex> lock(mutex);
                             missing.push_back(notMapped);
                           },
                           {}}));
  {
    // Enough pictures that every read-back buffer is used.
    Painter painter(*window_);
    EXPECT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return missing.size() >= 12;
    }, 5s));
  }
  item->stop();
  std::lock_guard<std::mutex> lock(mutex);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    EXPECT_EQ(missing[i], 0) << "picture " << i;
  }
}

TEST_F(X11ReadBack, PumpedFramesAreNeverTornWhileTheWindowChanges) {
  // A consumer slower than the item's reads, of a cropped capture: each frame
  // must be one colour from its first pixel read before the pause to its last
  // row read after it.
  std::atomic<int> frames{0};
  std::atomic<int> torn{0};
  std::mutex mutex;
  std::set<std::uint32_t> colours;
  WgcCapture capture(window_->id(), false, 60);
  capture.setRegion(20, 20, 160, 100);
  capture.setBgraCallback([&](const std::uint8_t* pixels, int w, int h, int stride,
                              std::int64_t) {
    if (w != 160 || h != 100) {
      ++torn;
      return;
    }
    const std::uint32_t first = rgbAt(pixels, stride, 0, 0);
    std::this_thread::sleep_for(25ms);  // longer than the 60 fps read interval
    bool uniform = true;
    for (int y = 0; y < h && uniform; ++y) {
      for (int x = 0; x < w; ++x) {
        if (rgbAt(pixels, stride, x, y) != first) {
          uniform = false;
          break;
        }
      }
    }
    if (!uniform) ++torn;
    ++frames;
    std::lock_guard<std::mutex> lock(mutex);
    colours.insert(first);
  });
  ASSERT_TRUE(capture.start());
  {
    Painter painter(*window_);
    EXPECT_TRUE(waitFor([&] { return frames >= 30; }, 5s));
  }
  capture.stop();
  EXPECT_EQ(torn, 0);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GE(colours.size(), 2u);  // the window did change under the capture
}

TEST_F(X11ReadBack, AfterASlowFrameTheScreenAsItIsNowComesNext) {
  // A consumer busy with one frame (a busy machine) while the window changes
  // twice: the frame handed on next is the window as it is when the consumer
  // is free again, not a picture read while it was busy.
  const std::uint32_t kSlow = kColours[1];
  const std::uint32_t kMeanwhile = kColours[2];
  const std::uint32_t kNow = kColours[3];
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> seen;
  bool holdSlow = false;
  bool inSlow = false;
  WgcCapture capture(window_->id(), false, 30);
  capture.setBgraCallback([&](const std::uint8_t* pixels, int w, int h, int stride,
                              std::int64_t) {
    const std::uint32_t colour = rgbAt(pixels, stride, w / 2, h / 2);
    std::unique_lock<std::mutex> lock(mutex);
    seen.push_back(colour);
    if (colour == kSlow && holdSlow) {
      inSlow = true;
      changed.notify_all();
      changed.wait_for(lock, 20s, [&] { return !holdSlow; });
    }
    changed.notify_all();
  });
  ASSERT_TRUE(capture.start());
  const auto seenColour = [&](std::uint32_t colour) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] {
      return std::find(seen.begin(), seen.end(), colour) != seen.end();
    });
  };
  ASSERT_TRUE(seenColour(kColours[0]));
  {
    std::lock_guard<std::mutex> lock(mutex);
    holdSlow = true;
  }
  window_->fill(kSlow);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inSlow; }));
  }
  window_->fill(kMeanwhile);
  // Time for a capture that reads on while its consumer is busy to read it.
  std::this_thread::sleep_for(300ms);
  window_->fill(kNow);
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard<std::mutex> lock(mutex);
    holdSlow = false;
  }
  changed.notify_all();
  EXPECT_TRUE(seenColour(kNow));
  capture.stop();
  std::lock_guard<std::mutex> lock(mutex);
  const auto slow = std::find(seen.begin(), seen.end(), kSlow);
  ASSERT_NE(slow, seen.end());
  const auto next = std::find_if(slow, seen.end(), [&](std::uint32_t c) { return c != kSlow; });
  ASSERT_NE(next, seen.end());
  EXPECT_EQ(*next, kNow) << "handed on after the slow frame: " << std::hex << *next;
}

}  // namespace
}  // namespace halvit
