#pragma once
// Audio endpoints over the sound server: the default playback device's mix,
// capture devices (microphones, line inputs), and the mix of one process's
// playback streams (with its child processes). Each open capture delivers
// packets of interleaved little-endian samples, polled by its owner.
//
// Failures come back as AudioError results (HRESULT-style codes plus the
// server's own text); nothing here logs.
//
// Threading: an AudioEndpoints connection runs its own event thread. Its
// calls and those of the captures it opened may come from any thread; one
// capture is drained by one thread at a time. A capture keeps its connection
// alive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/hresult.h"

namespace halvit::os {

// Codes in the documented audio-client layout.
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010u);
constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490u);  // ERROR_NOT_FOUND

struct AudioError {
  HRESULT code = S_OK;
  std::string text;  // the sound server's words, for the caller's log line
};

enum class AudioSampleType { int16, int24, int32, float32 };

struct AudioFormat {
  int sampleRate = 0;
  int channels = 0;
  AudioSampleType type = AudioSampleType::int16;

  int bytesPerSample() const;
  bool isFloat() const { return type == AudioSampleType::float32; }
  bool operator==(const AudioFormat&) const = default;
};

enum class AudioFlow { render, capture };

struct AudioDevice {
  AudioFlow flow = AudioFlow::capture;
  std::string id;           // the device's stable name
  std::string description;  // the user-facing name
  AudioFormat mixFormat;    // what the device runs at, in a type captures can read
  std::string captureFrom;  // where a capture of it records: a render device's monitor
  std::string physicalDevice;  // sysfs path of its USB device; empty when built in
};

enum class AudioStreamStatus {
  running,
  ended,   // the device or stream went away (unplugged, killed, moved off)
  failed,  // the connection to the sound server broke
};

struct AudioPacket {
  std::size_t frames = 0;
  bool silent = false;  // a gap in the stream: `frames` of silence, no data
};

// One open capture. Destroying it disconnects.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  virtual const AudioFormat& format() const = 0;
  // Waits up to timeoutMs for data, for the stream to end or for wake().
  // True when a packet is ready.
  virtual bool waitForPacket(int timeoutMs) = 0;
  virtual void wake() = 0;
  // Frames of the next packet ready now, 0 when none.
  virtual std::size_t nextPacketFrames() = 0;
  // Takes the next packet: its samples (frames x channels x bytesPerSample,
  // nothing for a silent packet) go to `data`, which is resized to fit.
  virtual AudioPacket takePacket(std::vector<std::uint8_t>& data) = 0;
  virtual AudioStreamStatus status() const = 0;
  // Why the stream stopped running; empty while it runs.
  virtual AudioError statusError() const = 0;
  // The server's index of the (first) recording stream, for diagnostics.
  virtual std::uint32_t streamIndex() const = 0;
};

class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;

  // Connects to the user's sound server (waits up to timeoutMs).
  static std::shared_ptr<AudioEndpoints> connect(AudioError* error, int timeoutMs = 3000);

  // The default device of the flow: the default sink for render, the default
  // source for capture.
  virtual std::optional<AudioDevice> defaultDevice(AudioFlow flow, AudioError* error) = 0;
  // A capture device (a source) by id.
  virtual std::optional<AudioDevice> captureDevice(const std::string& id, AudioError* error) = 0;
  // Every capture device that is not a monitor of a render device.
  virtual std::vector<AudioDevice> captureDevices(AudioError* error) = 0;

  // Records `device` in `format` (the server converts), buffering at most
  // bufferMs on the server side. Ready to drain on return.
  virtual std::unique_ptr<AudioCapture> openCapture(const AudioDevice& device,
                                                    const AudioFormat& format, int bufferMs,
                                                    AudioError* error) = 0;
  // Records what `processId` and its descendants play, as one mix in
  // `format` (int16 only). Streams they open later join; streams they close
  // leave; with none, no packets arrive. Fails when the process does not
  // exist.
  virtual std::unique_ptr<AudioCapture> openProcessCapture(std::uint32_t processId,
                                                           const AudioFormat& format,
                                                           int bufferMs, AudioError* error) = 0;
  virtual bool connected() const = 0;
};

// True when `pid` is `ancestor` or one of its descendants (by parent links).
bool processDescendsFrom(std::uint32_t pid, std::uint32_t ancestor);

}  // namespace halvit::os
