#pragma once
// A borderless, always-on-top window laid exactly over a screen area that
// shows a picture the caller draws and reports the pointer and Escape. Where
// the desktop composites, the picture's alpha lets the screen show through.
//
// Threads: create, use and destroy it on the UI loop's thread (GTK); the
// input handler runs there too and may destroy the window.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/desktop_screen.h"

namespace halvit::os {

struct OverlayInput {
  enum class Kind { press, move, release, escape, closed };
  Kind kind = Kind::move;
  int x = 0;  // window pixels (pointer kinds)
  int y = 0;
};

enum class OverlayCursor { cross, move, resizeNwse, resizeNs, resizeNesw, resizeWe };

class OverlayWindow {
 public:
  using InputHandler = std::function<void(const OverlayInput&)>;
  // Null when no window can be made (no display). `translucent` asks for
  // per-pixel alpha (only honoured where the desktop composites).
  static std::unique_ptr<OverlayWindow> create(const std::string& title, const ScreenRect& area,
                                               bool translucent, InputHandler onInput);
  ~OverlayWindow();
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  // Shows straight-alpha BGRA pixels of width x height, stretched to the
  // window when the sizes differ.
  void present(const std::uint8_t* bgra, int width, int height);
  void setCursor(OverlayCursor cursor);
  void moveResize(const ScreenRect& area);
  // Raises the window and asks for the keyboard.
  void activate();
  // The X11 window id, for windows that should stay above it.
  std::uint64_t nativeId() const;
  // What the window itself is (a GtkWindow*), for owned windows.
  void* toolkitWindow() const;

 private:
  struct Impl;
  explicit OverlayWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::os
