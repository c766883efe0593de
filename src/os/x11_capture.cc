#include "os/x11_capture.h"

#include "os/x11_internal.h"  // Xlib first: the extension headers need it
#include "os/capture_read_schedule.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <chrono>
#include <cstdint>
#include <cstring>


namespace halvit::os {
namespace {

std::atomic<bool> shmRefused{false};
std::atomic<bool> itemStartsFail{false};

// Maps every page of a fresh segment into this process now. Left to the
// first read, the pages fault in one by one in the thread that converts the
// picture: on a busy machine that held the first frames of a new stream back
// by hundreds of milliseconds.
void mapEveryPage(void* address, std::size_t bytes) {
  if (madvise(address, bytes, MADV_POPULATE_WRITE) == 0) return;
  // Kernels before 5.14: a byte of each page.
  auto* bytesAt = static_cast<volatile std::uint8_t*>(address);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t at = 0; at < bytes; at += page) bytesAt[at] = 0;
}

std::int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A shared-memory segment with an image header over it, re-made when the
// requested size outgrows it. Falls back to XGetImage when shared memory
// cannot be attached.
class PictureReader {
 public:
  PictureReader(Display* display, bool useShm) : display_(display), useShm_(useShm) {}
  ~PictureReader() { release(); }

  // Set while a consumer holds the last picture (see X11CapturedFrame::hold):
  // the owner reads into another reader meanwhile.
  std::atomic<bool> held{false};

  // Before the connection closes while a picture may still be held: the
  // server lets go of the segment, the pixels stay mapped here until this
  // reader is destroyed.
  void leaveServer() {
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    detachFromServer();
    display_ = nullptr;
  }

  bool usesShm() const { return useShm_; }

  // Reads (x, y, w, h) of `drawable`; the picture stays valid until the next
  // read. E_FAIL when the server refused, kPixelFormatUnsupported when its
  // pixels are not 32 bits each.
  HRESULT read(Drawable drawable, Visual* visual, int depth, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return E_INVALIDARG;
    if (useShm_) {
      const HRESULT hr = readShm(drawable, visual, depth, x, y, w, h);
      if (failed(hr) && !attachFailed_) return hr;
      if (failed(hr)) useShm_ = false;  // fall through to GetImage for good
    }
    if (!useShm_) {
      if (plain_) XDestroyImage(plain_);
      x11::ErrorTrap trap(display_);
      plain_ = XGetImage(display_, drawable, x, y, static_cast<unsigned>(w),
                         static_cast<unsigned>(h), AllPlanes, ZPixmap);
      const bool refused = !plain_ || trap.failed();
      if (refused || plain_->bits_per_pixel != 32) {
        if (plain_) XDestroyImage(plain_);
        plain_ = nullptr;
        return refused ? E_FAIL : kPixelFormatUnsupported;
      }
      current_ = plain_;
    }
    return S_OK;
  }

  std::uint8_t* pixels() const { return current_ ? reinterpret_cast<std::uint8_t*>(current_->data) : nullptr; }
  int stride() const { return current_ ? current_->bytes_per_line : 0; }
  int width() const { return current_ ? current_->width : 0; }
  int height() const { return current_ ? current_->height : 0; }

 private:
  HRESULT readShm(Drawable drawable, Visual* visual, int depth, int x, int y, int w, int h) {
    if (!image_ || image_->width != w || image_->height != h || depth != depth_) {
      if (image_) {
        image_->data = nullptr;  // the segment is not the image's to free
        XDestroyImage(image_);
        image_ = nullptr;
      }
      const std::size_t needed = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
      if (needed > capacity_ && !attach(needed)) return E_FAIL;
      image_ = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap,
                               segment_.shmaddr, &segment_, static_cast<unsigned>(w),
                               static_cast<unsigned>(h));
      const bool wrongFormat = image_ && image_->bits_per_pixel != 32;
      if (!image_ || wrongFormat ||
          static_cast<std::size_t>(image_->bytes_per_line) * h > capacity_) {
        if (image_) {
          image_->data = nullptr;
          XDestroyImage(image_);
        }
        image_ = nullptr;
        return wrongFormat ? kPixelFormatUnsupported : E_FAIL;
      }
      depth_ = depth;
    }
    x11::ErrorTrap trap(display_);
    const Bool ok = XShmGetImage(display_, drawable, image_, x, y, AllPlanes);
    if (!ok || trap.failed()) return E_FAIL;
    current_ = image_;
    return S_OK;
  }

