/*
 * Captures an X11 window or monitor, crops each picture and hands it on as an NV12 texture, NV12
 * bytes or BGRA pixels, whichever the device allows. The capture item's thread runs
 * onFrameArrived(), which stores the latest frame, raises newFrameCount_ and calls deliver(). The
 * pump thread repeats the last frame while no new one comes and watches whether the source is
 * still there. Where locks nest, the order is deviceMutex_, deliveryMutex_, frameMutex_. stop()
 * waits for both threads, so neither of them, nor a callback running on one, may call it.
 */
#include "capture/wgc_capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "capture/d3d11_device.h"
#include "capture/dxgi_duplication_capture.h"
#include "capture/gpu_nv12_converter.h"
#include "capture/nv12_texture_pool.h"
#include "diagnostics/events.h"
#include "diagnostics/log.h"
#include "os/x11_capture.h"
#include "os/x11_display.h"

namespace halvit {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::int64_t nowMs() { return nowNs() / 1'000'000; }

// How long a changed size has to hold before it is published, and how long a size that keeps
// changing can hold frames back.
constexpr std::int64_t kSettleNs = 250'000'000;
constexpr std::int64_t kSettleGiveUpNs = 5'000'000'000;

bool isDeviceLoss(os::HRESULT hr) {
  return hr == os::DXGI_ERROR_DEVICE_REMOVED || hr == os::DXGI_ERROR_DEVICE_HUNG ||
         hr == os::DXGI_ERROR_DEVICE_RESET || hr == os::DXGI_ERROR_DRIVER_INTERNAL_ERROR ||
         hr == static_cast<os::HRESULT>(0x88760870u);
}

// Whether the server can capture windows; asked once per process.
bool captureSupported() {
  // The first answer stays for the life of the process, a negative one included.
  static const bool supported = [] {
    const auto facts = os::x11ServerFacts();
    return facts.connected && facts.composite && facts.damage;
  }();
  return supported;
}

}  // namespace

WgcCapture::WgcCapture(int outputIndex, bool cursor, int fps)
    : outputIndex_(outputIndex), hwnd_(0), isWindow_(false), cursor_(cursor),
      fps_(captureFps(fps)) {}

WgcCapture::WgcCapture(WindowHandle hwnd, bool cursor, int fps)
    : outputIndex_(0), hwnd_(hwnd), isWindow_(true), cursor_(cursor), fps_(captureFps(fps)) {}

WgcCapture::~WgcCapture() { stop(); }

// Packs both numbers into one value, width in the upper 32 bits, so the frame thread gets a
// matching pair from a single load. Zero means not set, which is why sizes of zero or less are
// ignored.
void WgcCapture::setRegionReferenceSize(int width, int height) {
  if (width > 0 && height > 0) {
    referenceSize_ = (static_cast<std::uint64_t>(width) << 32) | static_cast<std::uint32_t>(height);
  }
}

