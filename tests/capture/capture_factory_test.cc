// The capability record on this platform, the version text, and what the
// factory functions hand out.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include "capture/capture_factory.h"
#include "capture/directshow_capture.h"
#include "capture/dxgi_duplication_capture.h"
#include "capture/gdi_display_capture.h"
#include "support/log_capture.h"
#include "capture/frame_recorder.h"
#include "capture/wasapi_loopback.h"
#include "capture/wgc_capture.h"
#include "capture/x11_fixture.h"

namespace halvit {
namespace {

using testing::FixtureWindow;
using testing::waitFor;

// The log capture spans the whole suite, because the capabilities are probed once and their event
// is logged once. A capture set up for each test could miss it, depending on the order in which
// tests run.
class CaptureFactory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logs_ = new testing::LogCapture("capture-factory"); }
  static void TearDownTestSuite() {
    delete logs_;
    logs_ = nullptr;
  }
  static testing::LogCapture* logs_;
};
testing::LogCapture* CaptureFactory::logs_ = nullptr;

TEST_F(CaptureFactory, CapabilitiesAreProbedOnceAndHonest) {
  const auto& caps = captureCapabilities();
  // The same address twice means one cached record, so callers may hold on to the reference.
  EXPECT_EQ(&caps, &captureCapabilities());
  EXPECT_TRUE(caps.displayCapture);
  EXPECT_TRUE(caps.windowCapture);
  EXPECT_EQ(caps.displayBackend, "wgc");
  EXPECT_EQ(caps.windowReason, "");
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(caps.osDescription, describeOsVersion("/etc/os-release", uts.release));
  // A find result of 0 means that the description begins with the system's name, not merely that
  // it contains it.
  EXPECT_EQ(caps.osDescription.find(readOsReleaseText("/etc/os-release", "NAME")), 0u);

  const auto events = testing::waitForEvents("capture.capabilities", 1);
  // Exactly one event, although the function has been called twice by now.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("level"), "info");
  // The log names the back-end in words, X11 Composite, while the record's displayBackend carries
  // the short id "wgc".
  EXPECT_EQ(events[0].at("msg"), "capture backends: display=X11 Composite window=X11 Composite on " +
                                     caps.osDescription);
  EXPECT_EQ(events[0].at("fields").at("wgcSupported"), true);
  EXPECT_EQ(events[0].at("fields").at("wgcInterop"), true);
  EXPECT_EQ(events[0].at("fields").at("interopHr"), "");
}

TEST_F(CaptureFactory, VersionTextFollowsOsRelease) {
  const auto dir = testing::freshFolder("os-release");
  // VERSION_ID wins over VERSION, so the first case shows 12 and not "12 (bookworm)". VERSION
  // serves when there is no id, "Linux" when there is no name, and an empty kernel release leaves
  // out the build part. Single and double quotes are both stripped.
  struct Case {
    const char* body;
    const char* kernel;
    const char* expected;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", "6.1.0-1",
       "Debian GNU/Linux version 12 (build 6.1.0-1)"},
      {"NAME=Arch\nVERSION=rolling\n", "6.9", "Arch version rolling (build 6.9)"},
      {"ID=thing\n", "5.10", "Linux (build 5.10)"},
      {"NAME='Quoted OS'\nVERSION_ID=3\n", "", "Quoted OS version 3"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto file = dir / ("os-release-" + std::to_string(i++));
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // describeOsVersion opens the file.
    std::ofstream(file) << c.body;
    EXPECT_EQ(describeOsVersion(file.string(), c.kernel), c.expected) << c.body;
  }
  // An unreadable file gives an empty text, unlike a readable one without a name, which falls back
  // to "Linux".
  EXPECT_EQ(describeOsVersion((dir / "absent").string(), "6.1"), "");
  // NAME_SUFFIX is not NAME.
  std::ofstream(dir / "suffix") << "NAME_SUFFIX=x\nNAME=Real\n";
  // The longer key comes first in the file, so a lookup that compared just the start of the line
  // would return x.
  EXPECT_EQ(readOsReleaseText((dir / "suffix").string(), "NAME"), "Real");
}

TEST_F(CaptureFactory, FactoryHandsOutUnstartedCaptures) {
  auto display = createDisplayCapture(0, true, 30);
  ASSERT_NE(display, nullptr);
  auto* wgc = dynamic_cast<WgcCapture*>(display.get());
  ASSERT_NE(wgc, nullptr);
  EXPECT_FALSE(wgc->isWindow());
  // The size is 0 until the capture has started, so callers cannot lay out anything from a fresh
  // one.
  EXPECT_EQ(display->width(), 0);

  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  auto windowCapture = createWindowCapture(window.id(), false, 0);
  ASSERT_NE(windowCapture, nullptr);
  // A rate of 0 asks for the default, which is 30.
  EXPECT_EQ(dynamic_cast<WgcCapture&>(*windowCapture).fps(), 30);

  auto device = createDeviceCapture("/dev/video0", DeviceMode{}, 24);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(dynamic_cast<DirectShowCapture&>(*device).fps(), 24);
}

