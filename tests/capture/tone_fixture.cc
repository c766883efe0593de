/*
 * Generates sine tones, measures how strongly a tone is present in recorded samples, and plays a
 * tone from a separate process for capture tests. TonePlayer writes the output of makeTone() to a
 * temporary file and spawns pacat on it; waitUntilPlaying() then polls the sound server until a
 * stream from that process tree appears, and the destructor stops the tree and deletes the file.
 * The measuring functions take interleaved 16-bit samples and a channel index, which must be below
 * the channel count, and report levels where 1.0 is full scale.
 */
#include "capture/tone_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "os/audio_endpoints.h"

extern char** environ;

namespace halvit::audiotest {

// Gives each channel of a frame the same value. The frame count is truncated, so 0.5 s at 48000 Hz
// is 24000 frames. The amplitude must stay within 1.0, as a larger one could leave the 16-bit
// range in the cast.
std::vector<std::int16_t> makeTone(double hz, int sampleRate, int channels, double seconds,
                                   double amplitude) {
  const auto frames = static_cast<std::size_t>(seconds * sampleRate);
  std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sampleRate);
    for (int c = 0; c < channels; ++c)
      out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<std::int16_t>(std::lround(v * 32767.0));
  }
  return out;
}

// Root mean square of one channel: a full-scale sine gives about 0.707, and no samples give 0.
double channelRms(const std::vector<std::int16_t>& samples, int channels, int channel) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = static_cast<std::size_t>(channel); i < samples.size(); i += static_cast<std::size_t>(channels)) {
    const double v = samples[i] / 32768.0;
    sum += v * v;
    ++n;
  }
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// Uses the Goertzel recurrence, which finds the strength of one frequency in a single pass with
// two state values instead of a whole Fourier transform.
double toneAmplitude(const std::vector<std::int16_t>& samples, int channels, int channel,
                     int sampleRate, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / sampleRate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  std::size_t n = 0;
  for (std::size_t i = static_cast<std::size_t>(channel); i < samples.size(); i += static_cast<std::size_t>(channels)) {
    const double s0 = samples[i] / 32768.0 + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    ++n;
  }
  if (n == 0) return 0.0;
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A sine of amplitude A builds a magnitude of about A * n / 2, so the factor 2 / n brings A
  // back. Rounding can push the power slightly below zero, hence the clamp before the root.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

namespace {

// `hz` in each 10 ms window (the recorders read 10 ms at a time), Hann-weighted
// so that a strong tone nearby does not leak in; windows with a gap (1 ms of
// exact zeros) are left out when `wholeOnly`.
std::vector<double> windowLevels(const std::vector<std::int16_t>& samples, int channels, int channel,
                                 int sampleRate, double hz, bool wholeOnly) {
  const std::size_t step = static_cast<std::size_t>(channels);
  // At 48000 Hz a window is 480 frames and a gap is 48 zero samples in a row.
  const std::size_t frames = static_cast<std::size_t>(sampleRate / 100);
  const std::size_t gap = static_cast<std::size_t>(sampleRate / 1000);
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / sampleRate);
  std::vector<double> levels;
  // Windows do not overlap, and a remainder shorter than one window is dropped.
  for (std::size_t at = 0; at + frames * step <= samples.size(); at += frames * step) {
    std::size_t zeros = 0, longest = 0;
    double s1 = 0, s2 = 0;
    for (std::size_t k = 0; k < frames; ++k) {
      const std::int16_t v = samples[at + k * step + static_cast<std::size_t>(channel)];
      // Counts the raw samples, before weighting, because the Hann window is itself zero at both
      // ends. A run restarts in each window, so one split across two windows may be too short in
      // both.
      zeros = v == 0 ? zeros + 1 : 0;
      longest = std::max(longest, zeros);
      const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) /
                                               static_cast<double>(frames - 1));
      const double s0 = hann * v / 32768.0 + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    if (wholeOnly && longest >= gap) continue;
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // The Hann window passes half of a tone's amplitude.
    levels.push_back(4.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames));
  }
  return levels;
}

}  // namespace

