#pragma once
// The last-resort display back-end: the monitor's rectangle copied from the
// root window with plain GetImage (no shared memory, no damage tracking),
// the cursor optionally drawn in, BGRA frames at a fixed rate.
//
// Threads: the caller runs start/stop/setters and reads width/height; the
// pump thread does all X work and runs every callback (which must not call
// stop). A display that goes away while running ends the capture through the
// ended callback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "capture/capture.h"

namespace halvit {

namespace os {
class X11ScreenReader;
}

class GdiDisplayCapture final : public ICapture {
 public:
  GdiDisplayCapture(int displayIndex, bool cursor, int fps);
  ~GdiDisplayCapture() override;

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
  void setRegion(int x, int y, int width, int height) override { region_.set(x, y, width, height); }

  int fps() const { return fps_; }

 private:
  struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
  };
  // The display's rectangle; false when no such display exists.
  bool resolveScreenRect(Rect* rect, std::string* method);
  void runPump();

  const int displayIndex_;
  const bool cursor_;
  const int fps_;
  RegionSlot region_;
  std::atomic<int> frameWidth_{0};
  std::atomic<int> frameHeight_{0};
  Rect screenRect_;  // written by start before the pump runs, then by the pump only
  std::string monitorName_;
  int startFailure_ = static_cast<int>(CaptureStartFailure::Generic);
  std::unique_ptr<os::X11ScreenReader> reader_;  // pump thread only
  std::thread pumpThread_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> lastErrorReportMs_{0};

  BgraFrameCallback bgraCallback_;
  EndedCallback endedCallback_;
  SizeChangedCallback sizeChangedCallback_;
};

}  // namespace halvit