bool WgcCapture::start() {
  if (running_.load()) return true;
  startFailure_ = static_cast<int>(CaptureStartFailure::Generic);
  if (!captureSupported()) {
    std::fputs("X11 capture: not supported on this OS build\n", stderr);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    device_ = sharedD3D11DevicePtr();
    context_ = sharedD3D11Context();
    if (!device_ || !context_) {
      nativeEnabled_ = false;
      device_.reset();
      context_.reset();
      // A private device where one can be had; without any (no GPU here) the
      // frames stay on the CPU.
      if (os::failed(os::D3D11CreateDevice(nullptr, os::D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                           &device_, &context_))) {
        device_.reset();
        context_.reset();
        nv12Enabled_ = false;
      }
    }
    if (device_ && !converter_) converter_ = std::make_unique<GpuNv12Converter>(device_, context_);
  }

  std::string error;
  if (isWindow_) {
    if (hwnd_ == 0 || !os::x11WindowExists(hwnd_)) {
      std::fputs("X11 capture: bad window id\n", stderr);
      startFailure_ = static_cast<int>(CaptureStartFailure::NotFound);
      return false;
    }
    item_ = os::X11CaptureItem::forWindow(hwnd_, &error);
  } else {
    os::X11Monitor monitor;
    if (!os::x11Monitor(outputIndex_, &monitor)) {
      std::fprintf(stderr, "X11 capture: start failed: display %d not found\n", outputIndex_);
      startFailure_ = static_cast<int>(CaptureStartFailure::NotFound);
      return false;
    }
    item_ = os::X11CaptureItem::forMonitor(outputIndex_, &error);
  }
  if (!item_) {
    std::fprintf(stderr, "X11 capture: start failed: %s\n", error.c_str());
    // The item gives its reason only as text, so NotFound depends on these words being in it.
    if (error.find("not found") != std::string::npos) {
      startFailure_ = static_cast<int>(CaptureStartFailure::NotFound);
    }
    return false;
  }

  const int itemWidth = item_->width();
  const int itemHeight = item_->height();
  framePoolWidth_ = itemWidth;
  framePoolHeight_ = itemHeight;
  {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    // An accepted width of 0 lets the first frame through without waiting for its size to settle.
    acceptedWidth_ = acceptedHeight_ = pendingWidth_ = pendingHeight_ = 0;
    firstChangeAt_ = 0;
  }
  item_->setCursor(cursor_);
  item_->setMinUpdateIntervalUs(1'000'000 / fps_);
  logLine("video", "X11 Composite min update interval set to " + std::to_string(fps_) + " fps");

  stopping_ = false;
  endedFired_ = false;
  closed_ = false;
  frameErrorsSinceReport_ = 0;
  lastFrameErrorReportMs_ = 0;

  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    latestFrame_.clear();
    latestNativeFrame_.reset();
    latestBgraHold_.reset();
  }
  frameWidth_ = 0;
  frameHeight_ = 0;
  // Has to start level with deliveredCount_, which stop() sets to 0, or the first frames could
  // pass for ones already delivered.
  newFrameCount_ = 0;
  // Must be true before the pump and the item start: the pump's loop ends without it and deliver()
  // drops frames.
  running_ = true;
  pumpThread_ = std::thread([this] { runPump(); });
  // A capture whose item did not start would never deliver a frame.
  if (!item_->start({[this](const os::X11CapturedFrame& frame) { onFrameArrived(frame); },
                     [this] { onItemClosed(); },
                     [this](os::HRESULT hr) { reportFrameError(hr); }})) {
    std::fputs("X11 capture: start failed: the capture item did not start\n", stderr);
    stop();
    return false;
  }

  const CaptureRegion region = region_.load();
  const std::string what = isWindow_ ? "window" : "display " + std::to_string(outputIndex_);
  emitEvent("capture.start", "capture", "info",
            "X11 Composite capturing " + what + " at " + std::to_string(itemWidth) + "x" +
                std::to_string(itemHeight) + ", pump " + std::to_string(fps_) + "fps",
            {{"kind", isWindow_ ? "window" : "display"},
             {"outputIndex", isWindow_ ? -1 : outputIndex_},
             {"width", itemWidth},
             {"height", itemHeight},
             {"pumpFps", fps_},
             {"cursor", cursor_},
             {"cropW", region.width},
             {"cropH", region.height}},
            "", "");
  return true;
}

