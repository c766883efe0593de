/*
 * Composes a looping song from fixed note tables and renders it as interleaved 16-bit stereo.
 * composeLofiStems runs the whole schedule on four threads, one for each quarter of the loop, then
 * adds reverb made from the send stem. masterLofiStems takes left and right through tape wobble
 * and filters, levels them by their common peak, then adds noise and soft saturation. Within a
 * pass drums come first, since their kicks shape the ducking, then chords, then lead. The passes
 * agree because each counts and draws random numbers for the full schedule, whatever its window.
 */
#include "capture/lofi_song.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "capture/lofi_reverb.h"

namespace halvit {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kRate = kLofiRate;
constexpr double kSecondsPerBeat = 0.75;  // 80 beats per minute

// Bars 4 to 18 carry the full arrangement.
bool mainBar(int bar) { return bar >= 4 && bar <= 18; }

// Beat 2.5 is swung to 2.58 and so starts at 1.935 s, while beat 2.75 is left alone and starts at
// 2.0625 s.
double swungSeconds(double beat) { return swingBeat(beat) * kSecondsPerBeat; }

// Three bars from bar a, each filled to exactly four beats. Both uses are followed by notes that
// start at bar a + 3.
void appendLeadPhrase(std::vector<LofiLeadNote>& line, int a) {
  const LofiLeadNote phrase[] = {
      {a, 0, 1, 69},       {a, 1, 0.5, 74},       {a, 1.5, 0.5, 76},   {a, 2, 1.5, 77},
      {a, 3.5, 0.5, 76},   {a + 1, 0, 2, 74},     {a + 1, 2, 0.5, 72}, {a + 1, 2.5, 0.5, 74},
      {a + 1, 3, 1, 69},   {a + 2, 0, 1, 72},     {a + 2, 1, 0.5, 69}, {a + 2, 1.5, 0.5, 67},
      {a + 2, 2, 1.5, 69}, {a + 2, 3.5, 0.5, 72},
  };
  line.insert(line.end(), std::begin(phrase), std::end(phrase));
}

// Drums of bars 4 to 19; returns the kicks' start samples.
std::vector<std::size_t> scheduleDrums(LofiStems& stems, const LofiMix& mix,
                                       const LofiWindow& window, std::uint32_t& sequence,
                                       LofiSequenceMarks& marks) {
  std::vector<std::size_t> kicks;
  auto kick = [&](double beat, double gain) {
    const double start = swungSeconds(beat);
    // Zero means not yet set, which works because the sequence starts at 1.
    if (!marks.firstKick) marks.firstKick = sequence;
    marks.lastKick = sequence;
    addKick(stems, mix, start, gain, sequence++, window);
    kicks.push_back(lofiStartSample(start));
  };
  for (int bar = 4; bar <= 18; ++bar) {
    const double e = 4.0 * bar;
    kick(e, 1.0);
    kick(e + 2.5, 0.85);
    if (bar % 2 == 1) kick(e + 3.75, 0.45);
    addSnare(stems, mix, swungSeconds(e + 1), 0.85, sequence++, window);
    addSnare(stems, mix, swungSeconds(e + 3), 0.85, sequence++, window);
    // The generator takes a sequence number of its own, so hat loudness does not depend on other
    // draws. A draw of 0.5 gives the factor 1.0, so even steps get 0.75 and odd ones 0.5.
    Xorshift32 hatGains(seedFor(sequence++));
    for (int k = 0; k < 8; ++k) {
      const double gain = (hatGains.next() * 0.3f + 0.85f) * (k % 2 ? 0.5 : 0.75);
      addHat(stems, mix, swungSeconds(e + k * 0.5), gain, sequence++, window);
    }
  }
  // Beat 76 is the first of bar 19, so the last bar has one kick and no other drums.
  kick(76, 0.8);
  return kicks;
}

void scheduleChord(LofiStems& stems, const LofiMix& mix, const LofiWindow& window,
                   const DuckCurve& duck, const LofiChord& chord, Xorshift32& humanise,
                   std::uint32_t& sequence, LofiSequenceMarks& marks) {
  const double s = chord.start;
  const double length = chord.length;
  // Truncation puts a half-bar chord in the bar it starts in: beat 46 gives 11.5, so bar 11.
  const int bar = static_cast<int>(s * 0.25);
  const bool main = mainBar(bar);

  for (int note : chord.notes)
    addPad(stems, mix, duck, s * kSecondsPerBeat, length * kSecondsPerBeat, note + 12, window);

  struct KeysHit {
    double offset, length, gain;
  };
  std::vector<KeysHit> rhythm;
  // Only full-bar chords of the main part get two hits. The others are struck once and let go a
  // quarter beat before the chord ends.
  if (main && length == 4) {
    rhythm = {{0, 1.4, 0.8}, {2.5, 1.2, 0.6}};
  } else {
    rhythm = {{0, length - 0.25, main ? 0.7 : 0.55}};
  }
  for (const KeysHit& hit : rhythm) {
    for (int l = 0; l < 4; ++l) {
      // 12 ms steps strum the chord upward.
      const double start =
          l * 0.012 + swungSeconds(s + hit.offset) + (2.0 * humanise.next() - 1) * 0.006;
      addKeys(stems, mix, duck, start, hit.length * kSecondsPerBeat, chord.notes[l], hit.gain,
              window);
    }
  }

  // In seconds, 1.3125 is 1.75 beats and 0.9375 is 1.25 beats. The second note starts at swung
  // beat 2.58 and ends at 3.83, inside the chord. Outside this pattern one note lasts until a
  // quarter beat before the end, and bars 0 and 1 have no bass.
  if (main && length == 4) {
    addBass(stems, mix, s * kSecondsPerBeat, 1.3125, chord.bass, 1.0, window);
    addBass(stems, mix, swungSeconds(s + 2.5), 0.9375, chord.bass, 1.0, window);
  } else if (bar >= 2) {
    addBass(stems, mix, s * kSecondsPerBeat, length * kSecondsPerBeat - 0.1875, chord.bass,
            bar <= 3 ? 0.6 : 1.0, window);
  }

  const int* c = chord.notes;
  // Eight half-beat steps climb the chord to its first note an octave higher, then come back down.
  // A two-beat chord plays just the first four.
  const int steps[8] = {c[0] + 12, c[1] + 12, c[2] + 12, c[3] + 12,
                        c[0] + 24, c[3] + 12, c[2] + 12, c[1] + 12};
  const double sectionGain = bar >= 4 && bar <= 15 ? 0.55 : 1.0;
  const int count = std::min(static_cast<int>(length * 2), 8);
  for (int l = 0; l < count; ++l) {
    const double start = (2.0 * humanise.next() - 1) * 0.006 + swungSeconds(s + l * 0.5);
    if (!marks.firstPluck) marks.firstPluck = sequence;
    addPluck(stems, mix, start, steps[l], (l == 0 ? 1.0 : 0.8) * sectionGain, sequence++, window);
  }
}

// Reads one stem frame after frame at the wobbling tape position: a fixed
// 4 ms lag, 1.1 ms of wow at 0.5 Hz and 0.06 ms of flutter at 6 Hz,
// wrapping at the loop.
class TapeReader {
 public:
  // Both phases are computed from firstFrame, so a reader that starts late in the loop wobbles as
  // if it had run from frame 0.
  TapeReader(const os::LargeVector<float>& stem, std::size_t firstFrame)
      : stem_(stem.data()),
        frame_(firstFrame),
        wow_(kPi * static_cast<double>(firstFrame) / kRate, kPi / kRate),
        flutter_(2 * kPi * 6 * static_cast<double>(firstFrame) / kRate + 1.3, 2 * kPi * 6 / kRate) {
  }
  float next() {
    // The lag stays between about 136 and 248 samples at 48 kHz, so the position can fall before
    // the loop's start but not pass its end. That holds only while frame_ is below kLofiFrames: it
    // is not wrapped, so a reader must stop there.
    double u = static_cast<double>(frame_++) -
               (0.004 + 0.0011 * wow_.sin() + 0.00006 * flutter_.sin()) * kRate;
    wow_.advance();
    flutter_.advance();
    if (u < 0) u += static_cast<double>(kLofiFrames);
    const std::size_t k = static_cast<std::size_t>(u);
    const std::size_t next = k + 1 == kLofiFrames ? 0 : k + 1;
    const float fraction = static_cast<float>(u - static_cast<double>(k));
    return stem_[k] + (stem_[next] - stem_[k]) * fraction;
  }

