#pragma once
// The timeline a playing video file and its sound share: when the file's time
// 0 plays and where the pass being played starts on it. The video thread
// writes it, the audio source reads it; both may hold it after the other is
// gone.
//
// A pass runs from where the first track sent starts to where the last one
// runs out: the picture, and the sound while a reader of it is playing. What the file says of its lengths is not
// taken (a container's length counts tracks that are not sent, and may be
// written short or long): each end is the one met when that track ran out,
// so a pass is decided at the picture's end, once the sound's end is known.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace halvit {

struct PlaybackClock {
  // Steady-clock microseconds at which the file's time 0 plays; 0 until the file is open.
  std::atomic<std::int64_t> startUs{0};
  // Where the pass being played starts, in microseconds from time 0: each
  // pass starts where the one before ended. Set by the picture's end; the
  // sound's next pass starts here once it differs from where its last did.
  std::atomic<std::int64_t> passStartUs{0};
  // Readers of the file's sound playing now: while one is, a pass also lasts
  // as long as the sound.
  std::atomic<int> soundReaders{0};
  // Where the sound track starts and ends, counted from the file's start,
  // once a reader has read to its end (the start is written first); the end
  // is 0 until then.
  std::atomic<std::int64_t> soundStartUs{0};
  std::atomic<std::int64_t> soundEndUs{0};
};

inline std::int64_t steadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace halvit
