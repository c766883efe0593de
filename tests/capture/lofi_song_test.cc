// The lo-fi song: its form and schedule, and the rendered loop's length,
// levels, determinism and seamless loop point.
#include "capture/lofi_song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace halvit {
namespace {

constexpr long kFrames = static_cast<long>(kLofiFrames);

TEST(LofiSong, SwingDelaysOnlyOffBeatEighths) {
  const std::pair<double, double> cases[] = {
      {0, 0}, {1, 1}, {2.5, 2.58}, {3.75, 3.75}, {0.25, 0.25}, {77.5, 77.58}, {2.4999, 2.4999},
  };
  for (const auto& [beat, swung] : cases) EXPECT_DOUBLE_EQ(swingBeat(beat), swung) << beat;
}

TEST(LofiSong, ChordChartIsAABAB) {
  const auto chart = buildChordChart();
  ASSERT_EQ(chart.size(), 22u);
  double end = 0;
  for (const LofiChord& chord : chart) {
    EXPECT_DOUBLE_EQ(chord.start, end);
    end += chord.length;
  }
  EXPECT_DOUBLE_EQ(end, 80);
  // Section A (D minor 9 first) at bars 0, 4 and 12; B (G minor 9 first) at 8 and 16.
  auto chordAt = [&](double beat) {
    return *std::find_if(chart.begin(), chart.end(),
                         [&](const LofiChord& c) { return c.start == beat; });
  };
  for (double beat : {0.0, 16.0, 48.0}) {
    EXPECT_EQ(chordAt(beat).bass, 38) << beat;
    EXPECT_EQ(chordAt(beat).notes[3], 64) << beat;
  }
  for (double beat : {32.0, 64.0}) {
    EXPECT_EQ(chordAt(beat).bass, 43) << beat;
    EXPECT_EQ(chordAt(beat + 12).length, 2) << beat;  // A 7 sus 4, then A 7
    EXPECT_EQ(chordAt(beat + 14).notes[3], 61) << beat;
  }
}

TEST(LofiSong, LeadLine) {
  const auto& line = buildLeadLine();
  ASSERT_EQ(line.size(), 54u);
  EXPECT_EQ(&line, &buildLeadLine());
  EXPECT_EQ(line.front().bar, 4);
  EXPECT_EQ(line.front().note, 69);
  EXPECT_EQ(line[14].bar, 7);  // the held note closing the first phrase
  EXPECT_EQ(line[14].note, 76);
  EXPECT_EQ(line[15].bar, 8);
  EXPECT_EQ(line[30].bar, 12);  // the phrase again
  EXPECT_EQ(line[30].note, 69);
  EXPECT_EQ(line.back().bar, 19);
  EXPECT_DOUBLE_EQ(line.back().beat, 2);
  EXPECT_EQ(line.back().note, 73);
  // No note runs past the loop's end.
  for (const LofiLeadNote& note : line) EXPECT_LE(note.bar * 4 + note.beat + note.length, 80);
}

TEST(LofiSong, DuckCurveDipsAfterEachKick) {
  EXPECT_TRUE(buildDuckCurve({}).empty());
  const auto curve = buildDuckCurve({2879000, 160000});
  ASSERT_EQ(curve.size(), 180001u);
  auto expected = [](double d) {
    return static_cast<float>(1 - std::exp(-d / 7680) * (1 - std::exp(-d / 192)) * 0.3);
  };
  EXPECT_FLOAT_EQ(curve[10000], 1.0f);  // on the kick
  // The deepest point, a few milliseconds after it, takes off about a quarter.
  const float deepest = *std::min_element(curve.begin() + 10000, curve.begin() + 11000);
  EXPECT_GT(deepest, 0.7f);
  EXPECT_LT(deepest, 0.8f);
  EXPECT_FLOAT_EQ(curve[10000 + 60], expected(960));
  // Before the first kick the previous loop's last one still counts.
  EXPECT_FLOAT_EQ(curve[0], expected(1000));
  EXPECT_FLOAT_EQ(curve[180000], expected(1000));
}

// One rendering shared by the tests below; it is the costly part.
struct Rendered {
  LofiSequenceMarks marks;
  LofiStems stems;
  LofiStems dryStems;  // without the reverb's return
  os::LargeVector<std::int16_t> song;
  static const Rendered& get() {
    static const Rendered rendered;
    return rendered;
  }

