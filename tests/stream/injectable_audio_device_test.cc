#include "stream/injectable_audio_device.h"

#include <gtest/gtest.h>
#include <modules/audio_device/include/audio_device_defines.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"

namespace halvit {
namespace {

using Clock = std::chrono::steady_clock;

class CountingSource final : public IAudioSource {
 public:
  CountingSource(int rate, int channels) : rate_(rate), channels_(channels) {}
  bool start() override { return true; }
  void stop() override {}
  int sampleRate() const override { return rate_; }
  int channels() const override { return channels_; }
  bool read(std::int16_t* dst, std::size_t samples) override {
    if (stallNext.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    lastRequest = samples;
    for (std::size_t i = 0; i < samples; ++i) dst[i] = static_cast<std::int16_t>(reads + 1);
    ++reads;
    return true;
  }
  std::atomic<int> reads{0};
  std::atomic<std::size_t> lastRequest{0};
  std::atomic<bool> stallNext{false};
  std::atomic<int> stallMs{300};

 private:
  int rate_, channels_;
};

// A transport that only records: playout is never asked of the pump.
class RecordOnlyTransport : public webrtc::AudioTransport {
 public:
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t&, int64_t*,
                           int64_t*) override {
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

class RecordingTransport final : public RecordOnlyTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytesPerFrame,
                                  size_t channels, uint32_t rate, uint32_t delayMs,
                                  int32_t clockDrift, uint32_t micLevel, bool keyPressed,
                                  uint32_t& newMicLevel) override {
    std::lock_guard lock(mu);
    chunks.push_back({frames, bytesPerFrame, channels, rate, Clock::now(),
                      static_cast<const int16_t*>(samples)[0]});
    return 0;
  }

