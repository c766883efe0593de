/*
 * Feeds a mixer from scripted sources and compares the blocks it returns with values worked out
 * independently here. FakeSource computes samples from a function and notes the mixer's calls in a
 * FakeState, which the test shares so that it can still look after the mixer has destroyed the
 * source. readMixer pulls a block and outputOf turns a level, with 1.0 as full scale, into the
 * expected 16-bit sample. The tests go from plain passing through, resampling and channel mapping
 * to gains, refused inputs, and adding inputs while the mixer starts or stops.
 */
#include "capture/audio_mixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace halvit {
namespace {

// A source whose sample at (frame, channel) comes from a function; frame
// numbers run on across reads. Counts what the mixer asks of it.
struct FakeState {
  int starts = 0;
  int stops = 0;
  // Counted in samples, not frames: a stereo request for 480 frames is recorded as 960.
  std::size_t lastRequest = 0;
  // Doubles as the number of the next frame to generate, so changing it moves the source's
  // position.
  long framesRead = 0;
  bool destroyed = false;
};

// The mixer takes the source by unique_ptr, so a test that wants to watch it passes in its own
// FakeState and keeps a second reference. Knobs such as startResult_ must be set before the source
// is moved into addInput.
class FakeSource : public IAudioSource {
 public:
  using Fn = std::function<std::int16_t(long frame, int channel)>;
  FakeSource(int rate, int channels, Fn fn, std::shared_ptr<FakeState> state = std::make_shared<FakeState>())
      : rate_(rate), channels_(channels), fn_(std::move(fn)), state_(std::move(state)) {}
  ~FakeSource() override { state_->destroyed = true; }

  bool start() override {
    // Counted before the result is known, so a start that fails is counted as well.
    ++state_->starts;
    // Zero leaves the rate alone. Any other value becomes visible through sampleRate() from this
    // call on, as with a device whose format is known once it is open.
    if (rateAfterStart_) rate_ = rateAfterStart_;
    // Runs in the middle of start(), which lets a test act on the mixer at exactly that point
    // without relying on thread timing.
    if (onStart_) onStart_();
    return startResult_;
  }
  void stop() override { ++state_->stops; }
  int sampleRate() const override { return rate_; }
  int channels() const override { return channels_; }
  bool read(std::int16_t* dst, std::size_t samples) override {
    state_->lastRequest = samples;
    // At least 1, so that the divisions below are defined even for a source made with no channels.
    const std::size_t ch = static_cast<std::size_t>(std::max(channels_, 1));
    // Samples are interleaved: with two channels, i = 5 is frame 2, channel 1.
    for (std::size_t i = 0; i < samples; ++i)
      dst[i] = fn_(state_->framesRead + static_cast<long>(i / ch), static_cast<int>(i % ch));
    state_->framesRead += static_cast<long>(samples / ch);
    return true;
  }

  bool startResult_ = true;
  int rateAfterStart_ = 0;
  std::function<void()> onStart_;

