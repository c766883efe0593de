// Live capture against the test sound server: the system mix (monitor of
// "halvit_speakers"), the sine microphone "halvit_microphone", one process
// tree's playback, and streams that go away while capturing.
#include "capture/wasapi_loopback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/audio_mixer.h"
#include "capture/tone_fixture.h"
#include "diagnostics/log.h"

extern char** environ;

namespace halvit {
namespace {

using namespace std::chrono_literals;

// How long a starved sound server may take to start a stream or deliver its
// first sound. The waits end as soon as it comes; only a fault waits it out.
constexpr auto kSoundArrives = 20s;
constexpr int kSoundArrivesMs = 20000;
using audiotest::heardSound;
using audiotest::loudestToneWindow;
using audiotest::typicalToneWindow;
using audiotest::TonePlayer;

// Reads 10 ms every 10 ms, as the mixer's pump does, for `ms`.
std::vector<std::int16_t> record(IAudioSource& source, int ms) {
  const std::size_t chunk = static_cast<std::size_t>(source.sampleRate() / 100 * source.channels());
  std::vector<std::int16_t> all;
  auto next = std::chrono::steady_clock::now();
  for (int t = 0; t < ms; t += 10) {
    const std::size_t at = all.size();
    all.resize(at + chunk);
    EXPECT_TRUE(source.read(all.data() + at, chunk));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  return all;
}

// Reads until a 10 ms chunk is not silent; false after `limit`.
bool waitForSound(IAudioSource& source, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (audiotest::channelRms(record(source, 10), source.channels(), 0) > 0.01) return true;
  }
  return false;
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// `source` carries a tone of `hz` (and nothing at `absentHz`) in `channel`.
void expectTone(IAudioSource& source, double hz, double absentHz, int channel = 0, int ms = 600) {
  ASSERT_TRUE(waitForSound(source, kSoundArrives)) << hz;
  auto samples = record(source, ms);
  auto heard = heardSound(samples, source.channels(), channel, source.sampleRate());
  // A starved sound server delivers in bursts: listen a while longer for them.
  for (int more = 0; more < 5 && heard.samples <= static_cast<std::size_t>(source.sampleRate() / 50); ++more) {
    const auto later = record(source, ms);
    samples.insert(samples.end(), later.begin(), later.end());
    heard = heardSound(samples, source.channels(), channel, source.sampleRate());
  }
  EXPECT_GT(heard.samples, static_cast<std::size_t>(source.sampleRate() / 50)) << hz;
  EXPECT_GT(heard.rms, 0.03) << hz;
  EXPECT_NEAR(heard.hz, hz, hz * 0.08) << hz;
  EXPECT_LT(typicalToneWindow(samples, source.channels(), channel, source.sampleRate(), absentHz), 0.01)
      << hz;
}

// The test microphones deliver their sine in bursts a couple of seconds
// apart; what gets through the backlog cut is a few tens of milliseconds.
void expectBurstTone(IAudioSource& source, double hz) {
  const auto heard = heardSound(record(source, 2500), source.channels(), 0, source.sampleRate());
  EXPECT_GE(heard.samples, 480u) << hz;
  EXPECT_GT(heard.rms, 0.05) << hz;
  EXPECT_NEAR(heard.hz, hz, hz * 0.1) << hz;
}

class WasapiLoopbackLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logDir_ = std::filesystem::temp_directory_path() / ("halvit-audio-" + std::to_string(getpid()));
    log::Options options;
    options.logDir = logDir_;
    options.consoleSink = false;
    options.debuggerSink = false;
    log::init(options);
  }
  static void TearDownTestSuite() {
    log::shutdown();
    std::filesystem::remove_all(logDir_);
  }
  // Capture-category event records of `kind` written so far.
  static int eventsOfKind(const std::string& kind) {
    log::flush();
    int n = 0;
    for (auto& entry : std::filesystem::directory_iterator(logDir_)) {
      if (entry.path().filename().string().rfind("events-", 0) != 0) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos &&
            line.find("\"cat\":\"capture\"") != std::string::npos)
          ++n;
    }
    return n;
  }
  static std::filesystem::path logDir_;
};
std::filesystem::path WasapiLoopbackLive::logDir_;

