/*
 * Plays cameras in memory that stream a fixed four-colour picture. Each added camera has one
 * State, shared by the SimulatedVideoDevices object and every device opened on it, so a device can
 * outlive that object. The driver's calls set flags in the State, which a device's stream thread
 * reads under the same lock before each sample and turns into silence or an event. On a device,
 * setFormat chooses the format, start draws the picture once, and run sends it at the chosen
 * interval until stop.
 */
#include "os/simulated_video_devices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "os/image_codec.h"

namespace halvit::os {

struct SimulatedVideoDevices::State {
  // Fixed once add has stored it, except busy, which is changed and read under mutex; info can
  // therefore hand out a reference without locking.
  SimulatedCamera camera;
  std::mutex mutex;  // guards what follows but the atomics
  bool plugged = true;
  bool silent = false;
  bool failed = false;
  // Raised by open, lowered by the device's destructor.
  int openCount = 0;
  // The last format setFormat accepted on any device of this camera.
  VideoFormat pinned;
  std::atomic<std::uint64_t> samplesSent{0};
  std::atomic<std::int64_t> clockOffsetUs{0};
  // Shared by all devices of the camera, so it is signalled with notify_all.
  std::condition_variable changed;  // waits under mutex
};

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Rgb {
  int r, g, b;
};

// Red and green above, blue and white below, so a mirrored or flipped picture can be told from an
// upright one. In odd sizes the middle goes right or down: width 5 splits at 2, and columns 2 to 4
// are right.
Rgb quadrantColour(int x, int y, int width, int height) {
  const bool right = x >= width / 2;
  const bool bottom = y >= height / 2;
  if (!bottom) return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
  return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
}

// BT.601 studio range, as capture devices send it.
std::uint8_t lumaOf(const Rgb& c) {
  // White gives (56100 + 128) >> 8 = 219, plus 16 is 235; black gives 16.
  return static_cast<std::uint8_t>(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16);
}
std::uint8_t cbOf(const Rgb& c) {
  // The weights add up to 0, so white lands on the neutral 128. Blue gives 112 + 128 = 240; for
  // red the sum -9562 shifts down to -38, giving 90.
  return static_cast<std::uint8_t>(((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128);
}
std::uint8_t crOf(const Rgb& c) {
  return static_cast<std::uint8_t>(((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128);
}

// One open handle on a camera. current_, picture_ and onSample_ have no lock of their own: the
// controlling thread changes them only while no stream thread runs, and the stream thread only
// reads them.
class SimulatedDevice final : public VideoDevice {
 public:
  // open calls this with the camera's mutex held, so the constructor must not take it.
  explicit SimulatedDevice(std::shared_ptr<SimulatedVideoDevices::State> state)
      : state_(std::move(state)), mutex_(state_->mutex) {
    const auto& caps = state_->camera.capabilities;
    if (!caps.empty()) {
      current_.pixelFormat = caps.front().pixelFormat;
      current_.width = caps.front().width;
      current_.height = caps.front().height;
      current_.interval = caps.front().defaultInterval;
    }
    if (state_->camera.forcedPixelFormat) current_.pixelFormat = state_->camera.forcedPixelFormat;
  }
  ~SimulatedDevice() override {
    // Before the lock, since stop takes the mutex itself and the thread it joins needs it to
    // finish.
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    --state_->openCount;
  }

  const VideoDeviceInfo& info() const override { return state_->camera.info; }
  std::vector<VideoCapability> capabilities() override { return state_->camera.capabilities; }

  HRESULT setFormat(std::uint32_t pixelFormat, int width, int height,
                    std::int64_t interval) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!state_->plugged) return VFW_E_NOT_FOUND;
    // Stays so after a lost or failed stream too, until stop clears the flag.
    if (streaming_) return HR_ERROR_BUSY;
    const auto& caps = state_->camera.capabilities;
    auto same = [&](const VideoCapability& c) {
      return c.pixelFormat == pixelFormat && c.width == width && c.height == height;
    };
    // Of several entries for one format and size, the one whose range holds
    // the interval.
    auto cap = std::find_if(caps.begin(), caps.end(), [&](const VideoCapability& c) {
      return same(c) && c.minInterval <= interval && interval <= c.maxInterval;
    });
    // When no range holds the interval, the first entry of that format and size still serves and
    // the interval is clamped below.
    if (cap == caps.end()) cap = std::find_if(caps.begin(), caps.end(), same);
    if (cap == caps.end()) return VFW_E_NO_ACCEPTABLE_TYPES;
    if (state_->camera.refusesIntervals && interval > 0 && interval != cap->defaultInterval)
      return E_FAIL;
    // An interval of 0 or less asks for the default, and a limit of 0 sets no bound. With a range
    // of 333333 to 2000000, a request for 100000 becomes 333333.
    std::int64_t chosen = interval > 0 ? interval : cap->defaultInterval;
    if (cap->minInterval > 0) chosen = std::max(chosen, cap->minInterval);
    if (cap->maxInterval > 0) chosen = std::min(chosen, cap->maxInterval);
    // The request is matched as asked, but a forced format replaces it here; currentFormat shows
    // what is really sent.
    current_.pixelFormat =
        state_->camera.forcedPixelFormat ? state_->camera.forcedPixelFormat : pixelFormat;
    current_.width = width;
    current_.height = height;
    current_.interval = chosen;
    state_->pinned = current_;
    return S_OK;
  }

  VideoFormat currentFormat() override {
    VideoFormat out = current_;
    out.bytesPerLine =
        packedBytesPerPixel(out.pixelFormat) ? lineBytes(out.pixelFormat, out.width) : 0;
    return out;
  }

  HRESULT start(VideoSampleCallback onSample) override {
    // A stream still running must be joined first: assigning to a joinable std::thread ends the
    // program.
    stop();
    // Slept without the lock, so the driver can act meanwhile; a camera unplugged during the delay
    // makes the start fail below.
    if (state_->camera.startDelayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(state_->camera.startDelayMs));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!state_->plugged) return VFW_E_NOT_FOUND;
      stopRequested_ = false;
      streaming_ = true;
    }
    int bytesPerLine = 0;
    picture_ =
        simulatedPicture(current_.pixelFormat, current_.width, current_.height, &bytesPerLine);
    // No picture can be made for this format or size. The flag is taken back so that setFormat is
    // not refused as busy.
    if (picture_.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      streaming_ = false;
      return E_FAIL;
    }
    onSample_ = std::move(onSample);
    // Started last, once everything run reads without the lock is in place.
    thread_ = std::thread([this] { run(); });
    return S_OK;
  }

  // Once this returns, no further sample arrives. The sample callback must not call it, as the
  // thread would then join itself.
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that run cannot miss the signal between testing the flag and going
      // to sleep.
      stopRequested_ = true;
    }
    state_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = false;
    // Only after the join, because run calls it without the lock.
    onSample_ = nullptr;
  }

  // Gives the oldest event, one per call. Events outlast stop and start until they are taken.
  VideoDeviceEvent takeEvent() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty()) return VideoDeviceEvent::none;
    const auto event = events_.front();
    events_.pop_front();
    return event;
  }

  static int lineBytes(std::uint32_t pixelFormat, int width) {
    // Two neighbouring pixels share their chroma in these formats, so an odd width is rounded up:
    // width 5 gives 6 bytes for NV12 and 12 for YUYV.
    const int even = (width + 1) & ~1;
    switch (pixelFormat) {
      case kPixelNv12:
        return even;
      case kPixelYuyv:
      case kPixelUyvy:
        return even * 2;
      default:
        return width * packedBytesPerPixel(pixelFormat);
    }
  }

 private:
  void run() {
    // The interval counts units of 100 ns, so a tenth of it is microseconds: 333333 gives 33333.
    // The floor of 1000 stops a tiny interval from making the thread spin.
    const auto interval = std::chrono::microseconds(
        std::max<std::int64_t>(current_.interval > 0 ? current_.interval / 10 : 33'333, 1'000));
    auto next = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Only a stop cuts this wait short. Other signals find the test false, so plugged, failed
      // and silent are read when the next sample is due.
      if (state_->changed.wait_until(lock, next, [this] { return stopRequested_; })) return;
      // Counting from the last due time keeps small delays from adding up. When a whole interval
      // has been missed, the schedule restarts from now instead of sending a burst.
      next += interval;
      if (Clock::now() > next) next = Clock::now() + interval;
      // Tested before failed, so a camera with both flags reports lost. Either event ends the
      // thread.
      if (!state_->plugged) {
        events_.push_back(VideoDeviceEvent::lost);
        return;
      }
      if (state_->failed) {
        events_.push_back(VideoDeviceEvent::error);
        return;
      }
      if (state_->silent) continue;
      VideoSample sample;
      sample.data = picture_.data();
      sample.length = picture_.size();
      sample.hasDeviceTime = state_->camera.stampsTimes;
      sample.deviceTimeUs = sample.hasDeviceTime ? steadyUs() + state_->clockOffsetUs.load() : 0;
      // The callback runs unlocked, so the driver's calls go on during it and stop can raise its
      // flag. The sample points into picture_, which stays unchanged while the thread runs.
      lock.unlock();
      onSample_(sample);
      state_->samplesSent.fetch_add(1);
      lock.lock();
    }
  }

  const std::shared_ptr<SimulatedVideoDevices::State> state_;
  // Refers into *state_, so state_ must be declared, and thus initialised, before it.
  std::mutex& mutex_;
  VideoFormat current_;  // the controlling thread's
  std::vector<std::uint8_t> picture_;
  VideoSampleCallback onSample_;
  std::thread thread_;
  bool stopRequested_ = false;           // guarded by mutex_
  bool streaming_ = false;               // guarded by mutex_
  std::deque<VideoDeviceEvent> events_;  // guarded by mutex_
};

}  // namespace

