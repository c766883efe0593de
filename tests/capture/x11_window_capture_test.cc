// Window capture through WgcCapture on the test display: content of covered
// windows, the end of a closed window, minimized and not-responding states,
// size settling, region crop and rescale, and stop waiting for handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "capture/capture_factory.h"
#include "support/log_capture.h"
#include "capture/frame_recorder.h"
#include "capture/wgc_capture.h"
#include "capture/x11_fixture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::FixtureWindow;
using testing::FixtureWindowOptions;
using testing::FrameRecorder;
using testing::waitFor;

class X11WindowCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logs_ = new testing::LogCapture("x11-window-capture"); }
  static void TearDownTestSuite() {
    delete logs_;
    logs_ = nullptr;
  }
  static testing::LogCapture* logs_;
};
testing::LogCapture* X11WindowCapture::logs_ = nullptr;

TEST_F(X11WindowCapture, CoveredWindowIsCapturedWithItsOwnContent) {
  FixtureWindowOptions under;
  under.title = "covered";
  under.colour = 0x3366CC;
  FixtureWindow window(under);
  ASSERT_TRUE(window.waitViewable());
  FixtureWindowOptions over = under;
  over.title = "on top";
  over.colour = 0xCC2222;
  over.width = 600;
  over.height = 500;
  over.x = 50;
  over.y = 50;
  FixtureWindow cover(over);
  ASSERT_TRUE(cover.waitViewable());
  cover.raise();

  FrameRecorder frames;
  auto capture = createWindowCapture(window.id(), false, 30);
  ASSERT_NE(capture, nullptr);
  frames.attach(*capture);
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(waitFor([&] { return frames.pixel(160, 120) == 0x3366CC; }));
  EXPECT_EQ(frames.size(), std::make_pair(320, 240));
  EXPECT_EQ(capture->width(), 320);

  // New drawing under the cover arrives too.
  window.fillRect(0, 0, 100, 100, 0x11AA11);
  EXPECT_TRUE(waitFor([&] { return frames.pixel(10, 10) == 0x11AA11; }));
  EXPECT_EQ(frames.pixel(200, 200), 0x3366CCu);
  EXPECT_GT(frames.timestamp(), 0);
  capture->stop();
}

TEST_F(X11WindowCapture, ClosedWindowEndsTheCaptureOnce) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  FrameRecorder frames;
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return frames.frames() > 0; }));
  window.destroy();
  ASSERT_TRUE(waitFor([&] { return frames.ended() > 0; }));
  const int delivered = frames.frames();
  // The pump's liveness check would also notice the window is gone; it must
  // neither end the capture again nor deliver more frames.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(frames.ended(), 1);
  EXPECT_EQ(frames.frames(), delivered);
  capture.stop();
}

TEST_F(X11WindowCapture, MissingWindowFailsToStartAsNotFound) {
  FixtureWindow window;
  const auto id = window.id();
  window.destroy();
  WgcCapture capture(id, false, 30);
  EXPECT_FALSE(capture.start());
  EXPECT_EQ(capture.startFailure(), static_cast<int>(CaptureStartFailure::NotFound));
}

TEST_F(X11WindowCapture, MinimizedWindowReportsMinimizedThenLiveAgain) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  FrameRecorder frames;
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return frames.frames() > 0; }));
  window.iconify();
  ASSERT_TRUE(waitFor([&] { return capture.contentState() == ContentState::Minimized; }));
  window.restore();
  window.fill(0x445566);
  ASSERT_TRUE(waitFor([&] { return capture.contentState() == ContentState::Live; }));
  // The capture starts live, so only the changes are reported.
  const auto states = frames.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], ContentState::Minimized);
  EXPECT_EQ(states[1], ContentState::Live);
  EXPECT_GE(logs_->count("capture content state: minimized"), 1);
  capture.stop();
}

