#pragma once
// The test-pattern source: BGRA frames drawn in software at a fixed rate, with
// no device behind them. Each frame shows a background chosen by the pattern
// index, a box moving on a smooth closed path, the label, the frame size and
// a running frame number, so a viewer sees which source it is, whether it
// moves smoothly and whether frames are lost.
//
// Threads: start/stop/destructor from one controlling thread. The BGRA
// callback runs on the frame thread and must not call stop.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "capture/capture.h"

namespace halvit {

// Time source of the frame thread. The default is the steady clock with real
// sleeps; tests hand in a manual clock to check the schedule exactly.
class FrameClock {
 public:
  virtual ~FrameClock() = default;
  virtual int64_t nowNs() = 0;
  virtual void sleepMs(int64_t milliseconds) = 0;
};

std::shared_ptr<FrameClock> steadyFrameClock();

class SyntheticCapture final : public ICapture {
 public:
  // Width and height are clamped to 16..16384, fps to 1..120.
  SyntheticCapture(int width, int height, int fps, int patternIndex, std::string label,
                   std::string audioKey);
  ~SyntheticCapture() override;

  // Starts the frame thread unless it runs; never fails.
  bool start() override;
  // Waits for the frame thread: at most one frame period plus one drawing.
  void stop() override;
  int width() const override { return width_; }
  int height() const override { return height_; }
  // Not synchronised with the frame thread: install before start.
  void setBgraCallback(BgraFrameCallback callback) override;
  // Hands the audio programme ("count" or "lofi") out once; later calls
  // give none.
  std::unique_ptr<IAudioSource> createAudioSource() override;
  // A synthetic source is never cropped.
  void setRegion(int, int, int, int) override {}

  int fps() const { return fps_; }
  // Blue, green, red.
  const std::array<uint8_t, 3>& backgroundColor() const { return backgroundColor_; }

  // Set before start.
  void setClock(std::shared_ptr<FrameClock> clock);

  // Draws frame `frameNumber` into `pixels` (width * height * 4 bytes, stride
  // width * 4). The frame thread's drawing step; benchmarks and tests call it
  // directly.
  void renderFrame(uint64_t frameNumber, uint8_t* pixels) const;

 private:
  void runFrames();
  void drawTextCentered(uint8_t* pixels, std::string_view text, int top, int scale) const;
  void drawGlyph(uint8_t* pixels, unsigned char character, int left, int top, int scale) const;

  int width_;
  int height_;
  int fps_;
  int patternIndex_;
  std::string label_;
  std::string audioKey_;
  std::array<uint8_t, 3> backgroundColor_{};
  BgraFrameCallback callback_;
  std::thread frameThread_;
  std::atomic<bool> running_{false};
  std::shared_ptr<FrameClock> clock_;
};

}  // namespace halvit
