#pragma once
// The desktop as a full-screen overlay needs it: whether translucent windows
// show what lies beneath, a still copy of an area, the work area and the DPI.
// Call on the UI loop's thread (GTK).
#include <cstdint>
#include <vector>

namespace halvit::os {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A compositing manager runs, so per-pixel alpha windows blend with the
// screen. False without a display.
bool desktopComposited();
// The screen area as tight BGRA (opaque); empty when it cannot be read.
std::vector<std::uint8_t> desktopSnapshot(const ScreenRect& area);
// The work area of the monitor nearest to the point (the whole screen when
// the window manager gives none); zero size without a display.
ScreenRect desktopWorkArea(int x, int y);
// Dots per inch of the screen, 96 when unknown.
double desktopDpi();

}  // namespace halvit::os