// Draws the quadrants in the given format. Gives nothing for a size below 1 or an unknown format;
// bytesPerLine is then 0, as it is for MJPEG, whose compressed data has no fixed lines.
std::vector<std::uint8_t> simulatedPicture(std::uint32_t pixelFormat, int width, int height,
                                           int* bytesPerLine) {
  *bytesPerLine = 0;
  if (width < 1 || height < 1) return {};
  const int stride = SimulatedDevice::lineBytes(pixelFormat, width);
  std::vector<std::uint8_t> out;
  switch (pixelFormat) {
    case kPixelNv12: {
      const int chromaRows = (height + 1) / 2;
      // Luma rows, then half as many rows of Cb and Cr pairs at the same stride: 5 by 3 has stride
      // 6 and 2 chroma rows, so 6 * (3 + 2) = 30 bytes.
      out.assign(static_cast<std::size_t>(stride) * (height + chromaRows), 0);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          out[static_cast<std::size_t>(y) * stride + x] =
              lumaOf(quadrantColour(x, y, width, height));
      std::uint8_t* uv = out.data() + static_cast<std::size_t>(stride) * height;
      for (int y = 0; y < chromaRows; ++y)
        for (int x = 0; x < (width + 1) / 2; ++x) {
          // Chroma comes from the top left pixel of each 2 by 2 block, not an average, so the
          // position stays inside the picture in odd sizes too.
          const Rgb c = quadrantColour(x * 2, y * 2, width, height);
          uv[static_cast<std::size_t>(y) * stride + x * 2] = cbOf(c);
          uv[static_cast<std::size_t>(y) * stride + x * 2 + 1] = crOf(c);
        }
      break;
    }
    case kPixelYuyv:
    case kPixelUyvy: {
      const bool yFirst = pixelFormat == kPixelYuyv;
      out.assign(static_cast<std::size_t>(stride) * height, 0);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < (width + 1) / 2; ++x) {
          const Rgb c0 = quadrantColour(x * 2, y, width, height);
          // In an odd width the last pair has one real pixel, which is repeated: for width 5 and x
          // = 2 both positions are 4.
          const Rgb c1 = quadrantColour(std::min(x * 2 + 1, width - 1), y, width, height);
          std::uint8_t* p = out.data() + static_cast<std::size_t>(y) * stride + x * 4;
          const std::uint8_t quad[4] = {lumaOf(c0), cbOf(c0), lumaOf(c1), crOf(c0)};
          if (yFirst) {
            std::copy(quad, quad + 4, p);
          } else {
            // UYVY has the same four bytes with each pair swapped: Cb, Y0, Cr, Y1.
            p[0] = quad[1];
            p[1] = quad[0];
            p[2] = quad[3];
            p[3] = quad[2];
          }
        }
      break;
    }
    case kPixelBgr24:
    case kPixelBgr32:
    case kPixelXbgr32:
    case kPixelAbgr32:
    case kPixelMjpeg: {
      // MJPEG is first drawn as four-byte BGRX and then encoded, so the row length comes from bpp
      // and not from stride.
      const int bpp = pixelFormat == kPixelBgr24 ? 3 : 4;
      const int rowBytes = width * bpp;
      out.assign(static_cast<std::size_t>(rowBytes) * height, 0);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const Rgb c = quadrantColour(x, y, width, height);
          std::uint8_t* p = out.data() + static_cast<std::size_t>(y) * rowBytes + x * bpp;
          p[0] = static_cast<std::uint8_t>(c.b);
          p[1] = static_cast<std::uint8_t>(c.g);
          p[2] = static_cast<std::uint8_t>(c.r);
          if (bpp == 4) p[3] = 255;
        }
      if (pixelFormat == kPixelMjpeg) {
        auto jpeg = encodeJpeg(out.data(), width, height, rowBytes, JpegInput::Bgrx, 90);
        return jpeg.bytes;
      }
      break;
    }
    default:
      return {};
  }
  *bytesPerLine = stride;
  return out;
}

