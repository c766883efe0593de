/*
 * Answers questions about X11 displays and windows, and keeps the process alive when a request
 * fails or a server goes away. Public functions follow one path: lock queryMutex, take the shared
 * query connection, give an empty result if it is null, then read properties through atom,
 * cardinals and textProperty. Helpers ending in Locked expect that lock to be held already.
 * Request errors travel from Xlib's handler to the innermost ErrorTrap for the same display on the
 * thread, while broken connections are noted in a set guarded by displaysMutex. The ping tracker
 * stands apart with a connection of its own, because it has to read an event queue.
 */
#include "os/x11_display.h"

#include "os/x11_internal.h"  // Xlib first: the extension headers need it
#include "os/utf.h"

#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>


namespace halvit::os {
namespace x11 {

namespace {
// Head of this thread's chain of live traps, innermost first. Each trap restores its predecessor
// on destruction, so traps must end in the reverse of the order they were made, as scoped locals
// do.
thread_local ErrorTrap* currentTrap = nullptr;
}  // namespace

namespace {
// Not recursive, and the error handlers take it themselves, so no X request may be made while it
// is held: an error raised by that request would deadlock.
std::mutex displaysMutex;
std::set<Display*> ourDisplays;  // guarded by displaysMutex
std::set<Display*> lostDisplays;  // guarded by displaysMutex
XErrorHandler previousHandler = nullptr;

bool isOurs(Display* display) {
  std::lock_guard<std::mutex> lock(displaysMutex);
  return ourDisplays.count(display) != 0;
}
}  // namespace

// Walks outward from the innermost trap to the first one for this display, so nested traps on
// different connections don't take each other's errors. The trap keeps its first error only, since
// later ones are often just consequences. An error code of 0 is stored as 1 because failed() reads
// 0 as no error.
int handleError(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = currentTrap; trap; trap = trap->previous_) {
    if (trap->display_ == display) {
      if (trap->errorCode_ == 0) trap->errorCode_ = event->error_code ? event->error_code : 1;
      return 0;
    }
  }
  // On our connections an error nobody waits for (a window that vanished
  // between two requests) is not worth ending the process over; other
  // connections (a toolkit's) keep the handler they had.
  if (!isOurs(display) && previousHandler) return previousHandler(display, event);
  return 0;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(currentTrap) {
  currentTrap = this;
}

ErrorTrap::~ErrorTrap() {
  // X errors arrive asynchronously. Syncing while this trap is still the head of the chain makes
  // errors of requests sent during its life land here and not in an outer trap.
  if (display_) XSync(display_, False);
  currentTrap = previous_;
}

// Needed after requests that have no reply, such as XMapWindow or XSendEvent, whose errors are
// unknown until a round trip. It costs that round trip; failed() alone suffices after a call that
// already waited for its reply.
bool ErrorTrap::failedAfterSync() {
  if (display_) XSync(display_, False);
  return failed();
}

namespace {
XIOErrorHandler previousIOHandler = nullptr;  // guarded by displaysMutex
Display* toolkitDisplay = nullptr;             // guarded by displaysMutex
void (*toolkitLost)() = nullptr;               // guarded by displaysMutex

// The connection this thread is closing: a server that went away unnoticed
// is found by the close itself, which then only has to finish.
thread_local Display* closingDisplay = nullptr;

// Xlib's default I/O error handler ends the process; on our connections the
// break is recorded and the exit handler below returns instead.
int handleIOError(Display* display) {
  if (display == closingDisplay) return 0;
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(displaysMutex);
    if (ourDisplays.count(display) != 0 || display == toolkitDisplay) {
      lostDisplays.insert(display);
      return 0;
    }
    // Copied under the lock but called after it is released, since a foreign handler may run for
    // long, end the process or come back into this code.
    previous = previousIOHandler;
  }
  return previous ? previous(display) : 0;
}

// Called by Xlib instead of exit() when a connection of ours breaks.
void markLost(Display* display, void*) {
  if (display == closingDisplay) return;
  std::lock_guard<std::mutex> lock(displaysMutex);
  lostDisplays.insert(display);
}

// Called by Xlib instead of exit() when the toolkit's connection breaks.
void toolkitConnectionLost(Display* display, void*) {
  // The callback is taken out under the lock and run outside it, so it may itself call
  // connectionLost or closeDisplay, which lock the same mutex.
  void (*lost)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(displaysMutex);
    lostDisplays.insert(display);
    lost = toolkitLost;
    toolkitLost = nullptr;  // once
  }
  if (lost) lost();
}

// The caller holds displaysMutex, which guards previousIOHandler. Repeated calls are expected:
// when the handler is already in place, the test keeps it from being saved as its own predecessor,
// which would make handleIOError call itself without end.
void installIOErrorHandler() {
  const XIOErrorHandler previous = XSetIOErrorHandler(handleIOError);
  if (previous != handleIOError) previousIOHandler = previous;
}
}  // namespace

