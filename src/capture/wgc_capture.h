#pragma once
// The preferred capture back-end: one display or one top-level window through
// the X server's capture items (a monitor's area of the root window, or a
// window's own Composite pixmap), with damage reports standing for "a new
// frame arrived". Each new frame is handed on by the item's thread that read
// it, before it reads the next: a hand-over to another thread cost a wake-up
// per frame, and on a busy machine the item then waited for that thread to
// let a buffer go while the screen moved on, so the picture handed on next
// was one read before the stall, not the screen as it is. A pump thread
// repeats the last frame at a steady pace while the source is idle. It tells the consumer when the
// window is minimized, not responding or gone, and when a display's size
// changes.
//
// With a Direct3D 11 device (shared or private) frames are uploaded and
// converted to NV12 on it (native pool textures first, then read back); with
// none, as on a machine without a GPU, frames stay BGRA on the CPU.
//
// Threads: start/stop/destructor from one controlling thread. The item's
// thread runs onFrameArrived, onItemClosed and the frame callbacks of new
// frames; the pump thread runs the frame callbacks of repeated frames and the
// content-state callback. Frame callbacks never run two at a time. The ended callback runs on
// the pump thread (window gone), the item thread (item closed) or the frame
// thread (device lost); no callback may call stop of the same capture.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/display_enumeration.h"
#include "os/d3d11.h"

namespace halvit {

namespace os {
class X11CaptureItem;
struct X11CapturedFrame;
}  // namespace os
class GpuNv12Converter;
struct Nv12TexturePool;

class WgcCapture final : public ICapture {
 public:
  // A display capture.
  WgcCapture(int outputIndex, bool cursor, int fps);
  // A window capture.
  WgcCapture(WindowHandle hwnd, bool cursor, int fps);
  ~WgcCapture() override;
  WgcCapture(const WgcCapture&) = delete;
  WgcCapture& operator=(const WgcCapture&) = delete;

  bool start() override;
  void stop() override;
  // NotFound when the display or window does not exist, else Generic.
  int startFailure() const override { return startFailure_; }
  int width() const override { return frameWidth_.load(); }
  int height() const override { return frameHeight_.load(); }
  void setBgraCallback(BgraFrameCallback callback) override { bgraCallback_ = std::move(callback); }
  bool deliversNv12() const override { return nv12Enabled_.load(); }
  void setNv12Callback(Nv12FrameCallback callback) override { nv12Callback_ = std::move(callback); }
  bool deliversNativeFrames() const override { return nativeEnabled_.load(); }
  void setNativeFrameCallback(NativeFrameCallback callback) override {
    nativeFrameCallback_ = std::move(callback);
  }
  void setRegionReferenceSize(int width, int height) override;
  void setEndedCallback(EndedCallback callback) override { endedCallback_ = std::move(callback); }
  void setContentStateCallback(ContentStateCallback callback) override {
    contentStateCallback_ = std::move(callback);
  }
  ContentState contentState() const override { return contentStateValue_.load(); }
  void setSizeChangedCallback(SizeChangedCallback callback) override {
    sizeChangedCallback_ = std::move(callback);
  }
  void setRegion(int x, int y, int width, int height) override { region_.set(x, y, width, height); }

  int fps() const { return fps_; }
  bool isWindow() const { return isWindow_; }

 private:
  void onFrameArrived(const os::X11CapturedFrame& frame);
  void onItemClosed();
  void runPump();
  // Hands on the newest frame when it is new (`repeat` false) or, when no
  // frame came since the last one handed on, that one again (`repeat`).
  void deliver(bool repeat);
  void setContentState(ContentState state);
  void reportFrameError(os::HRESULT hr);
  bool convertToNv12(const os::X11CapturedFrame& frame, int x, int y, int w, int h);
  std::shared_ptr<INativeFrame> acquireNativeFrame(os::D3D11Texture2D* texture, int x, int y,
                                                   int w, int h, std::int64_t timestampUs);
  void reportPoolExhausted();
  bool uploadFrame(const os::X11CapturedFrame& frame);
  void storeBgra(const os::X11CapturedFrame& frame, int x, int y, int w, int h);
  void fireEnded();