TEST_F(WasapiLoopbackLive, SystemMixRecordsThePlayingTone) {
  WasapiLoopback mix(WasapiLoopback::SystemLoopback, "");
  ::testing::internal::CaptureStdout();
  const bool started = mix.start();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "PulseAudio loopback: 48000 Hz, 2 ch, int16-bit\n");
  ASSERT_TRUE(started);
  EXPECT_TRUE(mix.start());  // already running: nothing changes
  EXPECT_EQ(mix.sampleRate(), 48000);
  EXPECT_EQ(mix.channels(), 2);

  TonePlayer tone(1000, 10, 0.5);
  ASSERT_TRUE(tone.waitUntilPlaying(kSoundArrivesMs));
  expectTone(mix, 1000, 440, 0);
  expectTone(mix, 1000, 440, 1);
  mix.stop();
  mix.stop();
}

TEST_F(WasapiLoopbackLive, MicrophoneByIdOrDefault) {
  // An unknown id falls back to the default microphone, and says so.
  struct Case {
    const char* id;
    const char* err;
  };
  for (const Case c : {Case{"", ""}, Case{"halvit_microphone", ""},
                       Case{"no_such_microphone", "PulseAudio: capture device not found (0x80070490) - using default\n"}}) {
    SCOPED_TRACE(c.id);
    WasapiLoopback mic(WasapiLoopback::CaptureEndpoint, c.id);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool started = mic.start();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "PulseAudio capture: 48000 Hz, 1 ch, float 32-bit\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    ASSERT_TRUE(started);
    EXPECT_EQ(mic.sampleRate(), 48000);
    expectBurstTone(mic, 440);
  }
}

TEST_F(WasapiLoopbackLive, ProcessLoopbackHearsOnlyItsProcessTree) {
  // The first player runs under a shell and starts after the capture: the
  // capture must find a grandchild's stream that joins late.
  TonePlayer first(660, 10, 0.4, /*viaShell=*/true);
  WasapiLoopback firstOnly(WasapiLoopback::ProcessLoopback, "");
  firstOnly.setProcessId(static_cast<std::uint32_t>(first.pid()));
  ::testing::internal::CaptureStdout();
  const bool started = firstOnly.start();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "PulseAudio process-loopback: pid=" + std::to_string(first.pid()) + ", 48000 Hz, 2 ch, int16\n");
  ASSERT_TRUE(started);
  EXPECT_EQ(firstOnly.sampleRate(), 48000);
  EXPECT_EQ(firstOnly.channels(), 2);

  TonePlayer second(1500, 10, 0.4);
  ASSERT_TRUE(first.waitUntilPlaying(kSoundArrivesMs));
  ASSERT_TRUE(second.waitUntilPlaying(kSoundArrivesMs));
  WasapiLoopback secondOnly(WasapiLoopback::ProcessLoopback, "");
  secondOnly.setProcessId(static_cast<std::uint32_t>(second.pid()));
  ASSERT_TRUE(secondOnly.start());

  expectTone(firstOnly, 660, 1500, 0);
  expectTone(secondOnly, 1500, 660, 1);
}

TEST_F(WasapiLoopbackLive, ProcessThatPlaysNothingIsSilent) {
  TonePlayer other(1000, 10, 0.5);
  ASSERT_TRUE(other.waitUntilPlaying(kSoundArrivesMs));
  // A quiet child of ours: its tree holds no player.
  pid_t quiet = -1;
  char sleepArg[] = "sleep", secs[] = "10";
  char* argv[] = {sleepArg, secs, nullptr};
  ASSERT_EQ(posix_spawnp(&quiet, "sleep", nullptr, nullptr, argv, environ), 0);
  WasapiLoopback source(WasapiLoopback::ProcessLoopback, "");
  source.setProcessId(static_cast<std::uint32_t>(quiet));
  ASSERT_TRUE(source.start());
  std::this_thread::sleep_for(300ms);
  auto samples = record(source, 300);
  EXPECT_LT(audiotest::channelRms(samples, 2, 0), 1e-4);
  kill(quiet, SIGTERM);
  waitpid(quiet, nullptr, 0);
}

TEST_F(WasapiLoopbackLive, ProcessLoopbackOfAMissingProcessFailsToStart) {
  WasapiLoopback gone(WasapiLoopback::ProcessLoopback, "");
  gone.setProcessId(0x7ffffff0u);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(gone.start());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PulseAudio: process-loopback Initialize failed 0x80070057\n");
  std::vector<std::int16_t> out(960, 1);
  EXPECT_TRUE(gone.read(out.data(), out.size()));
  EXPECT_EQ(out[0], 0);
}