 private:
  const float* stem_;
  std::size_t frame_;
  Phasor wow_;
  Phasor flutter_;
};

// One channel of the master from its stem: the tape, then a high-pass at
// 30 Hz and a low-pass at 9 kHz, whose state at frame 0 continues the
// loop's last quarter second.
class MasterChannel {
 public:
  explicit MasterChannel(const os::LargeVector<float>& stem) : tape_(stem, 0) {
    constexpr std::size_t kWarm = 12000;
    // A separate reader primes the filters and its output is dropped, which leaves tape_ at frame
    // 0.
    TapeReader end(stem, kLofiFrames - kWarm);
    for (std::size_t i = 0; i < kWarm; ++i) filter(end.next());
  }
  float next() { return filter(tape_.next()); }

 private:
  float filter(float x) { return lowPass_.process(highPass_.process(x).high).low; }

  TapeReader tape_;
  StateVariableFilter highPass_{30, 0.7};
  StateVariableFilter lowPass_{9000, 0.7};
};

// The tape's hiss and crackle, the same for both channels: each channel
// runs its own copy from the same seed.
class TapeNoise {
 public:
  explicit TapeNoise(float level) : level_(level) {}
  double next() {
    hiss_ += ((2.0 * generator_.next() - 1) - hiss_) * 0.32;
    // About six crackles a second at 48 kHz. A size draw of 0.5 gives 0.2 * 0.125 + 0.03 = 0.055;
    // the cube keeps most of them faint.
    if (generator_.next() < 0.000125f) {
      const double r3 = generator_.next();
      const bool negative = generator_.next() < 0.5f;
      crackle_ = 0.2 * r3 * r3 * r3 + 0.03;
      if (negative) crackle_ = -crackle_;
    }
    const double noise = (hiss_ * 0.01 + crackle_) * level_;
    // Decays after the sample is taken, so a crackle starts at full height and falls below a tenth
    // within 12 samples.
    crackle_ *= 0.82;
    return noise;
  }