void WgcCapture::onFrameArrived(const os::X11CapturedFrame& frame) {
  // Counts the handler in and out across every early return. The count goes up before stopping_ is
  // read, so once stop() has set the flag and seen zero, a handler that comes later can only
  // return.
  struct InFlight {
    std::atomic<int>& count;
    explicit InFlight(std::atomic<int>& c) : count(c) { ++count; }
    ~InFlight() { --count; }
  } inFlight(handlersInFlight_);
  if (stopping_) return;
  const int cw = frame.contentWidth;
  const int ch = frame.contentHeight;

  if (cw > 0 && ch > 0) {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    const std::int64_t now = nowNs();
    // Holds back frames of a new size until that size has lasted 250 ms. From 800x600, a first
    // 810x600 frame is dropped, and one of the same size 250 ms later is accepted. Each further
    // size restarts pendingSince_ but not firstChangeAt_, so a window that is resized without
    // pause still gets a frame out after 5 s. A return to the accepted size passes at once and
    // clears the pending one.
    if (acceptedWidth_ != 0 && (cw != acceptedWidth_ || ch != acceptedHeight_)) {
      if (cw != pendingWidth_ || ch != pendingHeight_) {
        pendingWidth_ = cw;
        pendingHeight_ = ch;
        pendingSince_ = now;
        if (firstChangeAt_ == 0) firstChangeAt_ = now;
      }
      if (now - pendingSince_ < kSettleNs) {
        if (now - firstChangeAt_ < kSettleGiveUpNs) return;
        logLine("video", "capture size still changing after 5s - publishing " +
                             std::to_string(pendingWidth_) + "x" +
                             std::to_string(pendingHeight_) + " anyway");
      }
    }
    acceptedWidth_ = cw;
    acceptedHeight_ = ch;
    pendingWidth_ = pendingHeight_ = 0;
    firstChangeAt_ = 0;
  }

  const int tw = frame.width;
  const int th = frame.height;
  bool published = false;
  {
    std::lock_guard<std::mutex> deviceLock(deviceMutex_);
    if (stopping_) return;

    // Crop rectangle in picture pixels.
    const int F = std::min(tw, cw >= 1 ? cw : tw);
    // F and G are the smaller of buffer and content size, so the crop stays inside both. A content
    // size below 1 leaves the buffer's own size.
    const int G = std::min(th, ch >= 1 ? ch : th);
    const CaptureRegion region = region_.load();
    int x = 0, y = 0, w = F, h = G;
    if (!region.wholeFrame()) {
      std::uint64_t reference = referenceSize_.load();
      if (reference == 0) {
        reference = (static_cast<std::uint64_t>(F) << 32) | static_cast<std::uint32_t>(G);
        referenceSize_ = reference;
      }
      const int refW = static_cast<int>(reference >> 32);
      const int refH = static_cast<int>(reference & 0xFFFFFFFFu);
      x = region.x;
      y = region.y;
      w = region.width;
      h = region.height;
      // A window's region grows and shrinks with the window; a monitor's stays in pixels. With a
      // reference width of 1000 and a window now 1500 wide, x = 100 and w = 300 become 150 and
      // 450. Adding 0.5 rounds to the nearest pixel.
      if (isWindow_ && refW > 0 && refH > 0) {
        const double sx = static_cast<double>(F) / refW;
        const double sy = static_cast<double>(G) / refH;
        x = static_cast<int>(x * sx + 0.5);
        y = static_cast<int>(y * sy + 0.5);
        w = static_cast<int>(sx * w + 0.5);
        h = static_cast<int>(h * sy + 0.5);
      }
      // Leaves room for at least two pixels: with F at 1280, an x of 1500 becomes 1278 and w is
      // cut to 2.
      x = std::clamp(x, 0, std::max(F - 2, 0));
      y = std::clamp(y, 0, std::max(G - 2, 0));
      w = std::min(F - x, w) & ~1;
      if (w <= 0) return;
      h = std::min(G - y, h) & ~1;
      if (h <= 0) return;
    }
    // NV12 stores one pair of colour values for each 2x2 block, so size and origin have to be
    // even. Moving the origin down by one cannot push the far edge out of the picture.
    w &= ~1;
    h &= ~1;
    if (w < 2 || h < 2) return;
    x &= ~1;
    y &= ~1;

    bool produced = false;
    if (nv12Enabled_ && device_) {
      produced = convertToNv12(frame, x, y, w, h);
      if (!produced) {
        // A lost device ends the capture; it is not a converter that cannot
        // convert, so the frame is dropped and the GPU path stays chosen.
        const os::HRESULT removed = device_->GetDeviceRemovedReason();
        if (os::failed(removed)) {
          reportFrameError(removed);
          return;
        }
        // The device is still there but cannot convert, so later frames go straight to
        // storeBgra().
        nv12Enabled_ = false;
        if (converter_) converter_->releaseVideoProcessor();
        logLine("video",
                "GPU BGRA->NV12 unavailable on this device - falling back to the CPU capture path");
      }
    }
    if (!produced) storeBgra(frame, x, y, w, h);

    {
      std::lock_guard<std::mutex> lock(frameMutex_);
      latestTimestampUs_ = frame.timestampUs;
    }
    // Raised only after pixels, size and timestamp are stored, because a changed count is what
    // makes deliver() take them.
    ++newFrameCount_;
    published = true;
  }
  // Here, before the item reads again: the buffer of the frame handed on
  // before this one is free for the next read once this one is taken.
  if (published) deliver(false);

  if (cw > 0 && ch > 0 && (cw != framePoolWidth_ || ch != framePoolHeight_)) {
    framePoolWidth_ = cw;
    framePoolHeight_ = ch;
    {
      std::lock_guard<std::mutex> deviceLock(deviceMutex_);
      if (stopping_ || !item_) return;
      item_->recreate(cw, ch);
      // Frames of the old size still hold old pool textures; the pool makes a
      // new set on the next native frame.
    }
    if (!isWindow_ && !stopping_ && sizeChangedCallback_) sizeChangedCallback_(cw, ch);
  }
}