  struct Chunk {
    size_t frames, bytesPerFrame, channels;
    uint32_t rate;
    Clock::time_point at;
    int16_t first;
  };
  size_t count() {
    std::lock_guard lock(mu);
    return chunks.size();
  }
  std::mutex mu;
  std::vector<Chunk> chunks;
};

void waitFor(const std::function<bool()>& cond) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!cond() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(InjectableAudioDevice, DeliversTenMillisecondChunksInTheSourceFormat) {
  struct Case {
    int rate, channels;
    size_t frames;
  };
  for (const Case c : {Case{48000, 2, 480}, Case{44100, 1, 441}}) {
    CountingSource source(c.rate, c.channels);
    RecordingTransport transport;
    auto adm = makeInjectableAudioDevice(&source);
    EXPECT_EQ(adm->RegisterAudioCallback(&transport), 0);
    EXPECT_FALSE(adm->RecordingIsInitialized());
    EXPECT_EQ(adm->InitRecording(), 0);
    EXPECT_TRUE(adm->RecordingIsInitialized());
    EXPECT_EQ(adm->StartRecording(), 0);
    EXPECT_TRUE(adm->Recording());
    waitFor([&] { return transport.count() >= 5; });
    EXPECT_EQ(adm->StopRecording(), 0);
    EXPECT_FALSE(adm->Recording());
    ASSERT_GE(transport.count(), 5u);
    const auto& ch = transport.chunks.front();
    EXPECT_EQ(ch.frames, c.frames);
    EXPECT_EQ(ch.bytesPerFrame, 2u * c.channels);
    EXPECT_EQ(ch.channels, static_cast<size_t>(c.channels));
    EXPECT_EQ(ch.rate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(source.lastRequest, c.frames * c.channels);
    // Each chunk carries the source's next read.
    for (size_t i = 0; i < transport.chunks.size(); ++i)
      EXPECT_EQ(transport.chunks[i].first, static_cast<int16_t>(i + 1));
  }
}

TEST(InjectableAudioDevice, KeepsTheRateAndReportsNoStereoOrDelay) {
  CountingSource source(48000, 2);
  RecordingTransport transport;
  auto adm = makeInjectableAudioDevice(&source);
  adm->RegisterAudioCallback(&transport);
  adm->StartRecording();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  adm->StopRecording();
  // 100 chunks a second on an absolute schedule.
  EXPECT_GE(transport.count(), 40u);
  EXPECT_LE(transport.count(), 56u);
  bool stereo = true;
  uint16_t delay = 7;
  EXPECT_EQ(adm->StereoRecordingIsAvailable(&stereo), 0);
  EXPECT_FALSE(stereo);
  stereo = true;
  EXPECT_EQ(adm->StereoPlayoutIsAvailable(&stereo), 0);
  EXPECT_FALSE(stereo);
  EXPECT_EQ(adm->PlayoutDelay(&delay), 0);
  EXPECT_EQ(delay, 0);
}

TEST(InjectableAudioDevice, StartTwiceRunsOnePumpAndStopWhenIdleIsHarmless) {
  CountingSource source(48000, 2);
  RecordingTransport transport;
  auto adm = makeInjectableAudioDevice(&source);
  EXPECT_EQ(adm->StopRecording(), 0);
  adm->RegisterAudioCallback(&transport);
  adm->StartRecording();
  adm->StartRecording();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  adm->StopRecording();
  // Two pumps would deliver about twice the chunks.
  EXPECT_LE(transport.count(), 36u);
  // A fresh start after a stop pumps again.
  const size_t before = transport.count();
  adm->StartRecording();
  waitFor([&] { return transport.count() >= before + 3; });
  EXPECT_GE(transport.count(), before + 3);
}

TEST(InjectableAudioDevice, WithoutTransportKeepsScheduleButReadsNothing) {
  CountingSource source(48000, 2);
  auto adm = makeInjectableAudioDevice(&source);
  adm->StartRecording();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(source.reads, 0);
  RecordingTransport transport;
  adm->RegisterAudioCallback(&transport);
  waitFor([&] { return transport.count() >= 2; });
  EXPECT_GE(transport.count(), 2u);
  adm->StopRecording();
}

// What the pump sent after a read that took `stallMs`: the chunks in the
// 40 ms after the stalled one, and how many fewer than its schedule's 100 a
// second it had sent by `afterMs` past the stall.
struct AfterStall {
  std::size_t burst = 0;
  long long behind = 0;
};

AfterStall stallThePump(int stallMs, int afterMs) {
  CountingSource source(48000, 2);
  RecordingTransport transport;
  auto adm = makeInjectableAudioDevice(&source);
  adm->RegisterAudioCallback(&transport);
  adm->StartRecording();
  waitFor([&] { return transport.count() >= 3; });
  source.stallMs = stallMs;
  source.stallNext = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(stallMs + afterMs));
  adm->StopRecording();
  std::lock_guard lock(transport.mu);
  AfterStall out;
  std::size_t stalled = 0;
  for (std::size_t i = 1; i < transport.chunks.size(); ++i)
    if (transport.chunks[i].at - transport.chunks[i - 1].at > std::chrono::milliseconds(stallMs - 50))
      stalled = i;
  if (stalled == 0) return out;
  const auto first = transport.chunks.front().at;
  const auto stallEnd = transport.chunks[stalled].at;
  for (std::size_t i = stalled; i < transport.chunks.size(); ++i) {
    if (transport.chunks[i].at - stallEnd < std::chrono::milliseconds(40)) ++out.burst;
  }
  // Chunks sent up to `afterMs` past the stall, against the schedule's.
  const auto until = stallEnd + std::chrono::milliseconds(afterMs);
  long long sent = 0;
  for (const auto& chunk : transport.chunks)
    if (chunk.at <= until) ++sent;
  const long long owed =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - first).count() / 10 + 1;
  out.behind = owed - sent;
  return out;
}

// The wall plays the picture in step with the sound, by the sound's clock:
// a schedule started afresh after a stall would put the sound's clock behind
// the stream's by the stall, and the picture would be shown that much later
// for the rest of the stream. A pump behind its schedule sends what it owes
// at once and stays on it.
TEST(InjectableAudioDevice, AStalledPumpCatchesUpWithItsSchedule) {
  const AfterStall after = stallThePump(300, 300);
  // Some 30 chunks at once, and none owed once they are out; a fresh
  // schedule would send about 4 and stay 30 behind.
  EXPECT_GE(after.burst, 20u);
  EXPECT_LE(after.behind, 10);
}

// A suspended process is not made up for: so much stale sound is not sent.
TEST(InjectableAudioDevice, APumpSuspendedOverASecondStartsAFreshSchedule) {
  const AfterStall after = stallThePump(1300, 200);
  EXPECT_LE(after.burst, 8u);
  EXPECT_GE(after.behind, 100);
}

// A loaded machine's clock: each sleep of the pump ends late by the next of
// `lateness` (a sleep into the past returns at once); once they are used up,
// the next sleep holds the pump until released.
class LateWakingClock final : public PumpClock {
 public:
  explicit LateWakingClock(std::vector<std::chrono::milliseconds> lateness)
      : lateness_(std::move(lateness)) {}
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleepUntil(TimePoint deadline) override {
    std::unique_lock lock(mu_);
    if (deadline <= now_) return;
    if (next_ == lateness_.size()) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return;
    }
    now_ = deadline + lateness_[next_++];
  }
  // True once the pump has slept through every late wake-up.
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  static TimePoint start() { return TimePoint(std::chrono::hours(1000)); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> lateness_;
  std::size_t next_ = 0;
  TimePoint now_ = start();
  bool held_ = false;
  bool released_ = false;
};

// Records what the library would be told of each chunk: its capture time,
// the pump clock's time when it was handed over, and the pump thread's slice.
class CaptureTimeTransport final : public RecordOnlyTransport {
 public:
  explicit CaptureTimeTransport(PumpClock& clock) : clock_(clock) {}
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t,
                                  uint32_t, bool, uint32_t&) override {
    record(std::nullopt);
    return 0;
  }
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t,
                                  uint32_t, bool, uint32_t&, int64_t captureNs) override {
    record(captureNs);
    return 0;
  }

  struct Chunk {
    bool captureTimeGiven;
    long long capturedMs;
    long long sentMs;
  };
  std::mutex mu;
  std::vector<Chunk> chunks;
  std::int64_t pumpSliceNs = 0;

 private:
  static long long ms(PumpClock::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - LateWakingClock::start())
        .count();
  }
  void record(std::optional<int64_t> captureNs) {
    const long long sent = ms(clock_.now());
    std::lock_guard lock(mu);
    if (chunks.empty()) pumpSliceNs = threadSliceNs();
    const long long captured =
        captureNs ? ms(PumpClock::TimePoint(std::chrono::nanoseconds(*captureNs))) : 0;
    chunks.push_back({captureNs.has_value(), captured, sent});
  }
  PumpClock& clock_;
};