 private:
  int rate_;
  int channels_;
  Fn fn_;
  std::shared_ptr<FakeState> state_;
};

std::unique_ptr<FakeSource> constant(int rate, int channels, std::int16_t v,
                                     std::shared_ptr<FakeState> state = std::make_shared<FakeState>()) {
  return std::make_unique<FakeSource>(rate, channels, [v](long, int) { return v; }, std::move(state));
}

// What the mixer makes of one summed value: clipped, scaled, nearest even.
std::int16_t outputOf(double unit) {
  // Ties go to the even number in the default rounding mode: 0.5 gives 16383.5 and so 16384. The
  // scale is symmetric, so -1.0 gives -32767 and -32768 does not occur.
  return static_cast<std::int16_t>(std::nearbyint(std::clamp(unit, -1.0, 1.0) * 32767.0));
}

std::vector<std::int16_t> readMixer(AudioMixer& mixer, std::size_t samples) {
  // Filled with a value the tests do not expect, so a sample the mixer leaves unwritten shows up
  // instead of passing as silence.
  std::vector<std::int16_t> out(samples, 12345);
  EXPECT_TRUE(mixer.read(out.data(), out.size()));
  return out;
}

TEST(AudioMixer, WithoutInputsGivesZeros) {
  AudioMixer mixer(48000, 2);
  mixer.start();
  for (auto v : readMixer(mixer, 960)) ASSERT_EQ(v, 0);
}

TEST(AudioMixer, SameFormatPassesThroughOneFrameLate) {
  // Left walks a table of values, right is its negation.
  const std::vector<std::int16_t> table = {32767, 20000, 16384, -32768, 1, -1, 100, 0};
  auto fn = [&](long frame, int channel) {
    const std::int16_t v = table[static_cast<std::size_t>(frame) % table.size()];
    // Limited to -32767 first, because the negation of -32768 is 32768, which does not fit 16
    // bits.
    return channel == 0 ? v : static_cast<std::int16_t>(-std::max<int>(v, -32767));
  };
  AudioMixer mixer(48000, 2);
  // Also pins the first id handed out as 1, which leaves -1 free to mean refusal.
  ASSERT_EQ(mixer.addInput("tone", "test", std::make_unique<FakeSource>(48000, 2, fn)), 1);
  mixer.start();
  std::vector<std::int16_t> out = readMixer(mixer, 960);
  // A second read of 480 frames shows that the delayed frame is carried over from one read to the
  // next without a gap or a repeat.
  auto more = readMixer(mixer, 960);
  out.insert(out.end(), more.begin(), more.end());
  for (std::size_t n = 0; n < out.size() / 2; ++n) {
    // Output frames 0, 1, 2 and 3 come from source frames 0, 0, 1 and 2.
    const long src = n == 0 ? 0 : static_cast<long>(n) - 1;  // the first frame comes out twice
    for (int c = 0; c < 2; ++c)
      ASSERT_EQ(out[n * 2 + static_cast<std::size_t>(c)], outputOf(fn(src, c) / 32768.0)) << n << "/" << c;
  }
  // These fixed numbers check the helper itself, since the loop above would not notice an error
  // shared by outputOf and the mixer. Input is divided by 32768 and output multiplied by 32767, so
  // 20000 becomes 19999.39 and then 19999.
  EXPECT_EQ(outputOf(32767 / 32768.0), 32766);
  EXPECT_EQ(outputOf(20000 / 32768.0), 19999);
  EXPECT_EQ(outputOf(16384 / 32768.0), 16384);
  EXPECT_EQ(outputOf(-1.0), -32767);
}

TEST(AudioMixer, ResamplesByLinearInterpolationAcrossChunks) {
  // A 1 kHz sine at 44.1 kHz; each output frame n lies at source position
  // n * 44100 / 48000 between frames floor(p) - 1 and floor(p).
  auto x = [](long k) {
    return static_cast<std::int16_t>(std::lround(20000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(k) / 44100)));
  };
  auto state = std::make_shared<FakeState>();
  AudioMixer mixer(48000, 2);
  mixer.addInput("file", "file", std::make_unique<FakeSource>(44100, 1, [&](long k, int) { return x(k); }, state));
  mixer.start();
  std::vector<std::int16_t> out;
  // Fifty reads of 480 frames make 24000 output frames, or 0.5 s, with many chunk borders where
  // the fractional position could slip.
  for (int r = 0; r < 50; ++r) {
    auto chunk = readMixer(mixer, 960);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  const double step = 44100.0 / 48000.0;
  for (std::size_t n = 0; n < out.size() / 2; ++n) {
    // The step is 0.91875. For n = 2, p is 1.8375, so i = 1 and f = 0.8375: the result lies
    // between x(0) and x(1), with most of the weight on x(1).
    const double p = static_cast<double>(n) * step;
    const long i = static_cast<long>(p);
    const double f = p - static_cast<double>(i);
    // Before source frame 1 is reached there is no earlier frame, so frame 0 serves as both ends
    // of the interpolation.
    const double a = x(i > 0 ? i - 1 : 0) / 32768.0, b = x(i) / 32768.0;
    const double expected = outputOf((1 - f) * a + f * b);
    // One step of tolerance allows for rounding differences between this formula and the mixer's
    // running position.
    ASSERT_NEAR(out[n * 2], expected, 1.0) << n;
    ASSERT_EQ(out[n * 2 + 1], out[n * 2]) << n;  // mono fills both channels
  }
  // 480 output frames take 441 source frames on average: 0.5 s pulled about 22050.
  EXPECT_NEAR(state->framesRead, 22050, 441);
  // The source is mono, so 10 ms at 44.1 kHz is 441 samples as well as 441 frames.
  EXPECT_EQ(state->lastRequest, 441u);
}

TEST(AudioMixer, ChannelMapping) {
  // Channel c of every source frame holds 1000 * (c + 1).
  auto byChannel = [](long, int c) { return static_cast<std::int16_t>(1000 * (c + 1)); };
  struct Case {
    const char* name;
    int mixerChannels;
    int sourceChannels;
    std::vector<double> expected;  // one output frame, in units of 1000/32768
  };
  // A mono source fills both stereo channels, further source channels are dropped, and further
  // mixer channels stay silent. Going down to mono averages the whole frame: (1 + 2 + 3) / 3 is 2,
  // and the ten channels sum to 55, giving 5.5.
  const Case cases[] = {
      {"mono to stereo", 2, 1, {1, 1}},
      {"stereo", 2, 2, {1, 2}},
      {"5.1 keeps front pair", 2, 6, {1, 2}},
      {"10 channels, real stride", 2, 10, {1, 2}},
      {"stereo to quad", 4, 2, {1, 2, 0, 0}},
      {"three to mono", 1, 3, {2}},
      {"ten to mono", 1, 10, {5.5}},
  };
  for (const Case& c : cases) {
    auto state = std::make_shared<FakeState>();
    AudioMixer mixer(48000, c.mixerChannels);
    ASSERT_GT(mixer.addInput("in", "test", std::make_unique<FakeSource>(48000, c.sourceChannels, byChannel, state)), 0)
        << c.name;
    mixer.start();
    auto out = readMixer(mixer, 480 * static_cast<std::size_t>(c.mixerChannels));
    // The source must be asked for all its own channels, 4800 samples for ten of them. A request
    // sized by the mixer's channels would shift the following frames.
    EXPECT_EQ(state->lastRequest, 480u * static_cast<std::size_t>(c.sourceChannels)) << c.name;
    for (std::size_t n = 0; n < 480; ++n)
      for (int ch = 0; ch < c.mixerChannels; ++ch)
        ASSERT_EQ(out[n * static_cast<std::size_t>(c.mixerChannels) + static_cast<std::size_t>(ch)],
                  outputOf(c.expected[static_cast<std::size_t>(ch)] * 1000 / 32768.0))
            << c.name << " frame " << n << " channel " << ch;
  }
}

TEST(AudioMixer, GainMuteAndClipping) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> levels;  // one constant input each
    std::vector<float> gains;
    std::vector<bool> muted;
    double expectedUnit;
  };
  // Worked levels: 16384 is 0.5, halved to 0.25. 4096 is 0.125, and a gain held at 4 gives 0.5
  // where 7.5 would give 0.9375. At gain 0.0001 the 30000 input would still add about 3 steps,
  // which the exact comparison would catch. 10000 - 2 * 4000 leaves 2000.
  const Case cases[] = {
      {"half gain", {16384}, {0.5f}, {false}, 0.25},
      {"gain clamped to 4", {4096}, {7.5f}, {false}, 0.5},
      {"gain at threshold adds nothing", {30000, 1000}, {0.0001f, 1}, {false, false}, 1000 / 32768.0},
      {"muted adds nothing", {30000, 1000}, {1, 1}, {true, false}, 1000 / 32768.0},
      {"two in phase clip high", {30000, 30000}, {1, 1}, {false, false}, 1.0},
      {"two in phase clip low", {-30000, -30000}, {1, 1}, {false, false}, -1.0},
      {"sum within range", {10000, -4000}, {1, 2}, {false, false}, 2000 / 32768.0},
  };
  for (const Case& c : cases) {
    AudioMixer mixer(48000, 2);
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      const int id = mixer.addInput("in", "test", constant(48000, 2, c.levels[i]));
      mixer.setInputGain(id, c.gains[i]);
      mixer.setInputMuted(id, c.muted[i]);
    }
    mixer.start();
    auto out = readMixer(mixer, 960);
    // The comparison holds from the first sample on, so a gain set before the start applies at
    // once, without a ramp.
    for (auto v : out) ASSERT_EQ(v, outputOf(c.expectedUnit)) << c.name;
  }
}