bool WgcCapture::uploadFrame(const os::X11CapturedFrame& frame) {
  if (!uploadTexture_ || uploadTexture_->desc().width != frame.width ||
      uploadTexture_->desc().height != frame.height) {
    uploadTexture_.reset();
    os::D3D11Texture2DDesc desc;
    desc.width = frame.width;
    desc.height = frame.height;
    desc.format = os::DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.bindFlags = os::D3D11_BIND_SHADER_RESOURCE | os::D3D11_BIND_RENDER_TARGET;
    if (os::failed(device_->CreateTexture2D(desc, &uploadTexture_))) return false;
  }
  // The context can belong to the whole process, and an immediate context does not allow use from
  // two threads at once.
  auto contextLock = lockSharedD3D11Context(context_.get());
  context_->UpdateSubresource(uploadTexture_.get(), frame.pixels,
                              static_cast<std::uint32_t>(frame.stride));
  // UpdateSubresource() returns nothing, so a device lost during the copy shows up only by asking
  // for it.
  return device_->GetDeviceRemovedReason() == os::S_OK;
}

// Tries the texture route first and falls back to reading NV12 back into memory for the same
// frame. False sends onFrameArrived() to the BGRA path, or ends the frame if the device is gone.
bool WgcCapture::convertToNv12(const os::X11CapturedFrame& frame, int x, int y, int w, int h) {
  if (!converter_ || w <= 0 || h <= 0) return false;
  if (!uploadFrame(frame)) {
    const os::HRESULT removed = device_->GetDeviceRemovedReason();
    if (os::failed(removed)) reportFrameError(removed);
    return false;
  }
  os::D3D11Texture2D* texture = uploadTexture_.get();
  if (!converter_->ensureVideoProcessor(frame.width, frame.height, w, h)) return false;
  if (nativeEnabled_) {
    if (auto native = acquireNativeFrame(texture, x, y, w, h, frame.timestampUs)) {
      std::lock_guard<std::mutex> lock(frameMutex_);
      latestNativeFrame_ = std::move(native);
      latestBgraHold_.reset();
      latestWidth_ = w;
      latestHeight_ = h;
      frameWidth_ = w;
      frameHeight_ = h;
      return true;
    }
  }
  os::D3D11MappedSubresource mapped;
  // The staging memory stays mapped until unmapStaging(), so the copy has to be done between the
  // two calls.
  if (!converter_->convertAndMap(texture, x, y, w, h, &mapped)) return false;
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    copyMappedNv12(mapped, w, h, latestFrame_);
    latestIsNv12_ = true;
    latestBgraHold_.reset();
    latestWidth_ = w;
    latestHeight_ = h;
    frameWidth_ = w;
    frameHeight_ = h;
    latestNativeFrame_.reset();
  }
  converter_->unmapStaging();
  return true;
}

