#pragma once
// The instrument voices of the synthesised lo-fi song. Each renders one note
// or drum hit and adds it into the song's three circular float buffers
// (left, right, reverb send): the song loops, so a note that runs past the
// end carries on at the beginning. Which notes are played, when and how
// loud is the arrangement's business (lofi_song.h).
//
// Every voice is a pure function of its arguments; noise comes from a
// generator seeded by the note's sequence number, so a render is the same
// every time.
#include <cmath>
#include <cstdint>
#include <vector>

#include "os/large_buffer.h"

namespace halvit {

inline constexpr int kLofiRate = 48000;
inline constexpr std::size_t kLofiFrames = 2'880'000;  // 60 s

struct LofiStems {
  os::LargeVector<float> left = os::LargeVector<float>(kLofiFrames);
  os::LargeVector<float> right = os::LargeVector<float>(kLofiFrames);
  os::LargeVector<float> send = os::LargeVector<float>(kLofiFrames);
};

struct LofiMix {
  float pluckLevel = 0.4f;
  float keysLevel = 0.08f;
  float padLevel = 0.03f;
  float leadLevel = 0.145f;
  float bassLevel = 0.24f;
  float kickLevel = 0.55f;
  float snareLevel = 0.85f;
  float hatLevel = 0.25f;
  float reverbReturn = 1.0f;
  float noiseLevel = 1.0f;
};

// The song's one noise generator: x ^= x << 13; x ^= x >> 17; x ^= x << 5.
class Xorshift32 {
 public:
  explicit Xorshift32(std::uint32_t seed) : x_(seed) {}
  // Uniform in [0, 1) from the top 24 bits.
  float next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return static_cast<float>(x_ >> 8) * (1.0f / 16777216.0f);
  }
  float noise() { return 2.0f * next() - 1.0f; }

 private:
  std::uint32_t x_;
};

// cos and sin of start + n * step for n = 0, 1, 2, ...: a rotation per sample
// instead of a library call; over the whole loop it strays from the direct
// values by well under 1e-9.
class Phasor {
 public:
  Phasor() = default;
  Phasor(double start, double step)
      : cos_(std::cos(start)),
        sin_(std::sin(start)),
        stepCos_(std::cos(step)),
        stepSin_(std::sin(step)) {}
  double cos() const { return cos_; }
  double sin() const { return sin_; }
  void advance() {
    const double c = cos_ * stepCos_ - sin_ * stepSin_;
    sin_ = sin_ * stepCos_ + cos_ * stepSin_;
    cos_ = c;
  }

 private:
  double cos_ = 1, sin_ = 0, stepCos_ = 1, stepSin_ = 0;
};

// Noise seed of the note with sequence number n (never 0, which would stick).
std::uint32_t seedFor(std::uint32_t n);

// Trapezoidal state-variable filter in single precision.
class StateVariableFilter {
 public:
  struct Outputs {
    float low, band, high;
  };
  StateVariableFilter(double cutoffHz, double q);
  // New coefficients, states kept (a swept cutoff).
  void setCutoff(double cutoffHz);
  Outputs process(float x) {
    const float e = x - ic2_;
    const float band = a1_ * ic1_ + a2_ * e;
    const float low = ic2_ + a2_ * ic1_ + a3_ * e;
    ic1_ = 2.0f * band - ic1_;
    ic2_ = 2.0f * low - ic2_;
    return {low, band, x - k_ * band - low};
  }

 private:
  float k_, a1_ = 0, a2_ = 0, a3_ = 0;
  float ic1_ = 0, ic2_ = 0;
};

// Where a note starting at `seconds` lands in the loop.
std::size_t lofiStartSample(double seconds);

// Duck curve: one gain per 16 samples; empty means no ducking.
using DuckCurve = std::vector<float>;

// The samples [begin, end) of the loop that a rendering pass writes. Passes
// over disjoint windows may run on separate threads: each computes every
// note that reaches its window from the note's own start, so each sample
// receives the same additions in the same order as in one pass over all.
struct LofiWindow {
  std::size_t begin = 0;
  std::size_t end = kLofiFrames;
};

void addBass(LofiStems& stems, const LofiMix& mix, double start, double duration, int note,
             double gain, const LofiWindow& window = {});
void addKick(LofiStems& stems, const LofiMix& mix, double start, double gain,
             std::uint32_t sequence, const LofiWindow& window = {});
void addSnare(LofiStems& stems, const LofiMix& mix, double start, double gain,
              std::uint32_t sequence, const LofiWindow& window = {});
void addHat(LofiStems& stems, const LofiMix& mix, double start, double gain, std::uint32_t sequence,
            const LofiWindow& window = {});
void addLead(LofiStems& stems, const LofiMix& mix, double start, double duration, int note,
             double gain, std::uint32_t sequence, const LofiWindow& window = {});
void addPluck(LofiStems& stems, const LofiMix& mix, double start, int note, double gain,
              std::uint32_t sequence, const LofiWindow& window = {});
void addPad(LofiStems& stems, const LofiMix& mix, const DuckCurve& duck, double start,
            double duration, int note, const LofiWindow& window = {});
void addKeys(LofiStems& stems, const LofiMix& mix, const DuckCurve& duck, double start,
             double duration, int note, double gain, const LofiWindow& window = {});

// The plucked string's tuning, exposed for its checks: delay length, all-pass
// fraction, decay time (s) and note length (samples).
struct PluckTuning {
  int delay;
  double fraction;
  double decaySeconds;
  std::size_t length;
};
PluckTuning pluckTuning(int note);

}  // namespace halvit
