/*
 * Captures one monitor by polling an X11 screen reader on a pump thread and handing BGRA copies to
 * a callback at a steady rate. start opens the reader through setupDuplication and then launches
 * runPump, which alternates grabFrame with delivery until stop clears running_ and joins it.
 * grabFrame reports its outcome in DXGI error codes, by which the pump tells a quiet screen from a
 * lost display or a failed read. A lost display is set up again on the pump thread itself, so
 * reader_ and the desktop rectangle belong to that thread while it runs. Cropped pixels pass
 * through frameBuffer_ under frameMutex_.
 */
#include "capture/dxgi_duplication_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "diagnostics/events.h"
#include "os/d3d11.h"
#include "os/x11_capture.h"
#include "os/x11_display.h"

namespace halvit {
namespace {

// Each of these has the failure bit set, so os::failed is true even for a timeout, which here just
// means that nothing changed on screen.
constexpr os::HRESULT DXGI_ERROR_WAIT_TIMEOUT = static_cast<os::HRESULT>(0x887A0027u);
constexpr os::HRESULT DXGI_ERROR_ACCESS_LOST = static_cast<os::HRESULT>(0x887A0026u);
constexpr os::HRESULT DXGI_ERROR_INVALID_CALL = static_cast<os::HRESULT>(0x887A0001u);

// Monotonic, so a change of the wall clock can neither stall deliveries nor bring them forward.
std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string hresultHex(std::uint32_t hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", hr);
  return text;
}

DxgiDuplicationCapture::DxgiDuplicationCapture(int displayIndex, bool cursor, int fps)
    : displayIndex_(displayIndex), cursorRequested_(cursor), fps_(captureFps(fps)) {}

DxgiDuplicationCapture::~DxgiDuplicationCapture() {
  // Joins the pump first; clearing a callback while the pump could still run it would be a race.
  stop();
  bgraCallback_ = nullptr;
  endedCallback_ = nullptr;
  sizeChangedCallback_ = nullptr;
}

bool DxgiDuplicationCapture::setupDuplication(std::string* error) {
  // The old reader goes before anything can fail, so after a failed setup reader_ is null. runPump
  // relies on that to know that the display is still away.
  releaseDuplication();
  os::HRESULT hr = os::S_OK;
  std::string step;
  reader_ = os::X11ScreenReader::open(os::X11ScreenReader::Method::SharedMemory, &hr, &step);
  if (!reader_) {
    *error = step + " " + hresultHex(static_cast<std::uint32_t>(hr));
    if (hr == os::E_UNEXPECTED) {
      *error += " (unavailable in this session - the X server offers no shared memory to this client)";
    }
    return false;
  }
  os::X11Monitor monitor;
  // The display is the one that was started; a different monitor that took
  // its index is not it.
  if (!os::x11Monitor(displayIndex_, &monitor) ||
      (!monitorName_.empty() && monitor.name != monitorName_)) {
    *error = "XRRGetMonitors(" + std::to_string(displayIndex_) + ") " +
             hresultHex(static_cast<std::uint32_t>(os::DXGI_ERROR_NOT_FOUND)) +
             " (display not found)";
    reader_.reset();
    return false;
  }
  // Called on the new reader before grabFrame first asks it for damage.
  reader_->watchChanges();
  monitorName_ = monitor.name;
  desktopX_ = monitor.x;
  desktopY_ = monitor.y;
  // Worked out before the old size is overwritten. A zero width means no earlier setup, so the
  // first one reports no change; going from 1920x1080 to 2560x1440 does. A monitor that merely
  // moved is set up again without a report.
  const bool changed = desktopWidth_ != 0 &&
                       (monitor.width != desktopWidth_ || monitor.height != desktopHeight_);
  desktopWidth_ = monitor.width;
  desktopHeight_ = monitor.height;
  const CaptureRegion region = region_.load();
  // Gives width() and height() a value before the first frame: a region of 800x600 on a 1920x1080
  // display reads as 800x600. storeCroppedFrame replaces it with the size really stored.
  if (region.width > 0 && region.height > 0) {
    frameWidth_ = std::min(desktopWidth_, region.width);
    frameHeight_ = std::min(desktopHeight_, region.height);
  } else {
    frameWidth_ = desktopWidth_;
    frameHeight_ = desktopHeight_;
  }
  if (changed && sizeChangedCallback_) sizeChangedCallback_(desktopWidth_, desktopHeight_);
  return true;
}

void DxgiDuplicationCapture::releaseDuplication() { reader_.reset(); }

os::HRESULT DxgiDuplicationCapture::grabFrame() {
  if (!reader_ || reader_->serverLost()) return DXGI_ERROR_ACCESS_LOST;
  if (reader_->takeScreenChange()) {
    // The monitor layout changed: the old rectangle may be wrong or gone.
    return DXGI_ERROR_ACCESS_LOST;
  }
  // Monitors changed through RandR monitor requests send no screen change:
  // look at ours now and then.
  const std::int64_t now = steadyMs();
  // Starts at 0, so the first grab checks at once, then about twice a second. Any move, resize or
  // rename counts as a loss, which makes the pump run setupDuplication with the new rectangle.
  if (now >= nextMonitorCheckMs_) {
    nextMonitorCheckMs_ = now + 500;
    os::X11Monitor monitor;
    if (!os::x11Monitor(displayIndex_, &monitor) || monitor.name != monitorName_ ||
        monitor.x != desktopX_ || monitor.y != desktopY_ || monitor.width != desktopWidth_ ||
        monitor.height != desktopHeight_) {
      return DXGI_ERROR_ACCESS_LOST;
    }
  }
  // No damage means no read from the server, so a still screen costs little; the pump goes on
  // sending the stored frame.
  if (!reader_->takeDamage()) {
    // A still screen with a new region: crop the last picture again, so the
    // change shows without waiting for the screen to change.
    if (reader_->pixels() && frameReady_ && !(region_.load() == storedRegion_)) {
      storeCroppedFrame(reader_->pixels(), reader_->width(), reader_->height(), reader_->stride());
      return os::S_OK;
    }
    return DXGI_ERROR_WAIT_TIMEOUT;
  }
  const os::HRESULT hr = reader_->read(desktopX_, desktopY_, desktopWidth_, desktopHeight_);
  // A lost server is a lost display, not a frame error: it will not answer again.
  if (reader_->serverLost()) return DXGI_ERROR_ACCESS_LOST;
  if (os::failed(hr)) return hr;
  storeCroppedFrame(reader_->pixels(), reader_->width(), reader_->height(), reader_->stride());
  return os::S_OK;
}

void DxgiDuplicationCapture::storeCroppedFrame(const std::uint8_t* data, int W, int H, int pitch) {
  const CaptureRegion region = region_.load();
  // Remembers the very value used for this crop. A setRegion that arrives after the load differs
  // from it, and the next grabFrame crops again.
  storedRegion_ = region;
  const CaptureRegion crop = regionWithinFrame(region, W, H);
  int x = crop.x, y = crop.y, w = crop.width, h = crop.height;
  std::lock_guard<std::mutex> lock(frameMutex_);
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  // Rows are stored without padding, which is why the pump can pass w * 4 as the stride.
  frameBuffer_.resize(rowBytes * static_cast<std::size_t>(h));
  for (int row = 0; row < h; ++row) {
    // With x = 100, y = 50 and a pitch of 7680, the first row starts at 50 * 7680 + 100 * 4 =
    // 384400 bytes.
    std::memcpy(frameBuffer_.data() + rowBytes * static_cast<std::size_t>(row),
                data + static_cast<std::size_t>(y + row) * pitch + static_cast<std::size_t>(x) * 4,
                rowBytes);
  }
  // The stored pair is read together with the pixels under the lock; the atomic pair below serves
  // width() and height(), which take no lock.
  storedWidth_ = w;
  storedHeight_ = h;
  frameWidth_ = w;
  frameHeight_ = h;
  frameReady_ = true;
}

void DxgiDuplicationCapture::runPump() {
  // Whole milliseconds: 60 fps gives 16 and 30 fps gives 33. fps_ must be at least 1 here.
  const std::int64_t period = 1000 / fps_;
  std::int64_t nextDelivery = 0;
  std::vector<std::uint8_t> copy;
  while (running_) {
    const os::HRESULT rc = grabFrame();
    if (os::failed(rc)) {
      // A quiet screen is no error: fall through to delivery, which may re-send the stored frame.
      if (rc == DXGI_ERROR_WAIT_TIMEOUT) {
      } else if (rc == DXGI_ERROR_ACCESS_LOST || rc == DXGI_ERROR_INVALID_CALL ||
                 rc == os::E_ACCESSDENIED) {
        // While reader_ is null every grabFrame fails at once, so this pause sets the pace of the
        // attempts to get the display back. stop may have to wait it out.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // stop may have been called during the pause; do not reopen the display then.
        if (running_) {
          std::string error;
          // The exchange lets the event and the ended callback through once per start, however
          // many attempts fail. The attempts themselves go on, and a later success resumes
          // delivery.
          if (!setupDuplication(&error) && !deviceLostReported_.exchange(true)) {
            emitEvent("capture.device_lost", "capture", "warn",
                      "X11 XShm lost display " + std::to_string(displayIndex_) +
                          " and could not re-acquire it: " + error,
                      {{"outputIndex", displayIndex_},
                       {"detail", error},
                       {"backend", "dxgi-duplication"}},
                      "", "");
            if (endedCallback_) endedCallback_();
          }
        }
      } else {
        ++errorsSinceReport_;
        const std::int64_t now = steadyMs();
        // At most one report in five seconds. After a first report with a count of 1, 39 further
        // errors are only counted, and the next one after the interval reports 40, itself
        // included.
        if (now - lastErrorReportMs_.load() > 5000) {
          const std::string hr = hresultHex(static_cast<std::uint32_t>(rc));
          emitEvent("capture.frame_error", "capture", "warn",
                    "X11 XShm frame error " + hr,
                    {{"hr", hr},
                     {"folded", errorsSinceReport_.exchange(0)},
                     {"outputIndex", displayIndex_},
                     {"backend", "dxgi-duplication"}},
                    "", "");
          lastErrorReportMs_ = now;
        }
      }
    }
    // Read again, since a grab or a recovery may have taken a while.
    const std::int64_t now = steadyMs();
    // After a lost display nothing is delivered until it comes back.
    const bool lost = deviceLostReported_.load() && !reader_;
    if (!lost && frameReady_ && bgraCallback_ && now >= nextDelivery) {
      int w = 0;
      int h = 0;
      {
        // Copied under the lock and delivered outside it, so a slow callback does not hold the
        // frame.
        std::lock_guard<std::mutex> lock(frameMutex_);
        copy.assign(frameBuffer_.begin(), frameBuffer_.end());
        w = storedWidth_;
        h = storedHeight_;
      }
      if (!copy.empty()) bgraCallback_(copy.data(), w, h, w * 4, 0);
      // Counted from this delivery, not from the planned time: after a stall the pump does not
      // send a burst to catch up.
      nextDelivery = now + period;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool DxgiDuplicationCapture::start() {
  std::string error;
  // An empty name lets the first setup accept whatever monitor has the index; from then on the
  // name must match.
  monitorName_.clear();
  startFailure_ = static_cast<int>(CaptureStartFailure::Generic);
  if (!setupDuplication(&error)) {
    // Depends on the words "display not found" that setupDuplication puts in its text; change both
    // together.
    if (error.find("not found") != std::string::npos) {
      startFailure_ = static_cast<int>(CaptureStartFailure::NotFound);
    }
    emitEvent("capture.start_failed", "capture", "error",
              "X11 XShm start failed at " + error,
              {{"backend", "dxgi-duplication"}, {"outputIndex", displayIndex_}, {"detail", error}},
              "", "");
    return false;
  }
  deviceLostReported_ = false;
  errorsSinceReport_ = 0;
  lastErrorReportMs_ = 0;
  const CaptureRegion region = region_.load();
  std::string message = "X11 XShm capturing display " + std::to_string(displayIndex_) +
                        " at " + std::to_string(desktopWidth_) + "x" +
                        std::to_string(desktopHeight_) + ", pump " + std::to_string(fps_) + "fps";
  if (cursorRequested_) message += " (cursor not available on this backend)";
  emitEvent("capture.start", "capture", "info", message,
            {{"kind", "display"},
             {"outputIndex", displayIndex_},
             {"width", desktopWidth_},
             {"height", desktopHeight_},
             {"pumpFps", fps_},
             {"cursor", false},
             {"cursorRequested", cursorRequested_},
             {"cropW", region.width},
             {"cropH", region.height},
             {"backend", "dxgi-duplication"}},
            "", "");
  // Set before the thread exists, or runPump could see false and return at once.
  running_ = true;
  pumpThread_ = std::thread([this] { runPump(); });
  return true;
}

void DxgiDuplicationCapture::stop() {
  running_ = false;
  // The pump uses reader_ without a lock, so it must have ended before the reader is released.
  // After a failed start, or a second stop, there is nothing to join.
  if (pumpThread_.joinable()) pumpThread_.join();
  releaseDuplication();
  // Keeps a later start from delivering the previous run's picture before its first grab.
  frameReady_ = false;
}

}  // namespace halvit