  const int outputIndex_;
  const WindowHandle hwnd_;
  const bool isWindow_;
  const bool cursor_;
  const int fps_;
  RegionSlot region_;
  // Reference size as (width << 32 | height), 0 = not known yet: one unit.
  std::atomic<std::uint64_t> referenceSize_{0};
  int framePoolWidth_ = 0;   // frame thread
  int framePoolHeight_ = 0;  // frame thread
  int startFailure_ = static_cast<int>(CaptureStartFailure::Generic);

  std::mutex sizeMutex_;
  int acceptedWidth_ = 0;         // guarded by sizeMutex_
  int acceptedHeight_ = 0;        // guarded by sizeMutex_
  int pendingWidth_ = 0;          // guarded by sizeMutex_
  int pendingHeight_ = 0;         // guarded by sizeMutex_
  std::int64_t pendingSince_ = 0;   // ns, guarded by sizeMutex_
  std::int64_t firstChangeAt_ = 0;  // ns, guarded by sizeMutex_

  std::atomic<int> frameWidth_{0};
  std::atomic<int> frameHeight_{0};

  // GPU side; everything below is used under deviceMutex_.
  std::mutex deviceMutex_;
  os::ComPtr<os::D3D11Device> device_;
  os::ComPtr<os::D3D11DeviceContext> context_;
  os::ComPtr<os::D3D11Texture2D> uploadTexture_;  // the frame as a BGRA texture
  std::unique_ptr<GpuNv12Converter> converter_;
  std::shared_ptr<Nv12TexturePool> texturePool_;
  bool zeroCopyAnnounced_ = false;
  int poolExhaustedCount_ = 0;
  std::int64_t poolExhaustedReportAt_ = 0;
  std::atomic<bool> nv12Enabled_{true};
  std::atomic<bool> nativeEnabled_{true};

  std::unique_ptr<os::X11CaptureItem> item_;

  std::mutex frameMutex_;
  std::vector<std::uint8_t> latestFrame_;           // NV12, guarded by frameMutex_
  // A BGRA frame: rows in the capture item's buffer, kept from being read
  // over by the hold. Guarded by frameMutex_.
  const std::uint8_t* latestBgra_ = nullptr;
  int latestBgraStride_ = 0;
  std::shared_ptr<const void> latestBgraHold_;
  bool latestIsNv12_ = false;                       // guarded by frameMutex_
  std::int64_t latestTimestampUs_ = 0;              // guarded by frameMutex_
  std::shared_ptr<INativeFrame> latestNativeFrame_; // guarded by frameMutex_
  int latestWidth_ = 0;                             // guarded by frameMutex_
  int latestHeight_ = 0;                            // guarded by frameMutex_
  std::atomic<std::uint64_t> newFrameCount_{0};

  // The frame last handed on, kept for repeats; under deliveryMutex_, which
  // is held while a frame callback runs.
  std::mutex deliveryMutex_;
  std::uint64_t deliveredCount_ = 0;
  std::vector<std::uint8_t> heldNv12_;
  const std::uint8_t* heldBgra_ = nullptr;
  int heldBgraStride_ = 0;
  std::shared_ptr<const void> heldBgraHold_;
  int heldWidth_ = 0;
  int heldHeight_ = 0;
  bool heldIsNv12_ = false;
  std::shared_ptr<INativeFrame> heldNative_;
  std::int64_t heldTimestampUs_ = 0;

  std::thread pumpThread_;
  std::atomic<bool> running_{false};
  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handlersInFlight_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> endedFired_{false};
  std::atomic<std::int64_t> lastFrameErrorReportMs_{0};
  std::atomic<int> frameErrorsSinceReport_{0};
  std::atomic<ContentState> contentStateValue_{ContentState::Live};

  ContentStateCallback contentStateCallback_;
  BgraFrameCallback bgraCallback_;
  Nv12FrameCallback nv12Callback_;
  NativeFrameCallback nativeFrameCallback_;
  EndedCallback endedCallback_;
  SizeChangedCallback sizeChangedCallback_;
};

}  // namespace halvit
