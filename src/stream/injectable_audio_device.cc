#include "stream/injectable_audio_device.h"

#include <api/make_ref_counted.h>
#include <modules/audio_device/include/audio_device_default.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capture/capture.h"

namespace halvit {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kChunk = std::chrono::milliseconds(10);
// A pump behind its schedule (a machine too busy to wake it in time) sends
// the chunks it owes at once, so the sound keeps the stream's clock: the
// wall plays the picture in step with the sound, and each stretch a fresh
// schedule dropped would hold the picture back by that much for the rest of
// the stream. Only a pump further behind than this (a suspended process)
// starts a fresh schedule instead of sending so much stale sound at once.
constexpr auto kMaxLag = std::chrono::seconds(1);

class InjectableAudioDevice
    : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
 public:
  explicit InjectableAudioDevice(IAudioSource* source) : source_(source) {}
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
    const int rate = source_->sampleRate();
    const int channels = source_->channels();
    const size_t frames = static_cast<size_t>(rate / 100);
    const size_t samples = frames * static_cast<size_t>(channels);
    std::vector<int16_t> buffer(samples, 0);
    auto deadline = Clock::now();
    while (running_) {
      if (auto* transport = audioTransport_.load()) {
        source_->read(buffer.data(), samples);
        uint32_t newMicLevel = 0;
        transport->RecordedDataIsAvailable(buffer.data(), frames, 2 * channels, channels, rate,
                                           0, 0, 0, false, newMicLevel);
      }
      deadline += kChunk;
      const auto now = Clock::now();
      if (now - deadline > kMaxLag) deadline = now;
      std::this_thread::sleep_until(deadline);
    }
  }

  IAudioSource* const source_;
  // Written by the library's threads, read by the pump.
  std::atomic<webrtc::AudioTransport*> audioTransport_{nullptr};
  std::thread pump_;
  std::atomic<bool> running_{false};
  std::atomic<bool> recordingInitialized_{false};
};

}  // namespace

rtc::scoped_refptr<webrtc::AudioDeviceModule> makeInjectableAudioDevice(IAudioSource* source) {
  return rtc::make_ref_counted<InjectableAudioDevice>(source);
}

}  // namespace halvit
