// Thumbnails of the test display and of fixture windows, one event per
// picture and one completion; windows that close meanwhile are left out and
// a newer refresh silences an older one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"
#include "capture/image_checks.h"
#include "capture/x11_fixture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Gives the id a window has in the events: the prefix and lowercase hex without leading zeros, so
// 0x2a00003 becomes "hwnd:0x2a00003". The cast makes the argument match %llx on platforms where
// uint64_t is unsigned long.
std::string windowId(std::uint64_t window) {
  char text[40];
  std::snprintf(text, sizeof text, "hwnd:0x%llx", static_cast<unsigned long long>(window));
  return text;
}

class ThumbnailsTest : public test::ControllerTest {
 protected:
  // The machine's own displays and windows (the test display).
  static AppServices machineLists() {
    AppServices s = fixedServices();
    s.listDisplays = nullptr;
    s.listWindows = nullptr;
    return s;
  }
  std::vector<json> refresh() {
    // Without clearing, a completion left from an earlier refresh would satisfy the wait at once.
    ui_.clear();
    send(R"({"cmd":"refreshThumbnails"})");
    // EXPECT is used because ASSERT returns without a value and would not compile in a function
    // that returns one.
    EXPECT_EQ(ui_.waitFor("thumbnailsComplete", 1, 20s).size(), 1u);
    return ui_.events();
  }
  // The result points into the caller's vector, so that vector must outlive it. Null means no
  // thumbnail has this id.
  static const json* find(const std::vector<json>& events, const std::string& id) {
    for (const auto& e : events)
      if (e["event"] == "thumbnail" && e["id"] == id) return &e;
    return nullptr;
  }
};

TEST_F(ThumbnailsTest, TheDisplayAndAFixtureWindowArriveBeforeTheCompletion) {
  testing::FixtureWindowOptions options;
  options.title = "thumbnail fixture";
  options.colour = 0x2060C0;
  options.width = 400;
  options.height = 200;
  testing::FixtureWindow window(options);
  ASSERT_TRUE(window.waitViewable());
  attached(machineLists());

  const auto events = refresh();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"event", "thumbnailsComplete"}})) << "the completion comes last";

  const json* display = find(events, "display:0");
  ASSERT_NE(display, nullptr);
  EXPECT_EQ((*display)["kind"], "display");
  const os::DecodedImage screen = testing::decodeBase64Jpeg((*display)["data"]);
  ASSERT_TRUE(screen.ok()) << screen.error;
  EXPECT_EQ(std::max(screen.width, screen.height), 320);

  const json* shown = find(events, windowId(window.id()));
  ASSERT_NE(shown, nullptr) << "the fixture window under its \"windows\" id";
  EXPECT_EQ((*shown)["kind"], "window");
  const os::DecodedImage picture = testing::decodeBase64Jpeg((*shown)["data"]);
  ASSERT_TRUE(picture.ok()) << picture.error;
  EXPECT_LE(std::max(picture.width, picture.height), 320);
  const std::uint32_t centre =
      testing::pixelAt(picture.bgra, picture.width, picture.width / 2, picture.height / 2);
  // JPEG is lossy, so the centre pixel is compared with a tolerance instead of for equality.
  EXPECT_LE(testing::colourDistance(centre, 0x2060C0), 24);
  for (const auto& e : events) {
    if (e["event"] == "thumbnail") {
      // The four fields are event, kind, id and data.
      EXPECT_EQ(e.size(), 4u) << e.dump();
    }
  }
}

