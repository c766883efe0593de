#pragma once
// An icon in the desktop's notification area (GtkStatusIcon, the X11 system
// tray protocol). Only where a tray host runs: without one an icon would
// exist nowhere the user can see it.
//
// Threads: the GUI thread (gui_loop.h).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvit::os {

// Whether a notification-area host owns the screen's system tray selection.
bool trayHostPresent();

struct TrayMenuItem {
  std::string label;  // empty: a separator
  std::function<void()> onChosen;
};

class TrayIcon {
 public:
  // Null when no tray host is present.
  static std::unique_ptr<TrayIcon> create(const std::string& tooltip, std::function<void()> onActivate,
                                          std::vector<TrayMenuItem> menu);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::os
