// Displays and windows as the program lists them, against the test display
// (one 3200x1080 screen split into 1920x1080+0+0 and 1280x720+1920+0) and
// windows this test makes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "capture/display_enumeration.h"
#include "capture/image_checks.h"
#include "capture/x11_fixture.h"
#include "os/environment.h"

namespace halvit {
namespace {

using testing::FixtureWindow;
using testing::FixtureWindowOptions;
using testing::waitFor;

// The result points into `list`, so the list must outlive it. Callers that read the entry
// therefore keep the list in a variable of their own.
const WindowInfo* findWindow(const std::vector<WindowInfo>& list, std::uint64_t id) {
  for (const auto& w : list) {
    if (w.hwnd == id) return &w;
  }
  return nullptr;
}

// Takes a fresh listing on each call, which is what lets waitFor poll it. The pointer is only
// compared with null before the temporary list goes away.
bool listed(std::uint64_t id) { return findWindow(listWindows(), id) != nullptr; }

// The window's entry once it is listed; an entry without a handle when it never is.
WindowInfo listedEntry(FixtureWindow& window) {
  // The entry is looked up in a second listing and returned by value, since that list ends with
  // this function. Callers compare `hwnd` with the window's id before they trust the other fields.
  if (!window.waitViewable() || !waitFor([&] { return listed(window.id()); })) return {};
  const auto list = listWindows();
  const WindowInfo* info = findWindow(list, window.id());
  return info ? *info : WindowInfo{};
}

TEST(X11Enumeration, ListsBothMonitorsInServerOrder) {
  const auto displays = listDisplays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].index, 0);
  EXPECT_EQ(displays[0].name, "HALVIT-1");
  EXPECT_EQ(displays[0].width, 1920);
  EXPECT_EQ(displays[0].height, 1080);
  EXPECT_TRUE(displays[0].primary);
  EXPECT_EQ(displays[1].index, 1);
  EXPECT_EQ(displays[1].name, "HALVIT-2");
  EXPECT_EQ(displays[1].x, 1920);
  EXPECT_EQ(displays[1].y, 0);
  EXPECT_EQ(displays[1].width, 1280);
  EXPECT_EQ(displays[1].height, 720);
  EXPECT_FALSE(displays[1].primary);
}

TEST(X11Enumeration, NormalWindowIsListedWithItsFacts) {
  FixtureWindowOptions o;
  o.title = "Grüße from the fixture";
  o.iconSize = 48;
  o.iconArgb = 0xFF00FF00;
  FixtureWindow window(o);
  ASSERT_TRUE(window.waitViewable());
  ASSERT_TRUE(waitFor([&] { return listed(window.id()); }));
  const auto list = listWindows();
  const WindowInfo* info = findWindow(list, window.id());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->title, o.title);
  // The id must survive the round trip: formatted from the handle, then parsed back to the same
  // number.
  EXPECT_EQ(info->id, formatWindowId(window.id()));
  EXPECT_EQ(parseWindowId(info->id), window.id());
  // The fixture window carries this process's pid by default, so the name expected is that of the
  // test program itself.
  EXPECT_EQ(info->processName, os::executablePath().filename().string());
  // The frame includes the manager's decorations.
  EXPECT_GE(info->width, o.width);
  EXPECT_GE(info->height, o.height);
  const auto icon = testing::decodeBase64Png(info->icon);
  // The window offers a 48x48 icon, yet the listing hands out 32x32.
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
}