 private:
  Xorshift32 generator_{0xF1BBCD90u};
  double hiss_ = 0;
  double crackle_ = 0;
  float level_;
};

// Runs `work(k)` for k = 0 .. count - 1 on threads of their own and waits.
template <typename Work>
void inParallel(int count, const Work& work) {
  // Capturing work by reference holds because all threads are joined before the return. An
  // exception leaving work would end the process.
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) threads.emplace_back([&work, k] { work(k); });
  for (std::thread& thread : threads) thread.join();
}

void composeWindow(LofiStems& stems, const LofiMix& mix, const LofiWindow& window,
                   LofiSequenceMarks& marks) {
  std::uint32_t sequence = 1;
  // Each pass gathers the kicks of the whole song, not just its window's, so all passes build the
  // same curve.
  const DuckCurve duck = buildDuckCurve(scheduleDrums(stems, mix, window, sequence, marks));

  // Keys and plucks draw from this one generator in chart order. Skipping the draw for a note
  // outside the window would shift the timing of all later ones and make the passes disagree.
  Xorshift32 humanise(0xCDAB892Cu);
  for (const LofiChord& chord : buildChordChart())
    scheduleChord(stems, mix, window, duck, chord, humanise, sequence, marks);

  for (const LofiLeadNote& note : buildLeadLine()) {
    const double t = note.bar * 4 + note.beat;
    const double start = swungSeconds(t);
    // Both ends are swung, so neighbouring notes still meet: a half-beat note from beat 1 lasts
    // 0.58 beats, and the next, from 1.5, lasts 0.42.
    const double duration = swungSeconds(t + note.length) - start;
    if (!marks.firstLead) marks.firstLead = sequence;
    marks.lastLead = sequence;
    addLead(stems, mix, start, duration, note.note, 0.8, sequence++, window);
  }
}

}  // namespace

