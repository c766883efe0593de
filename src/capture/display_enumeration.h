#pragma once
// What can be shared: the displays (RandR monitors) and the application
// windows a user would recognise, and the text id under which the UI and the
// saved sources name a window ("hwnd:0x%llx" with the X11 window id).
//
// Stateless apart from the icon cache; every function may run on any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace halvit {

// A window handle: the X11 window id; 0 is no window.
using WindowHandle = std::uint64_t;

struct DisplayInfo {
  int index = 0;
  std::string name;
  int width = 0;
  int height = 0;
  bool primary = false;  // the one primary display, see primaryDisplay
  int x = 0;
  int y = 0;
  int monitor = 0;  // the RandR monitor index
};

struct WindowInfo {
  std::string id;  // "hwnd:0x%llx"
  std::string title;
  std::string processName;  // executable file name; empty when unreadable
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  WindowHandle hwnd = 0;
  std::string icon;  // base64 PNG, 32 x 32; empty when none
};

std::vector<DisplayInfo> listDisplays();
// Which of `displays` is the primary one, -1 for none: the one the server
// marks primary; else the one holding the desktop's origin that holds no
// other display whole (a monitor spanning the whole screen also starts at
// the origin); else the first at the origin.
int primaryDisplay(const std::vector<DisplayInfo>& displays, const std::vector<bool>& marked);
// Capturable top-level windows, top of the stacking order first.
std::vector<WindowInfo> listWindows();
// Appends `window` to `out` when it passes every test; always true so that
// enumeration goes on.
bool collectWindow(WindowHandle window, std::vector<WindowInfo>* out);
// The window's icon text; one icon per executable, cached for the process.
std::string windowIconPng(WindowHandle window, const std::string& processName);
// The handle in a whole "hwnd:0x<hex digits>" id; 0 for anything else.
std::uint64_t parseWindowId(const std::string& id);
std::string processImageName(WindowHandle window);
// "hwnd:0x%llx".
std::string formatWindowId(WindowHandle window);

}  // namespace halvit