// Runs a pump on a LateWakingClock through `lateness` and returns what it
// handed over until it was held.
struct DrivenRun {
  bool held = false;
  long long heldAtMs = 0;
  std::vector<CaptureTimeTransport::Chunk> chunks;
  std::int64_t pumpSliceNs = 0;
};

DrivenRun drivePump(std::vector<std::chrono::milliseconds> lateness) {
  auto clock = std::make_shared<LateWakingClock>(std::move(lateness));
  CountingSource source(48000, 2);
  CaptureTimeTransport transport(*clock);
  auto adm = makeInjectableAudioDevice(&source, clock);
  adm->RegisterAudioCallback(&transport);
  adm->StartRecording();
  DrivenRun run;
  run.held = clock->waitHeld();
  run.heldAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     clock->now() - LateWakingClock::start())
                     .count();
  {
    std::lock_guard lock(transport.mu);
    run.chunks = transport.chunks;
    run.pumpSliceNs = transport.pumpSliceNs;
  }
  clock->release();
  adm->StopRecording();
  return run;
}

// A loaded machine wakes the pump late, often by a few milliseconds and now
// and then by tens or hundreds. Whatever it is dealt, each chunk carries the
// time its sound was taken (the wall keeps sound and picture in step by these
// times), never leaves before that sound exists, and the pump's sound clock
// stays with the stream's: the owed chunks leave as soon as it wakes, so a
// stall is never carried on as a lasting delay.
TEST(InjectableAudioDevice, AStallFreeSoundPumpUnderALoadedMachine) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::vector<milliseconds> lateness;
    bool suspended;  // a wake-up over a second late: the schedule starts afresh
  };
  std::vector<milliseconds> loaded;
  for (int i = 0; i < 60; ++i)
    loaded.push_back(milliseconds(std::vector<int>{0, 3, 0, 25, 1, 0, 60, 0, 7, 180}[i % 10]));
  const std::vector<Case> cases = {
      {"idle", std::vector<milliseconds>(30, milliseconds(0)), false},
      {"loaded", loaded, false},
      {"just under the lag bound", {milliseconds(0), milliseconds(990), milliseconds(0)}, false},
      {"suspended", {milliseconds(0), milliseconds(1300), milliseconds(4), milliseconds(0)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DrivenRun run = drivePump(c.lateness);
    ASSERT_TRUE(run.held);
    const auto& chunks = run.chunks;
    ASSERT_FALSE(chunks.empty());
    int fresh = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      ASSERT_TRUE(chunks[i].captureTimeGiven);
      // Its 10 ms of sound exist before it leaves.
      EXPECT_LE(chunks[i].capturedMs + 10, chunks[i].sentMs);
      if (i == 0) continue;
      const long long step = chunks[i].capturedMs - chunks[i - 1].capturedMs;
      if (step == 10) continue;
      // Only a suspension moves the capture times on by more than a chunk.
      EXPECT_GT(step, 1000);
      ++fresh;
    }
    EXPECT_EQ(fresh, c.suspended ? 1 : 0);
    // It went to sleep owing nothing: its next slot is still ahead.
    EXPECT_GT(chunks.back().capturedMs + 20, run.heldAtMs);
  }
}

// The short slice the pump asks for is what wakes it promptly on a loaded
// machine; a kernel that keeps no slices leaves nothing to check.
TEST(InjectableAudioDevice, ThePumpAsksForAShorterSliceThanAnOrdinaryThread) {
  std::int64_t ordinary = 0;
  std::thread([&] { ordinary = threadSliceNs(); }).join();
  if (ordinary == 0) GTEST_SKIP() << "the kernel reports no slices";
  const DrivenRun run = drivePump(std::vector<std::chrono::milliseconds>(2));
  ASSERT_TRUE(run.held);
  EXPECT_GT(run.pumpSliceNs, 0);
  EXPECT_LT(run.pumpSliceNs, ordinary);
}

TEST(InjectableAudioDevice, ReleasingTheLastReferenceEndsThePump) {
  CountingSource source(48000, 2);
  RecordingTransport transport;
  {
    auto adm = makeInjectableAudioDevice(&source);
    adm->RegisterAudioCallback(&transport);
    adm->StartRecording();
    waitFor([&] { return transport.count() >= 2; });
  }
  const int reads = source.reads;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source.reads, reads);
}

}  // namespace
}  // namespace halvit
