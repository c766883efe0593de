/*
 * Captures from one video device and delivers cropped NV12 or BGRA frames at a steady pace. The
 * device's streaming thread enters at onSample, which maps the timestamp, crops and stores the
 * newest frame under `frameMutex_`; the pump thread swaps that frame out, runs the callbacks and
 * repeats it when the device is slow. start() settles the format fields before the device streams,
 * because the streaming thread reads them without a lock. Full-frame requests are answered from
 * the streaming thread, before cropping. Starting and stopping are serialised by
 * `lifecycleMutex_`.
 */
#include "capture/directshow_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "capture/capture_format_choice.h"
#include "capture/device_frame_conversion.h"
#include "capture/dxgi_duplication_capture.h"
#include "diagnostics/log.h"
#include "os/com_apartment.h"
#include "os/video_devices.h"

namespace halvit {

// What one run owns. The thread id is kept because COM must be uninitialised on the thread that
// initialised it.
struct DirectShowCapture::Graph {
  std::unique_ptr<os::VideoDevice> device;
  os::VideoFormat format;  // what the device sends
  bool comInitialized = false;
  std::thread::id startThreadId;
};

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

void logDevice(const std::string& text) { logLine("v4l2", text); }

// The largest gap, in microseconds, allowed between a mapped device time and the arrival time
// before the clock offset is measured again.
constexpr std::int64_t kReanchorUs = 250'000;

// "0x%08X", with the name of a code the device capture knows.
std::string deviceResultText(os::HRESULT hr) {
  const std::string hex = hresultHex(static_cast<std::uint32_t>(hr));
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x80004005u:
      return hex + " E_FAIL";
    case 0x80040207u:
      return hex + " VFW_E_NO_ACCEPTABLE_TYPES";
    case 0x80040216u:
      return hex + " VFW_E_NOT_FOUND";
    case 0x80040217u:
      return hex + " VFW_E_CANNOT_CONNECT";
    case 0x80070005u:
      return hex + " E_ACCESSDENIED";
    case 0x80070020u:
      return hex + " ERROR_SHARING_VIOLATION";
    case 0x800700AAu:
      return hex + " ERROR_BUSY";
    default:
      return hex;
  }
}

}  // namespace

// The rate is the explicit argument if positive, else the mode's, else 30. It is at least 1, so
// the pump can divide by it.
DirectShowCapture::DirectShowCapture(std::string devicePath, DeviceMode mode, int fps)
    : devicePath_(std::move(devicePath)),
      mode_(std::move(mode)),
      fps_(std::max(1, fps > 0 ? fps : (mode_.fps > 0 ? mode_.fps : 30))) {}

DirectShowCapture::~DirectShowCapture() { stop(); }

int DirectShowCapture::width() const {
  std::lock_guard<std::mutex> lock(frameMutex_);
  return outWidth_;
}

int DirectShowCapture::height() const {
  std::lock_guard<std::mutex> lock(frameMutex_);
  return outHeight_;
}