TEST_F(CaptureFactory, ProcessAudioFollowsTheWindowsProcess) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  auto source = createProcessLoopback(window.id());
  ASSERT_NE(source, nullptr);
  auto& loopback = dynamic_cast<WasapiLoopback&>(*source);
  EXPECT_EQ(loopback.mode(), WasapiLoopback::ProcessLoopback);
  // The fixture window belongs to the test program itself, so the process found through it must be
  // this one.
  EXPECT_EQ(loopback.processId(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(createProcessLoopback(0), nullptr);
  // The id is saved first because the window is destroyed before the lookup that has to fail.
  const auto gone = window.id();
  window.destroy();
  EXPECT_EQ(createProcessLoopback(gone), nullptr);
  EXPECT_EQ(dynamic_cast<WasapiLoopback&>(*createSystemLoopback()).mode(),
            WasapiLoopback::SystemLoopback);
}

TEST_F(CaptureFactory, WindowRectAndBringingToFront) {
  testing::FixtureWindowOptions o;
  // Placed away from the screen's corner, so that a rectangle reported relative to the window
  // instead of the screen would not pass.
  o.x = 300;
  o.y = 200;
  FixtureWindow window(o);
  ASSERT_TRUE(window.waitViewable());
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(windowScreenRect(window.id(), x, y, w, h));
  int clientX = 0, clientY = 0;
  ASSERT_TRUE(testing::windowOrigin(window.id(), &clientX, &clientY));
  // The frame encloses the client area.
  EXPECT_LE(x, clientX);
  EXPECT_LE(y, clientY);
  EXPECT_GE(x + w, clientX + o.width);
  EXPECT_GE(y + h, clientY + o.height);
  window.iconify();
  bringWindowToFront(window.id());
  // Polled, because X handles the request to show the window asynchronously and the rectangle may
  // not be available at once.
  EXPECT_TRUE(waitFor([&] { return windowScreenRect(window.id(), x, y, w, h) && w > 0; }));
  const auto gone = window.id();
  window.destroy();
  EXPECT_FALSE(windowScreenRect(gone, x, y, w, h));
  EXPECT_FALSE(windowScreenRect(0, x, y, w, h));
  // A window can vanish between being chosen and being raised, so a dead id must be tolerated.
  bringWindowToFront(gone);  // nothing happens
}

TEST_F(CaptureFactory, FallbackForwardsARegionSetBeforeAndWhileRunning) {
  testing::FrameRecorder frames;
  auto capture = createFallbackDisplayCapture(0, false, 30);
  frames.attach(*capture);
  // Set before start(), when no frames flow yet, so the capture has to remember the region and
  // apply it once it runs.
  capture->setRegion(10, 10, 200, 100);
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(waitFor([&] { return frames.size() == std::make_pair(200, 100); }));
  EXPECT_EQ(capture->width(), 200);
  // Changed while running: the frames must shrink to 64 x 32 without a restart.
  capture->setRegion(0, 0, 64, 32);
  EXPECT_TRUE(waitFor([&] { return frames.size() == std::make_pair(64, 32); }));
  // A callback replaced while frames flow takes over.
  std::atomic<int> replaced{0};
  capture->setBgraCallback([&](const std::uint8_t*, int, int, int, std::int64_t) { ++replaced; });
  // More than two calls show that the new callback goes on receiving frames, not just a single
  // one.
  EXPECT_TRUE(waitFor([&] { return replaced.load() > 2; }));
  EXPECT_EQ(capture->contentState(), ContentState::Live);
  // Must come before the end of the test: replaced is declared after capture and so destroyed
  // first, and a frame arriving in between would write to a dead counter.
  capture->stop();
  EXPECT_EQ(capture->width(), 0);
}

// Every display capture runs at 1 to the highest capture rate: a rate
// beyond it would make the pump interval zero (a spinning pump) and double
// past the int range.
TEST_F(CaptureFactory, FrameRatesAreHeldToWhatACaptureRuns) {
  struct Case {
    int asked;
    int runs;
  };
  // Zero and negative rates mean the default of 30, not the minimum of 1. Rates from 1 up to the
  // maximum are kept, and anything above is cut to the maximum.
  const Case cases[] = {{0, 30}, {-5, 30}, {1, 1}, {60, 60}, {kMaxCaptureFps, kMaxCaptureFps},
                        {1'000'001, kMaxCaptureFps}, {2'147'483'647, kMaxCaptureFps}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto display = createDisplayCapture(0, true, c.asked);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(dynamic_cast<WgcCapture&>(*display).fps(), c.runs);
    // The other two display captures are built directly, since createDisplayCapture is expected to
    // return a WgcCapture here. The same table shows that the three classes agree on the limits.
    EXPECT_EQ(DxgiDuplicationCapture(0, true, c.asked).fps(), c.runs);
    EXPECT_EQ(GdiDisplayCapture(0, true, c.asked).fps(), c.runs);
  }
}

}  // namespace
}  // namespace halvit
