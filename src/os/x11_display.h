#pragma once
// What the program asks of the X server about displays and windows: RandR
// monitors, the top-level client windows and their EWMH/ICCCM facts, window
// icons, and whether a client still answers pings.
//
// Every function here may run on any thread; they share one query connection
// under a lock. Without an X display they report nothing (empty lists, false).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvit::os {

// An X11 window id; stands where the program elsewhere speaks of a window
// handle.
using X11WindowId = std::uint64_t;

struct X11Monitor {
  int index = 0;      // position in the server's monitor list
  std::string name;   // the monitor's RandR name
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;  // RandR's primary mark
};

// The server's RandR monitors in its order; the whole screen as one monitor
// when RandR lists none; empty without a display.
std::vector<X11Monitor> x11Monitors();
// Monitor `index`, false when there is no such monitor.
bool x11Monitor(int index, X11Monitor* out);

// Which extensions the server offers (empty texts when absent).
struct X11ServerFacts {
  bool connected = false;
  bool composite = false;  // 0.2 or later: named window pixmaps
  bool damage = false;
  bool shm = false;
  bool fixes = false;
  bool randr = false;
  std::string compositeVersion;  // "0.4"
};
X11ServerFacts x11ServerFacts();

// Facts about one top-level client window.
struct X11WindowFacts {
  X11WindowId id = 0;
  std::string title;      // _NET_WM_NAME, else WM_NAME
  std::string className;  // WM_CLASS class part
  bool viewable = false;  // mapped and every ancestor mapped
  bool iconic = false;    // WM_STATE iconic or _NET_WM_STATE_HIDDEN
  bool cloaked = false;   // on another virtual desktop than the current one
  bool toolWindow = false;    // its preferred type is a utility/toolbar/menu kind
  bool shellSurface = false;  // desktop or dock
  bool hasOwner = false;      // WM_TRANSIENT_FOR names a window
  // Frame rectangle in root coordinates, including the window manager's
  // decorations (_NET_FRAME_EXTENTS).
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Top-level client windows, top of the stacking order first
// (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST, else the root's children).
std::vector<X11WindowId> x11ClientWindows();
bool x11WindowFacts(X11WindowId window, X11WindowFacts* out);
bool x11WindowExists(X11WindowId window);
bool x11WindowIconic(X11WindowId window);
// The owning process: _NET_WM_PID, else the X-Resource extension; 0 unknown.
std::uint32_t x11WindowProcessId(X11WindowId window);
// The icon from _NET_WM_ICON nearest to `preferredSize` (the smallest at least
// that large, else the largest), as 0xAARRGGBB rows. False when there is none.
bool x11WindowIcon(X11WindowId window, int preferredSize, int* width, int* height,
                   std::vector<std::uint32_t>* argb);
// Restores an iconic window, raises it and asks the window manager to
// activate it.
void x11BringToFront(X11WindowId window);
// The window the window manager reports active (_NET_ACTIVE_WINDOW); 0 when
// none or no window manager says.
X11WindowId x11ActiveWindow();

// The file name of a process's executable ("/proc/<pid>/exe"); empty when it
// cannot be read (another user's process).
std::string processImageFileName(std::uint32_t processId);

// Tells whether a client still answers the window manager's liveness ping
// (_NET_WM_PING). A window that does not take part in the protocol is never
// hung. Non-blocking: each call sends a ping when none is outstanding and
// reports hung while one has been unanswered for `hungAfter`.
// One thread uses an object at a time.
class X11PingTracker {
 public:
  explicit X11PingTracker(std::chrono::milliseconds hungAfter = std::chrono::milliseconds(2000));
  ~X11PingTracker();
  X11PingTracker(const X11PingTracker&) = delete;
  X11PingTracker& operator=(const X11PingTracker&) = delete;

  bool hung(X11WindowId window);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvit::os