// Includes windows with gaps, so a tone heard in just one window still shows. Without a full
// window the result is 0.
double loudestToneWindow(const std::vector<std::int16_t>& samples, int channels, int channel,
                         int sampleRate, double hz) {
  const auto levels = windowLevels(samples, channels, channel, sampleRate, hz, false);
  return levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
}

// The median level, which a few odd windows cannot shift much. With no gap-free window it returns
// 1.0, so a check that the tone is quiet fails instead of passing on no data.
double typicalToneWindow(const std::vector<std::int16_t>& samples, int channels, int channel,
                         int sampleRate, double hz) {
  auto levels = windowLevels(samples, channels, channel, sampleRate, hz, true);
  if (levels.empty()) return 1.0;
  // For an even count this is the upper middle: of four levels, the third smallest. nth_element
  // puts just that one in its sorted place.
  const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
  std::nth_element(levels.begin(), middle, levels.end());
  return *middle;
}

// Skips exact zeros in level and duration alike, so silent gaps do not pull down the level or the
// frequency.
HeardSound heardSound(const std::vector<std::int16_t>& samples, int channels, int channel,
                      int sampleRate) {
  HeardSound h;
  double sum = 0;
  int crossings = 0;
  int last = 0;
  for (std::size_t i = static_cast<std::size_t>(channel); i < samples.size(); i += static_cast<std::size_t>(channels)) {
    const int v = samples[i];
    if (v == 0) continue;
    sum += (v / 32768.0) * (v / 32768.0);
    ++h.samples;
    if (last != 0 && (v > 0) != (last > 0)) ++crossings;
    last = v;
  }
  if (h.samples == 0) return h;
  h.rms = std::sqrt(sum / static_cast<double>(h.samples));
  // A sine changes sign twice per cycle: 880 changes in one second of heard samples give 440 Hz.
  h.hz = crossings / 2.0 / (static_cast<double>(h.samples) / sampleRate);
  return h;
}

TonePlayer::TonePlayer(double hz, double seconds, double amplitude, bool viaShell) {
  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/halvit-tone-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  close(fd);
  file_ = path;
  const auto tone = makeTone(hz, 48000, 2, seconds, amplitude);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // player starts. Each sample takes two bytes.
  std::ofstream(file_, std::ios::binary)
      .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));

  // The format, rate and channels must match the makeTone() call above, because raw data carries
  // no header.
  const std::string pacat = "pacat --playback --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 ";
  std::vector<std::string> args;
  if (viaShell) {
    // Starts a moment later, so a capture opened meanwhile sees the stream
    // join; "; true" keeps the shell from replacing itself with pacat.
    args = {"sh", "-c", "sleep 0.3; " + pacat + "'" + file_ + "'; true"};
  } else {
    std::istringstream words(pacat);
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back(file_);
  }
  // Points into the strings of `args`, which must not change until the spawn is done. The list has
  // to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, so the whole tree stops
  // Group 0 makes the child's own pid the group id, which the destructor relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
}

TonePlayer::~TonePlayer() {
  if (pid_ > 0) {
    // The negative pid signals the whole group, so the shell, its sleep and pacat all get it.
    // waitpid then reaps the direct child.
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!file_.empty()) std::remove(file_.c_str());
}

bool TonePlayer::waitUntilPlaying(int timeoutMs) const {
  if (pid_ <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    std::istringstream list(runCommand("pactl list sink-inputs 2>/dev/null"));
    for (std::string line; std::getline(list, line);) {
      const auto at = line.find("application.process.id = \"");
      if (at == std::string::npos) continue;
      // 26 is the length of the searched text including its opening quote, so parsing starts at
      // the first digit and stops at the closing quote.
      const auto pid = static_cast<std::uint32_t>(std::strtoul(line.c_str() + at + 26, nullptr, 10));
      // Through the shell, the stream belongs to a child of `pid_`, so ancestry is compared, not
      // equality.
      if (os::processDescendsFrom(pid, static_cast<std::uint32_t>(pid_))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns the command's standard output. A failed popen gives an empty string, and the exit status
// is dropped, so callers cannot tell failure from no output.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace halvit::audiotest