// A window that shows the same picture is there and well: no new frame
// for longer than the stall time is no stall.
TEST_F(X11WindowCapture, AStillWindowStaysLive) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  FrameRecorder frames;
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return frames.frames() > 0; }));
  std::this_thread::sleep_for(12s);  // beyond the 10 s a capture without frames takes to be called stalled
  EXPECT_EQ(capture.contentState(), ContentState::Live);
  EXPECT_TRUE(frames.states().empty()) << contentStateText(frames.states().front());
  capture.stop();
}

TEST_F(X11WindowCapture, UnansweredPingsReportNotResponding) {
  FixtureWindowOptions o;
  o.pingProtocol = true;
  FixtureWindow window(o);
  ASSERT_TRUE(window.waitViewable());
  FrameRecorder frames;
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return frames.frames() > 0; }));
  // The client answers for a while: still live.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    window.answerPings();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(capture.contentState(), ContentState::Live);
  // Then it stops answering.
  ASSERT_TRUE(waitFor([&] { return capture.contentState() == ContentState::NotResponding; }, 15s));
  window.answerPings();
  window.fill(0x667788);
  EXPECT_TRUE(waitFor([&] { return capture.contentState() == ContentState::Live; }));
  capture.stop();
}

TEST_F(X11WindowCapture, NewSizeIsDeliveredOnlyAfterItSettled) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  std::atomic<int> sizeChanges{0};
  FrameRecorder frames;
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  capture.setSizeChangedCallback([&](int, int) { ++sizeChanges; });
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return frames.frames() > 0; }));
  const auto resizedAt = std::chrono::steady_clock::now();
  window.resize(500, 400);
  ASSERT_TRUE(waitFor([&] { return frames.size() == std::make_pair(500, 400); }));
  const auto sizes = frames.sizes();
  const auto times = frames.sizeTimes();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], std::make_pair(320, 240));
  // The first frame of the new size waited for 250 ms of stability.
  EXPECT_GE(times[1] - resizedAt, 250ms);
  // Window captures never report size changes.
  EXPECT_EQ(sizeChanges.load(), 0);
  capture.stop();
}

TEST_F(X11WindowCapture, RegionIsRescaledWithTheWindow) {
  // Left half blue, right half red, at 200x150 and then at 400x300.
  FixtureWindowOptions o;
  o.width = 200;
  o.height = 150;
  o.colour = 0x0000FF;
  FixtureWindow window(o);
  ASSERT_TRUE(window.waitViewable());
  window.fillRect(100, 0, 100, 150, 0xFF0000);

  FrameRecorder frames;
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  // Chosen on the 200x150 window: the right half's top-left 60x40 at (120, 30).
  capture.setRegion(120, 30, 60, 40);
  capture.setRegionReferenceSize(200, 150);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return frames.size() == std::make_pair(60, 40); }))
      << frames.size().first << "x" << frames.size().second << " after " << frames.frames()
      << " frames";
  EXPECT_EQ(frames.pixel(0, 0), 0xFF0000u);

  window.resize(400, 300);
  ASSERT_TRUE(waitFor([&] { return frames.size() == std::make_pair(120, 80); }));
  // Drawn once the window has its new size.
  window.fill(0x0000FF);
  window.fillRect(200, 0, 200, 300, 0xFF0000);
  window.fillRect(240, 60, 2, 2, 0x00FF00);  // the scaled region's corner
  ASSERT_TRUE(waitFor([&] { return frames.pixel(0, 0) == 0x00FF00; }));
  EXPECT_EQ(frames.pixel(2, 2), 0xFF0000u);
  EXPECT_EQ(capture.width(), 120);
  EXPECT_EQ(capture.height(), 80);
  capture.stop();
}

TEST_F(X11WindowCapture, RegionOutsideTheWindowIsClampedToItsEdge) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  FrameRecorder frames;
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  capture.setRegion(1000, 1000, 64, 64);
  ASSERT_TRUE(capture.start());
  // x and y end 2 pixels before the right and bottom edges.
  EXPECT_TRUE(waitFor([&] { return frames.size() == std::make_pair(2, 2); }));
  capture.stop();
}

