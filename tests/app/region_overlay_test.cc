// The real overlay on a display of its own, driven with synthetic input
// (xdotool, XTest): drags, typed boxes, the keys, and what comes back.
#include "app/region_overlay.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/x11_capture.h"
#include "support/private_display.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::shellOutput;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

std::string windowNamed(const std::string& title) {
  return shellOutput("timeout 20 xdotool search --sync --onlyvisible --name '^" + title +
                     "$' 2>/dev/null | head -n1");
}

void xdo(const std::string& args) {
  shellOutput("xdotool " + args);
  std::this_thread::sleep_for(100ms);  // let the overlay take each step in
}

class RegionOverlayOnScreen : public ::testing::Test {
 protected:
  // One display for the whole program: GTK stays on the display it opened.
  static void SetUpTestSuite() {
    if (!shellOutput("command -v xdotool").empty() && !shellOutput("command -v Xvfb").empty())
      display_ = new testing::PrivateDisplay("1280x800x24");
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (display_ == nullptr) GTEST_SKIP() << "xdotool or Xvfb missing";
    ASSERT_TRUE(display_->ok());
  }

  // Opens an overlay on its own thread (which then also runs the UI loop),
  // runs `drive` once both windows are up, and returns the answer.
  RegionSelection run(const std::function<RegionSelection()>& open,
                      const std::function<void(const std::string& overlay,
                                               const std::string& panel)>& drive) {
    auto done = std::make_shared<std::promise<RegionSelection>>();
    auto answer = done->get_future();
    std::thread ui([open, done] { done->set_value(open()); });
    const std::string overlay = windowNamed("Select region");
    const std::string panel = windowNamed("Crop region");
    EXPECT_FALSE(overlay.empty());
    EXPECT_FALSE(panel.empty());
    std::this_thread::sleep_for(300ms);
    drive(overlay, panel);
    if (answer.wait_for(30s) != std::future_status::ready) {
      ui.detach();
      ADD_FAILURE() << "the overlay did not close";
      return {};
    }
    ui.join();
    // Gone from the screen before the next overlay is looked up by its name:
    // the windows go after the answer, later on a busy machine.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((!shellOutput("xdotool search --onlyvisible --name '^Select region$' 2>/dev/null").empty() ||
            !shellOutput("xdotool search --onlyvisible --name '^Crop region$' 2>/dev/null").empty()) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    return answer.get();
  }

  static RegionSelection wholeScreen() {
    return selectRegionOnScreen(0, 0, kScreenWidth, kScreenHeight, 0);
  }

  static testing::PrivateDisplay* display_;
};

testing::PrivateDisplay* RegionOverlayOnScreen::display_ = nullptr;

