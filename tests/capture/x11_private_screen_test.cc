// Displays on an X server of the test's own, where nothing else draws or
// changes the monitors: which one is primary when monitors overlap, and a
// display that shows a still picture. Each case runs in a child process,
// whose X connections go to that server only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture/display_enumeration.h"
#include "capture/frame_recorder.h"
#include "capture/private_x_server.h"
#include "capture/wgc_capture.h"
#include "capture/x11_fixture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

DisplayInfo area(int x, int y, int width, int height) {
  DisplayInfo d;
  d.x = x;
  d.y = y;
  d.width = width;
  d.height = height;
  return d;
}

TEST(PrimaryDisplay, TheOneMarkedElseTheOneAtTheOriginInsideNoOther) {
  const DisplayInfo left = area(0, 0, 1920, 1080);
  const DisplayInfo right = area(1920, 0, 1280, 720);
  const DisplayInfo whole = area(0, 0, 3200, 1080);
  struct Case {
    const char* what;
    std::vector<DisplayInfo> displays;
    std::vector<bool> marked;
    int primary;
  };
  const std::vector<Case> cases = {
      {"two monitors", {left, right}, {false, false}, 0},
      {"two monitors and the whole screen after them", {left, right, whole}, {false, false, false}, 0},
      {"the whole screen before two monitors", {whole, left, right}, {false, false, false}, 1},
      {"the second monitor marked", {left, right, whole}, {false, true, false}, 1},
      {"the whole screen alone", {whole}, {false}, 0},
      {"two alike at the origin", {left, left}, {false, false}, 0},
      {"none at the origin", {right}, {false}, -1},
      {"none", {}, {}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(primaryDisplay(c.displays, c.marked), c.primary) << c.what;
}

// Two monitors and one spanning both, as a user sets up to share the whole
// desktop. Exit codes: 0 one primary, the left monitor; others below.
int primariesOfTwoMonitorsAndTheWholeScreen() {
  testing::PrivateXServer server(3200, 1080, 24);
  if (!server.makeCurrent()) return 10;
  if (std::system("xrandr --setmonitor WHOLE 3200/846x1080/286+0+0 none >/dev/null 2>&1 && "
                  "xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null 2>&1 && "
                  "xrandr --setmonitor RIGHT 1280/339x720/191+1920+0 none >/dev/null 2>&1") != 0) {
    return 11;
  }
  if (!waitFor([] { return listDisplays().size() == 3; })) return 12;
  int primaries = 0;
  std::string primary;
  for (const DisplayInfo& d : listDisplays()) {
    if (!d.primary) continue;
    ++primaries;
    primary = d.name;
  }
  if (primaries != 1) return 13;
  return primary == "LEFT" ? 0 : 14;
}

TEST(PrimaryDisplay, TwoMonitorsAndTheWholeScreenListOnePrimary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(primariesOfTwoMonitorsAndTheWholeScreen()), ::testing::ExitedWithCode(0), "")
      << "10 no server, 11 no monitors set, 12 not listed, 13 not one primary, 14 another primary";
}

// A display where nothing moves. Exit codes: 0 live throughout; others below.
int captureOfAStillDisplay() {
  testing::PrivateXServer server(640, 480, 24);
  if (!server.makeCurrent()) return 10;
  testing::FrameRecorder frames;
  WgcCapture capture(0, false, 30);
  frames.attach(capture);
  if (!capture.start()) return 11;
  if (!waitFor([&] { return frames.frames() > 0; })) return 12;
  std::this_thread::sleep_for(12s);  // beyond the 10 s a capture without frames takes to be called stalled
  const bool live = capture.contentState() == ContentState::Live && frames.states().empty();
  capture.stop();
  return live ? 0 : 13;
}

TEST(StillDisplay, StaysLive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(captureOfAStillDisplay()), ::testing::ExitedWithCode(0), "")
      << "10 no server, 11 no start, 12 no frame, 13 called stalled";
}

}  // namespace
}  // namespace halvit
