#pragma once
// The frame rate a software encoder's rate control divides its bit rate by.
//
// The library tells an encoder the rate frames reach it at, measured over the
// last second after the frames dropped while it was still busy with an
// earlier one. An encoder that falls behind (a picture that moves everywhere,
// a busy machine, the first frames of a stream, when that measure starts
// near zero) is thereby told a lower rate, gives each frame a larger share
// of the bit rate, codes bigger frames that take longer still, and sends
// more than its rate allows: the frames then wait in the pacer, seconds at
// times. The encoder is told the rate frames are offered at instead: a frame
// it cannot take is given up, and the ones it codes stay within the rate.
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace halvit {

// Frames handed to the stream so far (the video source's count) and when
// the count was read, in milliseconds of a steady clock.
struct OfferedFrames {
  std::int64_t count = 0;
  std::int64_t atMs = 0;
};
using OfferedFrameCount = std::function<OfferedFrames()>;

// The rate the encoder is told: the library's `measuredFps`, raised to the
// `offeredFps` when that is higher, but never above `maxFps` (the stream's
// ceiling, 0 = none) unless the measure itself is. Until the offered rate
// is known (0), frames are taken to come at the ceiling: the first frames of
// a stream are budgeted small.
double budgetFrameRate(double measuredFps, double offeredFps, double maxFps);

// Frames offered per second over about the last half second, from samples
// of a rising count; 0 until the samples span a fifth of a second. Short,
// so that a capture that speeds up (its first frames come slowly) is
// followed within a few frames.
class OfferedFrameRate {
 public:
  void sample(const OfferedFrames& offered);
  double fps() const;

 private:
  std::deque<std::pair<std::int64_t, std::int64_t>> samples_;  // time, count
};

}  // namespace halvit
