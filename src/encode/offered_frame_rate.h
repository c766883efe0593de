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

// Frames handed to the stream so far (the video source's count).
using OfferedFrameCount = std::function<std::int64_t()>;

// The rate the encoder is told: the library's `measuredFps`, raised to the
// `offeredFps` when that is higher, but never above `maxFps` (the stream's
// ceiling, 0 = none) unless the measure itself is. Until the offered rate
// is known (0), frames are taken to come at the ceiling: the first frames of
// a stream are budgeted small.
double budgetFrameRate(double measuredFps, double offeredFps, double maxFps);

// Frames offered per second over about the last second, from samples of a
// rising count; 0 until the samples span at least a fifth of a second.
class OfferedFrameRate {
 public:
  void sample(std::int64_t nowMs, std::int64_t count);
  double fps() const;

 private:
  std::deque<std::pair<std::int64_t, std::int64_t>> samples_;  // time, count
};

}  // namespace halvit
