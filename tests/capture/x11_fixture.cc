/*
 * Creates real X11 windows with chosen properties and drives them as a client would, so that tests
 * can list and capture them. The constructor sets the properties before it maps the window, so the
 * window manager finds them when it first handles it; waitViewable() then tells when the manager
 * is done. All fixture windows share one connection that stays open for the whole process, and
 * with it one event queue. The methods that change a window end with XSync, so the server has
 * processed the request when they return, though the window manager may still have to react.
 */
#include "capture/x11_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>

namespace halvit::testing {

// The condition runs at least once, even with a timeout of zero, and once more after the deadline,
// so a change during the last sleep still counts. The timeout does not interrupt a condition that
// is itself slow.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

struct FixtureWindow::Impl {
  Display* display = nullptr;
  GC gc = nullptr;
};

namespace {
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }
}  // namespace

namespace {
// One connection for every fixture window of the process: window ids then
// never repeat, so the window manager cannot mistake a new window for one it
// still remembers under the same id.
Display* fixtureDisplay() {
  // Opened on first use and never closed. If opening fails, the null is kept and later calls do
  // not try again.
  static Display* display = XOpenDisplay(std::getenv("DISPLAY"));
  return display;
}
}  // namespace

// Without a display this returns early and leaves the window id 0, which ok() reports as false.
// The other methods need a window that was made.
FixtureWindow::FixtureWindow(const FixtureWindowOptions& o) : impl_(std::make_unique<Impl>()) {
  Display* d = fixtureDisplay();
  if (!d) return;
  impl_->display = d;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  // The colour is used directly as a pixel value, with no colormap lookup, so 0xRRGGBB holds on a
  // visual laid out that way.
  attributes.background_pixel = o.colour;
  attributes.event_mask = StructureNotifyMask;
  const Window w = XCreateWindow(d, RootWindow(d, screen), o.x, o.y,
                                 static_cast<unsigned>(o.width), static_cast<unsigned>(o.height), 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel | CWEventMask, &attributes);
  window_ = w;
  impl_->gc = XCreateGC(d, w, 0, nullptr);
  if (!o.titleType.empty()) {
    const char* property = o.titleType == "UTF8_STRING" ? "_NET_WM_NAME" : "WM_NAME";
    // The bytes go out unconverted and with their exact length, so a test can store text that is
    // invalid for the type it claims.
    XChangeProperty(d, w, atom(d, property), atom(d, o.titleType.c_str()), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.title.data()),
                    static_cast<int>(o.title.size()));
  } else if (!o.title.empty()) {
    XStoreName(d, w, o.title.c_str());
    XChangeProperty(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.title.data()),
                    static_cast<int>(o.title.size()));
  }
  XClassHint hint;
  // XClassHint takes non-const pointers, hence the local strings, which must live until
  // XSetClassHint has run.
  std::string name = "halvit-fixture";
  hint.res_name = name.data();
  std::string cls = o.className;
  hint.res_class = cls.data();
  XSetClassHint(d, w, &hint);
  // Position the window where asked, not where the manager would choose.
  XSizeHints sizeHints{};
  sizeHints.flags = USPosition | PPosition | USSize;
  sizeHints.x = o.x;
  sizeHints.y = o.y;
  sizeHints.width = o.width;
  sizeHints.height = o.height;
  XSetWMNormalHints(d, w, &sizeHints);
  std::vector<Atom> protocols = {atom(d, "WM_DELETE_WINDOW")};
  if (o.pingProtocol) protocols.push_back(atom(d, "_NET_WM_PING"));
  XSetWMProtocols(d, w, protocols.data(), static_cast<int>(protocols.size()));
  if (o.setPid) {
    // Xlib expects data of format 32 as an array of long, even where long has 64 bits. The window
    // type, icon and hints below follow the same rule.
    long pid = static_cast<long>(o.pid != 0 ? o.pid : getpid());
    XChangeProperty(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  if (!o.windowType.empty()) {
    long type = static_cast<long>(atom(d, o.windowType.c_str()));
    XChangeProperty(d, w, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
  }
  if (o.transientFor) XSetTransientForHint(d, w, static_cast<Window>(o.transientFor));
  if (o.iconSize > 0) {
    // The property holds width, height and then one ARGB value per pixel: a size of 48 gives 2 +
    // 48 * 48 = 2306 items. The vector starts out filled with the colour, and the first two items
    // are then overwritten.
    std::vector<long> icon(2 + static_cast<std::size_t>(o.iconSize) * o.iconSize,
                           static_cast<long>(o.iconArgb));
    icon[0] = o.iconSize;
    icon[1] = o.iconSize;
    XChangeProperty(d, w, atom(d, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  }
  if (o.undecorated) {
    long hints[5] = {2, 0, 0, 0, 0};  // flags: decorations; decorations: none
    XChangeProperty(d, w, atom(d, "_MOTIF_WM_HINTS"), atom(d, "_MOTIF_WM_HINTS"), 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  }
  if (o.map) XMapWindow(d, w);
  XSync(d, False);
}

// After destroy() the window id is 0, so only the graphics context is left to free. The shared
// connection stays open for the other windows.
FixtureWindow::~FixtureWindow() {
  if (!impl_->display) return;
  if (impl_->gc) XFreeGC(impl_->display, impl_->gc);
  if (window_) XDestroyWindow(impl_->display, window_);
  XSync(impl_->display, False);
}

void FixtureWindow::fill(std::uint32_t rgb) {
  Display* d = impl_->display;
  // Setting the background changes nothing on screen by itself; the clear repaints with it. The
  // server also uses it for areas exposed later, which does not hold for what fillRect() draws.
  XSetWindowBackground(d, window_, rgb);
  XClearWindow(d, window_);
  XSync(d, False);
}

void FixtureWindow::fillRect(int x, int y, int w, int h, std::uint32_t rgb) {
  Display* d = impl_->display;
  XSetForeground(d, impl_->gc, rgb);
  XFillRectangle(d, window_, impl_->gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(d, False);
}

void FixtureWindow::resize(int width, int height) {
  XResizeWindow(impl_->display, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(impl_->display, False);
}

void FixtureWindow::move(int x, int y) {
  XMoveWindow(impl_->display, window_, x, y);
  XSync(impl_->display, False);
}

void FixtureWindow::raise() {
  XRaiseWindow(impl_->display, window_);
  XSync(impl_->display, False);
}

void FixtureWindow::iconify() {
  // This only sends a request to the window manager, so callers have to wait for the effect.
  XIconifyWindow(impl_->display, window_, DefaultScreen(impl_->display));
  XSync(impl_->display, False);
}

void FixtureWindow::restore() {
  XMapRaised(impl_->display, window_);
  XSync(impl_->display, False);
}

void FixtureWindow::destroy() {
  if (!window_) return;
  XDestroyWindow(impl_->display, window_);
  XSync(impl_->display, False);
  // Keeps a second call, and the destructor, from destroying the same id again.
  window_ = 0;
}

// Handles what is queued now and does not wait for more. The queue belongs to the shared
// connection, so pings for other fixture windows are answered as well and other events are
// dropped.
void FixtureWindow::answerPings() {
  Display* d = impl_->display;
  const Atom protocols = atom(d, "WM_PROTOCOLS");
  const Atom ping = atom(d, "_NET_WM_PING");
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage && event.xclient.message_type == protocols &&
        static_cast<Atom>(event.xclient.data.l[0]) == ping) {
      // The reply is the received message with its window changed to the root. The rest, such as
      // the timestamp and the window asked about, must go back unchanged for the manager to match
      // it.
      XEvent reply = event;
      reply.xclient.window = DefaultRootWindow(d);
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask,
                 &reply);
    }
  }
  XFlush(d);
}

// Makes up to three attempts of four seconds each, so a window that never shows costs about twelve
// seconds.
bool FixtureWindow::waitViewable() {
  Display* d = impl_->display;
  // A busy window manager now and then loses a map request of a window made
  // while it handles many others; asking again is what a client would do.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      XMapRaised(d, window_);
      XSync(d, False);
    }
    if (viewableNow(std::chrono::seconds(4))) return true;
  }
  return false;
}

bool FixtureWindow::viewableNow(std::chrono::milliseconds timeout) {
  Display* d = impl_->display;
  return waitFor([&] {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, window_, &attributes)) return false;
    if (attributes.map_state != IsViewable) return false;
    // The manager has framed it once it announces its extents.
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for at most four items, one for each side of the frame. Only their number is checked,
    // so extents of zero count as framed as well.
    XGetWindowProperty(d, window_, atom(d, "_NET_FRAME_EXTENTS"), 0, 4, False, XA_CARDINAL,
                       &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return count == 4;
  }, timeout);
}

bool windowOrigin(std::uint64_t window, int* x, int* y) {
  // Uses a short-lived connection of its own, so it works for any window id and leaves the
  // fixture's event queue alone.
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  if (!d) return false;
  Window child = 0;
  // Translates the window's top left corner (0, 0) into root coordinates. This gives the client
  // area's position, not that of a frame around it.
  const bool ok = XTranslateCoordinates(d, static_cast<Window>(window), DefaultRootWindow(d), 0, 0,
                                        x, y, &child);
  XCloseDisplay(d);
  return ok;
}

}  // namespace halvit::testing
