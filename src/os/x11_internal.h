#pragma once
// Xlib plumbing shared by the X11 layer's sources. Included only by .cc files
// of src/os: the Xlib macros (None, Status, Bool) must not leak further.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace halvit::os::x11 {

// Opens a connection to $DISPLAY with the layer's error handler installed, so a
// failing request is recorded by an ErrorTrap instead of ending the process.
Display* openDisplay();
// Closes a connection made by openDisplay.
void closeDisplay(Display* display);
// Whether the server of a connection made by openDisplay went away (the
// server ended or the socket broke). Xlib would end the process there; on
// our connections it does not, and every later request on it fails, so its
// user ends what it was doing.
bool connectionLost(Display* display);
// Takes the toolkit's own connection under the layer's I/O error handling:
// when it breaks, `lost` runs (on the thread that found the break, inside
// Xlib) instead of the toolkit's handler ending the process, so the program
// can stop its streams and close its log first.
void watchToolkitDisplay(Display* display, void (*lost)());

// Records X errors raised on this thread while it lives. Each connection of
// this layer is used by one thread at a time, and Xlib calls the error
// handler on the thread that reads the reply.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Flushes the connection and reports whether any request failed.
  bool failedAfterSync();
  bool failed() const { return errorCode_ != 0; }
  int errorCode() const { return errorCode_; }

 private:
  friend int handleError(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* previous_;
  int errorCode_ = 0;
};

Atom atom(Display* display, const char* name);

// A property's items. Format-32 items arrive as longs; they are narrowed to
// 32 bits here. Empty when the property is missing or has another type.
std::vector<std::uint32_t> cardinals(Display* display, Window window, const char* property,
                                     Atom type);
// A text property as UTF-8, whatever its encoding: UTF8_STRING (malformed
// bytes replaced), STRING (Latin-1) or COMPOUND_TEXT. Empty when missing.
std::string textProperty(Display* display, Window window, const char* property);

// The process-wide query connection; callers hold queryMutex() while using it.
// Null when no X display can be opened.
Display* queryDisplay();
std::mutex& queryMutex();

// Blends the current cursor image (XFixes) onto a BGRA picture whose top-left
// corner lies at (originX, originY) on the root window. Nothing is drawn when
// the cursor lies more than 256 pixels outside the picture.
void drawCursor(Display* display, std::uint8_t* bgra, int stride, int width, int height,
                int originX, int originY);

}  // namespace halvit::os::x11