// A pool that cannot be sized turns textures off for later frames as well, while a pool with
// nothing free costs just this frame, which convertToNv12() then reads back.
std::shared_ptr<INativeFrame> WgcCapture::acquireNativeFrame(os::D3D11Texture2D* texture, int x,
                                                             int y, int w, int h,
                                                             std::int64_t timestampUs) {
  if (!texturePool_) texturePool_ = std::make_shared<Nv12TexturePool>(device_, context_);
  if (!texturePool_->resize(w, h)) {
    nativeEnabled_ = false;
    logLine("video",
            "zero-copy NV12 pool unavailable - frames will be read back to the CPU for the encoder");
    return nullptr;
  }
  auto frame = halvit::acquireNativeFrame(texturePool_, timestampUs);
  if (!frame) {
    reportPoolExhausted();
    return nullptr;
  }
  if (!converter_->blit(texture, x, y, w, h, frame->texture())) return nullptr;
  if (!zeroCopyAnnounced_) {
    zeroCopyAnnounced_ = true;
    logLine("video", "zero-copy capture active - NV12 textures straight to the encoder");
  }
  return frame;
}

// Logs the first case at once and then at most one line per second, with the number of cases since
// the previous line.
void WgcCapture::reportPoolExhausted() {
  ++poolExhaustedCount_;
  const std::int64_t now = nowNs();
  if (poolExhaustedReportAt_ == 0 || now - poolExhaustedReportAt_ >= 1'000'000'000) {
    poolExhaustedReportAt_ = now;
    logLine("video", "zero-copy pool exhausted x" + std::to_string(poolExhaustedCount_) +
                         " - those frames were read back instead");
    poolExhaustedCount_ = 0;
  }
}

void WgcCapture::storeBgra(const os::X11CapturedFrame& frame, int x, int y, int w, int h) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  // The item's buffer itself is published, a crop as a window into it: no
  // copy of the picture.
  latestBgra_ = frame.pixels + static_cast<std::size_t>(y) * frame.stride +
                static_cast<std::size_t>(x) * 4;
  // The stride stays that of the whole picture: a 640 pixel crop from rows of 7680 bytes still
  // steps 7680 bytes per row.
  latestBgraStride_ = frame.stride;
  // latestBgra_ is only a pointer; this hold is what keeps the buffer behind it from being reused.
  latestBgraHold_ = frame.hold;
  latestIsNv12_ = false;
  latestWidth_ = w;
  latestHeight_ = h;
  frameWidth_ = w;
  frameHeight_ = h;
  latestNativeFrame_.reset();
}

// The item's thread and the pump can both find the end; the exchange lets one of them run the
// callback, once per start().
void WgcCapture::fireEnded() {
  if (!endedFired_.exchange(true)) {
    EndedCallback ended = endedCallback_;
    if (ended) ended();
  }
}

void WgcCapture::onItemClosed() {
  if (stopping_) return;
  closed_ = true;
  fireEnded();
}

void WgcCapture::setContentState(ContentState state) {
  const ContentState old = contentStateValue_.exchange(state);
  if (old == state) return;
  logLine("video", std::string("capture content state: ") + contentStateText(state));
  ContentStateCallback callback = contentStateCallback_;
  if (callback) callback(state);
}