TEST(AudioMixer, GainClampAndInputList) {
  AudioMixer mixer(48000, 2);
  const int a = mixer.addInput("System audio", "system", constant(48000, 2, 0));
  const int b = mixer.addInput("Mic", "device", constant(48000, 1, 0));
  // The stored gain is held to 0..4, and the list reports the held value, not the one asked for.
  mixer.setInputGain(a, 7.5f);
  mixer.setInputGain(b, -1.0f);
  mixer.setInputMuted(b, true);
  mixer.setInputGain(99, 2.0f);  // unknown: nothing
  auto list = mixer.inputs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a);
  EXPECT_EQ(list[0].label, "System audio");
  EXPECT_EQ(list[0].kind, "system");
  EXPECT_EQ(list[0].gain, 4.0f);
  EXPECT_FALSE(list[0].muted);
  EXPECT_EQ(list[1].gain, 0.0f);
  EXPECT_TRUE(list[1].muted);
  // NaN is neither below 0 nor above 4, so an ordinary clamp would let it through and spoil the
  // mixed sum. It must end up as 0.
  mixer.setInputGain(a, std::nanf(""));
  EXPECT_EQ(mixer.inputs()[0].gain, 0.0f);
}

TEST(AudioMixer, MutedInputIsStillReadAndStaysInStep) {
  auto state = std::make_shared<FakeState>();
  AudioMixer mixer(48000, 1);
  const int id = mixer.addInput("ramp", "test",
                                std::make_unique<FakeSource>(48000, 1, [](long k, int) { return static_cast<std::int16_t>(k); }, state));
  mixer.start();
  mixer.setInputMuted(id, true);
  for (auto v : readMixer(mixer, 480)) ASSERT_EQ(v, 0);
  // The mixer is mono, so 480 samples are 480 frames. Reading on while muted keeps this input from
  // falling behind the others.
  EXPECT_EQ(state->framesRead, 480);
  mixer.setInputMuted(id, false);
  auto out = readMixer(mixer, 480);
  EXPECT_EQ(out[0], outputOf(479 / 32768.0));  // carries on where the muted read stopped
  // The muted read used up source frames 0 to 479. With the one-frame delay, the next 480 outputs
  // are frames 479 to 958.
  EXPECT_EQ(out[479], outputOf(958 / 32768.0));
}

