#pragma once
// Live audio from the sound server as an IAudioSource: the system mix, a
// capture device (microphone, line input) or what one process tree plays.
// A capture thread converts each packet to 16-bit and appends it to a 200 ms
// ring; read() takes from the ring and cuts a backlog to keep latency low.
// No resampling or channel mapping: the mixer does that.
//
// Threads: start/stop/destructor from one controlling thread; read() from
// the mixer's reader; the capture thread is private. stop() must not be
// called from the capture thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"

namespace halvit {

namespace os {
class AudioEndpoints;
class AudioCapture;
struct AudioDevice;
}  // namespace os

// Converts `samples` captured values to int16: float32 clipped to +-1 and
// scaled by 32767 (truncated), int16 as is, packed 24-bit and int32 by their
// upper 16 bits; silent packets give zeros. Other widths cannot be converted:
// false (and zeros). `out` is resized to `samples`.
bool convertCaptureSamples(const std::uint8_t* data, std::size_t samples, bool isFloat,
                           int bytesPerSample, bool silent, std::vector<std::int16_t>& out);
bool canConvertCaptureSamples(bool isFloat, int bytesPerSample);

// The capture ring: fixed capacity, the oldest samples overwritten when full,
// and a read rule that bounds latency: more than 60 ms buffered is cut to
// the newest 20 ms (in whole frames) before reading. Not locked: the owner
// holds its own mutex.
class CaptureRing {
 public:
  void reset(std::size_t capacity);
  void append(const std::int16_t* samples, std::size_t count);
  // Fills exactly `samples` values, zero-filling what is not buffered.
  void read(std::int16_t* dst, std::size_t samples, int channels, int sampleRate);

  std::size_t buffered() const { return buffered_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::vector<std::int16_t> ring_;
  std::size_t readPos_ = 0;
  std::size_t writePos_ = 0;
  std::size_t buffered_ = 0;
  std::size_t capacity_ = 0;
};

class WasapiLoopback final : public IAudioSource {
 public:
  enum Mode : int { SystemLoopback = 0, CaptureEndpoint = 1, ProcessLoopback = 2 };

  WasapiLoopback(Mode mode, std::string endpointId);
  ~WasapiLoopback() override;

  bool start() override;
  void stop() override;
  int sampleRate() const override { return sampleRate_; }
  int channels() const override { return channels_; }
  bool read(std::int16_t* dst, std::size_t samples) override;

  // The process whose tree ProcessLoopback captures; set before start.
  void setProcessId(std::uint32_t processId) { processId_ = processId; }
  std::uint32_t processId() const { return processId_; }
  Mode mode() const { return mode_; }

  // Times a lost stream has come back since construction.
  int reopenCount() const { return reopens_.load(); }
  // The stream is lost and not (yet) reopened.
  bool streamLost() const { return lost_.load(); }
  // The sound server's index of the recording stream; for diagnostics.
  std::uint32_t streamIndex() const;

 private:
  bool activateProcessLoopback();
  // Opens the endpoint again after a loss, in the format the ring holds.
  bool reopenStream();
  // The device-mode endpoint choice of start; prints only when `report`.
  bool chooseEndpoint(os::AudioEndpoints& endpoints, os::AudioDevice& device, bool report);
  void captureThread();
  void handleLoss();
  bool canReopen() const;
  const char* modeName() const;

  Mode mode_;
  std::string endpointId_;
  std::uint32_t processId_ = 0;
  std::shared_ptr<os::AudioEndpoints> audioClient_;  // the server connection
  std::unique_ptr<os::AudioCapture> captureClient_;  // the open stream
  bool bufferEvent_ = false;  // ProcessLoopback waits on data; the others poll
  bool reopenable_ = false;   // the stream follows a default device or a process
  // Written by start before the thread exists, read by any thread.
  std::atomic<int> sampleRate_{48000};
  std::atomic<int> channels_{2};
  bool isFloat_ = true;
  int bytesPerSample_ = 4;
  std::thread thread_;
  std::atomic<bool> running_{false};

  std::mutex mutex_;
  CaptureRing ring_;  // guarded by mutex_

  // Lets stop() wake the thread while it waits, also between reopen tries.
  mutable std::mutex streamMutex_;
  std::condition_variable stopCv_;
  std::atomic<bool> lost_{false};
  std::atomic<int> reopens_{0};
};

}  // namespace halvit