bool DirectShowCapture::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  // Any earlier run ends first, so no old thread is reading the fields that are reset below.
  stopLocked();
  tsAnchored_ = false;
  tsOffsetUs_ = 0;
  tsModeLogged_ = false;
  nv12Passthrough_ = false;
  frameWidth_ = frameHeight_ = 0;
  bytesPerPixel_ = 4;
  graph_ = std::make_unique<Graph>();
  const os::HRESULT com = os::comInitialize(os::Apartment::multiThreaded);
  // S_FALSE means COM was already initialised on this thread; that call counts too and needs its
  // own uninitialise.
  graph_->comInitialized = com == os::S_OK || com == os::S_FALSE;
  graph_->startThreadId = std::this_thread::get_id();
  startFailure_ = static_cast<int>(CaptureStartFailure::None);

  os::HRESULT hr = os::VFW_E_NOT_FOUND;
  graph_->device = os::videoDevices()->open(devicePath_, &hr);
  if (!graph_->device) {
    int code = static_cast<int>(CaptureStartFailure::Generic);
    if (hr == os::VFW_E_NOT_FOUND) code = static_cast<int>(CaptureStartFailure::NotFound);
    if (hr == os::E_ACCESSDENIED || hr == os::HR_ERROR_SHARING_VIOLATION || hr == os::HR_ERROR_BUSY)
      code = static_cast<int>(CaptureStartFailure::Busy);
    return failStart("device not found or refused", code, hr);
  }

  const std::uint32_t pinned = pinCaptureFormat(*graph_->device, mode_);
  if (!connectRoutes(pinned)) {
    return failStart(
        "connect - no route from this device's format to anything this backend can encode",
        static_cast<int>(CaptureStartFailure::NoFormat), os::VFW_E_CANNOT_CONNECT);
  }
  // This names the route for the log, not what the device sends: a YUYV or MJPEG device is
  // reported here as 32-bit.
  const std::uint32_t connected =
      nv12Passthrough_ ? os::kPixelNv12 : (bytesPerPixel_ == 3 ? os::kPixelBgr24 : os::kPixelBgr32);
  logDevice("connected subtype=" + connectedSubtypeName(connected) +
            (nv12Passthrough_ ? std::string(" (passthrough, no conversion)")
                              : " bpp=" + std::to_string(bytesPerPixel_)) +
            " top-down");
  frameWidth_ = graph_->format.width;
  frameHeight_ = graph_->format.height;
  devicePixelFormat_ = graph_->format.pixelFormat;
  deviceBytesPerLine_ = graph_->format.bytesPerLine;
  if (frameWidth_ < 1 || frameHeight_ < 1) {
    frameWidth_ = mode_.width;
    frameHeight_ = mode_.height;
  }

  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    latestFrame_.clear();
    latestTimestampUs_ = 0;
    outWidth_ = outHeight_ = 0;
  }
  // Reset before the device starts, since the pump counts from 0 and a later reset could erase a
  // sample that had already been stored.
  framesStored_ = 0;
  // Samples may arrive from this call on, before the pump exists. They are stored and counted, and
  // the pump picks up the newest on its first pass.
  hr = graph_->device->start([this](const os::VideoSample& sample) { onSample(sample); });
  if (os::failed(hr)) return failStart("Run", static_cast<int>(CaptureStartFailure::Generic), hr);

  logDevice("capturing '" + devicePath_.substr(0, 48) + "' " + std::to_string(frameWidth_) + "x" +
            std::to_string(frameHeight_) +
            (nv12Passthrough_ ? std::string(" NV12 direct to encoder")
                              : " bpp" + std::to_string(bytesPerPixel_)));
  // Set before the thread is created, or the pump's loop could find it false and exit at once.
  running_ = true;
  pumpThread_ = std::thread([this] { runPump(); });
  return true;
}

// Picks the route from the format the device really sends. Passthrough needs both the pinned and
// the sent format to be NV12; NV12 sent without that pin is converted to BGRA instead.
// `bytesPerPixel_` describes the route, so it is 4 even for YUV and MJPEG, and a 24-bit source
// still ends up as 4-byte output.
bool DirectShowCapture::connectRoutes(std::uint32_t pinned) {
  graph_->format = graph_->device->currentFormat();
  const std::uint32_t sends = graph_->format.pixelFormat;
  if (pinned == os::kPixelNv12) {
    if (sends == os::kPixelNv12) {
      nv12Passthrough_ = true;
      bytesPerPixel_ = 1;
      return true;
    }
    logDevice("NV12 passthrough connect failed (" + deviceResultText(os::VFW_E_CANNOT_CONNECT) +
              "), falling back to the RGB route");
  }
  if (sends == os::kPixelBgr24) {
    bytesPerPixel_ = 3;
    return true;
  }
  logDevice("RGB24 connect failed (" + deviceResultText(os::VFW_E_CANNOT_CONNECT) +
            "), trying RGB32");
  switch (sends) {
    case os::kPixelBgr32:
    case os::kPixelXbgr32:
    case os::kPixelAbgr32:
    case os::kPixelYuyv:
    case os::kPixelUyvy:
    case os::kPixelMjpeg:
    case os::kPixelNv12:
      bytesPerPixel_ = 4;
      return true;
    default:
      return false;
  }
}