void watchToolkitDisplay(Display* display, void (*lost)()) {
  if (!display) return;
  XSetIOErrorExitHandler(display, toolkitConnectionLost, nullptr);
  std::lock_guard<std::mutex> lock(displaysMutex);
  toolkitDisplay = display;
  toolkitLost = lost;
  // The toolkit's handler ends the process: ours goes in front of it.
  installIOErrorHandler();
}

bool connectionLost(Display* display) {
  std::lock_guard<std::mutex> lock(displaysMutex);
  return lostDisplays.count(display) != 0;
}

// Returns null when DISPLAY is unset or empty, or when the server can't be reached. The request
// error handler goes in once per process, before the first connection, so that no request on these
// connections meets Xlib's default handler, which exits.
Display* openDisplay() {
  static std::once_flag once;
  std::call_once(once, [] { previousHandler = XSetErrorHandler(handleError); });
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  Display* display = XOpenDisplay(name);
  if (display) {
    XSetIOErrorExitHandler(display, markLost, nullptr);
    std::lock_guard<std::mutex> lock(displaysMutex);
    ourDisplays.insert(display);
    // Again at each connection: a toolkit that set its own handler since
    // keeps it for its connections.
    installIOErrorHandler();
  }
  return display;
}

void closeDisplay(Display* display) {
  if (!display) return;
  {
    std::lock_guard<std::mutex> lock(displaysMutex);
    // Both sets are keyed by pointer, and a later connection may get the same address. The entries
    // therefore go before the close, or a new connection could be taken for a lost one.
    ourDisplays.erase(display);
    // A broken connection is left as it is: closing it would wait for ever
    // on its lock. Once per lost server, its little memory stays.
    if (lostDisplays.erase(display) != 0) return;
  }
  // While this is set, both I/O handlers return early for the display, so a break found during the
  // close does not put the pointer back into lostDisplays.
  closingDisplay = display;
  XCloseDisplay(display);
  closingDisplay = nullptr;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::vector<std::uint32_t> cardinals(Display* display, Window window, const char* property,
                                     Atom type) {
  std::vector<std::uint32_t> out;
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(display);
  // The length counts 32-bit units, so 1 << 22 allows 16 MiB, enough for large icon lists. Asking
  // for a given type makes the server return no items when the stored type differs. The local trap
  // also absorbs the error of a window that has vanished, so an outer trap does not see it.
  if (XGetWindowProperty(display, window, atom(display, property), 0, 1 << 22, False, type,
                         &actualType, &format, &count, &after, &data) != Success) {
    return out;
  }
  if (data && format == 32 && actualType == type) {
    // Xlib hands format-32 data over as an array of long, which is 8 bytes per item on 64-bit
    // Linux. Reading it as 32-bit integers would yield every value followed by its upper half.
    const long* items = reinterpret_cast<const long*>(data);
    out.reserve(count);
    for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<std::uint32_t>(items[i]));
  }
  if (data) XFree(data);
  return out;
}

