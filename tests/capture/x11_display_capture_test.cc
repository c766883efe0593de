// Display capture through each back-end on the test display's second monitor
// (1280x720 at 1920,0): content, region crop, region changes while running,
// a display that does not exist, and the fallback from XShm to GetImage.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capture/capture_factory.h"
#include "capture/dxgi_duplication_capture.h"
#include "support/log_capture.h"
#include "capture/frame_recorder.h"
#include "capture/gdi_display_capture.h"
#include "capture/wgc_capture.h"
#include "capture/x11_fixture.h"
#include "os/x11_capture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::FixtureWindow;
using testing::FixtureWindowOptions;
using testing::FrameRecorder;
using testing::waitFor;

// One way to build a display capture. The name does three jobs: it becomes the suffix of the test
// names, it goes into the fixture window's title, and it lets a test treat one back-end
// differently.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<ICapture>(int index)> make;
};

// Each TEST_P below runs once per entry. All four take the same display index, with no cursor
// requested and a rate of 30, so the same expectations can be held against each of them.
const Backend kBackends[] = {
    {"wgc", [](int i) { return std::make_unique<WgcCapture>(i, false, 30); }},
    {"dxgi", [](int i) { return std::make_unique<DxgiDuplicationCapture>(i, false, 30); }},
    {"gdi", [](int i) { return std::make_unique<GdiDisplayCapture>(i, false, 30); }},
    {"fallback", [](int i) { return createFallbackDisplayCapture(i, false, 30); }},
};

// Holds one log capture for the whole suite and one window per test. A test's local recorder and
// capture are destroyed before window_, so the window outlives the capture that looks at it.
class X11DisplayCapture : public ::testing::TestWithParam<Backend> {
 protected:
  // The log capture lives as long as the suite, so events of earlier tests can still be in it.
  // That is why the event tests take a count first and then look for before + 1.
  static void SetUpTestSuite() { logs_ = new testing::LogCapture("x11-display-capture"); }
  static void TearDownTestSuite() {
    delete logs_;
    logs_ = nullptr;
  }

  // A window on the second monitor; its client area's position in that
  // monitor's pixels.
  void placeWindow(std::uint32_t colour) {
    FixtureWindowOptions o;
    o.title = std::string("display fixture ") + GetParam().name;
    // Window positions are in desktop coordinates, where the second monitor begins at x = 1920;
    // this is 200 pixels into it.
    o.x = 1920 + 200;
    o.y = 150;
    o.width = 300;
    o.height = 200;
    o.colour = colour;
    window_ = std::make_unique<FixtureWindow>(o);
    ASSERT_TRUE(window_->waitViewable());
    window_->raise();
    // The real origin is asked for because a window manager may move the window or put a frame
    // around it, so the requested 200,150 can't be relied on.
    ASSERT_TRUE(testing::windowOrigin(window_->id(), &left_, &top_));
    // Only x needs shifting, since the monitor starts at y = 0: a desktop x of 2120 becomes 200 in
    // the captured picture.
    left_ -= 1920;
  }

  static testing::LogCapture* logs_;
  std::unique_ptr<FixtureWindow> window_;
  int left_ = 0;
  int top_ = 0;
};
testing::LogCapture* X11DisplayCapture::logs_ = nullptr;

TEST_P(X11DisplayCapture, SecondMonitorIsCapturedWithItsWindows) {
  placeWindow(0x2288DD);
  FrameRecorder frames;
  // Display indexes count from 0, so 1 is the second monitor.
  auto capture = GetParam().make(1);
  frames.attach(*capture);
  ASSERT_TRUE(capture->start());
  // Frames arrive while the test runs on, so it polls. The point is the middle of the 300 x 200
  // client area, clear of the corner that is painted later.
  ASSERT_TRUE(waitFor([&] { return frames.pixel(left_ + 150, top_ + 100) == 0x2288DD; }));
  EXPECT_EQ(frames.size(), std::make_pair(1280, 720));
  EXPECT_EQ(capture->width(), 1280);
  EXPECT_EQ(capture->height(), 720);
  // Something drawn later shows up too.
  window_->fillRect(10, 10, 40, 40, 0xEE7711);
  // 20,20 lies inside the square just painted at 10,10, so this colour can only come from a frame
  // taken after the drawing.
  EXPECT_TRUE(waitFor([&] { return frames.pixel(left_ + 20, top_ + 20) == 0xEE7711; }));
  capture->stop();
}

