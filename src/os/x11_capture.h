#pragma once
// Reading pixels from the X server.
//
// X11CaptureItem is one captured thing with its own connection and thread:
// a monitor (its area of the root window) or a top-level window (its own
// contents through a Composite pixmap, so covering windows do not show).
// Damage reports tell it when something was drawn; it then reads the picture
// back (shared memory when the server offers it) and hands it to the
// frame-arrived handler, at most once per minimum update interval. The
// window's destruction, or the monitor's disappearance, closes the item.
//
// X11ScreenReader reads rectangles of the root window on demand, through
// shared memory or plain GetImage, watches for damage and screen changes and
// can draw the cursor into what it read. One thread uses it at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/hresult.h"
#include "os/x11_display.h"

namespace halvit::os {

// One picture read back from the server: BGRA rows `stride` bytes apart. The
// buffer is `width` x `height` (the size the item's buffers are made for,
// like a frame pool); the captured thing itself now measures
// `contentWidth` x `contentHeight`, and only the part inside both is valid.
// The pixels stay as they are while a copy of `hold` lives (on any thread):
// the item reads later pictures into other buffers meanwhile, and waits when
// all of them are held.
// A read-back whose pixels are not 32 bits each (a 16-bit server): the
// value desktop duplication gives for a format it cannot deliver.
inline constexpr HRESULT kPixelFormatUnsupported = static_cast<HRESULT>(0x887A0004u);

struct X11CapturedFrame {
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  int contentWidth = 0;
  int contentHeight = 0;
  std::int64_t timestampUs = 0;  // steady clock, when the picture was read
  std::shared_ptr<const void> hold;
};

class X11CaptureItem {
 public:
  struct Handlers {
    // Runs on the item's thread.
    std::function<void(const X11CapturedFrame&)> frameArrived;
    // Runs once on the item's thread when the window was destroyed, the
    // monitor went away or the X server was lost; no frame follows.
    std::function<void()> closed;
    // Runs on the item's thread for each picture that could not be read
    // back (E_FAIL, kPixelFormatUnsupported); the next damage reads again.
    std::function<void(HRESULT)> readFailed;
  };

  // Null with `error` set when the monitor or window does not exist or the
  // server lacks what is needed (Composite and Damage for windows).
  static std::unique_ptr<X11CaptureItem> forMonitor(int index, std::string* error);
  static std::unique_ptr<X11CaptureItem> forWindow(X11WindowId window, std::string* error);
  ~X11CaptureItem();

  // The size of the captured thing when the item was made.
  int width() const { return initialWidth_; }
  int height() const { return initialHeight_; }

  // Set before start.
  void setCursor(bool on) { cursor_ = on; }
  void setMinUpdateIntervalUs(std::int64_t us) { minIntervalUs_ = us; }
  // Re-sizes the read-back buffers (the frame pool); takes effect with the
  // next read. Safe from the frame handler.
  void recreate(int width, int height);

  // Starts the item's thread; the first picture is read at once.
  bool start(Handlers handlers);
  // Joins the thread: when it returns no handler runs or will run.
  void stop();

 private:
  struct Impl;
  explicit X11CaptureItem(std::unique_ptr<Impl> impl);
  void run();

  std::unique_ptr<Impl> impl_;
  int initialWidth_ = 0;
  int initialHeight_ = 0;
  bool cursor_ = false;
  std::int64_t minIntervalUs_ = 0;
  std::atomic<std::uint64_t> poolSize_{0};  // width << 32 | height
  Handlers handlers_;
  std::thread thread_;
  std::atomic<bool> stopRequested_{false};
  int wakePipe_[2] = {-1, -1};
};

class X11ScreenReader {
 public:
  enum class Method { SharedMemory, GetImage };

  // Null with `hr` and `error` set when no display can be opened
  // (E_FAIL, "XOpenDisplay") or shared memory was asked for but is not
  // offered (E_UNEXPECTED, "XShmQueryExtension").
  static std::unique_ptr<X11ScreenReader> open(Method method, HRESULT* hr, std::string* error);
  ~X11ScreenReader();

  // Reads the root window's rectangle into the reader's buffer. S_OK, or
  // E_FAIL when the server refused (the rectangle lies off the screen), or
  // kPixelFormatUnsupported.
  HRESULT read(int x, int y, int width, int height);
  const std::uint8_t* pixels() const { return pixels_; }
  std::uint8_t* mutablePixels() { return pixels_; }
  int stride() const { return stride_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Draws the cursor into the last picture read from (x, y).
  void drawCursor(int originX, int originY);
  // Whether the reader's X server went away: every later read fails, so the
  // capture ends instead of reporting frame errors.
  bool serverLost() const;

  // Starts damage and RandR screen-change reports on the root window.
  void watchChanges();
  // Reports whether anything was drawn (or the screen changed) since the
  // last call; drains pending events.
  bool takeDamage();
  // Whether a RandR screen change arrived since the last call.
  bool takeScreenChange();

 private:
  struct Impl;
  explicit X11ScreenReader(std::unique_ptr<Impl> impl);
  void drain();

  std::unique_ptr<Impl> impl_;
  std::uint8_t* pixels_ = nullptr;
  int stride_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool damaged_ = false;
  bool screenChanged_ = false;
};

// Test knobs, not for production paths.
namespace x11knobs {
// While set, shared-memory readers cannot be opened, as on a server without
// MIT-SHM (a remote connection).
void refuseSharedMemory(bool refuse);
// While set, capture items refuse to start.
void failItemStarts(bool fail);
}  // namespace x11knobs

}  // namespace halvit::os