void SimulatedVideoDevices::add(SimulatedCamera camera) {
  auto state = std::make_shared<State>();
  // From here on only the atomic counts; setClockOffset changes it and the camera's own field is
  // not read again.
  state->clockOffsetUs = camera.clockOffsetUs;
  state->camera = std::move(camera);
  std::lock_guard<std::mutex> lock(mutex_);
  cameras_.push_back(std::move(state));
}

namespace {
// Applies the change to every camera with this path, as add admits duplicates; an unknown path
// does nothing. The list's mutex is taken before the camera's, the order the other methods keep
// when they need both.
template <class F>
void forPath(std::mutex& mutex, std::vector<std::shared_ptr<SimulatedVideoDevices::State>>& cameras,
             const std::string& path, F&& change) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& c : cameras)
    if (c->camera.info.path == path) {
      std::lock_guard<std::mutex> cameraLock(c->mutex);
      change(*c);
      c->changed.notify_all();
    }
}
}  // namespace

// Nothing plugs a State in again; the path comes back only by adding another camera. Open devices
// report the loss when their next sample is due.
void SimulatedVideoDevices::unplug(const std::string& path) {
  forPath(mutex_, cameras_, path, [](State& s) { s.plugged = false; });
}
void SimulatedVideoDevices::setSilent(const std::string& path, bool silent) {
  forPath(mutex_, cameras_, path, [silent](State& s) { s.silent = silent; });
}
// The flag is never cleared: the camera is still listed and can be opened, but each new stream
// ends with an error at its first sample.
void SimulatedVideoDevices::failStream(const std::string& path) {
  forPath(mutex_, cameras_, path, [](State& s) { s.failed = true; });
}
// Matters to open alone; devices already open keep streaming.
void SimulatedVideoDevices::setBusy(const std::string& path, bool busy) {
  forPath(mutex_, cameras_, path, [busy](State& s) { s.camera.busy = busy; });
}
void SimulatedVideoDevices::setClockOffset(const std::string& path, std::int64_t offsetUs) {
  forPath(mutex_, cameras_, path, [offsetUs](State& s) { s.clockOffsetUs = offsetUs; });
}