TEST_F(ThumbnailsTest, AWindowThatClosedIsLeftOutAndTheRefreshGoesOn) {
  testing::FixtureWindowOptions options;
  options.title = "closing fixture";
  testing::FixtureWindow closing(options);
  ASSERT_TRUE(closing.waitViewable());
  options.title = "staying fixture";
  options.x = 500;
  testing::FixtureWindow staying(options);
  ASSERT_TRUE(staying.waitViewable());

  AppServices s = machineLists();
  WindowInfo gone;
  gone.id = windowId(closing.id());
  gone.hwnd = closing.id();
  WindowInfo kept;
  kept.id = windowId(staying.id());
  kept.hwnd = staying.id();
  // The list goes on naming both windows after one is destroyed, as if it had closed between
  // listing and capture. The closed one comes first, so the other's picture shows that the failure
  // did not end the refresh.
  s.listWindows = [gone, kept] { return std::vector<WindowInfo>{gone, kept}; };
  // Destroyed before the controller is attached, so the outcome does not depend on timing. Its id
  // was copied above while the window still existed.
  closing.destroy();
  attached(std::move(s));

  const auto events = refresh();
  EXPECT_EQ(find(events, gone.id), nullptr);
  EXPECT_NE(find(events, kept.id), nullptr);
}

TEST_F(ThumbnailsTest, NothingToShowSendsOnlyTheCompletion) {
  AppServices s = fixedServices();
  s.listDisplays = [] { return std::vector<DisplayInfo>{}; };
  attached(std::move(s));
  const std::vector<json> only = {json{{"event", "thumbnailsComplete"}}};
  EXPECT_EQ(refresh(), only);
}

TEST_F(ThumbnailsTest, DisplayIdsCarryTheOutputIndex) {
  AppServices s = fixedServices();
  s.listDisplays = [] {
    DisplayInfo d;
    // An index other than 0 shows that the id is built from the display's own index, not from its
    // position in the list, which is 0 here.
    d.index = 1;
    d.width = 640;
    d.height = 480;
    return std::vector<DisplayInfo>{d};
  };
  attached(std::move(s));
  const auto events = refresh();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["id"], "display:1");
}

// The first refresh is held while it lists the displays; the second runs
// to its end; the first, released, sends nothing.
TEST_F(ThumbnailsTest, ANewerRefreshSilencesTheOlderOne) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool open = false;
  };
  // Shared ownership, because the lister runs on the controller's workers and its copy keeps the
  // gate alive as long as the lister itself.
  auto gate = std::make_shared<Gate>();
  AppServices s = machineLists();
  s.listDisplays = [gate] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    const bool first = ++gate->calls == 1;
    gate->changed.notify_all();
    // Only the first call waits. Waiting releases the mutex, so the second refresh can enter the
    // lister, count itself and pass straight through.
    if (first) gate->changed.wait(lock, [&] { return gate->open; });
    DisplayInfo d;
    d.width = 640;
    d.height = 480;
    return std::vector<DisplayInfo>{d};
  };
  attached(std::move(s));
  send(R"({"cmd":"refreshThumbnails"})");
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // The second command may go out only once the first refresh is inside the lister; otherwise it
    // would be unclear which of the two is held. The time limit turns a refresh that never starts
    // into a failure instead of a hang.
    ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->calls == 1; }));
  }
  send(R"({"cmd":"refreshThumbnails"})");
  ASSERT_EQ(ui_.waitFor("thumbnailsComplete", 1, 20s).size(), 1u);
  // Counted while the older refresh is still held, so any event above this number must come from
  // it.
  const std::size_t sent = ui_.events().size();
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  // With no worker running, the older refresh has ended too; checking the count earlier could miss
  // an event it was still about to send.
  ASSERT_TRUE(test::waitUntil([&] { return controller_->runningWorkers() == 0; }));
  EXPECT_EQ(ui_.events().size(), sent) << "the older refresh sent nothing more";
  EXPECT_EQ(ui_.eventsNamed("thumbnailsComplete").size(), 1u);
  std::size_t displays = 0;
  // Each match adds one. Both refreshes list display 0, so a total of 2 would mean that the older
  // one had also sent its picture.
  for (const auto& e : ui_.eventsNamed("thumbnail")) displays += e["id"] == "display:0";
  EXPECT_EQ(displays, 1u);
}

}  // namespace
}  // namespace halvit
