#pragma once
// The "lofi" programme: a 60-second instrumental loop at 80 beats per minute
// (drums, bass, electric piano, pad, plucked arpeggio, lead), a stereo
// reverb and a worn-tape master. Everything comes from constants, so every
// render gives the same samples, and the end joins the beginning without a
// click: notes, reverb tail, filters and tape wobble all wrap around.
//
// Rendering blocks the caller while a few helper threads share the work
// (quarters of the loop for the notes, one channel each for the reverb and
// the master); the samples are the same as from one thread.
#include <cstdint>
#include <vector>

#include "capture/lofi_voices.h"

namespace halvit {

struct LofiChord {
  double start;   // beats
  double length;  // beats
  int bass;       // MIDI note numbers
  int notes[4];
};

struct LofiLeadNote {
  int bar;
  double beat;    // within the bar
  double length;  // beats
  int note;
};

// Off-beat eighths come 0.08 beat late; every other position stays.
double swingBeat(double beat);

// A A B A B over 80 beats: 22 chords.
std::vector<LofiChord> buildChordChart();
// 54 notes from bar 4 on; built once per process.
const std::vector<LofiLeadNote>& buildLeadLine();

// One gain per 16 samples from the kick positions (samples into the loop):
// a short dip after each kick, the first ones ducked by the previous loop's
// last kick.
DuckCurve buildDuckCurve(std::vector<std::size_t> kicks);

// Sequence numbers given to the notes, in the order they are scheduled.
struct LofiSequenceMarks {
  std::uint32_t firstKick = 0;
  std::uint32_t lastKick = 0;  // bar 19's
  std::uint32_t firstPluck = 0;
  std::uint32_t firstLead = 0;
  std::uint32_t lastLead = 0;
};

LofiStems composeLofiStems(const LofiMix& mix, LofiSequenceMarks* marks = nullptr);
// Interleaved left, right: 2 x 2,880,000 samples.
os::LargeVector<std::int16_t> masterLofiStems(const LofiStems& stems, const LofiMix& mix);
os::LargeVector<std::int16_t> renderLofiSong();

}  // namespace halvit