// Expects `lifecycleMutex_` to be held, which is why it calls stopLocked(): stop() would lock the
// same non-recursive mutex again.
bool DirectShowCapture::failStart(const std::string& text, int code, os::HRESULT hr) {
  startFailure_ = code;
  logDevice("start failed: " + text +
            (hr != 0 ? " (" + deviceResultText(hr) + ")" : std::string()));
  stopLocked();
  return false;
}

void DirectShowCapture::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  stopLocked();
}

// The caller holds `lifecycleMutex_`. Frame and ended callbacks run on the pump thread, so they
// must not call start() or stop(), which would make that thread join itself.
void DirectShowCapture::stopLocked() {
  // Cleared before the empty lock below. The pump then either sees the new value in its check or
  // is already waiting when the notification comes, so the wakeup cannot be missed.
  running_ = false;
  { std::lock_guard<std::mutex> lock(wakeMutex_); }
  wakeCv_.notify_all();
  // The pump goes first because it reads `graph_->device` for events, and `graph_` is emptied
  // next.
  if (pumpThread_.joinable()) pumpThread_.join();
  std::unique_ptr<Graph> graph = std::move(graph_);
  if (!graph) return;
  // Joins the streaming thread: no buffer arrives after this.
  if (graph->device) graph->device->stop();
  graph->device.reset();
  if (graph->comInitialized && graph->startThreadId == std::this_thread::get_id())
    os::comUninitialize();
}

// Runs on the device's streaming thread. The arrival time is read before any work so that
// conversion time does not shift it.
void DirectShowCapture::onSample(const os::VideoSample& sample) {
  const std::int64_t now = nowUs();
  if (!sample.data || sample.length == 0) return;
  const std::int64_t timestamp = sampleTimestampUs(sample, now);
  if (nv12Passthrough_)
    storeNv12Sample(sample, timestamp);
  else
    storeSample(sample, timestamp);
}

// Maps device time onto the steady clock with an offset taken from the first stamped sample. If
// device time 5,000,000 arrives at 90,000,000, the offset is 85,000,000, and a sample stamped
// 5,033,333 becomes 90,033,333 even if it arrives a few milliseconds late. That keeps delivery
// jitter out of the timestamps.
std::int64_t DirectShowCapture::sampleTimestampUs(const os::VideoSample& sample, std::int64_t now) {
  if (!sample.hasDeviceTime) {
    if (!tsModeLogged_) {
      logDevice("device stamps no sample times - using frame arrival as the capture instant");
      tsModeLogged_ = true;
    }
    return now;
  }
  if (!tsModeLogged_) {
    logDevice("using the device's own sample timestamps");
    tsModeLogged_ = true;
  }
  if (!tsAnchored_) {
    tsOffsetUs_ = now - sample.deviceTimeUs;
    tsAnchored_ = true;
  }
  const std::int64_t mapped = sample.deviceTimeUs + tsOffsetUs_;
  // A jump either way, such as a device clock restart, moves the anchor to this sample instead of
  // passing on a time far from now.
  if (mapped - now > kReanchorUs || mapped - now < -kReanchorUs) {
    tsOffsetUs_ = now - sample.deviceTimeUs;
    return now;
  }
  return mapped;
}

