// The placement file: what is accepted, what is ignored and why, the clamp
// into the monitor the window lies on (also after a monitor went away), and
// the exact text written.
#include "ui-host/window_placement.h"

#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/kept_file.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

// The test display's two monitors.
const std::vector<MonitorArea> kTwoMonitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};

class PlacementTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& text) {
    std::ofstream(file_, std::ios::binary) << text;
    return file_;
  }
  std::vector<std::string> reasons(std::size_t expected = 0) {
    std::vector<std::string> out;
    for (const auto& e : testing::waitForEvents("ui.placement_ignored", expected))
      out.push_back(e["fields"]["reason"]);
    return out;
  }

  testing::LogCapture log_{"placement"};
  fs::path dir_ = testing::freshFolder("placement-files");
  fs::path file_ = dir_ / "window.json";
};

TEST_F(PlacementTest, UnusableFilesAreIgnoredWithTheirReason) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "unreadable"},
      {"[1, 2]", "unreadable"},
      {"{\"version\": 1,", "unreadable"},
      {R"({"x": 10, "y": 10, "w": 800, "h": 600, "dpi": 96})", "unknown version"},
      {R"({"version": 2, "x": 10, "y": 10, "w": 800, "h": 600, "dpi": 96})", "unknown version"},
      // A value of another kind than the program writes: a file that does not read.
      {R"({"version": 1.0, "x": 10, "y": 10, "w": 800, "h": 600, "dpi": 96})", "unreadable"},
      {R"({"version": 1, "x": 100.0, "y": 10, "w": 800, "h": 600, "dpi": 96})", "unreadable"},
      {R"({"version": 1, "x": "100", "y": 10, "w": 800, "h": 600, "dpi": 96})", "unreadable"},
      {R"({"version": 1, "x": 10, "y": 10, "w": 800, "h": 600, "dpi": 96, "maximized": 1})", "unreadable"},
      {R"({"version": 1, "x": 10, "y": 10, "w": 199, "h": 600, "dpi": 96})", "missing or out-of-range field"},
      {R"({"version": 1, "x": 10, "y": 10, "w": 800, "h": 149, "dpi": 96})", "missing or out-of-range field"},
      {R"({"version": 1, "x": 10, "y": 10, "w": 800, "h": 600, "dpi": 961})", "missing or out-of-range field"},
      {R"({"version": 1, "x": 32768, "y": 10, "w": 800, "h": 600, "dpi": 96})", "missing or out-of-range field"},
      {R"({"version": 1, "x": 10, "y": 10, "w": 800, "h": 600})", "missing or out-of-range field"},
      // Wholly on a monitor that was unplugged: right of the second one.
      {R"({"version": 1, "x": 3300, "y": 10, "w": 800, "h": 600, "dpi": 96})", "its monitor is no longer attached"},
      // Below the shorter second monitor, where no monitor is.
      {R"({"version": 1, "x": 2000, "y": 800, "w": 400, "h": 200, "dpi": 96})", "its monitor is no longer attached"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_FALSE(loadWindowPlacement(write(c.text), kTwoMonitors)) << c.text;
    expected.push_back(c.reason);
  }
  EXPECT_EQ(reasons(expected.size()), expected);
}

TEST_F(PlacementTest, AMissingFileOrNoFileNameIsSilent) {
  EXPECT_FALSE(loadWindowPlacement(dir_ / "absent.json", kTwoMonitors));
  EXPECT_FALSE(loadWindowPlacement({}, kTwoMonitors));
  EXPECT_TRUE(reasons().empty());
}

TEST_F(PlacementTest, ARectangleIsPulledIntoTheMonitorItLiesOnMost) {
  const struct {
    WindowPlacement saved;
    std::vector<MonitorArea> monitors;
    WindowPlacement expected;
  } cases[] = {
      // Inside: unchanged, the flag and DPI kept.
      {{100, 50, 800, 600, true, 144}, kTwoMonitors, {100, 50, 800, 600, true, 144}},
      // Mostly on the second monitor and too tall for it.
      {{2900, 100, 800, 900, false, 96}, kTwoMonitors, {2400, 0, 800, 720, false, 96}},
      // Partly left of the first.
      {{-300, 900, 800, 600, false, 96}, kTwoMonitors, {0, 480, 800, 600, false, 96}},
      // The second monitor went away: what was on its left edge moves onto the first.
      {{1800, 100, 800, 600, false, 96}, {{0, 0, 1920, 1080}}, {1120, 100, 800, 600, false, 96}},
  };
  for (const auto& c : cases) {
    saveWindowPlacement(file_, c.saved);
    const auto got = loadWindowPlacement(file_, c.monitors);
    ASSERT_TRUE(got) << windowPlacementText(c.saved);
    EXPECT_EQ(windowPlacementText(*got), windowPlacementText(c.expected));
  }
  EXPECT_TRUE(reasons().empty());
}

TEST_F(PlacementTest, TheFileHasTheSevenKeysSortedAndNoTemporaryRemains) {
  saveWindowPlacement(file_, {-20, 30, 1400, 800, true, 96});
  std::ifstream in(file_, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text,
            "{\n  \"dpi\": 96,\n  \"h\": 800,\n  \"maximized\": true,\n  \"version\": 1,\n  \"w\": 1400,\n"
            "  \"x\": -20,\n  \"y\": 30\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file remains";
}

// A member of another kind than the program writes ("w": "wide") is said
// as a kept file that does not read, with the member, in the page's words;
// the size and place the window closes with wait, and the file stays as the
// user left it until it is mended.
TEST_F(PlacementTest, AValueOfAnotherKindIsSaidAndNeverWrittenOver) {
  const std::string theirs = R"({"version": 1, "x": 10, "y": 10, "w": "wide", "h": 600, "dpi": 96})";
  write(theirs);
  EXPECT_FALSE(loadWindowPlacement(file_, kTwoMonitors));
  saveWindowPlacement(file_, {100, 50, 800, 600, false, 96});
  std::ifstream in(file_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), theirs);
  bool listed = false;
  for (const KeptFileProblem& kept : keptFileProblems()) {
    if (kept.path != file_.string()) continue;
    listed = true;
    EXPECT_EQ(kept.problem, "w is not a whole number");
    EXPECT_EQ(kept.reason.key, "In {path}, {member} is not a whole number");
    EXPECT_EQ(kept.reason.vars["path"], file_.string());
    EXPECT_EQ(kept.reason.vars["member"], "w");
  }
  EXPECT_TRUE(listed);
  // Mended: what the window closed with is written.
  write(R"({"version": 1, "x": 10, "y": 10, "w": 900, "h": 600, "dpi": 96})");
  recheckKeptFiles();
  const auto placed = loadWindowPlacement(file_, kTwoMonitors);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->w, 800);
  EXPECT_EQ(reasons(1), std::vector<std::string>{"unreadable"});
}

}  // namespace
}  // namespace halvit
