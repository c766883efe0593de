// The region overlay at the program's exit: open overlays close, not
// accepted, and later requests answer at once, so no worker is left waiting
// for the user or running the UI loop beside the main thread. A process of
// its own: the closing holds for the rest of the process.
#include "app/region_overlay.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/gui_loop.h"
#include "os/ui_loop.h"
#include "support/private_display.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::shellOutput;

// The request's answer from a thread of its own, left behind if it never comes.
std::future<RegionSelection> ask(std::function<RegionSelection()> request) {
  auto answer = std::make_shared<std::promise<RegionSelection>>();
  std::future<RegionSelection> future = answer->get_future();
  std::thread([answer, request = std::move(request)] { answer->set_value(request()); }).detach();
  return future;
}

TEST(RegionOverlayAtExit, OpenOverlaysCloseAndLaterOnesAreAnsweredAtOnce) {
  if (shellOutput("command -v xdotool").empty() || shellOutput("command -v Xvfb").empty())
    GTEST_SKIP() << "xdotool or Xvfb missing";
  testing::PrivateDisplay display("1024x768x24");
  ASSERT_TRUE(display.ok());
  std::string error;
  ASSERT_TRUE(os::initGui(&error)) << error;

  // This thread runs the UI loop, as the program's main thread does; a
  // driver closes the overlays on it once one is open, then ends the loop.
  // The request starts once the loop runs, so it finds the loop owned.
  auto asked = std::make_shared<std::promise<RegionSelection>>();
  auto open = asked->get_future();
  os::postToGuiThread([asked] {
    std::thread([asked] { asked->set_value(selectRegionOnScreen(0, 0, 1024, 768, 0)); }).detach();
  });
  bool shown = false, answered = false;
  std::thread driver([&] {
    shown = !shellOutput("timeout 60 xdotool search --sync --onlyvisible --name '^Crop region$' "
                         "2>/dev/null").empty();
    os::runOnUiLoop([] { closeRegionOverlays(); });
    answered = open.wait_for(10s) == std::future_status::ready;
    os::postToGuiThread([] { os::quitGuiLoop(); });
  });
  os::runGuiLoop();
  driver.join();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(answered) << "the waiting worker was not answered";
  EXPECT_FALSE(open.get().accepted);

  // The loop's owner has left it: a late request neither opens an overlay
  // nor takes the loop over.
  auto late = ask([] { return selectRegionOnScreen(0, 0, 1024, 768, 0); });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(late.get().accepted);
  auto image = ask([] {
    const std::vector<std::uint8_t> picture(64 * 64 * 4, 0);
    return selectRegionOnImage(&picture, 64, 64);
  });
  ASSERT_EQ(image.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(image.get().accepted);
  EXPECT_TRUE(shellOutput("xdotool search --onlyvisible --name '^Select region$' 2>/dev/null").empty());
}

}  // namespace
}  // namespace halvit