// The top bar as the screen shows it, once its text is drawn (light pixels
// on the dark bar); empty when it never is.
std::vector<std::uint8_t> topBar() {
  const int height = 30;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    os::HRESULT hr = 0;
    std::string error;
    auto reader = os::X11ScreenReader::open(os::X11ScreenReader::Method::GetImage, &hr, &error);
    if (reader && reader->read(0, 0, kScreenWidth, height) == 0) {
      std::vector<std::uint8_t> bar;
      int light = 0;
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = reader->pixels() + static_cast<std::size_t>(y) * reader->stride();
        bar.insert(bar.end(), row, row + kScreenWidth * 4);
        for (int x = 0; x < kScreenWidth; ++x) light += row[x * 4 + 1] > 200;
      }
      if (light > 50) return bar;
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// Left-to-right and right-to-left runs in one line: their order on screen
// follows the reading order.
std::string mixedBarText(const char* english) {
  if (std::string(english).rfind("Select area", 0) == 0)
    return "abc \u05D0\u05D1\u05D2 123";
  return english;
}

TEST_F(RegionOverlayOnScreen, DragsAndEnterAnswerTheDrawnRectangle) {
  // The initial selection is (384, 240)-(896, 560); the panel sits at the
  // bottom right, clear of it.
  struct Case {
    std::string name;
    std::string drag;
    RegionSelection expected;
  } cases[] = {
      {"accepted at once", "", {true, 384, 240, 512, 320, kScreenWidth, kScreenHeight}},
      {"bottom-right handle",
       "mousemove 896 560 mousedown 1 mousemove 920 600 mousemove 941 701 mouseup 1",
       {true, 384, 240, 556, 460, kScreenWidth, kScreenHeight}},
      {"a new rectangle",
       "mousemove 101 100 mousedown 1 mousemove 200 150 mousemove 302 205 mouseup 1",
       {true, 100, 100, 200, 104, kScreenWidth, kScreenHeight}},
      {"moved past the top-left corner",
       "mousemove 600 400 mousedown 1 mousemove 500 300 mousemove 10 10 mouseup 1",
       {true, 0, 0, 512, 320, kScreenWidth, kScreenHeight}},
      {"a click outside without moving", "mousemove 50 700 click 1", {}},
  };
  for (const Case& c : cases) {
    const RegionSelection r = run(wholeScreen, [&](const std::string&, const std::string& panel) {
      for (std::size_t at = 0; at < c.drag.size();) {
        // One xdotool call per press/move/release, each with a pause.
        std::size_t next = c.drag.find(" mouse", at + 1);
        if (next == std::string::npos) next = c.drag.find(" click", at + 1);
        xdo(c.drag.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next == std::string::npos ? c.drag.size() : next + 1;
      }
      xdo("windowfocus --sync " + panel + " key Return");
    });
    EXPECT_EQ(r.accepted, c.expected.accepted) << c.name;
    EXPECT_EQ(r.x, c.expected.x) << c.name;
    EXPECT_EQ(r.y, c.expected.y) << c.name;
    EXPECT_EQ(r.width, c.expected.width) << c.name;
    EXPECT_EQ(r.height, c.expected.height) << c.name;
    EXPECT_EQ(r.refWidth, c.expected.refWidth) << c.name;
    EXPECT_EQ(r.refHeight, c.expected.refHeight) << c.name;
  }
}

TEST_F(RegionOverlayOnScreen, TypedBoxesAreClampedAndEscapeCancels) {
  // X 100, then a width far beyond the screen (more digits than an int holds).
  RegionSelection r = run(wholeScreen, [](const std::string&, const std::string& panel) {
    xdo("windowfocus --sync " + panel);
    xdo("key ctrl+a");
    xdo("type 100");
    xdo("key Tab Tab ctrl+a");
    xdo("type 99999999999999999999");
    xdo("key Return");
  });
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.x, 100);
  EXPECT_EQ(r.y, 240);
  EXPECT_EQ(r.width, kScreenWidth - 100);
  EXPECT_EQ(r.height, 320);

  for (const char* where : {"overlay", "panel"}) {
    r = run(wholeScreen, [&](const std::string& overlay, const std::string& panel) {
      xdo("windowfocus --sync " + (std::string(where) == "overlay" ? overlay : panel) +
          " key Escape");
    });
    EXPECT_FALSE(r.accepted) << where;
    EXPECT_EQ(r.width, 0) << where;
  }
}

TEST_F(RegionOverlayOnScreen, TheTopBarReadsRightToLeftInARightToLeftLanguage) {
  std::vector<std::uint8_t> bars[2];
  for (const bool rightToLeft : {false, true}) {
    setRegionOverlayTranslator(mixedBarText, rightToLeft);
    run(wholeScreen, [&](const std::string& overlay, const std::string&) {
      bars[rightToLeft] = topBar();
      xdo("windowfocus --sync " + overlay + " key Escape");
    });
  }
  setRegionOverlayTranslator(nullptr, false);
  ASSERT_FALSE(bars[0].empty());
  ASSERT_FALSE(bars[1].empty());
  EXPECT_NE(bars[0], bars[1]) << "the runs did not change places";
}

// A click where Cancel sits in a left-to-right panel: Accept is there when
// the panel is mirrored for a right-to-left language.
TEST_F(RegionOverlayOnScreen, TheCropPanelIsMirroredInARightToLeftLanguage) {
  const struct {
    bool rightToLeft;
    bool accepted;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    setRegionOverlayTranslator(nullptr, c.rightToLeft);
    const RegionSelection r = run(wholeScreen, [](const std::string&, const std::string& panel) {
      // "X=..", "Y=..", "WIDTH=.." lines; the layout is 286 wide at 96 DPI.
      const std::string geometry = shellOutput("xdotool getwindowgeometry --shell " + panel);
      const auto value = [&](const std::string& name) {
        const auto at = geometry.find(name + "=");
        return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + name.size() + 1));
      };
      const int x = value("X"), y = value("Y"), width = value("WIDTH");
      ASSERT_GT(width, 0) << geometry;
      const double scale = width / 286.0;
      xdo("mousemove " + std::to_string(x + static_cast<int>(84 * scale)) + " " +
          std::to_string(y + static_cast<int>(158 * scale)) + " click 1");
    });
    EXPECT_EQ(r.accepted, c.accepted) << (c.rightToLeft ? "right to left" : "left to right");
  }
  setRegionOverlayTranslator(nullptr, false);
}