int SimulatedVideoDevices::openCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const auto& c : cameras_)
    if (c->camera.info.path == path) {
      std::lock_guard<std::mutex> cameraLock(c->mutex);
      count += c->openCount;
    }
  return count;
}

// A sample counts once its callback has returned. The counter is atomic, so the camera's mutex is
// not needed.
std::uint64_t SimulatedVideoDevices::samplesSent(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t count = 0;
  for (const auto& c : cameras_)
    if (c->camera.info.path == path) count += c->samplesSent.load();
  return count;
}

// With duplicate paths the first camera added answers, even when it is unplugged.
VideoFormat SimulatedVideoDevices::pinned(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : cameras_)
    if (c->camera.info.path == path) {
      std::lock_guard<std::mutex> cameraLock(c->mutex);
      return c->pinned;
    }
  return {};
}

std::vector<VideoDeviceInfo> SimulatedVideoDevices::devices() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<VideoDeviceInfo> out;
  for (const auto& c : cameras_) {
    std::lock_guard<std::mutex> cameraLock(c->mutex);
    if (c->plugged) out.push_back(c->camera.info);
  }
  return out;
}

std::vector<VideoCapability> SimulatedVideoDevices::capabilities(const std::string& path,
                                                                 HRESULT* hr) {
  std::lock_guard<std::mutex> lock(mutex_);
  *hr = VFW_E_NOT_FOUND;
  for (const auto& c : cameras_) {
    std::lock_guard<std::mutex> cameraLock(c->mutex);
    if (c->camera.info.path != path || !c->plugged) continue;
    *hr = S_OK;
    return c->camera.capabilities;
  }
  return {};
}

std::unique_ptr<VideoDevice> SimulatedVideoDevices::open(const std::string& path, HRESULT* hr) {
  std::lock_guard<std::mutex> lock(mutex_);
  *hr = VFW_E_NOT_FOUND;
  for (const auto& c : cameras_) {
    std::lock_guard<std::mutex> cameraLock(c->mutex);
    if (c->camera.info.path != path || !c->plugged) continue;
    if (c->camera.busy) {
      *hr = HR_ERROR_BUSY;
      // Another camera with the same path may still open. If none does, the caller gets busy
      // rather than not found.
      continue;
    }
    *hr = S_OK;
    ++c->openCount;
    return std::make_unique<SimulatedDevice>(c);
  }
  return nullptr;
}

}  // namespace halvit::os