void WgcCapture::reportFrameError(os::HRESULT hr) {
  if (stopping_) return;
  const char* kind = isWindow_ ? "window" : "display";
  if (isDeviceLoss(hr)) {
    // Called with deviceMutex_ held by the frame path.
    const os::HRESULT reason = device_ ? device_->GetDeviceRemovedReason() : os::S_OK;
    // The same loss can be reported twice for one frame, by convertToNv12() and by
    // onFrameArrived(); this lets the first through.
    if (endedFired_.exchange(true)) return;
    emitEvent("capture.device_lost", "capture", "warn",
              "graphics device lost (" + hresultHex(static_cast<std::uint32_t>(hr)) +
                  ", removed reason " + hresultHex(static_cast<std::uint32_t>(reason)) +
                  ") - this capture cannot produce another frame, rebuilding the source",
              {{"hresult", hresultHex(static_cast<std::uint32_t>(hr))},
               {"removedReason", hresultHex(static_cast<std::uint32_t>(reason))},
               {"kind", kind},
               {"outputIndex", isWindow_ ? -1 : outputIndex_}},
              "", "");
    closed_ = true;
    // On the frame path this runs with deviceMutex_ held, which stop() also takes, so the callback
    // has to leave the stopping to another thread.
    EndedCallback ended = endedCallback_;
    if (ended) ended();
    return;
  }
  const int since = ++frameErrorsSinceReport_;
  const std::int64_t now = nowMs();
  // At most one event per 5 s; errors in between only add to the count, which the next event
  // carries along.
  if (now - lastFrameErrorReportMs_.load() < 5000) return;
  lastFrameErrorReportMs_ = now;
  frameErrorsSinceReport_ = 0;
  emitEvent("capture.frame_error", "capture", "warn",
            "frame delivery failed " + hresultHex(static_cast<std::uint32_t>(hr)) + " (" +
                std::to_string(since) + " since the last report) - retrying on the next frame",
            {{"hresult", hresultHex(static_cast<std::uint32_t>(hr))}, {"since", since}, {"kind", kind}},
            "", "");
}