double swingBeat(double beat) {
  // The tolerance absorbs rounding in the beat sums. Only the middle of a beat moves, by 0.08
  // beats or 60 ms.
  return std::abs(beat - std::floor(beat) - 0.5) < 0.000000001 ? beat + 0.08 : beat;
}

std::vector<LofiChord> buildChordChart() {
  const LofiChord a[] = {{0, 4, 38, {53, 57, 60, 64}},
                         {0, 4, 34, {53, 57, 58, 62}},
                         {0, 4, 41, {52, 55, 57, 60}},
                         {0, 4, 36, {52, 55, 57, 62}}};
  const LofiChord b[] = {{0, 4, 43, {53, 57, 58, 62}},
                         {0, 4, 45, {52, 55, 57, 60}},
                         {0, 4, 34, {53, 57, 58, 62}},
                         {0, 2, 45, {52, 55, 57, 62}},
                         {0, 2, 45, {52, 55, 57, 61}}};
  std::vector<LofiChord> chart;
  // The zero starts in the tables are overwritten with this running total. Each section adds 16
  // beats, so the chart ends at beat 80, after 20 bars.
  double start = 0;
  auto section = [&](const auto& chords) {
    for (LofiChord chord : chords) {
      chord.start = start;
      start += chord.length;
      chart.push_back(chord);
    }
  };
  section(a);
  section(a);
  section(b);
  section(a);
  section(b);
  return chart;
}

const std::vector<LofiLeadNote>& buildLeadLine() {
  // Built once, on first use; the language makes the passes that call this at the same time wait
  // for it.
  static const std::vector<LofiLeadNote> line = [] {
    std::vector<LofiLeadNote> notes;
    appendLeadPhrase(notes, 4);
    notes.push_back({7, 0, 3, 76});
    const LofiLeadNote bridge[] = {
        {8, 0, 1, 74},     {8, 1, 1, 77},      {8, 2, 1.5, 81}, {8, 3.5, 0.5, 79}, {9, 0, 1.5, 76},
        {9, 1.5, 0.5, 79}, {9, 2, 1, 81},      {9, 3, 1, 79},   {10, 0, 1, 77},    {10, 1, 1, 74},
        {10, 2, 0.5, 77},  {10, 2.5, 0.5, 81}, {10, 3, 1, 79},  {11, 0, 2, 76},    {11, 2, 2, 73},
    };
    notes.insert(notes.end(), std::begin(bridge), std::end(bridge));
    appendLeadPhrase(notes, 12);
    const LofiLeadNote ending[] = {
        {15, 0, 1, 79}, {15, 1, 1, 76}, {15, 2, 2, 74}, {16, 0, 2, 81}, {16, 2, 2, 77},
        {17, 0, 2, 76}, {17, 2, 2, 72}, {18, 0, 4, 74}, {19, 0, 2, 76}, {19, 2, 2, 73},
    };
    notes.insert(notes.end(), std::begin(ending), std::end(ending));
    return notes;
  }();
  return line;
}

DuckCurve buildDuckCurve(std::vector<std::size_t> kicks) {
  if (kicks.empty()) return {};
  std::sort(kicks.begin(), kicks.end());
  constexpr std::size_t kPoints = kLofiFrames / 16 + 1;
  DuckCurve curve(kPoints);
  std::size_t next = 0;  // first kick after the current position
  for (std::size_t q = 0; q < kPoints; ++q) {
    const std::size_t a = 16 * q;
    while (next < kicks.size() && kicks[next] <= a) ++next;
    // Before the first kick the distance runs back over the loop's start to the last one, so the
    // dip carries across the seam. At d = 0 the curve is still 1; at d = 768 it is 1 - 0.905 *
    // 0.982 * 0.3, about 0.73.
    const double d = next > 0 ? static_cast<double>(a - kicks[next - 1])
                              : static_cast<double>(a + kLofiFrames - kicks.back());
    // A 4 ms dip of up to 30 % recovering over 160 ms.
    curve[q] = static_cast<float>(1 - std::exp(-d / 7680) * (1 - std::exp(-d / 192)) * 0.3);
  }
  return curve;
}

