#pragma once
// Windows made by the test itself with Xlib, for capture and enumeration
// tests under the test display, and bounded waiting for conditions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace halvit::testing {

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct FixtureWindowOptions {
  std::string title = "halvit fixture";
  // Empty: the title as WM_NAME (XStoreName) and as _NET_WM_NAME. Else the
  // title's bytes in one property of this type, as clients store it:
  // "STRING" or "COMPOUND_TEXT" in WM_NAME, "UTF8_STRING" in _NET_WM_NAME.
  std::string titleType;
  std::string className = "HalvitFixture";
  int x = 100;
  int y = 100;
  int width = 320;
  int height = 240;
  std::uint32_t colour = 0x204080;  // 0xRRGGBB
  bool pingProtocol = false;        // lists _NET_WM_PING in WM_PROTOCOLS
  bool setPid = true;               // _NET_WM_PID of this process
  int pid = 0;                      // ... or of this one
  std::string windowType;           // e.g. "_NET_WM_WINDOW_TYPE_UTILITY"
  std::uint64_t transientFor = 0;
  // _NET_WM_ICON: one square icon of this size and colour (0 = none).
  int iconSize = 0;
  std::uint32_t iconArgb = 0xFFFF0000;
  bool map = true;
  bool undecorated = false;  // asks the manager for no frame (_MOTIF_WM_HINTS)
};

// One top-level window on its own connection. Not thread-safe.
class FixtureWindow {
 public:
  explicit FixtureWindow(const FixtureWindowOptions& options = {});
  ~FixtureWindow();
  FixtureWindow(const FixtureWindow&) = delete;
  FixtureWindow& operator=(const FixtureWindow&) = delete;

  std::uint64_t id() const { return window_; }
  bool ok() const { return window_ != 0; }

  // Paints the whole window (a damage report follows).
  void fill(std::uint32_t rgb);
  // Paints a rectangle of the window.
  void fillRect(int x, int y, int w, int h, std::uint32_t rgb);
  void resize(int width, int height);
  void move(int x, int y);
  void raise();
  void iconify();
  void restore();
  void destroy();
  // Answers pending _NET_WM_PING messages (a live client does this).
  void answerPings();
  // Waits until the window is mapped and viewable with the manager's frame.
  bool waitViewable();

 private:
  bool viewableNow(std::chrono::milliseconds timeout);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t window_ = 0;
};

// A window's root position as the server sees it now.
bool windowOrigin(std::uint64_t window, int* x, int* y);

}  // namespace halvit::testing