TEST_F(X11WindowCapture, StopWaitsForARunningItemHandler) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto capture = std::make_unique<WgcCapture>(window.id(), false, 30);
  capture->setEndedCallback([&] {
    entered = true;
    // Longer than any fixed bound a stop might wait.
    std::this_thread::sleep_for(1500ms);
    finished = true;
  });
  ASSERT_TRUE(capture->start());
  window.destroy();
  ASSERT_TRUE(waitFor([&] { return entered.load(); }));
  capture->stop();
  EXPECT_TRUE(finished.load());
  capture.reset();
}

TEST_F(X11WindowCapture, StatisticsLinesDescribeAnIdleSecond) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  const std::size_t linesBefore = logs_->textLines().size();
  FrameRecorder frames;
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  ASSERT_TRUE(capture.start());

  // A still window: a few frames, handed on as they are read, then the pump
  // repeats the last one every 1.5 intervals (20 ticks/s at 30 fps).
  // The rate line is written when the rate changes (so at least for the
  // first second), each second's step line after it. On a busy machine the
  // window's frames may all be counted before the first second starts.
  const std::regex rateLine(R"(capture: (\d+) new frames/s from X11 Composite, (\d+) ticks/s to the encoder  <- most )"
                            R"(frames sent are DUPLICATES$)");
  const std::regex stepLine(R"(capture step: skipped 0 x(\d+), 1 x(\d+), 2 x(\d+), 3 x(\d+), 4\+ x(\d+)$)");
  std::smatch rate, step;
  std::string rateText, stepText;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (stepText.empty() && std::chrono::steady_clock::now() < until) {
    const auto lines = logs_->textLines();
    for (std::size_t i = linesBefore; i < lines.size() && stepText.empty(); ++i) {
      std::smatch m;
      if (!std::regex_search(lines[i], m, rateLine)) continue;
      for (std::size_t k = i + 1; k < lines.size(); ++k) {
        if (lines[k].find("capture step: skipped") == std::string::npos) continue;
        rateText = lines[i];
        stepText = lines[k];
        break;
      }
    }
    if (stepText.empty()) std::this_thread::sleep_for(100ms);
  }
  capture.stop();
  ASSERT_FALSE(stepText.empty()) << "no second was described";
  EXPECT_GE(frames.frames(), 1);
  ASSERT_TRUE(std::regex_search(rateText, rate, rateLine)) << rateText;
  ASSERT_TRUE(std::regex_search(stepText, step, stepLine)) << stepText;
  const int newRate = std::stoi(rate[1]);
  const int tickRate = std::stoi(rate[2]);
  EXPECT_LE(newRate, 8);
  // Fewer ticks than due on a busy machine, but without the repeats there
  // would be as many ticks as new frames.
  EXPECT_GE(tickRate, newRate + 8) << rateText;
  EXPECT_LE(tickRate, 20 + newRate + 2);
  int sum = 0;
  for (int i = 1; i <= 5; ++i) sum += std::stoi(step[i]);
  // Every tick of the second lands in one bucket.
  EXPECT_NEAR(sum, tickRate, 2);
  EXPECT_GE(std::stoi(step[2]), 1);
  EXPECT_GT(std::stoi(step[1]), std::stoi(step[2]));
}

TEST_F(X11WindowCapture, StartEventNamesTheWindowCapture) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  WgcCapture capture(window.id(), true, 0);
  capture.setRegion(3, 5, 101, 51);
  ASSERT_TRUE(capture.start());
  capture.stop();
  const auto events = testing::waitForEvents("capture.start", 1);
  ASSERT_FALSE(events.empty());
  const auto& e = events.back();
  EXPECT_EQ(e.at("msg"), "X11 Composite capturing window at 320x240, pump 30fps");
  EXPECT_EQ(e.at("fields").at("outputIndex"), -1);
  EXPECT_EQ(e.at("fields").at("cropW"), 100);
  EXPECT_EQ(e.at("fields").at("cropH"), 50);
  EXPECT_EQ(e.at("fields").at("cursor"), true);
}

}  // namespace
}  // namespace halvit