// Accepts any property type and picks the conversion from the type the server reports. The limit
// of 4096 units cuts the text at 16384 bytes; a character split there is left to the final
// clean-up.
std::string textProperty(Display* display, Window window, const char* property) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(display);
  if (XGetWindowProperty(display, window, atom(display, property), 0, 4096, False,
                         AnyPropertyType, &actualType, &format, &count, &after,
                         &data) != Success) {
    return {};
  }
  std::string text;
  if (data && format == 8) {
    const std::string_view raw(reinterpret_cast<const char*>(data), count);
    if (actualType == XA_STRING) {
      text = latin1ToUtf8(raw);
    } else if (actualType == atom(display, "COMPOUND_TEXT")) {
      XTextProperty value{data, actualType, format, count};
      char** list = nullptr;
      int items = 0;
      // A negative result is a failure, while a positive one counts characters that could not be
      // converted and still leaves a usable list. The pieces are joined without a separator.
      if (Xutf8TextPropertyToTextList(display, &value, &list, &items) >= 0 && list) {
        for (int i = 0; i < items; ++i) text += list[i];
        XFreeStringList(list);
      } else {
        // Without the locale's converters: text without escapes is Latin-1.
        text = latin1ToUtf8(raw);
      }
    } else {
      // Other types, UTF8_STRING among them, are taken byte for byte; the clean-up at the end
      // deals with malformed sequences.
      text.assign(raw);
    }
  }
  if (data) XFree(data);
  // Whatever a client stored, callers get UTF-8 they can write and send.
  return sanitizeUtf8(text);
}

// The static is initialised on the first call only, so that attempt decides for the whole process:
// a null result is kept and not tried again.
Display* queryDisplay() {
  static Display* display = openDisplay();
  return display;
}

std::mutex& queryMutex() {
  static std::mutex mutex;
  return mutex;
}

void drawCursor(Display* display, std::uint8_t* bgra, int stride, int width, int height,
                int originX, int originY) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return;
  // The cursor position is that of its hotspot, so the hotspot offset is removed to get the
  // image's corner. With x 500, xhot 4 and originX 400, the image starts at column 96 of the
  // picture.
  const int left = cursor->x - cursor->xhot - originX;
  const int top = cursor->y - cursor->yhot - originY;
  // Only a coarse test that skips the loops for a far-off cursor. The checks on x and y inside the
  // loops are what keep writes within the picture.
  if (left >= -256 && left <= width + 256 && top >= -256 && top <= height + 256) {
    for (int row = 0; row < cursor->height; ++row) {
      const int y = top + row;
      if (y < 0 || y >= height) continue;
      for (int col = 0; col < cursor->width; ++col) {
        const int x = left + col;
        if (x < 0 || x >= width) continue;
        // Premultiplied ARGB in the low 32 bits of each long.
        const auto argb = static_cast<std::uint32_t>(cursor->pixels[row * cursor->width + col]);
        const std::uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* p = bgra + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
        const std::uint32_t keep = 255 - alpha;
        // The colour is already multiplied by alpha, so it is added as it is and only the
        // background is scaled. With alpha 128, colour 100 and background 200: 100 + 200 * 127 /
        // 255 = 199. A premultiplied colour is no larger than its alpha, so the sum fits a byte.
        // The fourth byte of the pixel is left alone.
        p[0] = static_cast<std::uint8_t>((argb & 0xFF) + p[0] * keep / 255);
        p[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + p[1] * keep / 255);
        p[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + p[2] * keep / 255);
      }
    }
  }
  XFree(cursor);
}

}  // namespace x11