void WgcCapture::runPump() {
  const int rate = fps_ <= 0 ? 30 : fps_;
  const std::int64_t intervalUs = 1'000'000 / rate;
  // A tick lasts one and a half frame intervals, about 50 ms at 30 fps, so while frames arrive at
  // the full rate a tick normally finds a new one and repeats nothing.
  const auto tickPeriod = std::chrono::nanoseconds((intervalUs + intervalUs / 2) * 1000);
  // After the last new frame, 2 * rate ticks each repeat it, at 30 fps 60 ticks or about 3 s. From
  // then on one tick in idleDivisor does, here every sixth, about 300 ms apart.
  const int repeatBudget = 2 * rate;
  const int idleDivisor = std::max(1, rate / 5);

  setContentState(ContentState::Live);
  auto windowStart = Clock::now();
  std::uint64_t framesAtStart = newFrameCount_.load();
  int ticks = 0;
  int histogram[5] = {0, 0, 0, 0, 0};
  long lastLoggedRate = -1;
  auto lastNewFrameAt = Clock::now();
  auto lastWindowCheckAt = lastNewFrameAt;
  // When the captured thing was last seen there and well: a window that
  // exists, answers and is not minimized, a monitor the server still lists.
  // No new frame from it then means nothing changed, not a stall.
  auto lastAliveAt = lastNewFrameAt;
  std::uint64_t lastSeen = 0;
  int repeatsLeft = 0;
  int idleCount = 0;
  auto deadline = Clock::now();
  std::unique_ptr<os::X11PingTracker> pinger;
  if (isWindow_) pinger = std::make_unique<os::X11PingTracker>();

  while (running_) {
    const auto now = Clock::now();
    const std::uint64_t current = newFrameCount_.load();
    ++ticks;

    const double elapsed = std::chrono::duration<double>(now - windowStart).count();
    if (elapsed >= 1.0) {
      const long newRate = static_cast<long>(static_cast<double>(current - framesAtStart) / elapsed + 0.5);
      windowStart = now;
      // Logs the first rate, then changes of 5 or of more than a quarter: from 10, a new rate of
      // 13 is logged (12 > 10) and 12 is not (8 < 10).
      if (lastLoggedRate < 0 || std::labs(newRate - lastLoggedRate) >= 5 ||
          4 * std::labs(newRate - lastLoggedRate) > lastLoggedRate) {
        const long tickRate = static_cast<long>(ticks / elapsed + 0.5);
        std::string line = "capture: " + std::to_string(newRate) + " new frames/s from X11 Composite, " +
                           std::to_string(tickRate) + " ticks/s to the encoder";
        if (2 * newRate < tickRate) line += "  <- most frames sent are DUPLICATES";
        logLine("video", line);
        lastLoggedRate = newRate;
      }
      logLine("video", "capture step: skipped 0 x" + std::to_string(histogram[0]) + ", 1 x" +
                           std::to_string(histogram[1]) + ", 2 x" + std::to_string(histogram[2]) +
                           ", 3 x" + std::to_string(histogram[3]) + ", 4+ x" +
                           std::to_string(histogram[4]));
      framesAtStart = current;
      ticks = 0;
      std::fill(std::begin(histogram), std::end(histogram), 0);
    }

    // Sorted by how many frames came in since the previous tick, 4 or more sharing the last slot.
    // lastSeen is moved on further down, so the comparisons until then all refer to that previous
    // tick.
    histogram[std::min<std::uint64_t>(current - lastSeen, 4)] += 1;
    if (current != lastSeen) {
      lastNewFrameAt = now;
      setContentState(ContentState::Live);
    }

    const auto quiet = now - lastNewFrameAt;
    // The server is asked only after 500 ms without a frame and then at most every 250 ms, so a
    // busy window costs no queries.
    if (isWindow_ && hwnd_ != 0 && !closed_) {
      if (now - lastWindowCheckAt >= std::chrono::milliseconds(250) &&
          quiet >= std::chrono::milliseconds(500)) {
        lastWindowCheckAt = now;
        const bool exists = os::x11WindowExists(hwnd_);
        // A window that answers and is shown again keeps its Minimized or NotResponding state
        // until a frame makes it Live, or 10 s without one make it Stalled.
        if (exists && pinger->hung(hwnd_)) {
          setContentState(ContentState::NotResponding);
        } else if (exists && os::x11WindowIconic(hwnd_)) {
          setContentState(ContentState::Minimized);
        } else if ((contentStateValue_ == ContentState::Minimized ||
                    contentStateValue_ == ContentState::NotResponding) &&
                   quiet >= std::chrono::seconds(10)) {
          setContentState(ContentState::Stalled);
        } else if (exists) {
          lastAliveAt = now;
        }
        if (!exists) {
          closed_ = true;
          const auto quietMs = std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count();
          emitEvent("capture.window_closed", "capture", "warn",
                    "the captured window is gone - frame delivery stopped (the wall was being "
                    "sent the last frame this window produced)",
                    {{"kind", "window"}, {"quietMs", quietMs}}, "", "");
          fireEnded();
          return;
        }
      }
    }
    if (!isWindow_ && !closed_ && now - lastWindowCheckAt >= std::chrono::milliseconds(250) &&
        quiet >= std::chrono::milliseconds(500)) {
      lastWindowCheckAt = now;
      os::X11Monitor monitor;
      if (os::x11Monitor(outputIndex_, &monitor)) lastAliveAt = now;
    }
    // A still picture stays Live: each check of a healthy source renews lastAliveAt, and Stalled
    // needs that to be 2 s old on top of 10 s without a frame.
    if (!closed_ && contentStateValue_ == ContentState::Live &&
        quiet >= std::chrono::seconds(10) && now - lastAliveAt >= std::chrono::seconds(2)) {
      setContentState(ContentState::Stalled);
    }

    // New frames were handed on by the item's thread; a tick without one
    // repeats the last.
    if (current != lastSeen) {
      lastSeen = current;
      repeatsLeft = repeatBudget;
      idleCount = 0;
    } else if (repeatsLeft > 0) {
      --repeatsLeft;
      deliver(true);
    } else if (++idleCount >= idleDivisor) {
      idleCount = 0;
      deliver(true);
    }

    // Counted from the previous deadline, so the loop's own running time does not add up. After a
    // tick that ran late the deadline restarts from now, and missed ticks are not made up in a
    // burst.
    deadline += tickPeriod;
    const auto after = Clock::now();
    if (deadline <= after) {
      deadline = after;
    } else {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      wakeCondition_.wait_until(lock, deadline, [&] { return !running_; });
    }
  }
}

