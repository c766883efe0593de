// The lo-fi song's instrument voices: placement in the circular stems,
// seeded noise, the plucked string's tuning and the note lengths.
#include "capture/lofi_voices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace halvit {
namespace {

constexpr double kLoopSeconds = 60.0;

bool silent(const os::LargeVector<float>& v, std::size_t from, std::size_t to) {
  return std::all_of(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to),
                     [](float x) { return x == 0.0f; });
}

TEST(LofiVoices, NoiseGeneratorAndSeeds) {
  // Reference values of x ^= x << 13; x ^= x >> 17; x ^= x << 5 from 12345.
  Xorshift32 generator(12345);
  EXPECT_FLOAT_EQ(generator.next(), 3336926330u / 256 / 16777216.0f);
  EXPECT_FLOAT_EQ(generator.next(), 1697253807u / 256 / 16777216.0f);
  EXPECT_FLOAT_EQ(generator.next(), 2816511904u / 256 / 16777216.0f);

  EXPECT_EQ(seedFor(0), 0x9E3779B9u);
  EXPECT_EQ(seedFor(1), 0x9E3779B9u - 0x61C8864Fu);
  // The one sequence number whose seed comes out 0 gets 1 instead: a zero
  // state would give silence for ever.
  EXPECT_EQ(seedFor(2342946167u), 1u);
}

TEST(LofiVoices, StartPlacement) {
  EXPECT_EQ(lofiStartSample(0.0), 0u);
  EXPECT_EQ(lofiStartSample(1.0), 48000u);
  EXPECT_EQ(lofiStartSample(60.0), 0u);
  EXPECT_EQ(lofiStartSample(61.0), 48000u);
  // A negative start (a note humanised ahead of beat 0) lands at the end.
  EXPECT_EQ(lofiStartSample(-0.2), kLofiFrames - 9600);
  EXPECT_EQ(lofiStartSample(-0.000001), 0u);  // rounds to the nearest sample
  EXPECT_EQ(lofiStartSample(-0.00002), kLofiFrames - 1);
}

// Every voice placed just before the loop's end carries on at its start; a
// voice that does not follow the song position plays there sample for
// sample what it plays when placed at 0.
TEST(LofiVoices, NotesWrapAroundTheLoop) {
  const LofiMix mix;
  const DuckCurve none;
  struct Case {
    const char* name;
    std::function<void(LofiStems&, double)> play;
    std::size_t length;
    bool followsPosition;  // the pad's sweep and the keys' auto-pan
  };
  const Case cases[] = {
      {"kick", [&](LofiStems& s, double t) { addKick(s, mix, t, 1.0, 7); }, 24000, false},
      {"snare", [&](LofiStems& s, double t) { addSnare(s, mix, t, 0.85, 7); }, 16800, false},
      {"hat", [&](LofiStems& s, double t) { addHat(s, mix, t, 0.5, 7); }, 4320, false},
      {"bass", [&](LofiStems& s, double t) { addBass(s, mix, t, 1.3125, 38, 1.0); }, 66840, false},
      {"lead", [&](LofiStems& s, double t) { addLead(s, mix, t, 1.0, 69, 0.8, 7); }, 57600, false},
      {"pluck", [&](LofiStems& s, double t) { addPluck(s, mix, t, 72, 0.8, 7); },
       pluckTuning(72).length, false},
      {"pad", [&](LofiStems& s, double t) { addPad(s, mix, none, t, 3.4, 65); }, 240000, true},
      {"keys", [&](LofiStems& s, double t) { addKeys(s, mix, none, t, 1.05, 60, 0.8); }, 93600,
       true},
  };
  // 50 ms before the end: each note's last sample, and nothing after it,
  // lands where it should.
  const std::size_t m = kLofiFrames - 2400;
  for (const Case& c : cases) {
    LofiStems wrapped;
    c.play(wrapped, kLoopSeconds - 0.05);
    EXPECT_NE(wrapped.left[m + 100], 0.0f) << c.name;
    EXPECT_NE(wrapped.left[c.length - 2400 - 1], 0.0f) << c.name;
    EXPECT_TRUE(silent(wrapped.left, c.length - 2400, m)) << c.name;
    if (c.followsPosition) continue;
    LofiStems atStart;
    c.play(atStart, 0.0);
    for (std::size_t i = 0; i < c.length; ++i) {
      ASSERT_EQ(atStart.left[i], wrapped.left[(m + i) % kLofiFrames]) << c.name << " at " << i;
      ASSERT_EQ(atStart.send[i], wrapped.send[(m + i) % kLofiFrames]) << c.name << " at " << i;
    }
  }
  // A kick 0.2 s before the end writes its last 14,400 samples at the start.
  LofiStems kick;
  addKick(kick, mix, kLoopSeconds - 0.2, 1.0, 1);
  EXPECT_NE(kick.left[14399], 0.0f);
  EXPECT_TRUE(silent(kick.left, 14400, kLofiFrames - 9600));
}