TEST_P(X11DisplayCapture, RegionCropsAndMayChangeWhileRunning) {
  placeWindow(0x55AA33);
  FrameRecorder frames;
  auto capture = GetParam().make(1);
  frames.attach(*capture);
  // Odd values are made even: (left, top, 101, 61) -> 100 x 60.
  capture->setRegion(left_ | 1, top_ | 1, 101, 61);
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(waitFor([&] { return frames.size() == std::make_pair(100, 60); }));
  // The middle of the 100 x 60 crop. The crop starts at most one pixel inside the window and is
  // smaller than it, so the whole crop shows the window's colour.
  EXPECT_TRUE(waitFor([&] { return frames.pixel(50, 30) == 0x55AA33; }));
  if (std::string(GetParam().name) == "wgc") {
    capture->stop();
    return;  // its region is fixed while running
  }
  // No restart in between: the new frame size alone proves that the running capture took up the
  // region.
  capture->setRegion(0, 0, 640, 360);
  EXPECT_TRUE(waitFor([&] { return frames.size() == std::make_pair(640, 360); }));
  capture->stop();
}

TEST_P(X11DisplayCapture, DisplayThatDoesNotExistFailsAsNotFound) {
  FrameRecorder frames;
  auto capture = GetParam().make(5);
  frames.attach(*capture);
  EXPECT_FALSE(capture->start());
  EXPECT_EQ(capture->startFailure(), static_cast<int>(CaptureStartFailure::NotFound));
  // Leaves time for a late frame, so that the zero below means none came, not that none had come
  // yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(frames.frames(), 0);
  capture->stop();
}

// Uses the back-end's name as the test suffix in place of a number. GoogleTest needs these to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, X11DisplayCapture, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes over the suite's log capture, but its tests are plain TEST_F: they run once, pick their
// own back-end and must not call GetParam() or placeWindow(), which uses it.
class X11DisplayEvents : public X11DisplayCapture {};

TEST_F(X11DisplayEvents, DuplicationStartEventDescribesTheDisplay) {
  const std::size_t before = testing::eventsOfKind("capture.start").size();
  // Asks for a cursor and a rate of 0. The event must report the cursor as requested but not
  // drawn, and the rate as 30.
  DxgiDuplicationCapture capture(1, true, 0);
  capture.setRegion(0, 0, 641, 481);
  ASSERT_TRUE(capture.start());
  capture.stop();
  const auto events = testing::waitForEvents("capture.start", before + 1);
  ASSERT_FALSE(events.empty());
  const auto& e = events.back();
  // The message gives the full display size even though a region is set; the crop is in the
  // fields, with 641 x 481 made even as 640 x 480.
  EXPECT_EQ(e.at("msg"),
            "X11 XShm capturing display 1 at 1280x720, pump 30fps (cursor not "
            "available on this backend)");
  EXPECT_EQ(e.at("fields").at("backend"), "dxgi-duplication");
  EXPECT_EQ(e.at("fields").at("cropW"), 640);
  EXPECT_EQ(e.at("fields").at("cropH"), 480);
  EXPECT_EQ(e.at("fields").at("cursor"), false);
  EXPECT_EQ(e.at("fields").at("cursorRequested"), true);
}

// A capture item that does not start fails the capture's start: no frame
// would ever come.
TEST_F(X11DisplayEvents, ItemThatDoesNotStartFailsTheCapture) {
  const std::size_t before = testing::eventsOfKind("capture.start").size();
  FrameRecorder frames;
  WgcCapture capture(0, false, 30);
  frames.attach(capture);
  // The switch sits outside the capture object, so it is turned back before any check can end the
  // test early.
  os::x11knobs::failItemStarts(true);
  const bool started = capture.start();
  os::x11knobs::failItemStarts(false);
  EXPECT_FALSE(started);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames.frames(), 0);
  // A failed start must not be logged as a start either.
  EXPECT_EQ(testing::eventsOfKind("capture.start").size(), before);
  capture.stop();
  // Nothing is left behind: the same capture starts afterwards.
  ASSERT_TRUE(capture.start());
  EXPECT_TRUE(waitFor([&] { return frames.frames() > 0; }));
  capture.stop();
}

