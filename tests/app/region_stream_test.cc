// A display region chosen with the real overlay (driven with xdotool) streams
// to the test wall cropped to that rectangle. The overlay covers the test
// display, so this runs alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"
#include "support/loopback.h"
#include "capture/display_enumeration.h"
#include "support/private_display.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::shellOutput;

class RegionStreamTest : public test::ControllerTest {
 protected:
  test::TestWall wall_;
  test::WebRtcAnswerer answerer_{wall_};
};

TEST_F(RegionStreamTest, TheDrawnRegionReachesTheWallCropped) {
  if (shellOutput("command -v xdotool").empty() || shellOutput("command -v Xvfb").empty())
    GTEST_SKIP() << "xdotool or Xvfb missing";

  test::TestWallApi api;
  // The real displays: the capture crops the screen the overlay was drawn on.
  const std::vector<DisplayInfo> displays = listDisplays();
  ASSERT_FALSE(displays.empty());
  ASSERT_EQ(displays[0].x, 0);
  ASSERT_EQ(displays[0].y, 0);
  AppServices services = fixedServices();
  services.listDisplays = [displays] { return displays; };
  auto& c = make(std::move(services), "127.0.0.1", api.port());
  c.setSourceConfig(test::loopbackWallConfig(wall_.port()));
  c.attachUi(ui_.sender());

  sendJson({{"cmd", "selectDisplayArea"}, {"index", 0}, {"audio", false}});
  const std::string panel = shellOutput(
      "timeout 20 xdotool search --sync --onlyvisible --name '^Crop region$' 2>/dev/null | head -n1");
  ASSERT_FALSE(panel.empty()) << "no overlay shown";
  std::this_thread::sleep_for(300ms);
  // A new rectangle from (200, 100) to (521, 341): 320 x 240 once even.
  for (const char* step : {"mousemove 200 100", "mousedown 1", "mousemove 400 200",
                           "mousemove 521 341", "mouseup 1"}) {
    shellOutput(std::string("xdotool ") + step);
    std::this_thread::sleep_for(100ms);
  }
  shellOutput("xdotool windowfocus --sync " + panel + " key Return");

  ASSERT_TRUE(test::waitUntil([&] { return c.liveStreamIds().size() == 1; }, 30s))
      << nlohmann::json(ui_.logs()).dump();
  const std::string id = c.liveStreamIds().front();
  SourceOptions live;
  ASSERT_TRUE(c.withSource(id, [&](SourceSession& s) { live = s.options; }));
  EXPECT_EQ(live.region.x, 200);
  EXPECT_EQ(live.region.y, 100);
  EXPECT_EQ(live.region.w, 320);
  EXPECT_EQ(live.region.h, 240);
  EXPECT_EQ(live.refWidth, displays[0].width);
  EXPECT_EQ(live.refHeight, displays[0].height);

  wall_.send(R"({"type":"request_reoffer"})");
  EXPECT_TRUE(answerer_.waitFor(
      [](const test::ReceivedMedia& m) {
        return m.connected && m.videoFrames >= 5 && m.width == 320 && m.height == 240;
      },
      40s))
      << "the wall decodes the cropped picture";
}

}  // namespace
}  // namespace halvit