// Without a sound server every mode fails to start, says why on stderr,
// and reads silence.
TEST_F(WasapiLoopbackLive, StartWithoutSoundServerFails) {
  const std::string server = getenv("PULSE_SERVER") ? getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/halvit/native", 1);
  struct Case {
    WasapiLoopback::Mode mode;
    const char* text;
  };
  for (const Case c : {Case{WasapiLoopback::SystemLoopback, "PulseAudio: enumerator failed 0x88890010\n"},
                       Case{WasapiLoopback::CaptureEndpoint, "PulseAudio: enumerator failed 0x88890010\n"},
                       Case{WasapiLoopback::ProcessLoopback,
                            "PulseAudio: process-loopback activation result 0x88890010\n"}}) {
    WasapiLoopback source(c.mode, "");
    source.setProcessId(static_cast<std::uint32_t>(getpid()));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(source.start()) << c.mode;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);
    std::vector<std::int16_t> out(960, 1);
    EXPECT_TRUE(source.read(out.data(), out.size()));
    EXPECT_EQ(out[0], 0);
  }
  if (server.empty())
    unsetenv("PULSE_SERVER");
  else
    setenv("PULSE_SERVER", server.c_str(), 1);
}

// The session's arrangement: live sources as mixer inputs. The microphone
// is mono, which it only knows once started; the mixer must take that up.
TEST_F(WasapiLoopbackLive, MixerOfSystemMixAndMicrophone) {
  AudioMixer mixer(48000, 2);
  auto mic = std::make_unique<WasapiLoopback>(WasapiLoopback::CaptureEndpoint, "");
  ASSERT_EQ(mic->channels(), 2);
  ASSERT_GT(mixer.addInput("Microphone", "device", std::move(mic)), 0);
  const int system = mixer.addInput("System audio", "system",
                                    std::make_unique<WasapiLoopback>(WasapiLoopback::SystemLoopback, ""));
  ASSERT_GT(system, 0);
  ASSERT_TRUE(mixer.start());
  ASSERT_EQ(mixer.inputs().size(), 2u);

  TonePlayer tone(1000, 10, 0.5);
  ASSERT_TRUE(tone.waitUntilPlaying(kSoundArrivesMs));
  ASSERT_TRUE(waitForSound(mixer, kSoundArrives));
  auto samples = record(mixer, 2500);
  // The system mix runs steadily; the microphone's bursts add 440 Hz on top.
  EXPECT_GT(loudestToneWindow(samples, 2, 1, 48000, 1000), 0.2);
  mixer.setInputMuted(system, true);
  auto micSamples = record(mixer, 2500);
  auto micOnly = heardSound(micSamples, 2, 1, 48000);
  // A starved sound server delivers in bursts: listen a while longer for them.
  for (int more = 0; more < 5 && micOnly.samples < 480u; ++more) {
    const auto later = record(mixer, 2500);
    micSamples.insert(micSamples.end(), later.begin(), later.end());
    micOnly = heardSound(micSamples, 2, 1, 48000);
  }
  EXPECT_GE(micOnly.samples, 480u);
  EXPECT_NEAR(micOnly.hz, 440, 44);
  mixer.stop();
  EXPECT_TRUE(mixer.inputs().empty());
}

// Puts the server's default devices back however the test ends.
struct DefaultDevicesRestored {
  ~DefaultDevicesRestored() {
    audiotest::runCommand("pactl set-default-sink halvit_speakers; pactl set-default-source halvit_microphone");
  }
};

// Whatever sample format the sound server runs the default sink at, the
// system mix carries the tone, also after the capture is reopened on
// another device in the format it first took.
TEST_F(WasapiLoopbackLive, EverySinkSampleFormatRecordsTheTone) {
  struct Case {
    const char* format;
    const char* opened;  // the format line the capture prints
  };
  const Case cases[] = {
      {"s16le", "int16-bit"},  {"s24le", "int24-bit"},    {"s32le", "int32-bit"},
      {"s24-32le", "float 32-bit"}, {"float32le", "float 32-bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    DefaultDevicesRestored restore;
    const std::string module = audiotest::runCommand(
        std::string("pactl load-module module-null-sink sink_name=halvit_format_sink rate=48000 "
                    "channels=2 format=") +
        c.format);
    ASSERT_FALSE(module.empty());
    audiotest::runCommand("pactl set-default-sink halvit_format_sink");
    WasapiLoopback source(WasapiLoopback::SystemLoopback, "");
    ::testing::internal::CaptureStdout();
    const bool started = source.start();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("PulseAudio loopback: 48000 Hz, 2 ch, ") + c.opened + "\n");
    ASSERT_TRUE(started);
    {
      TonePlayer tone(1000, 10, 0.5);
      ASSERT_TRUE(tone.waitUntilPlaying(kSoundArrivesMs));
      expectTone(source, 1000, 1500);
      audiotest::runCommand("pactl unload-module " + module);
      ASSERT_TRUE(waitFor([&] { return source.reopenCount() == 1; }, 5000ms));
    }
    TonePlayer again(1500, 10, 0.5);  // on halvit_speakers, read in the first format
    ASSERT_TRUE(again.waitUntilPlaying(kSoundArrivesMs));
    expectTone(source, 1500, 1000);
    source.stop();
  }
}