TEST(X11Enumeration, WindowsThatAreNotApplicationsAreSkipped) {
  FixtureWindow normal;
  FixtureWindowOptions toolOptions;
  toolOptions.title = "palette";
  toolOptions.windowType = "_NET_WM_WINDOW_TYPE_UTILITY";
  FixtureWindow tool(toolOptions);
  FixtureWindowOptions dockOptions;
  dockOptions.title = "panel";
  dockOptions.windowType = "_NET_WM_WINDOW_TYPE_DOCK";
  FixtureWindow dock(dockOptions);
  FixtureWindowOptions untitledOptions;
  untitledOptions.title = "";
  FixtureWindow untitled(untitledOptions);
  FixtureWindowOptions narrowOptions;
  narrowOptions.title = "narrow";
  // The narrow window misses by one pixel of width (99) although it is tall; the smallest one,
  // 100x50, is still listed. Both are undecorated, because a frame would add to the listed size
  // and blur the limit.
  narrowOptions.width = 99;
  narrowOptions.height = 400;
  narrowOptions.undecorated = true;
  FixtureWindow narrow(narrowOptions);
  FixtureWindowOptions smallestOptions = narrowOptions;
  smallestOptions.title = "smallest listed";
  smallestOptions.width = 100;
  smallestOptions.height = 50;
  FixtureWindow smallest(smallestOptions);
  FixtureWindowOptions ownedOptions;
  ownedOptions.title = "owned dialog";
  ownedOptions.transientFor = normal.id();
  FixtureWindow owned(ownedOptions);
  ASSERT_TRUE(normal.waitViewable());
  ASSERT_TRUE(tool.waitViewable());
  ASSERT_TRUE(narrow.waitViewable());
  ASSERT_TRUE(owned.waitViewable());
  ASSERT_TRUE(smallest.waitViewable());
  // The windows that belong in the list are waited for first. Without this an empty or early
  // listing would pass all the checks for absence below.
  ASSERT_TRUE(waitFor([&] { return listed(normal.id()) && listed(smallest.id()); }));

  // One snapshot serves all the checks, so they speak about the same moment.
  const auto list = listWindows();
  EXPECT_EQ(findWindow(list, tool.id()), nullptr);
  EXPECT_EQ(findWindow(list, dock.id()), nullptr);
  EXPECT_EQ(findWindow(list, untitled.id()), nullptr);
  EXPECT_EQ(findWindow(list, narrow.id()), nullptr);
  EXPECT_EQ(findWindow(list, owned.id()), nullptr);
}

// Titles are stored and sent as text: whatever encoding a client used, they
// come out as valid UTF-8.
TEST(X11Enumeration, TitlesComeOutAsUtf8WhateverTheClientStored) {
  // `stored` holds the raw bytes put into the property of type `type`, and `listed` the UTF-8
  // expected back.
  struct Case {
    std::string type;
    std::string stored;
    std::string listed;
  };
  // Literals are split where a hex escape would otherwise swallow the next letter, as in "\xDF"
  // "e". In the broken title, \xC3 announces a second byte but "(" follows, so \xC3 becomes U+FFFD
  // and "(" stays; \xFF can never occur in UTF-8 and becomes another U+FFFD.
  const Case cases[] = {
      {"STRING", "Gr\xFC\xDF" "e caf\xE9", "Gr\u00FC\u00DF" "e caf\u00E9"},  // Latin-1 WM_NAME
      {"COMPOUND_TEXT", "na\xEFve", "na\u00EFve"},
      {"UTF8_STRING", "broken \xC3( \xFF end", "broken \uFFFD( \uFFFD end"},
      {"UTF8_STRING", "fine \u00E9\u4E2D", "fine \u00E9\u4E2D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.listed);
    FixtureWindowOptions o;
    o.title = c.stored;
    o.titleType = c.type;
    FixtureWindow window(o);
    const WindowInfo info = listedEntry(window);
    ASSERT_EQ(info.hwnd, window.id());
    EXPECT_EQ(info.title, c.listed);
  }
}

TEST(X11Enumeration, AProcessNameThatIsNotUtf8ComesOutAsUtf8) {
  // The pid in the folder name keeps simultaneous runs of this test apart.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("halvit-name-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / "sl\xFF" "eeper";
  std::filesystem::copy_file("/bin/sleep", program,
                             std::filesystem::copy_options::overwrite_existing);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first argument, "sleeper", differs from the file name, so the name expected below can
    // only come from the executable's path. The 30 seconds bound the child's life if the test
    // gives up before it kills it.
    execl(program.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without running the exit handlers the child
    // inherited from the test process.
    _exit(127);
  }
  // The program is mapped once /proc shows it as the child's image.
  ASSERT_TRUE(waitFor([&] {
    // With an error code, a link that cannot be read makes the condition false instead of
    // throwing. Until execl succeeds the link still names the test program.
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error) ==
           program;
  }));
  FixtureWindowOptions o;
  o.title = "named by a stranger";
  o.pid = child;
  FixtureWindow window(o);
  const WindowInfo info = listedEntry(window);
  // The child must live until its window has been listed, and it is killed and the folder removed
  // before the assertions, so that a failing one leaves neither behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(info.hwnd, window.id());
  EXPECT_EQ(info.processName, "sl\uFFFD" "eeper");
}

TEST(X11Enumeration, MinimizedWindowIsListedAgainOnceRestored) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  ASSERT_TRUE(waitFor([&] { return listed(window.id()); }));
  window.iconify();
  // Waiting for the entry to vanish first matters: otherwise the check after restore() could be
  // met by the entry from before.
  ASSERT_TRUE(waitFor([&] { return !listed(window.id()); }));
  window.restore();
  EXPECT_TRUE(waitFor([&] { return listed(window.id()); }));
}

TEST(X11Enumeration, WindowsOfOneExecutableShareTheFirstIcon) {
  FixtureWindowOptions red;
  red.title = "red icon";
  red.iconSize = 32;
  red.iconArgb = 0xFFFF0000;
  FixtureWindowOptions blue = red;
  blue.title = "blue icon";
  blue.iconArgb = 0xFF0000FF;
  // The red window covers x from 100 to 420, so at 500 the blue one does not overlap it.
  blue.x = 500;
  FixtureWindow first(red);
  ASSERT_TRUE(first.waitViewable());
  const std::string process = os::executablePath().filename().string();
  // This first call for the process name fixes the icon that later windows of the same name get;
  // asking for the blue window first would turn the result round.
  const std::string firstIcon = windowIconPng(first.id(), process);
  FixtureWindow second(blue);
  ASSERT_TRUE(second.waitViewable());
  EXPECT_EQ(windowIconPng(second.id(), process), firstIcon);
  // Without a process name nothing is cached: the window's own icon.
  const auto own = testing::decodeBase64Png(windowIconPng(second.id(), ""));
  ASSERT_EQ(own.width, 32);
  const auto shared = testing::decodeBase64Png(firstIcon);
  ASSERT_EQ(shared.width, 32);
  EXPECT_NE(own.bgra, shared.bgra);
}

// Zero is the answer for everything refused. 0x1a2b is 4096 + 2560 + 32 + 11 = 6699 in either
// letter case; sixteen f digits just fit 64 bits, while a one followed by sixteen zeros does not.
// A blank after the prefix is refused too.
TEST(X11Enumeration, ParseWindowIdTakesOnlyAWholeHexadecimalId) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  } cases[] = {
      {"hwnd:0x1a2b", 6699},
      {"hwnd:0x1A2B", 6699},
      {"hwnd:0xffffffffffffffff", 0xffffffffffffffffull},
      {"hwnd:6699", 0},                 // decimal is not how ids are written
      {"hwnd:0x1a2bzz", 0},             // trailing text
      {"hwnd:0x", 0},                   // no digits
      {"hwnd:", 0},                     // the prefix alone
      {"0x1a2b", 0},                    // no prefix
      {"hwnd:zz", 0},                   // letters that are no digits
      {"hwnd:0x10000000000000000", 0},  // out of range
      {"hwnd: 0x12", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWindowId(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace halvit
