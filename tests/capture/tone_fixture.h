#pragma once
// Test tones for the audio capture tests: generating them, playing them from
// child processes through the test sound server, and measuring what comes
// back (level and the strength of one frequency).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvit::audiotest {

// Interleaved int16 sine: every channel carries the same tone.
std::vector<std::int16_t> makeTone(double hz, int sampleRate, int channels, double seconds,
                                   double amplitude);

// Root-mean-square level of one channel, scaled to 0..1.
double channelRms(const std::vector<std::int16_t>& samples, int channels, int channel);

// Amplitude (0..1) of the `hz` component in one channel, by a Goertzel
// filter over the whole buffer.
double toneAmplitude(const std::vector<std::int16_t>& samples, int channels, int channel,
                     int sampleRate, double hz);

// `hz` in a typical stretch without drop-outs: the median over the 10 ms
// windows that hold no gap (1 ms of exact zeros). The edges of a gap spread
// any tone over every frequency, so a check that a tone is absent looks past
// them; 1.0 where no window is whole.
double typicalToneWindow(const std::vector<std::int16_t>& samples, int channels, int channel,
                         int sampleRate, double hz);

// The strongest `hz` over 10 ms windows: a source that is there but drops
// out on a busy machine still shows at full level in some window.
double loudestToneWindow(const std::vector<std::int16_t>& samples, int channels, int channel,
                         int sampleRate, double hz);

// What a recording holds where it is not silent (exact zeros are gaps): its
// level and its frequency by zero crossings. For sources that deliver in
// bursts, where a whole-buffer filter would mostly see the gaps.
struct HeardSound {
  double rms = 0;        // 0..1, over the non-silent samples
  double hz = 0;         // zero-crossing estimate
  std::size_t samples = 0;  // non-silent samples of the channel
};
HeardSound heardSound(const std::vector<std::int16_t>& samples, int channels, int channel,
                      int sampleRate);

// Plays a 48 kHz stereo tone to the default sink with pacat for up to
// `seconds`. With `viaShell`, pacat runs as a grandchild under a shell
// (whose pid is then pid()) and starts 0.3 s later. Stopped and reaped on destruction.
class TonePlayer {
 public:
  TonePlayer(double hz, double seconds, double amplitude, bool viaShell = false);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits until the sound server lists a playback stream of this player's
  // process tree; false after `timeoutMs`.
  bool waitUntilPlaying(int timeoutMs) const;

 private:
  std::string file_;
  pid_t pid_ = -1;
};

// Runs a shell command, returning its standard output ("" on failure).
std::string runCommand(const std::string& command);

}  // namespace halvit::audiotest
