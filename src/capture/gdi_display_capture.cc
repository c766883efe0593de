/*
 * Captures one X11 display, or a region of it, by reading the screen on a thread of its own and
 * passing BGRA pixels to a callback. start() resolves the display's rectangle and launches the
 * pump, which reads a frame per period and looks the display up again about once a second. Losing
 * the display or the X server calls the ended callback, after which the thread idles until stop()
 * joins it.
 */
#include "capture/gdi_display_capture.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "diagnostics/events.h"
#include "os/x11_capture.h"
#include "os/x11_display.h"

namespace halvit {
namespace {

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

GdiDisplayCapture::GdiDisplayCapture(int displayIndex, bool cursor, int fps)
    : displayIndex_(displayIndex), cursor_(cursor), fps_(captureFps(fps)) {}

// The pump calls these callbacks without a lock, so they are cleared only after stop() has joined
// it.
GdiDisplayCapture::~GdiDisplayCapture() {
  stop();
  bgraCallback_ = nullptr;
  endedCallback_ = nullptr;
  sizeChangedCallback_ = nullptr;
}

bool GdiDisplayCapture::resolveScreenRect(Rect* rect, std::string* method) {
  // Only the display asked for: capturing another one in its place would show
  // the wall something the user never chose.
  os::X11Monitor monitor;
  if (!os::x11Monitor(displayIndex_, &monitor)) return false;
  // The first success after start() pins the monitor's name. If the index later refers to another
  // monitor, the lookup fails instead of switching to it.
  if (!monitorName_.empty() && monitor.name != monitorName_) return false;
  if (monitor.width <= 0 || monitor.height <= 0) return false;
  monitorName_ = monitor.name;
  *rect = {monitor.x, monitor.y, monitor.x + monitor.width, monitor.y + monitor.height};
  *method = "monitor-index";
  return true;
}

// A previous run must have been stopped first, because assigning to a thread that is still
// joinable terminates the process.
bool GdiDisplayCapture::start() {
  std::string method;
  monitorName_.clear();
  startFailure_ = static_cast<int>(CaptureStartFailure::Generic);
  if (!resolveScreenRect(&screenRect_, &method)) {
    startFailure_ = static_cast<int>(CaptureStartFailure::NotFound);
    emitEvent("capture.start_failed", "capture", "error",
              "X11 GetImage display capture could not resolve a screen rect",
              {{"backend", "gdi"}, {"outputIndex", displayIndex_}}, "", "");
    return false;
  }
  const int W = screenRect_.right - screenRect_.left;
  const int H = screenRect_.bottom - screenRect_.top;
  const CaptureRegion region = region_.load();
  int fw = W;
  int fh = H;
  // A region with either side below 1 means the whole display. Otherwise each side is capped:
  // 2000x500 on a 1920x1080 display gives 1920x500.
  if (region.width >= 1 && region.height >= 1) {
    fw = std::min(W, region.width);
    fh = std::min(H, region.height);
  }
  if (fw < 1 || fh < 1) return false;
  frameWidth_ = fw;
  frameHeight_ = fh;
  lastErrorReportMs_ = 0;
  emitEvent("capture.start", "capture", "info",
            "X11 GetImage capturing display " + std::to_string(displayIndex_) + " at " +
                std::to_string(fw) + "x" + std::to_string(fh) + ", pump " +
                std::to_string(fps_) + "fps (rect via " + method + ")",
            {{"kind", "display"},
             {"outputIndex", displayIndex_},
             {"width", fw},
             {"height", fh},
             {"pumpFps", fps_},
             {"cursor", cursor_},
             {"cropW", region.width},
             {"cropH", region.height},
             {"backend", "gdi"},
             {"rectSource", method}},
            "", "");
  // Set before the thread exists, or the pump could see false and leave at once.
  running_ = true;
  pumpThread_ = std::thread([this] { runPump(); });
  return true;
}

void GdiDisplayCapture::runPump() {
  const std::int64_t period = 1000 / fps_;
  const int refreshEvery = std::max(1, fps_);
  // Starts one short of the limit so that the first pass already looks the display up: at 30 fps,
  // 29 becomes 30, then every 30th pass follows.
  int counter = refreshEvery - 1;
  bool ended = false;
  while (running_) {
    const std::int64_t started = steadyMs();
    if (++counter >= refreshEvery) {
      counter = 0;
      Rect fresh;
      std::string method;
      if (resolveScreenRect(&fresh, &method)) {
        // The whole rectangle is compared, so a display that only moved also triggers the size
        // callback.
        if (fresh.right - fresh.left > 0 && !(fresh == screenRect_)) {
          screenRect_ = fresh;
          if (sizeChangedCallback_) {
            sizeChangedCallback_(fresh.right - fresh.left, fresh.bottom - fresh.top);
          }
        }
      } else if (!os::x11Monitors().empty()) {
        // The display is gone: end once, capture nothing more.
        if (!ended) {
          ended = true;
          if (endedCallback_) endedCallback_();
        }
      }
    }
    // The thread keeps looping here instead of returning, and `ended` is never reset, so a display
    // that comes back is not captured until the next start().
    if (ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(1, period)));
      continue;
    }

