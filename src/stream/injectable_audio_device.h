#pragma once
// The audio device module handed to the WebRTC library: no device at all. A
// pump thread pulls 10 ms of 16-bit PCM at a time from one IAudioSource and
// hands each chunk to the library's audio transport, as a microphone would,
// with the time its sound was taken. Playout is never used. Includes
// libwebrtc headers: include only where the transport is built.
#include <api/scoped_refptr.h>
#include <modules/audio_device/include/audio_device.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace halvit {

class IAudioSource;

// The pump's time. Its readings are the library's (the monotonic clock), so a
// chunk's capture time can be handed on as it is. Injectable so a test can
// drive a loaded machine's late wake-ups without waiting for them.
class PumpClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~PumpClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleepUntil(TimePoint deadline) = 0;
};

// The slice the fair scheduler keeps for the calling thread, in ns: what the
// pump shortens for itself. 0 when the kernel reports none.
std::int64_t threadSliceNs();

// The source is not owned; it must outlive the module's recording. Without a
// clock the pump keeps the steady clock.
rtc::scoped_refptr<webrtc::AudioDeviceModule> makeInjectableAudioDevice(
    IAudioSource* source, std::shared_ptr<PumpClock> clock = nullptr);

}  // namespace halvit