  bool attach(std::size_t bytes) {
    detach();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
      attachFailed_ = true;
      return false;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      attachFailed_ = true;
      return false;
    }
    mapEveryPage(address, bytes);
    segment_.shmid = id;
    segment_.shmaddr = static_cast<char*>(address);
    segment_.readOnly = False;
    x11::ErrorTrap trap(display_);
    const Bool ok = XShmAttach(display_, &segment_);
    const bool failed = !ok || trap.failedAfterSync();
    // Marked for removal now: it goes away with the last detach.
    shmctl(id, IPC_RMID, nullptr);
    if (failed) {
      shmdt(segment_.shmaddr);
      segment_.shmaddr = nullptr;
      attachFailed_ = true;
      return false;
    }
    attached_ = true;
    capacity_ = bytes;
    return true;
  }

  // A server that went away has let go of the segment itself, and any
  // request on its broken connection would wait for ever.
  void detachFromServer() {
    if (attached_ && display_ && !x11::connectionLost(display_)) {
      XShmDetach(display_, &segment_);
      XSync(display_, False);
    }
    attached_ = false;
  }

  void detach() {
    detachFromServer();
    if (segment_.shmaddr) shmdt(segment_.shmaddr);
    segment_.shmaddr = nullptr;
    capacity_ = 0;
  }

  void release() {
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (plain_) XDestroyImage(plain_);
    plain_ = nullptr;
    current_ = nullptr;
    detach();
  }

  Display* display_;
  bool useShm_;
  bool attachFailed_ = false;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
  std::size_t capacity_ = 0;
  XImage* image_ = nullptr;
  XImage* plain_ = nullptr;
  XImage* current_ = nullptr;
  int depth_ = 0;
};

bool shmOffered(Display* display) { return !shmRefused.load() && XShmQueryExtension(display); }

}  // namespace

namespace x11knobs {
void refuseSharedMemory(bool refuse) { shmRefused = refuse; }
void failItemStarts(bool fail) { itemStartsFail = fail; }
}  // namespace x11knobs

// ---------------------------------------------------------------------------
// Capture items

struct X11CaptureItem::Impl {
  Display* display = nullptr;
  bool isWindow = false;
  Window window = 0;  // the captured window, or the root for a monitor
  X11Monitor monitor;  // for a monitor item
  Visual* visual = nullptr;
  int depth = 0;
  Pixmap pixmap = 0;  // the window's Composite pixmap
  Damage damage = 0;
  int damageEvent = 0;
  int randrEvent = 0;
  int contentWidth = 0;
  int contentHeight = 0;
  bool useShm = false;
  // Read-back buffers; a held one may outlive the item (see leaveServer).
  std::vector<std::shared_ptr<PictureReader>> readers;

  ~Impl() {
    if (!display) return;
    // Nothing to undo on a server that went away.
    if (!x11::connectionLost(display)) {
      x11::ErrorTrap trap(display);
      if (damage) XDamageDestroy(display, damage);
      if (pixmap) XFreePixmap(display, pixmap);
      if (isWindow && window) XCompositeUnredirectWindow(display, window, CompositeRedirectAutomatic);
    }
    for (const auto& reader : readers) reader->leaveServer();
    readers.clear();
    x11::closeDisplay(display);
  }

  // A reader no consumer holds, made when all are held and there is room;
  // null when every one is held.
  std::shared_ptr<PictureReader> freeReader() {
    for (const auto& reader : readers) {
      if (!reader->held.load(std::memory_order_acquire)) return reader;
    }
    if (readers.size() >= kReadBackBuffers) return nullptr;
    readers.push_back(std::make_shared<PictureReader>(display, useShm));
    return readers.back();
  }

  // The consumer holds the newest picture while the next one is read, and lets
  // it go as it takes the one after, moments after that is published: a read
  // finds both held only while the consumer is late, and then waits briefly
  // (kHeldRetryUs). A third 1080p buffer would cost 8 MB for that moment.
  static constexpr std::size_t kReadBackBuffers = 2;

  // A resized or re-mapped window gets a new backing pixmap.
  void nameWindowPixmap() {
    x11::ErrorTrap trap(display);
    if (pixmap) XFreePixmap(display, pixmap);
    pixmap = XCompositeNameWindowPixmap(display, window);
    if (trap.failedAfterSync()) pixmap = 0;
  }
};

X11CaptureItem::X11CaptureItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  initialWidth_ = impl_->contentWidth;
  initialHeight_ = impl_->contentHeight;
  poolSize_ = (static_cast<std::uint64_t>(initialWidth_) << 32) |
              static_cast<std::uint32_t>(initialHeight_);
}

X11CaptureItem::~X11CaptureItem() {
  stop();
  if (wakePipe_[0] >= 0) close(wakePipe_[0]);
  if (wakePipe_[1] >= 0) close(wakePipe_[1]);
}