    const int W = screenRect_.right - screenRect_.left;
    const int H = screenRect_.bottom - screenRect_.top;
    // Loaded anew for each frame, so a changed region takes effect without a restart.
    const CaptureRegion region = region_.load();
    const CaptureRegion crop = regionWithinFrame(region, W, H);
    int x = crop.x, y = crop.y, w = crop.width, h = crop.height;
    // Both sides are rounded down to even numbers, 1365 to 1364; a side of 1 becomes 0 and the
    // frame is skipped.
    w &= ~1;
    h &= ~1;
    if (w > 0 && h > 0) {
      // Opened on the pump thread at first need; a failed open is tried again on the next pass.
      if (!reader_) {
        os::HRESULT hr = os::S_OK;
        std::string error;
        reader_ = os::X11ScreenReader::open(os::X11ScreenReader::Method::GetImage, &hr, &error);
      }
      // The crop is relative to the display, the read to the whole screen: x 100 on a display
      // starting at 1920 reads from 2020.
      const bool copied =
          reader_ && os::succeeded(reader_->read(screenRect_.left + x, screenRect_.top + y, w, h));
      if (copied) {
        if (cursor_) reader_->drawCursor(screenRect_.left + x, screenRect_.top + y);
        frameWidth_ = w;
        frameHeight_ = h;
        if (bgraCallback_) bgraCallback_(reader_->pixels(), w, h, reader_->stride(), 0);
      } else if (reader_ && reader_->serverLost()) {
        // The X server went away: nothing will be read again, end as a
        // lost display does.
        ended = true;
        if (endedCallback_) endedCallback_();
      } else {
        const std::int64_t now = steadyMs();
        // Failures can repeat with every frame, so reports are kept more than five seconds apart.
        if (now - lastErrorReportMs_.load() > 5000) {
          emitEvent("capture.frame_error", "capture", "warn",
                    "X11 GetImage failed for display " + std::to_string(displayIndex_),
                    {{"outputIndex", displayIndex_}, {"backend", "gdi"}}, "", "");
          lastErrorReportMs_ = now;
        }
      }
    }
    // Time spent on the frame is taken off the sleep: at 30 fps the period is 33 ms, so 12 ms of
    // work leaves 21. An overrun still sleeps 1 ms, and lost time is not made up.
    const std::int64_t wait = std::max<std::int64_t>(1, started + period - steadyMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
}

// Waits for the frame in progress, callbacks included, so it must not be called from one of them.
// Repeated calls do nothing more.
void GdiDisplayCapture::stop() {
  running_ = false;
  if (pumpThread_.joinable()) pumpThread_.join();
  // Released only after the join, since the pump uses the reader without a lock.
  reader_.reset();
}

}  // namespace halvit