LofiStems composeLofiStems(const LofiMix& mix, LofiSequenceMarks* marksOut) {
  LofiStems stems;
  // Four passes over quarters of the loop share the notes' work out; each
  // sample still gets its notes added in the one order of the schedule.
  constexpr int kPasses = 4;
  LofiSequenceMarks marks[kPasses];
  inParallel(kPasses, [&](int k) {
    // Each end equals the next start, so the quarters cover the loop without gap or overlap. The
    // passes share the stems without a lock and depend on that.
    const LofiWindow window{kLofiFrames * k / kPasses, kLofiFrames * (k + 1) / kPasses};
    composeWindow(stems, mix, window, marks[k]);
  });

  // The reverb first hears the loop's last 6 s, so the tail of the end is
  // in it when the loop begins.
  LofiReverb reverb;
  inParallel(2, [&](int channel) {
    os::LargeVector<float>& stem = channel ? stems.right : stems.left;
    for (std::size_t i = kLofiFrames - 6 * kLofiRate; i < kLofiFrames; ++i)
      reverb.processChannel(channel, stems.send[i]);
    for (std::size_t i = 0; i < kLofiFrames; ++i)
      stem[i] += reverb.processChannel(channel, stems.send[i]) * mix.reverbReturn;
  });
  // Each pass numbers the full schedule alike, so the first one's marks stand for all.
  if (marksOut) *marksOut = marks[0];
  return stems;
}

os::LargeVector<std::int16_t> masterLofiStems(const LofiStems& stems, const LofiMix& mix) {
  // The channels are mastered apart, each on a thread of its own.
  const os::LargeVector<float>* channels[2] = {&stems.left, &stems.right};
  float peaks[2] = {0, 0};
  // This first run only measures the peak. The second builds the channels anew from the same state
  // and gets the same samples, so no mastered copy has to be stored.
  inParallel(2, [&](int c) {
    MasterChannel master(*channels[c]);
    float peak = 0;
    for (std::size_t i = 0; i < kLofiFrames; ++i) peak = std::max(peak, std::abs(master.next()));
    peaks[c] = peak;
  });
  // One factor for both channels keeps their balance; the small floor prevents a division by zero
  // for a silent song.
  const double normalise = 0.95 / std::max({peaks[0], peaks[1], 0.000001f});

  os::LargeVector<std::int16_t> out(2 * kLofiFrames);
  os::LargeVector<std::int16_t> right(kLofiFrames);  // written apart: no shared cache lines
  inParallel(2, [&](int c) {
    MasterChannel master(*channels[c]);
    TapeNoise noise(mix.noiseLevel);
    std::int16_t* to = c ? right.data() : out.data();
    const std::size_t stride = c ? 1 : 2;
    for (std::size_t i = 0; i < kLofiFrames; ++i) {
      const double extra = noise.next();
      // Without noise, the loudest sample enters tanh as 0.95 * 1.1 = 1.045 and leaves at about
      // 0.64 of full scale. The output cannot exceed 0.82, however loud the crackle.
      double y = std::tanh((master.next() * normalise + extra) * 1.1) * 0.82;
      y = std::clamp(y, -1.0, 1.0);
      to[i * stride] = static_cast<std::int16_t>(std::lround(y * 32767));
    }
  });
  // The left channel already sits in the even slots; this fills the odd ones after both threads
  // have ended.
  for (std::size_t i = 0; i < kLofiFrames; ++i) out[2 * i + 1] = right[i];
  return out;
}

os::LargeVector<std::int16_t> renderLofiSong() {
  const LofiMix mix;
  return masterLofiStems(composeLofiStems(mix), mix);
}

}  // namespace halvit
