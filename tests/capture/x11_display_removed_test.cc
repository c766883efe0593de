// A display that goes away while captured ends the capture once, in every
// back-end, instead of the capture moving to another display. This test
// takes the test display's second monitor away and puts it back, so it runs
// alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "capture/capture_factory.h"
#include "capture/dxgi_duplication_capture.h"
#include "capture/frame_recorder.h"
#include "capture/gdi_display_capture.h"
#include "support/log_capture.h"
#include "capture/wgc_capture.h"
#include "capture/x11_fixture.h"
#include "os/x11_display.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::FrameRecorder;
using testing::waitFor;

// `make` builds the back-end's capture for a display given by zero-based index. The tests pass 1,
// the second monitor.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<ICapture>(int index)> make;
};

const Backend kBackends[] = {
    {"wgc", [](int i) { return std::make_unique<WgcCapture>(i, false, 30); }},
    {"dxgi", [](int i) { return std::make_unique<DxgiDuplicationCapture>(i, false, 30); }},
    {"gdi", [](int i) { return std::make_unique<GdiDisplayCapture>(i, false, 30); }},
    {"fallback", [](int i) { return createFallbackDisplayCapture(i, false, 30); }},
};

bool secondMonitorPresent() { return os::x11Monitors().size() == 2; }

void restoreSecondMonitor() {
  // The commands are joined with `;` so that the monitor is set even when the delete fails because
  // it is already gone. The exit code is not looked at; the wait below decides, by the width the
  // server reports.
  std::system("xrandr --delmonitor HALVIT-2 >/dev/null 2>&1; "
              "xrandr --setmonitor HALVIT-2 1280/339x720/191+1920+0 none >/dev/null 2>&1");
  waitFor([] {
    os::X11Monitor second;
    return os::x11Monitor(1, &second) && second.width == 1280;
  });
}

class X11DisplayRemoved : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() { logs_ = new testing::LogCapture("x11-display-removed"); }
  static void TearDownTestSuite() {
    delete logs_;
    logs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(secondMonitorPresent()); }
  // gtest runs this after a failed or skipped test too. A removed monitor leaves a count of 1 and
  // a resized one a width of 1024, so both are put back; two monitors with a width of 1280 cost no
  // xrandr call.
  void TearDown() override {
    os::X11Monitor second;
    if (!secondMonitorPresent() || !os::x11Monitor(1, &second) || second.width != 1280) {
      restoreSecondMonitor();
    }
  }
  static testing::LogCapture* logs_;
};
testing::LogCapture* X11DisplayRemoved::logs_ = nullptr;

TEST_P(X11DisplayRemoved, RemovedDisplayEndsTheCaptureOnce) {
  FrameRecorder frames;
  auto capture = GetParam().make(1);
  frames.attach(*capture);
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(waitFor([&] { return frames.frames() > 0; }));
  ASSERT_EQ(std::system("xrandr --delmonitor HALVIT-2 >/dev/null 2>&1"), 0);
  ASSERT_TRUE(waitFor([&] { return frames.ended() == 1; }));
  // Taken after the end was reported, so even one frame delivered during the sleep makes the two
  // counts differ.
  const int delivered = frames.frames();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(frames.ended(), 1);
  EXPECT_EQ(frames.frames(), delivered);
  capture->stop();
  // Started now, it does not find the display.
  auto late = GetParam().make(1);
  EXPECT_FALSE(late->start());
  EXPECT_EQ(late->startFailure(), static_cast<int>(CaptureStartFailure::NotFound));
}

TEST_P(X11DisplayRemoved, ResizedDisplayIsReportedAndCapturedAtItsNewSize) {
  // Declared before the capture: its threads call into them until it stops.
  FrameRecorder frames;
  std::mutex mutex;
  std::vector<std::pair<int, int>> changes;
  auto capture = GetParam().make(1);
  frames.attach(*capture);
  capture->setSizeChangedCallback([&](int w, int h) {
    // The callback comes from a capture thread while the wait further down reads the same vector.
    std::lock_guard<std::mutex> lock(mutex);
    changes.push_back({w, h});
  });
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(waitFor([&] { return frames.size() == std::make_pair(1280, 720); }));
  // A monitor is redefined by deleting and setting it in one go.
  ASSERT_EQ(std::system("xrandr --delmonitor HALVIT-2 --setmonitor HALVIT-2 "
                        "1024/271x600/159+1920+0 none >/dev/null 2>&1"),
            0);
  // The end of the capture also stops the wait, so the case skipped below does not first use up
  // the whole timeout.
  const bool resized = waitFor([&] {
    return frames.size() == std::make_pair(1024, 600) || frames.ended() > 0;
  });
  if (frames.ended() > 0) {
    // GTEST_SKIP returns from the test, so the capture is stopped before it. TearDown then
    // restores the monitor.
    capture->stop();
    GTEST_SKIP() << "the capture looked between the two requests and saw no monitor";
  }
  EXPECT_TRUE(resized);
  // The frame and the callback are waited for separately, as either may come first. Only the last
  // change counts, so an intermediate size before it does no harm.
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !changes.empty() && changes.back() == std::make_pair(1024, 600);
  }));
  EXPECT_EQ(frames.ended(), 0);
  capture->stop();
  // Done after stop(), because this deletes the monitor for a moment and a running capture could
  // take that for its end.
  restoreSecondMonitor();
}

// The back-end's name becomes the suffix of the test name, as in
// Backends/X11DisplayRemoved.RemovedDisplayEndsTheCaptureOnce/wgc. The names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, X11DisplayRemoved, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvit
