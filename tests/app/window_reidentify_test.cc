// Matching saved windows and displays to the ones open now.
#include "app/window_reidentify.h"

#include <gtest/gtest.h>

namespace halvit {
namespace {

// The default 800 by 600 is the size in savedWindow(), so the cases differ from the saved window
// in handle, title, process or position, but not in size.
WindowInfo win(WindowHandle h, const char* title, const char* process, int x, int y, int w = 800,
               int hgt = 600) {
  WindowInfo i;
  i.hwnd = h;
  i.title = title;
  i.processName = process;
  i.x = x;
  i.y = y;
  i.width = w;
  i.height = hgt;
  return i;
}

// The cases measure their distances from this window at 100, 100: one at 110, 90 is 10 px off on
// both axes, one at 111, 100 is 11 px off on x.
SavedSource savedWindow() {
  SavedSource r;
  r.streamId = "s";
  r.kind = "window";
  r.window = {"Report", 0x10, 100, 100, 800, 600, "editor"};
  return r;
}

// In the fourth row 0x98 misses the third pass by one pixel. 0x20 and 0x21 both carry the title,
// each 50 px from the saved x, and the one listed first is taken. A lone window with the title is
// accepted even 1900 px away on each axis, but two that lie 250 and 300 px away leave the source
// unmatched.
TEST(WindowReidentifyTest, StrictPassesInOrder) {
  const struct {
    const char* name;
    std::vector<WindowInfo> windows;
    int pass;  // 0: none
    WindowHandle hwnd;
  } cases[] = {
      {"same handle and title, moved", {win(0x10, "Report", "other", 900, 900)}, 1, 0x10},
      {"same handle, new title", {win(0x10, "Draft", "editor", 900, 900)}, 2, 0x10},
      {"restarted within 10 px", {win(0x99, "Draft", "editor", 110, 90)}, 3, 0x99},
      {"moved 11 px, title nearest",
       {win(0x98, "Draft", "editor", 111, 100), win(0x20, "Report", "x", 150, 100),
        win(0x21, "Report", "x", 50, 100)},
       4, 0x20},
      {"only one window with the title, far away", {win(0x22, "Report", "x", 2000, 2000)}, 5, 0x22},
      {"two far windows with the title",
       {win(0x23, "Report", "x", 350, 100), win(0x24, "Report", "x", 100, 400)}, 0, 0},
      {"nothing open", {}, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const WindowMatch m = reidentifyWindow(savedWindow(), k.windows, {}, false, true);
    EXPECT_EQ(m.found, k.pass != 0);
    EXPECT_EQ(m.pass, k.pass);
    EXPECT_EQ(m.hwnd, k.hwnd);
    // Without loose mode an ambiguous row reports no candidates either, only that nothing was
    // found.
    EXPECT_TRUE(m.candidates.empty());
  }
}

TEST(WindowReidentifyTest, ClaimedWindowsAreSkippedAndLooseModeOffersCandidates) {
  const std::vector<WindowInfo> windows = {win(0x10, "Report", "editor", 100, 100),
                                           win(0x30, "A", "editor", 0, 0),
                                           win(0x31, "B", "editor", 2000, 0)};
  // 0x10 would match in the first pass, but it is claimed by another source. What remains shares
  // only the process name, which is not enough for a strict match.
  EXPECT_FALSE(reidentifyWindow(savedWindow(), windows, {0x10}, false, true).found);
  const WindowMatch loose = reidentifyWindow(savedWindow(), windows, {0x10}, true, true);
  EXPECT_FALSE(loose.found);
  EXPECT_EQ(loose.candidates, (std::vector<WindowHandle>{0x30, 0x31}));
  EXPECT_FALSE(loose.titleShared);

  // Here only the title ties the windows to the saved one, as their processes are "a" and "b".
  // titleShared tells this case from the one above, where the process name made the candidates.
  const std::vector<WindowInfo> shared = {win(0x40, "Report", "a", 600, 100),
                                          win(0x41, "Report", "b", 100, 700)};
  const WindowMatch titles = reidentifyWindow(savedWindow(), shared, {}, true, true);
  EXPECT_TRUE(titles.titleShared);
  EXPECT_EQ(titles.candidates, (std::vector<WindowHandle>{0x40, 0x41}));

  std::set<DisplayClaim> displays;
  std::set<std::string> devices;
  std::set<WindowHandle> taken;
  const SavedSourceResolution r =
      resolveSavedSource(savedWindow(), {}, {}, shared, displays, devices, taken, true, true);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.candidates.size(), 2u);
  EXPECT_EQ(r.candidates[0].hwnd, 0x40u);
  // Offering candidates must not claim them, or a window nobody has chosen yet would be closed to
  // the next saved source.
  EXPECT_TRUE(taken.empty());
}

TEST(WindowReidentifyTest, DisplaysAreClaimedOnceByNameThenIndex) {
  DisplayInfo d0, d1;
  d0.index = 0;
  d0.name = "DP-1";
  d1.index = 1;
  d1.name = "HDMI-1";
  SavedSource byName;
  byName.kind = "display";
  byName.displayName = "HDMI-1";
  SavedSource byIndex;
  byIndex.kind = "display";
  byIndex.displayName = "gone";
  byIndex.displayIndex = 1;
  std::set<DisplayClaim> displays;
  std::set<std::string> devices;
  std::set<WindowHandle> windows;
  // This call also records its claim in displays, which the next call is given.
  const auto first =
      resolveSavedSource(byName, {d0, d1}, {}, {}, displays, devices, windows, false, true);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.options.displayIndex, 1);
  // The same display again: its index is claimed, so the second stays unresolved.
  EXPECT_EQ(resolveSavedSource(byIndex, {d0, d1}, {}, {}, displays, devices, windows, false, true)
                .status,
            2);
  // With no claims the same saved source resolves: no open display is called "gone", so index 1
  // decides. The earlier status 2 therefore came from the claim alone.
  std::set<DisplayClaim> fresh;
  const auto fallback =
      resolveSavedSource(byIndex, {d0, d1}, {}, {}, fresh, devices, windows, false, true);
  EXPECT_EQ(fallback.status, 0);
  EXPECT_EQ(fallback.options.displayIndex, 1);
}

}  // namespace
}  // namespace halvit
