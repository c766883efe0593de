#pragma once
// The audio device module handed to the WebRTC library: no device at all. A
// pump thread pulls 10 ms of 16-bit PCM at a time from one IAudioSource and
// hands each chunk to the library's audio transport, as a microphone would.
// Playout is never used. Includes libwebrtc headers: include only where the
// transport is built.
#include <api/scoped_refptr.h>
#include <modules/audio_device/include/audio_device.h>

namespace halvit {

class IAudioSource;

// The source is not owned; it must outlive the module's recording.
rtc::scoped_refptr<webrtc::AudioDeviceModule> makeInjectableAudioDevice(IAudioSource* source);

}  // namespace halvit