TEST_F(X11DisplayEvents, MissingDisplayDetailSaysNotFound) {
  const std::size_t before = testing::eventsOfKind("capture.start_failed").size();
  DxgiDuplicationCapture capture(7, false, 30);
  ASSERT_FALSE(capture.start());
  const auto events = testing::waitForEvents("capture.start_failed", before + 1);
  ASSERT_FALSE(events.empty());
  const std::string detail = events.back().at("fields").at("detail");
  // The index appears in the text as it was passed in.
  EXPECT_EQ(detail, "XRRGetMonitors(7) 0x887A0002 (display not found)");
}

TEST_F(X11DisplayEvents, MissingDisplayGetImageFailureKeepsItsText) {
  const std::size_t before = testing::eventsOfKind("capture.start_failed").size();
  GdiDisplayCapture capture(6, false, 30);
  ASSERT_FALSE(capture.start());
  EXPECT_EQ(capture.startFailure(), static_cast<int>(CaptureStartFailure::NotFound));
  const auto events = testing::waitForEvents("capture.start_failed", before + 1);
  // Exactly one new event: the failure is reported once.
  ASSERT_EQ(events.size(), before + 1);
  const auto& e = events.back();
  EXPECT_EQ(e.at("level"), "error");
  EXPECT_EQ(e.at("msg"), "X11 GetImage display capture could not resolve a screen rect");
  EXPECT_EQ(e.at("fields").at("backend"), "gdi");
  EXPECT_EQ(e.at("fields").at("outputIndex"), 6);
}

TEST_F(X11DisplayEvents, WithoutSharedMemoryTheFallbackTakesGetImage) {
  os::x11knobs::refuseSharedMemory(true);
  FrameRecorder frames;
  auto capture = createFallbackDisplayCapture(1, true, 30);
  frames.attach(*capture);
  // Both counts are taken before start(), because the failed first attempt, the fallback and the
  // second start are all logged from that call on.
  const std::size_t fallbacksBefore = testing::eventsOfKind("capture.backend_fallback").size();
  const std::size_t startsBefore = testing::eventsOfKind("capture.start").size();
  ASSERT_TRUE(capture->start());
  EXPECT_TRUE(waitFor([&] { return frames.size() == std::make_pair(1280, 720); }));
  capture->stop();
  os::x11knobs::refuseSharedMemory(false);

  const auto fallbacks = testing::waitForEvents("capture.backend_fallback", fallbacksBefore + 1);
  ASSERT_EQ(fallbacks.size(), fallbacksBefore + 1);
  const auto& f = fallbacks.back();
  EXPECT_EQ(f.at("level"), "warn");
  EXPECT_EQ(f.at("msg"),
            "X11 XShm unavailable for display 1 - falling back to X11 GetImage capture (higher "
            "CPU)");
  EXPECT_EQ(f.at("fields").at("from"), "dxgi-duplication");
  EXPECT_EQ(f.at("fields").at("to"), "gdi");
  EXPECT_EQ(f.at("fields").at("outputIndex"), 1);
  const auto failed = testing::eventsOfKind("capture.start_failed");
  ASSERT_FALSE(failed.empty());
  // The refused XShm attempt leaves its own failure event, although the capture as a whole
  // started.
  EXPECT_EQ(failed.back().at("fields").at("detail"),
            "XShmQueryExtension 0x8000FFFF (unavailable in this session - the X server offers no "
            "shared memory to this client)");
  const auto starts = testing::waitForEvents("capture.start", startsBefore + 1);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.back().at("msg"),
            "X11 GetImage capturing display 1 at 1280x720, pump 30fps (rect via monitor-index)");
  EXPECT_EQ(starts.back().at("fields").at("rectSource"), "monitor-index");
}

TEST_F(X11DisplayEvents, StillDesktopKeepsItsDeliveryRate) {
  // Nothing changes on an empty monitor: the last frame keeps coming, with no
  // capture time.
  FrameRecorder frames;
  DxgiDuplicationCapture capture(1, false, 20);
  frames.attach(capture);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return frames.frames() >= 1; }));
  // At 20 frames a second ten frames take about half a second; the 5 s limit leaves room for a
  // busy machine. A capture that delivered only on change would stop short of ten.
  ASSERT_TRUE(waitFor([&] { return frames.frames() >= 10; }, 5s));
  // 0 marks a repeated frame, one with no capture time of its own.
  EXPECT_EQ(frames.timestamp(), 0);
  capture.stop();
}

}  // namespace
}  // namespace halvit
