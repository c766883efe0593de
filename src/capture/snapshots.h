#pragma once
// Thumbnails of what can be shared, as base64 JPEG text for the UI: a
// rectangle of the screen, or one window's own contents (covering windows
// do not show). Both are stateless, may run on any thread, and return empty
// text on every failure.
#include <string>

#include "capture/display_enumeration.h"

namespace halvit {

// The root-window rectangle, made to fit `longestSide`.
std::string snapshotScreenRect(int x, int y, int width, int height, int longestSide);
// The window's contents; where they cannot be read, its rectangle of the
// screen. Empty for a null or closed window.
std::string snapshotWindow(WindowHandle window, int longestSide);

}  // namespace halvit
