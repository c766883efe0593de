/*
 * Copies what the capture callbacks deliver into members under one mutex, so a test thread can
 * poll while frames still arrive. The getters return copies taken under that lock, so a result
 * stays valid when the next frame overwrites the picture. Frames and content states share the
 * mutex, while the count of ended calls is a separate atomic.
 */
#pragma once
// Collects what a capture delivers, for tests: frames (the last one kept as
// tight BGRA), content states and ended calls, readable from the test thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/capture.h"

namespace halvit::testing {

class FrameRecorder {
 public:
  // The callbacks hold a plain pointer to this recorder, so it must outlive their use by the
  // capture.
  void attach(ICapture& capture) {
    capture.setBgraCallback([this](const std::uint8_t* pixels, int w, int h, int stride,
                                   std::int64_t ts) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_.resize(static_cast<std::size_t>(w) * h * 4);
      // Rows are copied one by one because the source may be padded. With w = 2 and a stride of
      // 12, row 1 is read at byte 12 and stored at byte 8.
      for (int row = 0; row < h; ++row) {
        std::memcpy(last_.data() + static_cast<std::size_t>(row) * w * 4,
                    pixels + static_cast<std::size_t>(row) * stride, static_cast<std::size_t>(w) * 4);
      }
      width_ = w;
      height_ = h;
      timestamp_ = ts;
      ++frames_;
      // Logs changes rather than frames: 64x32, 64x32, 80x32, 64x32 gives three entries. The time
      // is pushed together with the size, so equal indexes in both lists belong together.
      if (sizes_.empty() || sizes_.back().first != w || sizes_.back().second != h) {
        sizes_.push_back({w, h});
        sizeTimes_.push_back(std::chrono::steady_clock::now());
      }
    });
    capture.setEndedCallback([this] { ++ended_; });
    capture.setContentStateCallback([this](ContentState state) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(state);
    });
  }

  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int ended() const { return ended_.load(); }
  // 0xAARRGGBB of the last frame at (x, y); 0 when there is no such pixel.
  std::uint32_t pixel(int x, int y) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the first frame both dimensions are 0, so every position is refused and the empty
    // vector is not read.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    const std::uint8_t* p = last_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }
  std::pair<int, int> size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {width_, height_};
  }
  std::vector<std::pair<int, int>> sizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  std::vector<std::chrono::steady_clock::time_point> sizeTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizeTimes_;
  }
  std::vector<ContentState> states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::int64_t timestamp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamp_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> last_;
  int width_ = 0;
  int height_ = 0;
  std::int64_t timestamp_ = 0;
  int frames_ = 0;
  std::vector<std::pair<int, int>> sizes_;
  std::vector<std::chrono::steady_clock::time_point> sizeTimes_;
  std::vector<ContentState> states_;
  std::atomic<int> ended_{0};
};

}  // namespace halvit::testing