namespace {

using x11::atom;
using x11::cardinals;

std::vector<X11Monitor> monitorsLocked(Display* display) {
  std::vector<X11Monitor> out;
  const Window root = DefaultRootWindow(display);
  int eventBase = 0;
  int errorBase = 0;
  if (XRRQueryExtension(display, &eventBase, &errorBase)) {
    int count = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      X11Monitor m;
      // Equals the element's place in the vector, which is what x11Monitor uses for its lookup.
      m.index = static_cast<int>(out.size());
      if (char* name = XGetAtomName(display, monitors[i].name)) {
        m.name = name;
        XFree(name);
      }
      m.x = monitors[i].x;
      m.y = monitors[i].y;
      m.width = monitors[i].width;
      m.height = monitors[i].height;
      m.primary = monitors[i].primary != 0;
      out.push_back(m);
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  // Reached without RandR or with an empty list. The entry keeps index 0 and origin (0, 0) from
  // the defaults, so callers with a display get at least one monitor.
  if (out.empty()) {
    X11Monitor whole;
    whole.name = "screen";
    whole.width = DisplayWidth(display, DefaultScreen(display));
    whole.height = DisplayHeight(display, DefaultScreen(display));
    whole.primary = true;
    out.push_back(whole);
  }
  return out;
}

// The list comes from cardinals, already narrowed to 32 bits, so the atom is narrowed the same way
// before comparing.
bool hasAtom(const std::vector<std::uint32_t>& list, Atom a) {
  return std::find(list.begin(), list.end(), static_cast<std::uint32_t>(a)) != list.end();
}

// Checks the ICCCM state first, then the EWMH hidden flag, as either may be the one that is set.
// WM_STATE serves as both the property's name and its type. A vanished window gives empty lists
// and so false.
bool iconicLocked(Display* display, Window window) {
  const Atom wmState = atom(display, "WM_STATE");
  const auto state = cardinals(display, window, "WM_STATE", wmState);
  if (!state.empty() && state[0] == IconicState) return true;
  const auto netState = cardinals(display, window, "_NET_WM_STATE", XA_ATOM);
  return hasAtom(netState, atom(display, "_NET_WM_STATE_HIDDEN"));
}

bool existsLocked(Display* display, Window window) {
  if (window == 0) return false;
  x11::ErrorTrap trap(display);
  XWindowAttributes attributes;
  const Status ok = XGetWindowAttributes(display, window, &attributes);
  return ok != 0 && !trap.failed();
}

}  // namespace

std::vector<X11Monitor> x11Monitors() {
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  if (!display) return {};
  return monitorsLocked(display);
}

// Takes queryMutex through x11Monitors, so it must not be called with that lock held. When it
// returns false, out is untouched.
bool x11Monitor(int index, X11Monitor* out) {
  const auto monitors = x11Monitors();
  if (index < 0 || index >= static_cast<int>(monitors.size())) return false;
  *out = monitors[static_cast<std::size_t>(index)];
  return true;
}

X11ServerFacts x11ServerFacts() {
  X11ServerFacts facts;
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  if (!display) return facts;
  facts.connected = true;
  int eventBase = 0;
  int errorBase = 0;
  if (XCompositeQueryExtension(display, &eventBase, &errorBase)) {
    int major = 0;
    int minor = 0;
    if (XCompositeQueryVersion(display, &major, &minor)) {
      facts.compositeVersion = std::to_string(major) + "." + std::to_string(minor);
      // Version 0.4 passes through its minor number, 1.0 through its major, and 0.1 fails both
      // tests.
      facts.composite = major > 0 || minor >= 2;
    }
  }
  facts.damage = XDamageQueryExtension(display, &eventBase, &errorBase);
  facts.shm = XShmQueryExtension(display);
  facts.fixes = XFixesQueryExtension(display, &eventBase, &errorBase);
  facts.randr = XRRQueryExtension(display, &eventBase, &errorBase);
  return facts;
}

std::vector<X11WindowId> x11ClientWindows() {
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  if (!display) return {};
  const Window root = DefaultRootWindow(display);
  auto list = cardinals(display, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (list.empty()) list = cardinals(display, root, "_NET_CLIENT_LIST", XA_WINDOW);
  std::vector<X11WindowId> out;
  if (!list.empty()) {
    // The stacking list runs from bottom to top, so it is read backwards: 10, 20, 30 becomes 30,
    // 20, 10.
    for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(*it);
    return out;
  }
  // No window manager: the root's children are the top-level windows,
  // bottom of the stack first.
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  x11::ErrorTrap trap(display);
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
    // Counts down from count and indexes with i - 1, since an unsigned index tested with >= 0
    // would never stop. A count of 0 skips the loop.
    for (unsigned int i = count; i > 0; --i) out.push_back(children[i - 1]);
    if (children) XFree(children);
  }
  return out;
}

// Fills a local record and moves it to out only at the end, so a window that vanishes midway
// returns false and leaves out unchanged.
bool x11WindowFacts(X11WindowId id, X11WindowFacts* out) {
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  if (!display || id == 0) return false;
  const Window window = static_cast<Window>(id);
  x11::ErrorTrap trap(display);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || trap.failed()) return false;
  X11WindowFacts facts;
  facts.id = id;
  facts.viewable = attributes.map_state == IsViewable;
  facts.title = x11::textProperty(display, window, "_NET_WM_NAME");
  if (facts.title.empty()) facts.title = x11::textProperty(display, window, "WM_NAME");
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_class) facts.className = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  facts.iconic = iconicLocked(display, window);

  const Window root = DefaultRootWindow(display);
  const auto current = cardinals(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  const auto desktop = cardinals(display, window, "_NET_WM_DESKTOP", XA_CARDINAL);
  // A desktop of 0xFFFFFFFF means the window is on all desktops, so it is never cloaked. If either
  // property is missing, the window counts as not cloaked. Desktop 2 while desktop 0 is current
  // gives true.
  facts.cloaked = !current.empty() && !desktop.empty() && desktop[0] != 0xFFFFFFFFu &&
                  desktop[0] != current[0];

  const auto types = cardinals(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (!types.empty()) {
    // Types are listed in order of preference. Only the first decides toolWindow, whereas a
    // desktop or dock type anywhere in the list sets shellSurface.
    const Atom preferred = types[0];
    for (const char* tool : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                             "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                             "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
                             "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
                             "_NET_WM_WINDOW_TYPE_DND"}) {
      if (preferred == atom(display, tool)) facts.toolWindow = true;
    }
    for (const char* shell : {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK"}) {
      if (hasAtom(types, atom(display, shell))) facts.shellSurface = true;
    }
  }
  Window owner = 0;
  facts.hasOwner = XGetTransientForHint(display, window, &owner) && owner != 0;

  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  // The position in the attributes is relative to the parent, which is often the window manager's
  // frame, so the client area's origin is translated to root coordinates instead.
  XTranslateCoordinates(display, window, root, 0, 0, &rootX, &rootY, &child);
  const auto extents = cardinals(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  int left = 0, right = 0, top = 0, bottom = 0;
  if (extents.size() >= 4) {
    left = static_cast<int>(extents[0]);
    right = static_cast<int>(extents[1]);
    top = static_cast<int>(extents[2]);
    bottom = static_cast<int>(extents[3]);
  }
  // Grows the client area by the frame. A client at (105, 130) of 800 by 600 with extents 5, 5,
  // 30, 5 gives a frame at (100, 100) of 810 by 635.
  facts.x = rootX - left;
  facts.y = rootY - top;
  facts.width = attributes.width + left + right;
  facts.height = attributes.height + top + bottom;
  if (trap.failedAfterSync()) return false;
  *out = std::move(facts);
  return true;
}

bool x11WindowExists(X11WindowId window) {
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  return display && existsLocked(display, static_cast<Window>(window));
}

bool x11WindowIconic(X11WindowId window) {
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  return display && window != 0 && iconicLocked(display, static_cast<Window>(window));
}

std::uint32_t x11WindowProcessId(X11WindowId id) {
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  if (!display || id == 0) return 0;
  const Window window = static_cast<Window>(id);
  const auto pid = cardinals(display, window, "_NET_WM_PID", XA_CARDINAL);
  // The client sets this property itself and may omit it or leave it 0; then the server is asked
  // which process holds the connection.
  if (!pid.empty() && pid[0] != 0) return pid[0];
  int eventBase = 0;
  int errorBase = 0;
  if (!XResQueryExtension(display, &eventBase, &errorBase)) return 0;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  x11::ErrorTrap trap(display);
  std::uint32_t result = 0;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      const pid_t p = XResGetClientPid(&values[i]);
      if (p > 0) {
        result = static_cast<std::uint32_t>(p);
        break;
      }
    }
    XResClientIdsDestroy(count, values);
  }
  return result;
}