// Fits the region into the frame with even position and size, as the chroma layout requires. In
// 1920x1080, a region at 101,51 of 333x201 becomes 100,50 of 332x200. A negative position is moved
// to 0 without reducing the size by that amount, and a region with no width or height means the
// whole frame.
bool DirectShowCapture::cropFor(Crop* crop) const {
  const int w = frameWidth_;
  const int h = frameHeight_;
  const CaptureRegion region = region_.load();
  int x = 0, y = 0, cw = w, ch = h;
  if (region.width >= 1 && region.height >= 1) {
    // Leaves room for at least one two-pixel pair when the region starts beyond the right edge.
    x = std::min(region.x, w - 2);
    y = std::min(region.y, h - 2);
    cw = std::min(region.width, w - x) & ~1;
    ch = std::min(region.height, h - y) & ~1;
    if (cw <= 0 || ch <= 0) return false;
  }
  x = std::max(x, 0) & ~1;
  y = std::max(y, 0) & ~1;
  cw = std::min(cw, (w - x) & ~1);
  ch = std::min(ch, (h - y) & ~1);
  if (cw <= 0 || ch <= 0) return false;
  *crop = Crop{x, y, cw, ch};
  return true;
}

void DirectShowCapture::storeSample(const os::VideoSample& sample, std::int64_t timestampUs) {
  if (frameWidth_ < 1 || frameHeight_ < 1 || (bytesPerPixel_ != 3 && bytesPerPixel_ != 4)) return;
  const DeviceFrameView raw{sample.data, sample.length, devicePixelFormat_,
                            frameWidth_, frameHeight_,  deviceBytesPerLine_};
  DeviceFrameView frame;
  // For MJPEG, `frame` points into `decoded_`, which must stay untouched until both copies below
  // are done.
  if (!uncompressDeviceFrame(raw, decoded_, &frame)) return;
  // The atomic flag spares ordinary frames the request mutex. This comes before cropping, so a
  // region that fits nothing does not hold up the request.
  if (fullFramePending_.load()) {
    if (auto request = takePendingRequest()) {
      std::vector<std::uint8_t> pixels(static_cast<std::size_t>(frameWidth_) * frameHeight_ * 4);
      const bool ok = copyRectToBgra(frame, 0, 0, frameWidth_, frameHeight_, pixels.data());
      {
        std::lock_guard<std::mutex> lock(request->mutex);
        // A failed copy still completes the request, with size 0 and no pixels, so that whoever
        // waits on it is released.
        request->width = ok ? frameWidth_ : 0;
        request->height = ok ? frameHeight_ : 0;
        request->nv12 = false;
        request->pixels = ok ? std::move(pixels) : std::vector<std::uint8_t>();
        request->ready = true;
      }
      request->condition.notify_all();
    }
  }
  Crop crop;
  if (!cropFor(&crop)) return;
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    // Sized on each frame because the pump swaps buffers, so this one may be empty or left from
    // another crop size.
    latestFrame_.resize(static_cast<std::size_t>(crop.width) * crop.height * 4);
    // Returning here skips frameStored(), so the pump is not told of a new frame.
    if (!copyRectToBgra(frame, crop.x, crop.y, crop.width, crop.height, latestFrame_.data()))
      return;
    outWidth_ = crop.width;
    outHeight_ = crop.height;
    latestTimestampUs_ = timestampUs;
  }
  frameStored();
}