void WgcCapture::deliver(bool repeat) {
  // Held through the callbacks too, so the item's thread and the pump never hand on frames at the
  // same time.
  std::lock_guard<std::mutex> delivery(deliveryMutex_);
  const std::uint64_t current = newFrameCount_.load();
  if (current != deliveredCount_) {
    std::lock_guard<std::mutex> lock(frameMutex_);
    deliveredCount_ = current;
    heldNv12_.swap(latestFrame_);
    heldBgra_ = latestBgra_;
    heldBgraStride_ = latestBgraStride_;
    // Taken, not shared: the item's buffer comes back once the next frame
    // replaces this one here.
    heldBgraHold_ = std::move(latestBgraHold_);
    heldWidth_ = latestWidth_;
    heldHeight_ = latestHeight_;
    heldIsNv12_ = latestIsNv12_;
    heldNative_ = latestNativeFrame_;
    heldTimestampUs_ = latestTimestampUs_;
  } else if (!repeat) {
    return;  // the pump's repeat handed it on already
  }
  if (heldWidth_ <= 0 || heldHeight_ <= 0 || closed_ || !running_ || stopping_) return;
  const std::size_t w = static_cast<std::size_t>(heldWidth_);
  const std::size_t h = static_cast<std::size_t>(heldHeight_);
  if (heldNative_) {
    if (nativeFrameCallback_) nativeFrameCallback_(heldNative_);
  } else if (heldIsNv12_) {
    // Luma takes w * h bytes and the colour plane half of that again: 1280x720 needs 921600 +
    // 460800 = 1382400 bytes, with the colour plane starting at 921600.
    if (nv12Callback_ && heldNv12_.size() >= w * (h + h / 2)) {
      nv12Callback_(heldNv12_.data(), heldWidth_, heldNv12_.data() + w * h, heldWidth_,
                    heldWidth_, heldHeight_, heldTimestampUs_);
    }
  } else if (bgraCallback_ && heldBgraHold_) {
    bgraCallback_(heldBgra_, heldWidth_, heldHeight_, heldBgraStride_, heldTimestampUs_);
  }
}

void WgcCapture::stop() {
  running_ = false;
  {
    // Taken and released for its timing: the pump is then either before its check of running_ or
    // already waiting, so the wake-up cannot fall in between and get lost.
    std::lock_guard<std::mutex> lock(wakeMutex_);
  }
  wakeCondition_.notify_all();
  if (pumpThread_.joinable()) pumpThread_.join();

  stopping_ = true;
  // Joining the item's thread is the unsubscription: once it returns no frame
  // handler runs, however long the last one took.
  if (item_) item_->stop();
  while (handlersInFlight_.load() > 0) std::this_thread::yield();

  // Taken only after the handlers are done, since they take this mutex and waiting for them while
  // holding it would never end.
  std::lock_guard<std::mutex> deviceLock(deviceMutex_);
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    latestNativeFrame_.reset();
    latestBgraHold_.reset();
  }
  {
    std::lock_guard<std::mutex> delivery(deliveryMutex_);
    heldNative_.reset();
    heldBgraHold_.reset();
    heldBgra_ = nullptr;
    heldWidth_ = heldHeight_ = 0;
    deliveredCount_ = 0;
  }
  item_.reset();
  texturePool_.reset();
  converter_.reset();
  uploadTexture_.reset();
  context_.reset();
  device_.reset();
}

}  // namespace halvit