bool x11WindowIcon(X11WindowId id, int preferredSize, int* width, int* height,
                   std::vector<std::uint32_t>* argb) {
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  if (!display || id == 0) return false;
  const auto data = cardinals(display, static_cast<Window>(id), "_NET_WM_ICON", XA_CARDINAL);
  // Entries of width, height and width * height pixels, one after the other.
  std::size_t best = data.size();
  std::uint64_t bestW = 0;
  std::uint64_t bestH = 0;
  // Each step needs room for the two size items. The scan stops at the first entry that is
  // malformed or runs past the end, but keeps the best entry found before it.
  for (std::size_t at = 0; at + 2 <= data.size();) {
    const std::uint64_t w = data[at];
    const std::uint64_t h = data[at + 1];
    // The 4096 limit is tested before the product is formed, so w * h is at most 16777216 and
    // can't overflow.
    if (w == 0 || h == 0 || w > 4096 || h > 4096 || at + 2 + w * h > data.size()) break;
    // While best equals data.size(), nothing is chosen yet. Below the preferred width a wider icon
    // wins; from there on only a narrower one that still reaches it. With widths 16, 32, 48, 128
    // and a preference of 40, the choice moves from 16 to 32 to 48 and stays there.
    const bool better =
        best == data.size() ||
        (bestW < static_cast<std::uint64_t>(preferredSize) ? w > bestW
                                                           : (w >= static_cast<std::uint64_t>(preferredSize) && w < bestW));
    if (better) {
      best = at;
      bestW = w;
      bestH = h;
    }
    at += 2 + w * h;
  }
  if (best == data.size()) return false;
  *width = static_cast<int>(bestW);
  *height = static_cast<int>(bestH);
  argb->assign(data.begin() + static_cast<std::ptrdiff_t>(best + 2),
               data.begin() + static_cast<std::ptrdiff_t>(best + 2 + bestW * bestH));
  return true;
}