// The panel's heading starts at the side its language reads from.
TEST_F(RegionOverlayOnScreen, TheCropPanelHeadingStartsOnTheReadingSide) {
  for (const bool rightToLeft : {false, true}) {
    setRegionOverlayTranslator(nullptr, rightToLeft);
    double centre = -1;  // of the heading's drawn text, as a share of the panel's width
    run(wholeScreen, [&](const std::string& overlay, const std::string& panel) {
      const std::string geometry = shellOutput("xdotool getwindowgeometry --shell " + panel);
      const auto value = [&](const std::string& name) {
        const auto at = geometry.find(name + "=");
        return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + name.size() + 1));
      };
      const int x = value("X"), y = value("Y"), width = value("WIDTH");
      ASSERT_GT(width, 0) << geometry;
      const double scale = width / 286.0;
      // The heading's line, 8 to 24 px from the top; its text is light on the dark panel.
      const int top = y + static_cast<int>(8 * scale), rows = static_cast<int>(16 * scale);
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (centre < 0 && std::chrono::steady_clock::now() < until) {
        os::HRESULT hr = 0;
        std::string error;
        auto reader = os::X11ScreenReader::open(os::X11ScreenReader::Method::GetImage, &hr, &error);
        if (reader && reader->read(x, top, width, rows) == 0) {
          int first = width, last = -1;
          for (int r = 0; r < rows; ++r) {
            const std::uint8_t* line = reader->pixels() + static_cast<std::size_t>(r) * reader->stride();
            for (int c = 0; c < width; ++c)
              if (line[c * 4 + 1] > 150) first = std::min(first, c), last = std::max(last, c);
          }
          if (last >= 0) centre = (first + last) / 2.0 / width;
        }
        if (centre < 0) std::this_thread::sleep_for(100ms);
      }
      xdo("windowfocus --sync " + overlay + " key Escape");
    });
    ASSERT_GE(centre, 0) << "no heading drawn";
    if (rightToLeft) EXPECT_GT(centre, 0.5) << "right to left, the heading is not at the right";
    else EXPECT_LT(centre, 0.5) << "left to right, the heading is not at the left";
  }
  setRegionOverlayTranslator(nullptr, false);
}

TEST_F(RegionOverlayOnScreen, SelectFullAreaAndAStillPictureAnswerInPicturePixels) {
  // Select Full Area is the panel's first button (Tab from the four boxes).
  RegionSelection r = run(wholeScreen, [](const std::string&, const std::string& panel) {
    xdo("windowfocus --sync " + panel);
    xdo("key Tab Tab Tab Tab space");
    xdo("key shift+Tab shift+Tab shift+Tab shift+Tab Return");
  });
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.width, kScreenWidth);
  EXPECT_EQ(r.height, kScreenHeight);

  // A picture larger than 80 % of the screen is shown smaller; the answer
  // is still in its own pixels.
  const int width = 2000, height = 1000;
  const std::vector<std::uint8_t> picture(std::size_t(width) * height * 4, 90);
  r = run([&] { return selectRegionOnImage(&picture, width, height); },
          [](const std::string&, const std::string& panel) {
            xdo("windowfocus --sync " + panel + " key Return");
          });
  // Scale 1024 / 2000: shown 1024 x 512, the initial 40 % is 409 x 204 there.
  EXPECT_TRUE(r.accepted);
  EXPECT_NEAR(r.x, 600, 2);
  EXPECT_NEAR(r.y, 300, 2);
  EXPECT_NEAR(r.width, 800, 2);
  EXPECT_NEAR(r.height, 400, 4);
  EXPECT_EQ(r.refWidth, width);
  EXPECT_EQ(r.refHeight, height);
  EXPECT_FALSE(selectRegionOnImage(nullptr, width, height).accepted);
}

}  // namespace
}  // namespace halvit