TEST(AudioMixer, RefusesInputsItCannotRun) {
  AudioMixer mixer(48000, 2);
  EXPECT_EQ(mixer.addInput("none", "test", nullptr), -1);
  for (int rate : {0, -44100}) {
    auto state = std::make_shared<FakeState>();
    EXPECT_EQ(mixer.addInput("bad rate", "test", constant(rate, 2, 1000, state)), -1) << rate;
    // A refused source is destroyed by the time addInput returns, so nothing keeps a device open.
    EXPECT_TRUE(state->destroyed) << rate;
  }
  // From here the mixer is running, so addInput starts the source at once and can report a failed
  // start as -1.
  mixer.start();
  auto failing = constant(48000, 2, 1000);
  failing->startResult_ = false;
  EXPECT_EQ(mixer.addInput("broken", "test", std::move(failing)), -1);
  EXPECT_TRUE(mixer.inputs().empty());
  for (auto v : readMixer(mixer, 960)) ASSERT_EQ(v, 0);
}

TEST(AudioMixer, StartDropsFailingInputsAndRereadsFormats) {
  AudioMixer mixer(48000, 2);
  auto lateState = std::make_shared<FakeState>();
  auto late = constant(48000, 2, 0, lateState);
  late->rateAfterStart_ = 44100;  // learns its format when started
  auto failing = constant(48000, 2, 0);
  // The mixer is still stopped when this source is added, so the failure comes to light in
  // mixer.start().
  failing->startResult_ = false;
  const int a = mixer.addInput("a", "test", std::move(late));
  mixer.addInput("b", "test", std::move(failing));
  const int c = mixer.addInput("c", "test", constant(48000, 2, 0));
  EXPECT_EQ(lateState->starts, 0);  // not started while the mixer is stopped
  // One failing input does not fail the mixer: it is dropped, and the others keep their ids and
  // order.
  EXPECT_TRUE(mixer.start());
  auto list = mixer.inputs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a);
  EXPECT_EQ(list[1].id, c);
  readMixer(mixer, 960);
  // 441 frames of two channels are 882 samples. With the rate read before the start it would be
  // 480 * 2 = 960.
  EXPECT_EQ(lateState->lastRequest, 441u * 2);  // 10 ms chunks of its real rate
}

