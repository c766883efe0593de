#include "stream/injectable_audio_device.h"

#include <api/make_ref_counted.h>
#include <modules/audio_device/include/audio_device_default.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture.h"

namespace halvit {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kChunk = std::chrono::milliseconds(10);
// The kernel's sched_attr: glibc declares neither it nor its calls, and the
// kernel header clashes with glibc's sched_param.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime, sched_deadline, sched_period;
  std::uint32_t sched_util_min, sched_util_max;
};

// The calling thread's attributes, when the fair scheduler runs it.
bool readFairAttributes(SchedAttr& attr) {
  return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0 &&
         (attr.sched_policy == SCHED_OTHER || attr.sched_policy == SCHED_BATCH);
}

// A pump behind its schedule (a machine too busy to wake it in time) sends
// the chunks it owes at once, so the sound keeps the stream's clock: the
// wall plays the picture in step with the sound, and each stretch a fresh
// schedule dropped would hold the picture back by that much for the rest of
// the stream. Only a pump further behind than this (a suspended process)
// starts a fresh schedule instead of sending so much stale sound at once.
constexpr auto kMaxLag = std::chrono::seconds(1);
// A loaded machine wakes an ordinary thread tens of milliseconds late, and
// what the pump owes by then leaves at once: a burst the wall's jitter buffer
// answers by growing, and the picture waits for the sound. A short slice
// puts the pump ahead of the busy threads as soon as its sleep ends. Any user
// may ask it, so the pump behaves alike for root and everyone else.
constexpr auto kSlice = std::chrono::microseconds(500);

class SteadyPumpClock final : public PumpClock {
 public:
  TimePoint now() override { return Clock::now(); }
  void sleepUntil(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
};

// Asks the fair scheduler for a short slice for the calling thread, keeping
// its policy and nice value. Kernels without custom slices ignore it.
void askForPromptWakeups() {
  SchedAttr attr{};
  if (!readFairAttributes(attr)) return;
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  attr.sched_runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(kSlice).count());
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace

std::int64_t threadSliceNs() {
  SchedAttr attr{};
  return readFairAttributes(attr) ? static_cast<std::int64_t>(attr.sched_runtime) : 0;
}

namespace {

class InjectableAudioDevice
    : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
 public:
  InjectableAudioDevice(IAudioSource* source, std::shared_ptr<PumpClock> clock)
      : source_(source),
        clock_(clock ? std::move(clock) : std::make_shared<SteadyPumpClock>()) {}
  ~InjectableAudioDevice() override { StopRecording(); }

  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
    audioTransport_.store(transport);
    return 0;
  }
  int32_t InitRecording() override {
    recordingInitialized_ = true;
    return 0;
  }
  bool RecordingIsInitialized() const override { return recordingInitialized_; }
  int32_t StartRecording() override {
    if (!running_.exchange(true)) pump_ = std::thread([this] { pump(); });
    return 0;
  }
  int32_t StopRecording() override {
    if (running_.exchange(false) && pump_.joinable()) pump_.join();
    return 0;
  }
  bool Recording() const override { return running_; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    *available = false;
    return 0;
  }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    *available = false;
    return 0;
  }
  int32_t PlayoutDelay(uint16_t* delayMs) const override {
    *delayMs = 0;
    return 0;
  }

 private:
  void pump() {
    askForPromptWakeups();
    const int rate = source_->sampleRate();
    const int channels = source_->channels();
    const size_t frames = static_cast<size_t>(rate / 100);
    const size_t samples = frames * static_cast<size_t>(channels);
    std::vector<int16_t> buffer(samples, 0);
    auto deadline = clock_->now();
    while (running_) {
      if (auto* transport = audioTransport_.load()) {
        source_->read(buffer.data(), samples);
        uint32_t newMicLevel = 0;
        // The chunk is the 10 ms up to its slot, however late the pump got to
        // it: the capture time is the slot's, not the moment of sending.
        const auto taken = std::chrono::duration_cast<std::chrono::nanoseconds>(
            (deadline - kChunk).time_since_epoch());
        transport->RecordedDataIsAvailable(buffer.data(), frames, 2 * channels, channels, rate,
                                           0, 0, 0, false, newMicLevel, taken.count());
      }
      deadline += kChunk;
      const auto now = clock_->now();
      if (now - deadline > kMaxLag) deadline = now;
      clock_->sleepUntil(deadline);
    }
  }

  IAudioSource* const source_;
  const std::shared_ptr<PumpClock> clock_;
  // Written by the library's threads, read by the pump.
  std::atomic<webrtc::AudioTransport*> audioTransport_{nullptr};
  std::thread pump_;
  std::atomic<bool> running_{false};
  std::atomic<bool> recordingInitialized_{false};
};

}  // namespace

rtc::scoped_refptr<webrtc::AudioDeviceModule> makeInjectableAudioDevice(
    IAudioSource* source, std::shared_ptr<PumpClock> clock) {
  return rtc::make_ref_counted<InjectableAudioDevice>(source, std::move(clock));
}

}  // namespace halvit