 private:
  Rendered() {
    const LofiMix mix;
    stems = composeLofiStems(mix, &marks);
    song = masterLofiStems(stems, mix);
    LofiMix dry;
    dry.reverbReturn = 0;
    dryStems = composeLofiStems(dry);
  }
};

TEST(LofiSong, SequenceNumbersFollowTheSchedule) {
  const auto& marks = Rendered::get().marks;
  EXPECT_EQ(marks.firstKick, 1u);
  EXPECT_EQ(marks.lastKick, 203u);
  EXPECT_EQ(marks.firstPluck, 204u);
  EXPECT_EQ(marks.firstLead, 364u);
  EXPECT_EQ(marks.lastLead, 417u);
}

TEST(LofiSong, RendersTheSameSamplesEveryTime) {
  const auto& song = Rendered::get().song;
  const auto again = renderLofiSong();
  ASSERT_EQ(again.size(), song.size());
  EXPECT_EQ(std::memcmp(again.data(), song.data(), song.size() * sizeof(std::int16_t)), 0);
}

TEST(LofiSong, OneMinuteOfStereoWithinItsLevels) {
  const auto& song = Rendered::get().song;
  ASSERT_EQ(song.size(), 5760000u);
  int peak = 0;
  for (std::int16_t v : song) peak = std::max(peak, std::abs(int{v}));
  // The soft saturation caps the output at 0.82 of full scale; the
  // normalisation brings the loudest moment close to that.
  EXPECT_LE(peak, 26869);
  EXPECT_GT(peak, 16000);
  // Every second of both channels carries the music: no gap, no blow-up.
  for (int channel = 0; channel < 2; ++channel) {
    for (long second = 0; second < 60; ++second) {
      double sum = 0;
      for (long i = second * 48000; i < (second + 1) * 48000; ++i) {
        const double v = song[static_cast<std::size_t>(2 * i + channel)];
        sum += v * v;
      }
      const double rms = std::sqrt(sum / 48000);
      EXPECT_GT(rms, 500) << "channel " << channel << " second " << second;
      EXPECT_LT(rms, 9000) << "channel " << channel << " second " << second;
    }
  }
}

// Played in a loop, the end runs into the beginning without a click: the
// notes sounding at the end carry on at the start of the stems, the reverb
// already rings there, and the master's filters and tape continue.
TEST(LofiSong, LoopPointIsSeamless) {
  const Rendered& r = Rendered::get();
  auto jumpAtSeam = [](const os::LargeVector<float>& stem) {
    return std::abs(stem[0] - stem[kLofiFrames - 1]);
  };
  auto largestJumpBefore = [](const os::LargeVector<float>& stem) {
    float largest = 0;
    for (std::size_t i = kLofiFrames - 480; i < kLofiFrames; ++i)
      largest = std::max(largest, std::abs(stem[i] - stem[i - 1]));
    return largest;
  };
  for (const auto* stem : {&r.stems.left, &r.stems.right, &r.stems.send})
    EXPECT_LE(jumpAtSeam(*stem), largestJumpBefore(*stem));

  // The reverb's return in the first 25 ms can only be the previous loop's tail.
  float tail = 0;
  for (std::size_t i = 0; i < 1200; ++i)
    tail = std::max(tail, std::abs(r.stems.left[i] - r.dryStems.left[i]));
  EXPECT_GT(tail, 0.001f);

  // The output's step across the loop point is like its steps nearby.
  for (int channel = 0; channel < 2; ++channel) {
    auto at = [&](long i) {
      return long{r.song[static_cast<std::size_t>(2 * ((i + kFrames) % kFrames) + channel)]};
    };
    std::vector<long> steps;
    for (long i = -480; i <= 480; ++i)
      if (i != 0) steps.push_back(std::labs(at(i) - at(i - 1)));
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    const long typical = steps[steps.size() / 2];
    EXPECT_LE(std::labs(at(0) - at(-1)), 4 * typical) << "channel " << channel;
  }
}

}  // namespace
}  // namespace halvit