void x11BringToFront(X11WindowId id) {
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  if (!display || !existsLocked(display, static_cast<Window>(id))) return;
  const Window window = static_cast<Window>(id);
  x11::ErrorTrap trap(display);
  // Mapping comes before raising and activating, as an iconic window has to be shown again first.
  if (iconicLocked(display, window)) XMapWindow(display, window);
  XRaiseWindow(display, window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: honoured without focus-stealing checks
  event.xclient.data.l[1] = CurrentTime;
  // Activation is a request to the window manager, which listens on the root window with these
  // substructure masks. Nothing here waits for it to act, so the window may not be active yet on
  // return.
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

X11WindowId x11ActiveWindow() {
  std::lock_guard<std::mutex> lock(x11::queryMutex());
  Display* display = x11::queryDisplay();
  if (!display) return 0;
  const auto active = cardinals(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() ? 0 : active[0];
}

std::string processImageFileName(std::uint32_t processId) {
  if (processId == 0) return {};
  std::error_code error;
  // The overload with an error code reports a missing process or denied access without throwing.
  auto target =
      std::filesystem::read_symlink("/proc/" + std::to_string(processId) + "/exe", error);
  if (error) return {};
  std::string name = target.filename().string();
  const std::string deleted = " (deleted)";
  // Linux appends this mark to the link when the executable has been removed or replaced while
  // running, so "app (deleted)" becomes "app". The strict size test keeps the name from being cut
  // to nothing.
  if (name.size() > deleted.size() &&
      name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
    name.resize(name.size() - deleted.size());
  }
  // File names are bytes; the name is shown and stored as text.
  return sanitizeUtf8(name);
}

// Holds a private connection, used without queryMutex, since draining events on the shared one
// would mix with other threads' work. There is at most one outstanding ping per window. The
// display may be null, in which case hung reports false.
struct X11PingTracker::State {
  Display* display = nullptr;
  std::chrono::milliseconds hungAfter{2000};
  long nextStamp = 1;
  struct Outstanding {
    long stamp = 0;
    std::chrono::steady_clock::time_point sentAt;
  };
  std::map<X11WindowId, Outstanding> outstanding;
};

X11PingTracker::X11PingTracker(std::chrono::milliseconds hungAfter)
    : state_(std::make_unique<State>()) {
  state_->hungAfter = hungAfter;
  state_->display = x11::openDisplay();
}

X11PingTracker::~X11PingTracker() {
  x11::closeDisplay(state_->display);
}

bool X11PingTracker::hung(X11WindowId id) {
  Display* display = state_->display;
  if (!display || id == 0) return false;
  const Atom protocols = atom(display, "WM_PROTOCOLS");
  const Atom ping = atom(display, "_NET_WM_PING");
  // Drains what has already arrived, without waiting, before judging any window, so an answer that
  // came between two calls counts. Answers for other windows are settled here too.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.message_type != protocols ||
        static_cast<Atom>(event.xclient.data.l[0]) != ping) {
      continue;
    }
    const auto it = state_->outstanding.find(static_cast<X11WindowId>(event.xclient.data.l[2]));
    // An answer clears the entry only if it carries the stamp of the ping still out; a reply to
    // another ping does not count.
    if (it != state_->outstanding.end() && it->second.stamp == event.xclient.data.l[1]) {
      state_->outstanding.erase(it);
    }
  }
  const Window window = static_cast<Window>(id);
  const Window root = DefaultRootWindow(display);
  // Answers come back to the root window with the substructure masks; listen
  // there only while a ping is out, or every change of every top-level
  // window would pile up in the queue of a capture that runs for hours.
  if (state_->outstanding.empty()) XSelectInput(display, root, NoEventMask);
  const auto now = std::chrono::steady_clock::now();
  const auto it = state_->outstanding.find(id);
  // With a ping out, no second one is sent, so the time runs from the first. At the default of
  // 2000 ms, a call after 1500 ms returns false and one after 2000 ms true.
  if (it != state_->outstanding.end()) return now - it->second.sentAt >= state_->hungAfter;

  x11::ErrorTrap trap(display);
  Atom* list = nullptr;
  int count = 0;
  bool takesPart = false;
  if (XGetWMProtocols(display, window, &list, &count)) {
    for (int i = 0; i < count; ++i) takesPart = takesPart || list[i] == ping;
    XFree(list);
  }
  if (!takesPart) return false;
  // Selected before the ping is sent; otherwise a quick answer could reach the root window while
  // nobody listens and be lost.
  XSelectInput(display, root, SubstructureNotifyMask);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = state_->nextStamp;
  event.xclient.data.l[2] = static_cast<long>(window);
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  // Recorded only if the server accepted the requests. A ping to a window that has just vanished
  // must not be waited for, or it would later count as hung.
  if (!trap.failedAfterSync()) state_->outstanding[id] = {state_->nextStamp, now};
  ++state_->nextStamp;
  return false;
}

}  // namespace halvit::os