// Passes over disjoint windows that together cover the loop write, between
// them, exactly what one pass over the whole loop writes: windows cutting a
// note, one starting where it wraps, one it never reaches.
TEST(LofiVoices, WindowsTogetherPlayTheWholeNote) {
  const LofiMix mix;
  const DuckCurve none;
  using Play = std::function<void(LofiStems&, const LofiWindow&)>;
  const std::pair<const char*, Play> voices[] = {
      {"kick", [&](LofiStems& s, const LofiWindow& w) { addKick(s, mix, 59.9, 1.0, 3, w); }},
      {"pluck", [&](LofiStems& s, const LofiWindow& w) { addPluck(s, mix, 59.0, 64, 1.0, 3, w); }},
      {"pad", [&](LofiStems& s, const LofiWindow& w) { addPad(s, mix, none, 57.0, 3.4, 65, w); }},
      {"keys",
       [&](LofiStems& s, const LofiWindow& w) { addKeys(s, mix, none, 59.5, 1.05, 60, 0.8, w); }},
      {"lead",
       [&](LofiStems& s, const LofiWindow& w) { addLead(s, mix, 10.0, 1.0, 72, 0.8, 3, w); }},
  };
  const std::vector<std::size_t> cuts = {0,          20000, 40000, 2000000, kLofiFrames - 30000,
                                         kLofiFrames};
  for (const auto& [name, play] : voices) {
    LofiStems whole, pieces;
    play(whole, {});
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) play(pieces, {cuts[k], cuts[k + 1]});
    EXPECT_EQ(whole.left, pieces.left) << name;
    EXPECT_EQ(whole.right, pieces.right) << name;
    EXPECT_EQ(whole.send, pieces.send) << name;
  }
}

TEST(LofiVoices, SameSequenceNumberSameNoise) {
  const LofiMix mix;
  LofiStems a, b, c;
  addSnare(a, mix, 1.0, 0.85, 42);
  addSnare(b, mix, 1.0, 0.85, 42);
  addSnare(c, mix, 1.0, 0.85, 43);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.send, b.send);
  EXPECT_NE(a.left, c.left);
}

TEST(LofiVoices, PluckTuning) {
  const PluckTuning a = pluckTuning(69);  // 440 Hz: 48000 / 440 - 0.5 = 108.5909
  EXPECT_EQ(a.delay, 108);
  EXPECT_NEAR(a.fraction, 0.590909, 1e-6);
  const PluckTuning c = pluckTuning(60);
  EXPECT_DOUBLE_EQ(c.decaySeconds, 3.4);
  EXPECT_EQ(c.length, 130560u);
  // A fraction below 0.2 borrows one sample of delay: note 91 (1568 Hz)
  // gives 30.11 and so 29 samples and 1.11.
  const PluckTuning high = pluckTuning(91);
  EXPECT_EQ(high.delay, 29);
  EXPECT_NEAR(high.fraction, 48000 / (440 * std::pow(2.0, 22 / 12.0)) - 0.5 - 29, 1e-9);
  EXPECT_GT(high.fraction, 1.0);
  // The decay time stays within 1.3 s and 3.6 s.
  EXPECT_DOUBLE_EQ(pluckTuning(20).decaySeconds, 3.6);
  EXPECT_DOUBLE_EQ(pluckTuning(100).decaySeconds, 1.3);
}

// The pluck settles on its pitch: the zero crossings of its second half
// come 2 x 48000 / f samples apart per cycle.
TEST(LofiVoices, PluckPlaysItsNote) {
  const LofiMix mix;
  LofiStems stems;
  addPluck(stems, mix, 0, 69, 1.0, 3);
  int upward = 0;
  std::size_t first = 0, last = 0;
  for (std::size_t i = 24000; i < 72000; ++i) {
    if (stems.left[i - 1] < 0 && stems.left[i] >= 0) {
      if (!upward++) first = i;
      last = i;
    }
  }
  ASSERT_GT(upward, 100);
  const double frequency = 48000.0 * (upward - 1) / static_cast<double>(last - first);
  EXPECT_NEAR(frequency, 440.0, 2.0);
}

TEST(LofiVoices, EmptyDuckCurvePlaysAtFullLevel) {
  const LofiMix mix;
  const DuckCurve unity(kLofiFrames / 16 + 1, 1.0f);
  const DuckCurve half(kLofiFrames / 16 + 1, 0.5f);
  LofiStems emptyPad, unityPad, halfPad, emptyKeys, unityKeys;
  addPad(emptyPad, mix, {}, 1.0, 3.0, 65);
  addPad(unityPad, mix, unity, 1.0, 3.0, 65);
  addPad(halfPad, mix, half, 1.0, 3.0, 65);
  addKeys(emptyKeys, mix, {}, 1.0, 1.05, 60, 0.8);
  addKeys(unityKeys, mix, unity, 1.0, 1.05, 60, 0.8);
  EXPECT_EQ(emptyPad.left, unityPad.left);
  EXPECT_EQ(emptyKeys.left, unityKeys.left);
  EXPECT_FLOAT_EQ(halfPad.left[96000], emptyPad.left[96000] * 0.5f);
  EXPECT_NE(emptyPad.left[96000], 0.0f);
}

TEST(LofiVoices, StateVariableFilterResponses) {
  // A constant passes the low-pass and vanishes from the high-pass; the
  // highest frequency is the other way round.
  StateVariableFilter dc(1000, 0.7), nyquist(1000, 0.7);
  StateVariableFilter::Outputs atDc{}, atNyquist{};
  for (int i = 0; i < 48000; ++i) {
    atDc = dc.process(1.0f);
    atNyquist = nyquist.process(i % 2 ? 1.0f : -1.0f);
  }
  EXPECT_NEAR(atDc.low, 1.0f, 1e-4);
  EXPECT_NEAR(atDc.high, 0.0f, 1e-4);
  EXPECT_NEAR(std::abs(atNyquist.high), 1.0f, 1e-3);
  EXPECT_NEAR(atNyquist.low, 0.0f, 1e-3);
}

}  // namespace
}  // namespace halvit
