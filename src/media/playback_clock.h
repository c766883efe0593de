#pragma once
// The timeline a playing video file and its sound share: when the file's time
// 0 plays and how long one pass lasts. The video thread writes it, the audio
// source reads it; both may hold it after the other is gone.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace halvit {

struct PlaybackClock {
  // Steady-clock microseconds at which the file's time 0 plays; 0 until the file is open.
  std::atomic<std::int64_t> startUs{0};
  // One pass through the file in microseconds; 0 while unknown.
  std::atomic<std::int64_t> loopDurationUs{0};
  // The file's sound sources that exist on this clock: without one, a pass
  // lasts as long as the picture alone.
  std::atomic<int> sounds{0};
};

inline std::int64_t steadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace halvit