void DirectShowCapture::storeNv12Sample(const os::VideoSample& sample, std::int64_t timestampUs) {
  const int w = frameWidth_;
  const int h = frameHeight_;
  // A line length below the width, including 0, is treated as rows without padding.
  const int stride = std::max(deviceBytesPerLine_, w);
  if (w < 1 || h < 1) return;
  const std::size_t lumaBytes = static_cast<std::size_t>(stride) * h;
  // Luma plus half as much chroma: 1920x1080 without padding needs 2,073,600 + 1,036,800 =
  // 3,110,400 bytes. Shorter samples are dropped.
  if (sample.length < lumaBytes + lumaBytes / 2) return;
  const std::uint8_t* luma = sample.data;
  const std::uint8_t* chroma = sample.data + lumaBytes;
  if (fullFramePending_.load()) {
    if (auto request = takePendingRequest()) {
      {
        std::lock_guard<std::mutex> lock(request->mutex);
        request->width = w;
        request->height = h;
        request->nv12 = true;
        // Tight rows: the request's planes have a stride of its width.
        request->pixels.resize(static_cast<std::size_t>(w) * h +
                               static_cast<std::size_t>(w) * (h / 2));
        for (int i = 0; i < h; ++i)
          std::memcpy(request->pixels.data() + static_cast<std::size_t>(i) * w,
                      luma + static_cast<std::size_t>(i) * stride, w);
        for (int i = 0; i < h / 2; ++i)
          std::memcpy(request->pixels.data() + static_cast<std::size_t>(w) * h +
                          static_cast<std::size_t>(i) * w,
                      chroma + static_cast<std::size_t>(i) * stride, w);
        request->ready = true;
      }
      request->condition.notify_all();
    }
  }
  Crop crop;
  if (!cropFor(&crop)) return;
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    const std::size_t planeBytes = static_cast<std::size_t>(crop.width) * crop.height;
    latestFrame_.resize(planeBytes + planeBytes / 2);
    for (int i = 0; i < crop.height; ++i)
      std::memcpy(latestFrame_.data() + static_cast<std::size_t>(i) * crop.width,
                  luma + static_cast<std::size_t>(crop.y + i) * stride + crop.x, crop.width);
    // Half as many chroma rows, starting at half the crop's y. The byte offset is `crop.x` itself,
    // since a two-byte pair spans two pixels; an odd x would swap the two chroma components.
    for (int i = 0; i < crop.height / 2; ++i)
      std::memcpy(latestFrame_.data() + planeBytes + static_cast<std::size_t>(i) * crop.width,
                  chroma + static_cast<std::size_t>(crop.y / 2 + i) * stride + crop.x, crop.width);
    outWidth_ = crop.width;
    outHeight_ = crop.height;
    latestTimestampUs_ = timestampUs;
  }
  frameStored();
}

// Moving out leaves `pendingRequest_` null, so the next caller gets a fresh request. Flag and
// pointer change under one lock, so a request made meanwhile is not lost.
std::shared_ptr<FullFrameRequest> DirectShowCapture::takePendingRequest() {
  std::lock_guard<std::mutex> lock(requestMutex_);
  fullFramePending_ = false;
  return std::move(pendingRequest_);
}

// The counter goes up before the empty lock, which closes the gap between the pump's check of the
// counter and its going to sleep.
void DirectShowCapture::frameStored() {
  framesStored_.fetch_add(1);
  { std::lock_guard<std::mutex> lock(wakeMutex_); }
  wakeCv_.notify_one();
}

// Callers that ask before the next usable sample share one request and receive the same pixels.
std::shared_ptr<FullFrameRequest> DirectShowCapture::requestFullFrame() {
  if (!running_.load()) return nullptr;
  std::lock_guard<std::mutex> lock(requestMutex_);
  if (!pendingRequest_) pendingRequest_ = std::make_shared<FullFrameRequest>();
  fullFramePending_ = true;
  return pendingRequest_;
}

// Runs on the pump thread and drains the queue. The exchange lets just the first loss or failure
// be logged and reported, however many events follow.
void DirectShowCapture::checkDeviceEvents() {
  for (;;) {
    const os::VideoDeviceEvent event = graph_->device->takeEvent();
    if (event == os::VideoDeviceEvent::none) return;
    if (!ended_.exchange(true)) {
      logDevice(event == os::VideoDeviceEvent::lost ? "device lost - capture ended"
                                                    : "device stream failed - capture ended");
      if (auto callback = endedCallback_) callback();
    }
  }
}