std::unique_ptr<X11CaptureItem> X11CaptureItem::forMonitor(int index, std::string* error) {
  X11Monitor monitor;
  if (!x11Monitor(index, &monitor)) {
    *error = "display " + std::to_string(index) + " not found";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->display = x11::openDisplay();
  if (!impl->display) {
    *error = "XOpenDisplay failed";
    return nullptr;
  }
  Display* display = impl->display;
  int errorBase = 0;
  if (!XDamageQueryExtension(display, &impl->damageEvent, &errorBase)) {
    *error = "the X server offers no Damage extension";
    return nullptr;
  }
  XRRQueryExtension(display, &impl->randrEvent, &errorBase);
  impl->window = DefaultRootWindow(display);
  impl->monitor = monitor;
  impl->visual = DefaultVisual(display, DefaultScreen(display));
  impl->depth = DefaultDepth(display, DefaultScreen(display));
  impl->contentWidth = monitor.width;
  impl->contentHeight = monitor.height;
  impl->damage = XDamageCreate(display, impl->window, XDamageReportNonEmpty);
  XRRSelectInput(display, impl->window, RRScreenChangeNotifyMask);
  impl->useShm = shmOffered(display);
  XSync(display, False);
  return std::unique_ptr<X11CaptureItem>(new X11CaptureItem(std::move(impl)));
}

std::unique_ptr<X11CaptureItem> X11CaptureItem::forWindow(X11WindowId id, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->display = x11::openDisplay();
  if (!impl->display) {
    *error = "XOpenDisplay failed";
    return nullptr;
  }
  Display* display = impl->display;
  int eventBase = 0;
  int errorBase = 0;
  if (!XCompositeQueryExtension(display, &eventBase, &errorBase) ||
      !XDamageQueryExtension(display, &impl->damageEvent, &errorBase)) {
    *error = "the X server offers no Composite or Damage extension";
    return nullptr;
  }
  const Window window = static_cast<Window>(id);
  x11::ErrorTrap trap(display);
  XWindowAttributes attributes;
  if (id == 0 || !XGetWindowAttributes(display, window, &attributes) || trap.failed()) {
    *error = "window not found";
    return nullptr;
  }
  impl->isWindow = true;
  impl->window = window;
  impl->visual = attributes.visual;
  impl->depth = attributes.depth;
  impl->contentWidth = attributes.width;
  impl->contentHeight = attributes.height;
  XSelectInput(display, window, StructureNotifyMask);
  XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
  impl->damage = XDamageCreate(display, window, XDamageReportNonEmpty);
  if (trap.failedAfterSync()) {
    *error = "window not found";
    return nullptr;
  }
  impl->nameWindowPixmap();
  impl->useShm = shmOffered(display);
  return std::unique_ptr<X11CaptureItem>(new X11CaptureItem(std::move(impl)));
}

void X11CaptureItem::recreate(int width, int height) {
  poolSize_ = (static_cast<std::uint64_t>(width) << 32) | static_cast<std::uint32_t>(height);
}

bool X11CaptureItem::start(Handlers handlers) {
  if (thread_.joinable() || itemStartsFail) return false;
  if (wakePipe_[0] < 0 && pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  handlers_ = std::move(handlers);
  stopRequested_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void X11CaptureItem::stop() {
  if (!thread_.joinable()) return;
  stopRequested_ = true;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(wakePipe_[1], &byte, 1);
  thread_.join();
  char drain[16];
  while (read(wakePipe_[0], drain, sizeof(drain)) > 0) {
  }
}

void X11CaptureItem::run() {
  Impl& item = *impl_;
  Display* display = item.display;
  // Right after a resize an application repaints for a moment; keep reading
  // for a while so the new size can settle even if it then stays still.
  constexpr std::int64_t kResizeBurstUs = 400'000;
  // A read that found every buffer held tries again this soon.
  constexpr std::int64_t kHeldRetryUs = 2'000;
  bool pending = true;  // the first picture is read at once
  std::int64_t nextReadUs = 0;
  std::int64_t burstUntilUs = 0;
  const std::int64_t intervalUs = std::max<std::int64_t>(minIntervalUs_, 1000);

  // Monitor changes made through RandR 1.5 monitor requests send no screen
  // change event: look at the monitor list now and then as well.
  constexpr std::int64_t kMonitorCheckUs = 500'000;
  std::int64_t nextMonitorCheckUs = steadyUs() + kMonitorCheckUs;

  while (!stopRequested_) {
    // Take what the server sent; a server that went away closes the item.
    bool closed = x11::connectionLost(display);
    bool checkMonitor = false;
    if (!item.isWindow && steadyUs() >= nextMonitorCheckUs) {
      nextMonitorCheckUs = steadyUs() + kMonitorCheckUs;
      checkMonitor = true;
    }
    while (!closed && XPending(display) > 0 && !x11::connectionLost(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == item.damageEvent + XDamageNotify) {
        // The damage is cleared when the picture is read, not here: until
        // then the server sends no further notice, so a client drawing in
        // many steps wakes this thread once per read, not once per step.
        pending = true;
      } else if (item.isWindow && event.type == DestroyNotify &&
                 event.xdestroywindow.window == item.window) {
        closed = true;
      } else if (item.isWindow && event.type == ConfigureNotify &&
                 event.xconfigure.window == item.window) {
        if (event.xconfigure.width != item.contentWidth ||
            event.xconfigure.height != item.contentHeight) {
          item.contentWidth = event.xconfigure.width;
          item.contentHeight = event.xconfigure.height;
          item.nameWindowPixmap();
          pending = true;
          burstUntilUs = steadyUs() + kResizeBurstUs;
        }
      } else if (item.isWindow && event.type == MapNotify &&
                 event.xmap.window == item.window) {
        item.nameWindowPixmap();
        pending = true;
      } else if (!item.isWindow && item.randrEvent &&
                 event.type == item.randrEvent + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        checkMonitor = true;
      }
    }
    closed = closed || x11::connectionLost(display);
    if (checkMonitor && !closed) {
      {
        X11Monitor now;
        if (!x11Monitor(item.monitor.index, &now) || now.name != item.monitor.name) {
          closed = true;
        } else if (now.x != item.monitor.x || now.y != item.monitor.y ||
                   now.width != item.monitor.width || now.height != item.monitor.height) {
          item.monitor = now;
          item.contentWidth = now.width;
          item.contentHeight = now.height;
          pending = true;
          burstUntilUs = steadyUs() + kResizeBurstUs;
        }
      }
    }
    if (closed) {
      if (handlers_.closed) handlers_.closed();
      return;
    }

    const std::int64_t now = steadyUs();
    const bool want = pending || now < burstUntilUs;
    std::int64_t waitUs = -1;
    if (want) waitUs = std::max<std::int64_t>(0, nextReadUs - now);
    if (want && waitUs == 0) {
      pending = false;
      nextReadUs = nextCaptureReadUs(nextReadUs, now, intervalUs);
      const std::uint64_t pool = poolSize_.load();
      const int poolW = static_cast<int>(pool >> 32);
      const int poolH = static_cast<int>(pool & 0xFFFFFFFFu);
      const int readW = std::min(poolW, item.contentWidth);
      const int readH = std::min(poolH, item.contentHeight);
      Drawable source = item.isWindow ? item.pixmap : item.window;
      const int sx = item.isWindow ? 0 : item.monitor.x;
      const int sy = item.isWindow ? 0 : item.monitor.y;
      if (item.isWindow && !source) {
        // The pixmap could not be named (the window was between a manager's
        // unmap and map): try again shortly.
        item.nameWindowPixmap();
        source = item.pixmap;
        if (!source) {
          pending = true;
          nextReadUs = now + 100'000;
          continue;
        }
      }
      std::shared_ptr<PictureReader> reader = item.freeReader();
      if (!reader) {
        // Every buffer is still held: read once the consumer lets one go.
        pending = true;
        nextReadUs = now + kHeldRetryUs;
        continue;
      }
      // Whatever is drawn from here on is news for the next read.
      if (item.damage) XDamageSubtract(display, item.damage, 0, 0);
      const HRESULT readResult = source && readW > 0 && readH > 0
                                     ? reader->read(source, item.visual, item.depth, sx, sy, readW, readH)
                                     : S_FALSE;
      if (failed(readResult)) {
        // Lost with the server: the loop closes the item instead.
        if (!x11::connectionLost(display) && handlers_.readFailed) handlers_.readFailed(readResult);
      } else if (readResult == S_OK) {
        std::uint8_t* pixels = reader->pixels();
        const int stride = reader->stride();
        if (cursor_) {
          int originX = sx;
          int originY = sy;
          if (item.isWindow) {
            Window child = 0;
            x11::ErrorTrap trap(display);
            XTranslateCoordinates(display, item.window, DefaultRootWindow(display), 0, 0,
                                  &originX, &originY, &child);
          }
          x11::drawCursor(display, pixels, stride, readW, readH, originX, originY);
        }
        X11CapturedFrame frame;
        frame.pixels = pixels;
        frame.stride = stride;
        frame.width = readW;
        frame.height = readH;
        frame.contentWidth = item.contentWidth;
        frame.contentHeight = item.contentHeight;
        frame.timestampUs = steadyUs();
        reader->held.store(true, std::memory_order_relaxed);
        frame.hold = std::shared_ptr<const void>(
            pixels, [reader](const void*) { reader->held.store(false, std::memory_order_release); });
        if (handlers_.frameArrived) handlers_.frameArrived(frame);
      }
      continue;
    }

    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (XPending(display) > 0) continue;
    int timeoutMs = -1;
    if (want) timeoutMs = static_cast<int>((waitUs + 999) / 1000);
    else if (burstUntilUs > now) timeoutMs = static_cast<int>((burstUntilUs - now + 999) / 1000);
    if (!item.isWindow) {
      const int untilCheck = static_cast<int>(std::max<std::int64_t>(0, nextMonitorCheckUs - now) / 1000 + 1);
      timeoutMs = timeoutMs < 0 ? untilCheck : std::min(timeoutMs, untilCheck);
    }
    poll(fds, 2, timeoutMs);
  }
}

// ---------------------------------------------------------------------------
// Screen reader

struct X11ScreenReader::Impl {
  Display* display = nullptr;
  std::unique_ptr<PictureReader> reader;
  Damage damage = 0;
  int damageEvent = 0;
  int randrEvent = 0;
  ~Impl() {
    if (!display) return;
    if (damage && !x11::connectionLost(display)) XDamageDestroy(display, damage);
    reader.reset();
    x11::closeDisplay(display);
  }
};

X11ScreenReader::X11ScreenReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenReader::~X11ScreenReader() = default;

std::unique_ptr<X11ScreenReader> X11ScreenReader::open(Method method, HRESULT* hr,
                                                       std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->display = x11::openDisplay();
  if (!impl->display) {
    *hr = E_FAIL;
    *error = "XOpenDisplay";
    return nullptr;
  }
  const bool shm = method == Method::SharedMemory;
  if (shm && !shmOffered(impl->display)) {
    *hr = E_UNEXPECTED;
    *error = "XShmQueryExtension";
    return nullptr;
  }
  impl->reader = std::make_unique<PictureReader>(impl->display, shm);
  return std::unique_ptr<X11ScreenReader>(new X11ScreenReader(std::move(impl)));
}

HRESULT X11ScreenReader::read(int x, int y, int width, int height) {
  Display* display = impl_->display;
  const int screen = DefaultScreen(display);
  const HRESULT hr = impl_->reader->read(DefaultRootWindow(display), DefaultVisual(display, screen),
                                         DefaultDepth(display, screen), x, y, width, height);
  if (failed(hr)) return hr;
  pixels_ = impl_->reader->pixels();
  stride_ = impl_->reader->stride();
  width_ = impl_->reader->width();
  height_ = impl_->reader->height();
  return S_OK;
}

bool X11ScreenReader::serverLost() const { return x11::connectionLost(impl_->display); }

void X11ScreenReader::drawCursor(int originX, int originY) {
  if (!pixels_) return;
  x11::drawCursor(impl_->display, pixels_, stride_, width_, height_, originX, originY);
}

void X11ScreenReader::watchChanges() {
  Display* display = impl_->display;
  if (impl_->damage) return;
  int errorBase = 0;
  const Window root = DefaultRootWindow(display);
  if (XDamageQueryExtension(display, &impl_->damageEvent, &errorBase)) {
    impl_->damage = XDamageCreate(display, root, XDamageReportNonEmpty);
  }
  if (XRRQueryExtension(display, &impl_->randrEvent, &errorBase)) {
    XRRSelectInput(display, root, RRScreenChangeNotifyMask);
  } else {
    impl_->randrEvent = 0;
  }
  // Everything counts as new until the first report arrives.
  damaged_ = true;
  XSync(display, False);
}

void X11ScreenReader::drain() {
  Display* display = impl_->display;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (impl_->damage && event.type == impl_->damageEvent + XDamageNotify) {
      XDamageSubtract(display, impl_->damage, 0, 0);
      damaged_ = true;
    } else if (impl_->randrEvent && event.type == impl_->randrEvent + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      screenChanged_ = true;
      damaged_ = true;
    }
  }
}

bool X11ScreenReader::takeDamage() {
  drain();
  if (!impl_->damage) return true;  // no Damage extension: every read is new
  return std::exchange(damaged_, false);
}

bool X11ScreenReader::takeScreenChange() {
  drain();
  return std::exchange(screenChanged_, false);
}

}  // namespace halvit::os