TEST(AudioMixer, RemoveStopAndIds) {
  auto state = std::make_shared<FakeState>();
  AudioMixer mixer(48000, 2);
  mixer.start();
  const int a = mixer.addInput("a", "test", constant(48000, 2, 1000, state));
  const int b = mixer.addInput("b", "test", constant(48000, 2, 0));
  EXPECT_EQ(b, a + 1);
  mixer.removeInput(12345);  // unknown: nothing
  EXPECT_EQ(mixer.inputs().size(), 2u);
  mixer.removeInput(a);
  // Removal stops a running source once and destroys it before returning.
  EXPECT_EQ(state->stops, 1);
  EXPECT_TRUE(state->destroyed);
  ASSERT_EQ(mixer.inputs().size(), 1u);
  EXPECT_EQ(mixer.inputs()[0].id, b);
  mixer.stop();
  // stop() lets go of the inputs altogether, so they have to be added again for the next run.
  EXPECT_TRUE(mixer.inputs().empty());
  // Ids go on counting after the list is emptied, so an old id cannot reach a newer input.
  EXPECT_EQ(mixer.addInput("c", "test", constant(48000, 2, 0)), b + 1);
}

// addInput starts a source outside the lock: a mixer that stops or starts
// meanwhile must still end up with its inputs running exactly when it runs.
TEST(AudioMixer, InputAddedWhileTheMixerStopsIsLeftStopped) {
  auto state = std::make_shared<FakeState>();
  AudioMixer mixer(48000, 2);
  mixer.start();
  auto source = constant(48000, 2, 8192, state);
  // The hook runs again at the second start below, where it must not stop the mixer. The flag
  // lives in the closure, hence mutable, and std::exchange clears it on first use.
  source->onStart_ = [&mixer, once = true]() mutable {
    if (std::exchange(once, false)) mixer.stop();
  };
  const int id = mixer.addInput("late", "test", std::move(source));
  ASSERT_GT(id, 0);
  EXPECT_EQ(state->starts, 1);
  EXPECT_EQ(state->stops, 1);  // not left capturing in a stopped mixer
  // stop() found an empty list, as the input had not joined it yet. The input is added afterwards
  // and waits for the next start.
  ASSERT_EQ(mixer.inputs().size(), 1u);
  state->framesRead = 0;
  mixer.start();
  EXPECT_EQ(state->starts, 2);
  EXPECT_EQ(readMixer(mixer, 960)[0], outputOf(0.25));
}

TEST(AudioMixer, InputAddedWhileTheMixerStartsIsStarted) {
  // Which thread gets ahead is chance, so many rounds are needed to meet the narrow overlaps.
  for (int round = 0; round < 3000; ++round) {
    auto state = std::make_shared<FakeState>();
    AudioMixer mixer(48000, 2);
    std::atomic<bool> go{false};
    std::thread starter([&] {
      while (!go.load()) std::this_thread::yield();  // a bare spin starves a loaded CI core
      mixer.start();
    });
    // Releases the other thread just before addInput, so that start() and addInput run at nearly
    // the same time.
    go = true;
    const int id = mixer.addInput("late", "test", constant(48000, 2, 0, state));
    // starts is a plain int that either thread may write, so it must not be read before the join.
    starter.join();
    ASSERT_GT(id, 0);
    // Zero would mean that both sides left the start to the other, two that both of them did it.
    ASSERT_EQ(state->starts, 1) << "round " << round;
  }
}

TEST(AudioMixer, RequestBeyondSixtyFourChunksIsSilentPastThem) {
  AudioMixer mixer(48000, 2);
  mixer.addInput("a", "test", constant(48000, 2, 8192));
  mixer.start();
  auto out = readMixer(mixer, 48000 * 2);  // one second, 100 chunks' worth
  // A chunk is 480 frames, so 64 of them are 61440 samples of the 96000 asked for. Index 61439
  // still carries signal, and the rest must be written as zeros, since readMixer filled the buffer
  // with another value.
  const std::size_t covered = 64 * 480 * 2;
  EXPECT_EQ(out[covered - 1], outputOf(0.25));
  EXPECT_EQ(out[covered], 0);
  EXPECT_EQ(out.back(), 0);
}

}  // namespace
}  // namespace halvit