// When the default device goes away, the loss is reported and the capture
// follows the new default device.
TEST_F(WasapiLoopbackLive, DefaultSinkThatGoesAwayIsFollowed) {
  DefaultDevicesRestored restore;
  const std::string module = audiotest::runCommand(
      "pactl load-module module-null-sink sink_name=halvit_test_sink rate=48000 channels=2");
  ASSERT_FALSE(module.empty());
  audiotest::runCommand("pactl set-default-sink halvit_test_sink");
  WasapiLoopback source(WasapiLoopback::SystemLoopback, "");
  ASSERT_TRUE(source.start());
  const int lostBefore = eventsOfKind("capture.audio_lost");
  const int backBefore = eventsOfKind("capture.audio_restored");
  {
    TonePlayer tone(1000, 10, 0.5);  // plays on the new default
    ASSERT_TRUE(tone.waitUntilPlaying(kSoundArrivesMs));
    expectTone(source, 1000, 1500);
    audiotest::runCommand("pactl unload-module " + module);
    ASSERT_TRUE(waitFor([&] { return source.reopenCount() == 1; }, 5000ms));
  }
  EXPECT_FALSE(source.streamLost());
  TonePlayer again(1500, 10, 0.5);  // on the default sink that is left
  ASSERT_TRUE(again.waitUntilPlaying(kSoundArrivesMs));
  expectTone(source, 1500, 1000);
  EXPECT_EQ(eventsOfKind("capture.audio_lost"), lostBefore + 1);
  EXPECT_EQ(eventsOfKind("capture.audio_restored"), backBefore + 1);
}

TEST_F(WasapiLoopbackLive, DefaultMicrophoneThatGoesAwayIsFollowed) {
  DefaultDevicesRestored restore;
  const std::string module = audiotest::runCommand(
      "pactl load-module module-sine-source source_name=halvit_test_mic rate=48000 frequency=880");
  ASSERT_FALSE(module.empty());
  audiotest::runCommand("pactl set-default-source halvit_test_mic");
  WasapiLoopback mic(WasapiLoopback::CaptureEndpoint, "");
  ASSERT_TRUE(mic.start());
  expectBurstTone(mic, 880);
  audiotest::runCommand("pactl unload-module " + module);
  ASSERT_TRUE(waitFor([&] { return mic.reopenCount() == 1; }, 5000ms));
  expectBurstTone(mic, 440);  // the default microphone that is left
}

// A chosen device that disappears is reported, not swapped for another; the
// source then gives silence and still stops at once.
TEST_F(WasapiLoopbackLive, RemovedChosenDeviceIsReportedNotSwapped) {
  const std::string module = audiotest::runCommand(
      "pactl load-module module-sine-source source_name=halvit_test_gone rate=48000 frequency=880");
  ASSERT_FALSE(module.empty());
  WasapiLoopback source(WasapiLoopback::CaptureEndpoint, "halvit_test_gone");
  ASSERT_TRUE(source.start());
  expectBurstTone(source, 880);
  const int lostBefore = eventsOfKind("capture.audio_lost");

  audiotest::runCommand("pactl unload-module " + module);
  ASSERT_TRUE(waitFor([&] { return source.streamLost(); }, kSoundArrives));
  std::this_thread::sleep_for(100ms);
  auto after = record(source, 2500);
  EXPECT_EQ(heardSound(after, source.channels(), 0, 48000).samples, 0u);
  EXPECT_EQ(source.reopenCount(), 0);
  EXPECT_EQ(eventsOfKind("capture.audio_lost"), lostBefore + 1);
  const auto t0 = std::chrono::steady_clock::now();
  source.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace halvit