// Sends new frames at once and repeats the held one when none comes. At 30 fps a tick is 33,333 +
// 16,666 = 49,999 µs, so a frame up to half an interval late causes no repeat. After 60 repeats,
// about 3 s, a still source is sent on one tick in 6, about every 0.3 s.
void DirectShowCapture::runPump() {
  const std::int64_t intervalUs = 1'000'000 / fps_;
  const auto tick = std::chrono::microseconds(intervalUs + intervalUs / 2);
  const int repeatBudget = 2 * fps_;
  const int slowEvery = std::max(1, fps_ / 5);
  auto base = Clock::now();
  auto statsPoint = base;
  std::uint64_t statsFrames = 0;
  int sentCount = 0;
  std::uint64_t lastSeen = 0;
  int lastLoggedFps = -1;
  int budget = 0;
  int slow = 0;
  std::vector<std::uint8_t> held;
  int heldWidth = 0, heldHeight = 0;
  std::int64_t heldTimestamp = 0;

  while (running_.load()) {
    const std::uint64_t stored = framesStored_.load();
    bool deliver = false;
    if (stored != lastSeen) {
      std::lock_guard<std::mutex> lock(frameMutex_);
      // Swapping avoids a copy and lets the callbacks run without `frameMutex_`, so a slow encoder
      // does not block the streaming thread. The old buffer goes back for reuse.
      held.swap(latestFrame_);
      heldWidth = outWidth_;
      heldHeight = outHeight_;
      heldTimestamp = latestTimestampUs_;
      lastSeen = stored;
      budget = repeatBudget;
      slow = 0;
      deliver = true;
    } else if (budget > 0) {
      --budget;
      deliver = true;
    } else if (++slow >= slowEvery) {
      slow = 0;
      deliver = true;
    }

    // Nothing goes out until a first frame has set the held size, nor once the device has ended.
    if (deliver && heldWidth > 0 && heldHeight > 0 && !ended_.load()) {
      const std::size_t pixels = static_cast<std::size_t>(heldWidth) * heldHeight;
      if (nv12Passthrough_) {
        if (nv12Callback_ && held.size() >= pixels + pixels / 2) {
          nv12Callback_(held.data(), heldWidth, held.data() + pixels, heldWidth, heldWidth,
                        heldHeight, heldTimestamp);
          ++sentCount;
        }
      } else if (bgraCallback_ && held.size() >= pixels * 4) {
        bgraCallback_(held.data(), heldWidth, heldHeight, heldWidth * 4, heldTimestamp);
        ++sentCount;
      }
    }

    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - statsPoint).count();
    if (elapsed >= 1.0) {
      const int deviceFps = static_cast<int>((stored - statsFrames) / elapsed + 0.5);
      const int sentFps = static_cast<int>(sentCount / elapsed + 0.5);
      const int change = std::abs(deviceFps - lastLoggedFps);
      // Logs the first measurement, then changes of at least 5 or of more than a quarter. After
      // 30, a rate of 26 is silent and 25 is logged; after 10, 12 is silent and 13 is logged.
      if (lastLoggedFps < 0 || change >= 5 || 4 * change > lastLoggedFps) {
        logDevice("capture: " + std::to_string(deviceFps) + " new frames/s from the device, " +
                  std::to_string(sentFps) + " sent to the encoder" +
                  (2 * deviceFps < sentFps ? "  <- most frames sent are DUPLICATES" : ""));
        lastLoggedFps = deviceFps;
      }
      statsPoint = now;
      statsFrames = stored;
      sentCount = 0;
    }

    checkDeviceEvents();

    const auto deadline = base + tick;
    // When delivery overran the tick, timing restarts from now instead of sending a burst to catch
    // up.
    if (deadline <= Clock::now()) {
      base = Clock::now();
    } else {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      wakeCv_.wait_until(lock, deadline,
                         [&] { return framesStored_.load() != lastSeen || !running_.load(); });
      // A new frame restarts the tick at its arrival, while a timeout continues from the deadline,
      // so late wakeups do not add up.
      base = std::min(Clock::now(), deadline);
    }
  }
}

}  // namespace halvit
