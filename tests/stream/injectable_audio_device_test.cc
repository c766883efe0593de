#include "stream/injectable_audio_device.h"

#include <gtest/gtest.h>
#include <modules/audio_device/include/audio_device_defines.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
    if (stallNext.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lastRequest = samples;
    for (std::size_t i = 0; i < samples; ++i) dst[i] = static_cast<std::int16_t>(reads + 1);
    ++reads;
    return true;
  }
  std::atomic<int> reads{0};
  std::atomic<std::size_t> lastRequest{0};
  std::atomic<bool> stallNext{false};

 private:
  int rate_, channels_;
};

class RecordingTransport final : public webrtc::AudioTransport {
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
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t&, int64_t*,
                           int64_t*) override {
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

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

TEST(InjectableAudioDevice, StallDoesNotBurstStaleChunks) {
  CountingSource source(48000, 2);
  RecordingTransport transport;
  auto adm = makeInjectableAudioDevice(&source);
  adm->RegisterAudioCallback(&transport);
  adm->StartRecording();
  waitFor([&] { return transport.count() >= 3; });
  source.stallNext = true;  // the next read takes 300 ms, as a suspended process would
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  adm->StopRecording();
  std::lock_guard lock(transport.mu);
  // Find the stalled chunk, then count what came in the 40 ms after it.
  size_t stalled = 0;
  for (size_t i = 1; i < transport.chunks.size(); ++i)
    if (transport.chunks[i].at - transport.chunks[i - 1].at > std::chrono::milliseconds(250))
      stalled = i;
  ASSERT_GT(stalled, 0u);
  size_t burst = 0;
  for (size_t i = stalled; i < transport.chunks.size(); ++i)
    if (transport.chunks[i].at - transport.chunks[stalled].at < std::chrono::milliseconds(40)) ++burst;
  // Catching up would send ~30 chunks at once; a fresh schedule sends ~4.
  EXPECT_LE(burst, 8u);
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
