#pragma once
// A camera or capture card as a capture source. start opens the device by
// its path, pins the format that best matches the requested mode, and
// connects one of three routes: NV12 straight through when NV12 was pinned,
// else 24-bit RGB when the device sends it, else 32-bit BGRA converted from
// whatever the device sends (YUY2, UYVY, MJPEG, NV12, 32-bit RGB). Every
// buffer is cropped to the region into the latest-frame slot; a pump thread
// delivers the newest frame at the capture rate, re-sends the last one while
// the device is silent, and ends the capture when the device is unplugged or
// its stream fails. On request it hands out one uncropped frame.
//
// Threads: start and stop come from controlling threads and never overlap
// (a stop racing a start waits for it and then releases the device); the
// device's streaming thread stores frames and fills full-frame requests; the
// pump thread runs every callback, which must not call stop. setRegion and
// requestFullFrame may come from any thread. Locks: frameMutex_, wakeMutex_,
// requestMutex_ and a request's own mutex are never held together.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "os/hresult.h"

namespace halvit {

namespace os {
struct VideoSample;
}

class DirectShowCapture final : public ICapture {
 public:
  DirectShowCapture(std::string devicePath, DeviceMode mode, int fps);
  ~DirectShowCapture() override;

  bool start() override;
  void stop() override;
  int startFailure() const override { return startFailure_.load(); }
  int width() const override;
  int height() const override;
  // Set before start.
  void setBgraCallback(BgraFrameCallback callback) override { bgraCallback_ = std::move(callback); }
  void setNv12Callback(Nv12FrameCallback callback) override { nv12Callback_ = std::move(callback); }
  void setEndedCallback(EndedCallback callback) override { endedCallback_ = std::move(callback); }
  // Meaningful once start returned true.
  bool deliversNv12() const override { return nv12Passthrough_; }
  // Clamped and made even as one unit; the next stored buffer uses it.
  void setRegion(int x, int y, int width, int height) override { region_.set(x, y, width, height); }
  std::shared_ptr<FullFrameRequest> requestFullFrame() override;

  int fps() const { return fps_; }

 private:
  struct Graph;
  struct Crop {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  bool failStart(const std::string& text, int code, os::HRESULT hr);
  void stopLocked();
  bool connectRoutes(std::uint32_t pinned);
  void onSample(const os::VideoSample& sample);
  std::int64_t sampleTimestampUs(const os::VideoSample& sample, std::int64_t nowUs);
  void storeSample(const os::VideoSample& sample, std::int64_t timestampUs);
  void storeNv12Sample(const os::VideoSample& sample, std::int64_t timestampUs);
  bool cropFor(Crop* crop) const;
  // The pending full-frame request, taken out; null when there is none.
  std::shared_ptr<FullFrameRequest> takePendingRequest();
  void frameStored();
  void runPump();
  void checkDeviceEvents();

  const std::string devicePath_;
  const DeviceMode mode_;
  const int fps_;
  RegionSlot region_;
  std::atomic<int> startFailure_{1};
  // Written by start before the device streams; read by the other threads.
  bool nv12Passthrough_ = false;
  int frameWidth_ = 0;
  int frameHeight_ = 0;
  int bytesPerPixel_ = 4;
  std::uint32_t devicePixelFormat_ = 0;
  int deviceBytesPerLine_ = 0;

  std::vector<std::uint8_t> decoded_;  // the streaming thread's MJPEG picture

  mutable std::mutex frameMutex_;
  std::vector<std::uint8_t> latestFrame_;  // guarded by frameMutex_
  std::int64_t latestTimestampUs_ = 0;     // guarded by frameMutex_
  int outWidth_ = 0;                       // guarded by frameMutex_
  int outHeight_ = 0;                      // guarded by frameMutex_
  std::atomic<std::uint64_t> framesStored_{0};

  // The streaming thread's own.
  bool tsAnchored_ = false;
  std::int64_t tsOffsetUs_ = 0;
  bool tsModeLogged_ = false;

  std::thread pumpThread_;
  std::atomic<bool> running_{false};
  std::mutex wakeMutex_;
  std::condition_variable wakeCv_;

  std::mutex requestMutex_;
  std::shared_ptr<FullFrameRequest> pendingRequest_;  // guarded by requestMutex_
  std::atomic<bool> fullFramePending_{false};

  BgraFrameCallback bgraCallback_;
  Nv12FrameCallback nv12Callback_;
  EndedCallback endedCallback_;
  std::atomic<bool> ended_{false};  // once set, stays set for the life of the capture

  std::mutex lifecycleMutex_;     // start and stop, whole
  std::unique_ptr<Graph> graph_;  // guarded by lifecycleMutex_; read by the threads it outlives
};

}  // namespace halvit
