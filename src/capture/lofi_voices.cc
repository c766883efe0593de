/*
 * Synthesises single notes and drum hits sample by sample and mixes them into the circular stems.
 * The voices share one pattern: set up oscillators, filters, decays and level, let NoteWriter work
 * out how many samples the window makes necessary, then run from the note's first sample and hand
 * each result to add(). The generators carry state from one sample to the next, so samples ahead
 * of the window are computed as well and are dropped only on writing. Skipping them would change
 * the rest of the note and make the result depend on the window.
 */
#include "capture/lofi_voices.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvit {
namespace {

constexpr double kPi = std::numbers::pi;
// A double, so that i / kRate in the voices divides in floating point and not as integers.
constexpr double kRate = kLofiRate;

// Equal temperament around note 69 = 440 Hz: twelve notes up doubles the frequency, so 81 gives
// 880 Hz and 57 gives 220 Hz.
double noteFrequency(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

std::size_t lengthOf(double samples) { return static_cast<std::size_t>(samples); }

// Walks a note's samples through the circular stems, writing those inside
// the pass's window.
class NoteWriter {
 public:
  NoteWriter(LofiStems& stems, double start, std::size_t length, const LofiWindow& window)
      : left_(stems.left.data()),
        right_(stems.right.data()),
        send_(stems.send.data()),
        index_(lofiStartSample(start)),
        begin_(window.begin),
        width_(window.end - window.begin),
        needed_(samplesReachingWindow(length)) {}
  // The note's first samples up to its last one inside the window: what must
  // be computed; 0 when the note misses the window.
  std::size_t needed() const { return needed_; }
  std::size_t index() const { return index_; }
  void add(float left, float right, float send) {
    // One unsigned comparison tests both ends: an index below begin_ wraps to a huge value and
    // fails too.
    if (index_ - begin_ < width_) {
      left_[index_] += left;
      right_[index_] += right;
      send_[index_] += send;
    }
    // The position moves on even when nothing was written, so the note keeps its place in the
    // loop.
    if (++index_ == kLofiFrames) index_ = 0;
  }

 private:
  // A hit of 24,000 samples starting at 2,870,000 has 10,000 samples before the wrap and 14,000
  // after it. For the window [0, 720,000) the answer is 10,000 + 14,000 = 24,000; for [2,160,000,
  // 2,880,000) it is 10,000. When both parts reach the window the second result replaces the
  // first, because its last sample comes later in the note.
  std::size_t samplesReachingWindow(std::size_t length) const {
    // A note longer than the loop overlaps itself: all of it is needed.
    if (length >= kLofiFrames) return length;
    const std::size_t m = index_;
    const std::size_t end = begin_ + width_;
    std::size_t needed = 0;
    // Before the wrap the note covers [m, m + n1) of the loop...
    const std::size_t n1 = std::min(length, kLofiFrames - m);
    if (m < end && begin_ < m + n1) needed = std::min(end, m + n1) - m;
    // ...after it [0, length - n1), from note sample n1 on.
    if (length > n1 && begin_ < length - n1) needed = n1 + std::min(end, length - n1);
    return needed;
  }

  float* left_;
  float* right_;
  float* send_;
  // Declared ahead of needed_ on purpose: members are initialised in this order, and needed_ is
  // computed from index_, begin_ and width_.
  std::size_t index_;
  std::size_t begin_;
  std::size_t width_;
  std::size_t needed_;
};

struct Pan {
  float left, right;
};
Pan panFor(double p) {
  const double theta = p * kPi / 4;
  return {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
}

constexpr float kCentre = 0.7071f;

// e^(-t / tau) at t = n / rate, by one multiplication per sample.
class Decay {
 public:
  explicit Decay(double tauSeconds) : factor_(std::exp(-1.0 / (tauSeconds * kRate))) {}
  // Returns the value before stepping it, so the first call gives exactly 1. The time constant
  // holds only with one call per sample.
  double next() {
    const double v = value_;
    value_ *= factor_;
    return v;
  }

 private:
  double value_ = 1;
  double factor_;
};

// 1 up to `from` seconds, then a raised-cosine fall to 0 over `length`
// seconds: 0.5 + 0.5 cos(pi * min((t - from) / length, 1)). Called once per
// sample, in order.
class CosineFall {
 public:
  CosineFall(double fromSeconds, double lengthSeconds)
      : from_(fromSeconds), length_(lengthSeconds) {}
  // Also serves as an attack: with from = 0, 1 - at(t) starts at 0 and rises to 1 over the length.
  // The two early returns leave the phasor alone, so it turns only during the fall.
  double at(double t) {
    if (t <= from_) return 1.0;
    if (t - from_ >= length_) return 0.0;
    if (started_) {
      phasor_.advance();
    } else {
      started_ = true;
      // The fall may begin between two samples, so the first angle comes from the actual t; after
      // that each call adds one sample's worth of angle.
      phasor_ = Phasor(kPi * (t - from_) / length_, kPi / (length_ * kRate));
    }
    return 0.5 + 0.5 * phasor_.cos();
  }

 private:
  double from_, length_;
  bool started_ = false;
  Phasor phasor_;
};

// A curve that is not empty must cover the whole loop: 2,880,000 / 16 = 180,000 gains.
double duckAt(const DuckCurve& duck, std::size_t position) {
  return duck.empty() ? 1.0 : duck[position / 16];
}

}  // namespace

std::uint32_t seedFor(std::uint32_t n) {
  // Unsigned arithmetic wraps modulo 2^32 here, which is well defined: n = 0 gives 0x9E3779B9 and
  // n = 1 gives 0x3C6EF36A. The multiplier is odd, so different n give different values before the
  // zero check.
  const std::uint32_t seed = 0x9E3779B9u - n * 0x61C8864Fu;
  return seed ? seed : 1u;
}

StateVariableFilter::StateVariableFilter(double cutoffHz, double q)
    : k_(static_cast<float>(1.0 / q)) {
  setCutoff(cutoffHz);
}

void StateVariableFilter::setCutoff(double cutoffHz) {
  // The tangent grows without bound towards half the sample rate (24,000 Hz), so cutoffs must stay
  // below it; callers whose cutoff varies cap it at 21,600 Hz.
  const float g = static_cast<float>(std::tan(kPi * cutoffHz / kRate));
  a1_ = 1.0f / (1.0f + g * (g + k_));
  a2_ = g * a1_;
  a3_ = g * a2_;
}

std::size_t lofiStartSample(double seconds) {
  const long long frames = static_cast<long long>(kLofiFrames);
  long long m = std::llrint(seconds * kRate) % frames;
  // The remainder keeps the sign of a negative start: -0.01 s gives -480, which becomes 2,879,520,
  // just before the seam. A start of exactly 60 s gives 0.
  if (m < 0) m += frames;
  return static_cast<std::size_t>(m);
}

void addBass(LofiStems& stems, const LofiMix& mix, double start, double duration, int note,
             double gain, const LofiWindow& window) {
  const double f = noteFrequency(note);
  // The extra 0.08 s holds the release, which reaches zero where the note ends, so the cut makes
  // no click.
  const std::size_t length = lengthOf((duration + 0.08) * kRate);
  const float level = static_cast<float>(mix.bassLevel * gain) * kCentre;
  Phasor oscillator(0, 2 * kPi * f / kRate);
  Decay body(0.5);
  CosineFall release(duration, 0.08);
  NoteWriter out(stems, start, length, window);
  if (!out.needed()) return;
  for (std::size_t i = 0; i < out.needed(); ++i) {
    const double t = i / kRate;
    const double x = oscillator.sin();
    // sin + 0.3 x second harmonic + 0.08 x third harmonic.
    const double wave = x + 0.6 * x * oscillator.cos() + 0.08 * (3 * x - 4 * x * x * x);
    oscillator.advance();
    // The first 10 ms ramp up linearly from zero; the body then settles from full level towards
    // 0.7 of it.
    const double envelope = (0.7 + 0.3 * body.next()) * std::min(t / 0.01, 1.0) * release.at(t);
    const float sample = static_cast<float>(wave * envelope) * level;
    out.add(sample, sample, 0.0f);
  }
}

void addKick(LofiStems& stems, const LofiMix& mix, double start, double gain,
             std::uint32_t sequence, const LofiWindow& window) {
  // Half a second; the fade below takes the last 480 samples (10 ms) down to 1/480 of the level.
  constexpr std::size_t kLength = 24000;
  Xorshift32 noise(seedFor(sequence));
  double phase = 0;
  Decay sweep(0.035), body(0.3), click(0.002);
  NoteWriter out(stems, start, kLength, window);
  if (!out.needed()) return;
  for (std::size_t i = 0; i < out.needed(); ++i) {
    // Drawn once per sample whatever the click's level, so the noise sequence depends on the seed
    // alone.
    const float r = noise.next();
    // Pitch falls from 118 Hz to 48 Hz.
    phase += (48 + 70 * sweep.next()) / kRate;
    const double tone = std::sin(2 * kPi * phase) * body.next();
    const double noiseBurst = click.next() * (2.0 * r - 1) * 0.25;
    const double fade = std::min(static_cast<double>(kLength - i) / 480, 1.0);
    const float sample =
        static_cast<float>((tone + noiseBurst) * mix.kickLevel * gain * fade) * kCentre;
    out.add(sample, sample, 0.0f);
  }
}

void addSnare(LofiStems& stems, const LofiMix& mix, double start, double gain,
              std::uint32_t sequence, const LofiWindow& window) {
  constexpr std::size_t kLength = 16800;
  const Pan pan = panFor(0.95);
  Xorshift32 noise(seedFor(sequence));
  // Noise is band-passed and decays more slowly than the 185 Hz tone; the low-pass then works on
  // the sum of both, so it also softens the tone's onset.
  StateVariableFilter bandPass(1900, 0.7);
  StateVariableFilter lowPass(6000, 0.7);
  const float level = static_cast<float>(mix.snareLevel * gain);
  Phasor oscillator(0, 2 * kPi * 185 / kRate);
  Decay toneDecay(0.05), noiseDecay(0.11);
  NoteWriter out(stems, start, kLength, window);
  if (!out.needed()) return;
  for (std::size_t i = 0; i < out.needed(); ++i) {
    const float band = bandPass.process(noise.noise()).band;
    const double tone = 0.6 * oscillator.sin() * toneDecay.next();
    oscillator.advance();
    const float mixed = static_cast<float>(tone + noiseDecay.next() * band);
    const float sample = lowPass.process(mixed).low * level;
    out.add(pan.left * sample, pan.right * sample, 0.25f * sample);
  }
}

void addHat(LofiStems& stems, const LofiMix& mix, double start, double gain, std::uint32_t sequence,
            const LofiWindow& window) {
  constexpr std::size_t kLength = 4320;
  const Pan pan = panFor(1.3);
  Xorshift32 noise(seedFor(sequence));
  StateVariableFilter highPass(7000, 0.7);
  const double level = mix.hatLevel * gain;
  Decay decay(0.022);
  NoteWriter out(stems, start, kLength, window);
  if (!out.needed()) return;
  for (std::size_t i = 0; i < out.needed(); ++i) {
    const float high = highPass.process(noise.noise()).high;
    const float sample = static_cast<float>(high * decay.next() * level);
    out.add(pan.left * sample, pan.right * sample, 0.08f * sample);
  }
}

void addLead(LofiStems& stems, const LofiMix& mix, double start, double duration, int note,
             double gain, std::uint32_t sequence, const LofiWindow& window) {
  const double f = noteFrequency(note);
  const std::size_t length = lengthOf((duration + 0.2) * kRate);
  const Pan pan = panFor(1.05);
  Xorshift32 noise(seedFor(sequence));
  // The breath noise is centred on three times the note's frequency, 1,320 Hz for note 69. The cap
  // keeps very high notes below the filter's limit.
  StateVariableFilter breathFilter(std::min(3 * f, 21600.0), 1.2);
  const double breathDecay = std::exp(-1.0 / 3840);
  const float level = static_cast<float>(mix.leadLevel * gain);
  double phase = 0;
  double breathLevel = 0.25;
  Phasor vibrato(0, 2 * kPi * 5.2 / kRate);
  // Used inverted in the envelope: 1 - attack rises from 0 to 1 in 60 ms.
  CosineFall attack(0, 0.06);
  CosineFall release(duration, 0.2);
  NoteWriter out(stems, start, length, window);
  if (!out.needed()) return;
  for (std::size_t i = 0; i < out.needed(); ++i) {
    const double t = i / kRate;
    // Vibrato fades in from 0.25 s to 0.6 s.
    const double depth = std::clamp((t - 0.25) / 0.35, 0.0, 1.0);
    // The phase is summed step by step because the frequency keeps changing; sin(2 pi f t) with a
    // varying f would jump. At full depth the pitch moves by 0.55% either way.
    phase += (1 + depth * 0.0055 * vibrato.sin()) * f / kRate;
    vibrato.advance();
    if (phase >= 1) phase -= 1;
    const double p = std::sin(2 * kPi * phase);
    const double tone = p + 0.4 * p * std::cos(2 * kPi * phase) + 0.07 * (3 * p - 4 * p * p * p);
    // The breath is strongest at the onset: its factor starts at 0.25 + 0.1 = 0.35 and falls
    // towards 0.1 with an 80 ms time constant.
    const double breath = breathFilter.process(noise.noise()).band * (breathLevel + 0.1);
    breathLevel *= breathDecay;
    const double envelope = (1 - attack.at(t)) * release.at(t);
    const float sample = static_cast<float>((0.85 * tone + breath) * envelope) * level;
    out.add(pan.left * sample, pan.right * sample, 0.45f * sample);
  }
}

PluckTuning pluckTuning(int note) {
  const double f = noteFrequency(note);
  // One trip round the string takes the delay line, half a sample in the two-point average and the
  // all-pass fraction, and must add up to one period. For note 69 the period is 109.09 samples, so
  // v = 108.59: delay 108, fraction 0.59.
  const double v = kRate / f - 0.5;
  int delay = static_cast<int>(std::floor(v));
  double fraction = v - delay;
  // A fraction near 0 makes the all-pass coefficient near 1 and ring.
  if (fraction < 0.2) {
    // Moving one whole sample from the line to the all-pass leaves the sum unchanged. For note 81,
    // v = 54.05 becomes delay 53 and fraction 1.05; fractions thus lie from 0.2 up to 1.2.
    fraction += 1;
    delay -= 1;
  }
  const double decay = std::clamp(3.4 - (note - 60) * 0.07, 1.3, 3.6);
  // The note stops at 0.8 of its 60 dB decay time, about 48 dB down, and addPluck fades out what
  // is left.
  return {delay, fraction, decay, lengthOf(decay * 0.8 * kRate)};
}

void addPluck(LofiStems& stems, const LofiMix& mix, double start, int note, double gain,
              std::uint32_t sequence, const LofiWindow& window) {
  const double f = noteFrequency(note);
  const PluckTuning tuning = pluckTuning(note);
  // At least one element, since line[n - 1] and the read position need one.
  const std::size_t n = static_cast<std::size_t>(std::max(tuning.delay, 1));
  // First-order all-pass coefficient whose delay at low frequencies equals the fraction.
  const double c = (1 - tuning.fraction) / (1 + tuning.fraction);

  std::vector<float> line(n);
  Xorshift32 noise(seedFor(sequence));
  for (float& v : line) v = noise.noise();
  for (int pass = 0; pass < 3; ++pass) {
    // Starting from the last element treats the line as a ring, as the string loop does, so no
    // step is left at its joint. Keeping the old value makes each average use unsmoothed
    // neighbours.
    float previous = line[n - 1];
    for (float& v : line) {
      const float old = v;
      v = (old + previous) * 0.5f;
      previous = old;
    }
  }
  double sum = 0;
  for (float v : line) sum += v;
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  // The small floor avoids dividing by zero when removing the mean leaves nothing, as with a line
  // of one element.
  float peak = 0.000001f;
  for (float& v : line) {
    v -= mean;
    peak = std::max(peak, std::abs(v));
  }
  for (float& v : line) v /= peak;

  // 60 dB of loss over the decay time.
  const double loss = std::pow(10.0, -3.0 / (tuning.decaySeconds * f));
  const Pan pan = panFor(1.35);
  const float level = static_cast<float>(mix.pluckLevel * gain);
  const std::size_t length = tuning.length;
  const std::size_t fadeFrom = length > 2400 ? length - 2400 : 0;
  double previousV = 0, previousW = 0, previousY = 0;
  std::size_t read = 0;
  NoteWriter out(stems, start, length, window);
  if (!out.needed()) return;
  for (std::size_t i = 0; i < out.needed(); ++i) {
    const double v = line[read];
    const double w = (v + previousV) * 0.5;
    const double y = c * w + previousW - c * previousY;
    // Overwrites the element just read; it comes round again n samples later, filtered and
    // slightly quieter. The output below uses v, the value from before this pass.
    line[read] = static_cast<float>(y * loss);
    previousV = v;
    previousW = w;
    previousY = y;
    if (++read == n) read = 0;
    const double fade = i >= fadeFrom ? static_cast<double>(length - i) / 2400 : 1.0;
    const float sample = static_cast<float>(v * level * fade);
    out.add(pan.left * sample, pan.right * sample, 0.4f * sample);
  }
}

void addPad(LofiStems& stems, const LofiMix& mix, const DuckCurve& duck, double start,
            double duration, int note, const LofiWindow& window) {
  const double f = noteFrequency(note);
  const std::size_t length = lengthOf((duration + 1.6) * kRate);
  const double detune = std::pow(2.0, 7.0 / 1200);
  // Left is 7 cents sharp and right 7 cents flat, which makes the pad wide.
  const double increment[2] = {f * detune / kRate, f / detune / kRate};
  // Start phases derive from the note number, so they differ between many notes yet repeat in
  // every render: note 60 gives 4/7 and 0.
  double phase[2] = {(note % 7) / 7.0, (note % 5) / 5.0};
  StateVariableFilter lowPass[2] = {{1000, 0.8}, {1000, 0.8}};
  CosineFall attack(0, 0.9);
  CosineFall release(duration, 1.6);
  NoteWriter out(stems, start, length, window);
  if (!out.needed()) return;
  for (std::size_t i = 0; i < out.needed(); ++i) {
    // Read before add() moves the writer on; the sweep and the ducking both need this sample's
    // place in the loop.
    const std::size_t position = out.index();
    // Coefficients are renewed only every 32 samples, as each renewal costs a tangent. The cutoff
    // moves between 550 and 1,450 Hz, and 15 whole sweeps fit in 60 s, so it meets itself at the
    // seam.
    if (i % 32 == 0) {
      // A 4-second sweep tied to the song, not to the note.
      const double cutoff =
          std::min(1000 + 450 * std::sin(kPi / 2 * static_cast<double>(position) / kRate), 21600.0);
      lowPass[0].setCutoff(cutoff);
      lowPass[1].setCutoff(cutoff);
    }
    float filtered[2];
    for (int side = 0; side < 2; ++side) {
      const double p = phase[side];
      const double d = increment[side];
      // Band-limited step at the wrap of the saw.
      double blep = 0;
      // The correction runs from -1 to 0 over the step after the wrap and from 0 to 1 over the
      // step before it. Subtracted from the saw, it leads both sides of the jump through 0, which
      // reduces aliasing.
      if (p < d) {
        const double u = p / d;
        blep = 2 * u - u * u - 1;
      } else if (p > 1 - d) {
        const double u = (p - 1) / d;
        blep = u * u + 2 * u + 1;
      }
      filtered[side] = lowPass[side].process(static_cast<float>(2 * p - 1 - blep)).low;
      phase[side] += d;
      if (phase[side] >= 1) phase[side] -= 1;
    }
    const double t = i / kRate;
    const double envelope = (1 - attack.at(t)) * release.at(t);
    const float level =
        static_cast<float>(mix.padLevel * envelope) * static_cast<float>(duckAt(duck, position));
    const float left = filtered[0] * level;
    const float right = filtered[1] * level;
    out.add(left, right, 0.15f * (left + right));
  }
}

void addKeys(LofiStems& stems, const LofiMix& mix, const DuckCurve& duck, double start,
             double duration, int note, double gain, const LofiWindow& window) {
  const double f = noteFrequency(note);
  const std::size_t length = lengthOf((duration + 0.9) * kRate);
  const double indexDecay = std::exp(-1.0 / 10560);
  const double tineDecay = std::exp(-1.0 / 576);
  const double decaySeconds = std::clamp(2.2 - (note - 48) * 0.05, 0.8, 2.4);
  const double ampDecay = std::exp(-1.0 / (decaySeconds * kRate));
  const double releaseDecay = std::exp(-1.0 / 8640);
  const double releaseFrom = duration * kRate;
  const Pan pan = panFor(0.75);
  const double level = mix.keysLevel * gain;
  // Both modulation depths scale with gain, so louder notes are also brighter.
  double modIndex = gain * 1.4;
  double tine = gain * 0.6;
  double amp = 1;
  double held = 1;
  float autoPan = 0;
  const double step = 2 * kPi * f / kRate;
  Phasor fundamental(0, step);
  Phasor bell(0, 14 * step);
  NoteWriter out(stems, start, length, window);
  if (!out.needed()) return;
  for (std::size_t i = 0; i < out.needed(); ++i) {
    const std::size_t position = out.index();
    const double phi = step * static_cast<double>(i);
    double modulator = fundamental.sin() * (modIndex + 0.35);
    fundamental.advance();
    // The tine fades with a 12 ms time constant and never grows back, so the bell phasor can stop
    // for good once it is inaudible.
    if (tine > 0.0001) {
      modulator += bell.sin() * tine;
      bell.advance();
    }
    // Phase modulation: a modulator at the note's own frequency, plus the short bell at 14 times
    // it, bends the carrier's phase.
    const double carrier = std::sin(phi + modulator);
    const double amplitude = carrier * std::min(static_cast<double>(i) / 192, 1.0) * amp * held;
    modIndex *= indexDecay;
    tine *= tineDecay;
    amp *= ampDecay;
    // From the end of the held time the level falls with a 0.18 s time constant; the 0.9 s tail is
    // five of these, leaving under 1%.
    if (static_cast<double>(i) >= releaseFrom) held *= releaseDecay;
    // The 3 Hz pan follows the loop position, so overlapping notes sway together, and its 180
    // whole cycles per loop close at the seam.
    if (i % 32 == 0)
      autoPan =
          static_cast<float>(0.22 * std::sin(2 * kPi * 3 * static_cast<double>(position) / kRate));
    const float sample =
        static_cast<float>(static_cast<float>(amplitude) * level * duckAt(duck, position));
    out.add(pan.left * sample * (1 - autoPan), pan.right * sample * (1 + autoPan), 0.25f * sample);
  }
}

}  // namespace halvit
