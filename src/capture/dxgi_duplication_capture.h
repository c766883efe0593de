#pragma once
// A display captured by reading its monitor rectangle from the X server
// through shared memory, re-read only when damage says something changed,
// and delivered as BGRA at a steady rate. The fallback display capture tries
// it first and turns to GdiDisplayCapture when its start fails. The cursor is
// never drawn by this back-end.
//
// Threads: the caller runs start/stop/setters; the pump thread reads the
// screen and runs every callback (which must not call stop).
#include <atomic>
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
class X11ScreenReader;
}

// "0x%08X".
std::string hresultHex(std::uint32_t hr);

class DxgiDuplicationCapture final : public ICapture {
 public:
  DxgiDuplicationCapture(int displayIndex, bool cursor, int fps);
  ~DxgiDuplicationCapture() override;

  bool start() override;
  void stop() override;
  // NotFound when the display does not exist, else Generic.
  int startFailure() const override { return startFailure_; }
  int width() const override { return frameWidth_.load(); }
  int height() const override { return frameHeight_.load(); }
  void setBgraCallback(BgraFrameCallback callback) override { bgraCallback_ = std::move(callback); }
  void setEndedCallback(EndedCallback callback) override { endedCallback_ = std::move(callback); }
  void setSizeChangedCallback(SizeChangedCallback callback) override {
    sizeChangedCallback_ = std::move(callback);
  }
  // Clamped and made even; takes effect on the next stored frame.
  void setRegion(int x, int y, int width, int height) override { region_.set(x, y, width, height); }

  int fps() const { return fps_; }

 private:
  bool setupDuplication(std::string* error);
  void releaseDuplication();
  os::HRESULT grabFrame();
  void storeCroppedFrame(const std::uint8_t* data, int width, int height, int pitch);
  void runPump();

  const int displayIndex_;
  const bool cursorRequested_;
  const int fps_;
  RegionSlot region_;
  CaptureRegion storedRegion_;  // the region of the stored frame; pump thread
  std::atomic<int> frameWidth_{0};
  std::atomic<int> frameHeight_{0};
  int desktopWidth_ = 0;
  int desktopHeight_ = 0;
  int desktopX_ = 0;
  int desktopY_ = 0;
  std::string monitorName_;
  std::int64_t nextMonitorCheckMs_ = 0;  // pump thread
  int startFailure_ = static_cast<int>(CaptureStartFailure::Generic);
  std::unique_ptr<os::X11ScreenReader> reader_;  // the "duplication"

  std::mutex frameMutex_;
  std::vector<std::uint8_t> frameBuffer_;  // guarded by frameMutex_
  int storedWidth_ = 0;                    // guarded by frameMutex_
  int storedHeight_ = 0;                   // guarded by frameMutex_
  std::atomic<bool> frameReady_{false};
  std::thread pumpThread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> deviceLostReported_{false};
  std::atomic<std::int64_t> lastErrorReportMs_{0};
  std::atomic<std::int32_t> errorsSinceReport_{0};

  BgraFrameCallback bgraCallback_;
  EndedCallback endedCallback_;
  SizeChangedCallback sizeChangedCallback_;
};

}  // namespace halvit
