/*
 * Pulls audio packets from the sound server on a thread of its own, turns them into 16-bit samples
 * and keeps them in a ring that read() drains. start() opens the connection and the stream, fixes
 * the sample format and sizes the ring before it launches captureThread(). When the stream stops
 * running, that thread goes through handleLoss() to reopenStream(), which asks for the same format
 * again so the ring stays valid. mutex_ covers the ring, while streamMutex_ covers replacing the
 * stream and the waits that stop() interrupts.
 */
#include "capture/wasapi_loopback.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "diagnostics/events.h"
#include "diagnostics/log.h"
#include "os/audio_endpoints.h"
#include "os/com_apartment.h"

namespace halvit {
namespace {

constexpr int kStreamBufferMs = 200;
constexpr int kEventWaitMs = 200;
constexpr int kPollSleepMs = 5;
// The pause doubles after each failed try up to kMaxRetryMs: 250, 500, 1000, 2000, 4000, then 5000
// ms from there on.
constexpr int kFirstRetryMs = 250;
constexpr int kMaxRetryMs = 5000;

// Narrowed to 32 bits first, so a negative code is not sign-extended where long has 64 bits:
// 0x80004005 would otherwise print with eight leading F digits.
unsigned long hex(os::HRESULT hr) { return static_cast<unsigned long>(static_cast<std::uint32_t>(hr)); }

std::string hrText(os::HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", hex(hr));
  return buf;
}

os::AudioSampleType sampleType(bool isFloat, int bytesPerSample) {
  if (isFloat) return os::AudioSampleType::float32;
  switch (bytesPerSample) {
    case 3: return os::AudioSampleType::int24;
    case 4: return os::AudioSampleType::int32;
    default: return os::AudioSampleType::int16;
  }
}

}  // namespace

bool canConvertCaptureSamples(bool isFloat, int bytesPerSample) {
  return isFloat ? bytesPerSample == 4 : bytesPerSample == 2 || bytesPerSample == 3 || bytesPerSample == 4;
}

bool convertCaptureSamples(const std::uint8_t* data, std::size_t samples, bool isFloat,
                           int bytesPerSample, bool silent, std::vector<std::int16_t>& out) {
  out.resize(samples);
  if (!canConvertCaptureSamples(isFloat, bytesPerSample)) {
    std::fill(out.begin(), out.end(), 0);
    return false;
  }
  if (silent || !data) {
    std::fill(out.begin(), out.end(), 0);
  } else if (isFloat) {
    for (std::size_t i = 0; i < samples; ++i) {
      float v;
      std::memcpy(&v, data + i * 4, 4);
      v = std::clamp(v, -1.0f, 1.0f);
      // Full scale maps to 32767 and -32767, so -32768 never comes out of this branch; 0.5 gives
      // 16383.
      out[i] = static_cast<std::int16_t>(v * 32767.0f);  // truncates toward zero
    }
  } else if (bytesPerSample == 2) {
    std::memcpy(out.data(), data, samples * 2);
  } else if (bytesPerSample == 3) {
    // Packed little-endian: the two upper bytes are the 16-bit sample.
    for (std::size_t i = 0; i < samples; ++i) {
      const std::uint8_t* v = data + i * 3;
      // Bytes 56 34 12 (hex) give 0x1234, and the lowest byte is dropped. Going through uint16 and
      // then int16 brings the sign back: an upper pair of 00 80 becomes -32768.
      out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v[1] | (v[2] << 8)));
    }
  } else {
    for (std::size_t i = 0; i < samples; ++i) {
      std::int32_t v;
      std::memcpy(&v, data + i * 4, 4);
      out[i] = static_cast<std::int16_t>(v >> 16);
    }
  }
  return true;
}

void CaptureRing::reset(std::size_t capacity) {
  ring_.assign(capacity, 0);
  capacity_ = capacity;
  readPos_ = writePos_ = buffered_ = 0;
}

// When the ring is full both positions move together, so equal positions can mean full or empty;
// buffered_ is what tells the two apart.
void CaptureRing::append(const std::int16_t* samples, std::size_t count) {
  if (capacity_ == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    ring_[writePos_] = samples[i];
    writePos_ = (writePos_ + 1) % capacity_;
    if (buffered_ < capacity_)
      ++buffered_;
    else
      readPos_ = (readPos_ + 1) % capacity_;  // the oldest sample is overwritten
  }
}

void CaptureRing::read(std::int16_t* dst, std::size_t samples, int channels, int sampleRate) {
  if (capacity_ != 0 && channels > 0 && sampleRate > 0) {
    const std::size_t perSecond = static_cast<std::size_t>(channels) * static_cast<std::size_t>(sampleRate);
    // At 48000 Hz stereo perSecond is 96000, so most is 5760 values and keep is 1920. With 8000
    // values buffered, the read position skips the oldest 6080.
    const std::size_t most = perSecond * 60 / 1000;
    if (most >= 1 && buffered_ > most) {
      // Keep the newest 20 ms, in whole frames: a cut inside a frame would
      // swap the channels of everything after it.
      std::size_t keep = perSecond * 20 / 1000;
      // At 11025 Hz stereo, 20 ms comes to 441 values, which this lowers to 440, or 220 whole
      // frames.
      keep -= keep % static_cast<std::size_t>(channels);
      readPos_ = (readPos_ + (buffered_ - keep)) % capacity_;
      buffered_ = keep;
    }
  }
  std::size_t written = 0;
  while (written < samples && buffered_ > 0) {
    // Each copy stops at the end of the vector, so data that wraps takes two passes. An empty or
    // zero-capacity ring has buffered_ at 0 and never reaches the modulo.
    const std::size_t run = std::min({samples - written, buffered_, capacity_ - readPos_});
    std::memcpy(dst + written, ring_.data() + readPos_, run * sizeof(std::int16_t));
    written += run;
    buffered_ -= run;
    readPos_ = (readPos_ + run) % capacity_;
  }
  if (written < samples) std::fill(dst + written, dst + samples, 0);
}

WasapiLoopback::WasapiLoopback(Mode mode, std::string endpointId)
    : mode_(mode), endpointId_(std::move(endpointId)) {}

// The thread uses this object's members and must be joined before they go; destroying a joinable
// std::thread would also end the program.
WasapiLoopback::~WasapiLoopback() { stop(); }

const char* WasapiLoopback::modeName() const {
  switch (mode_) {
    case SystemLoopback: return "loopback";
    case CaptureEndpoint: return "capture";
    case ProcessLoopback: return "process-loopback";
  }
  return "loopback";
}

// Opens everything on the caller's thread and launches the capture thread last, so that thread
// finds a ready stream and a settled format. A failure gives back what was opened and leaves
// running_ false, so start() can be tried again.
bool WasapiLoopback::start() {
  if (running_) return true;

  // Every return below leaves the apartment joined here; on success before
  // the capture thread starts.
  const bool comJoined = os::succeeded(os::comInitialize(os::Apartment::multiThreaded));
  auto leaveCom = [&] {
    if (comJoined) os::comUninitialize();
  };
  auto fail = [&] {
    captureClient_.reset();
    audioClient_.reset();
    leaveCom();
    return false;
  };

  os::AudioError err;
  if (mode_ == ProcessLoopback) {
    if (!activateProcessLoopback()) return fail();
    sampleRate_ = 48000;
    channels_ = 2;
    isFloat_ = false;
    bytesPerSample_ = 2;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ring_.reset(19200);  // 200 ms of 48000 Hz stereo
    }
    const os::AudioFormat format{48000, 2, os::AudioSampleType::int16};
    auto capture = audioClient_->openProcessCapture(processId_, format, kStreamBufferMs, &err);
    if (!capture) {
      std::fprintf(stderr, "PulseAudio: process-loopback Initialize failed 0x%08lX\n", hex(err.code));
      return fail();
    }
    {
      std::lock_guard<std::mutex> lock(streamMutex_);
      captureClient_ = std::move(capture);
    }
    // Makes captureThread() block for data before it drains. The device modes drain first and
    // sleep only when nothing was there.
    bufferEvent_ = true;
    reopenable_ = true;
    std::printf("PulseAudio process-loopback: pid=%lu, 48000 Hz, 2 ch, int16\n",
                static_cast<unsigned long>(processId_));
    std::fflush(stdout);
  } else {
    auto endpoints = os::AudioEndpoints::connect(&err);
    if (!endpoints) {
      std::fprintf(stderr, "PulseAudio: enumerator failed 0x%08lX\n", hex(err.code));
      return fail();
    }
    os::AudioDevice device;
    if (!chooseEndpoint(*endpoints, device, true)) return fail();
    audioClient_ = endpoints;

    const os::AudioFormat& mix = device.mixFormat;
    if (mix.sampleRate <= 0 || mix.channels <= 0) {
      std::fprintf(stderr, "PulseAudio: GetMixFormat failed\n");
      return fail();
    }
    if (!canConvertCaptureSamples(mix.isFloat(), mix.bytesPerSample())) {
      std::fprintf(stderr, "PulseAudio: %s%d-bit samples cannot be converted\n",
                   mix.isFloat() ? "float " : "int", mix.bytesPerSample() * 8);
      return fail();
    }
    sampleRate_ = mix.sampleRate;
    channels_ = mix.channels;
    bytesPerSample_ = mix.bytesPerSample();
    isFloat_ = mix.isFloat();
    {
      // Dividing the rate before multiplying by the channels keeps the capacity a multiple of the
      // channel count: 44100 Hz stereo gives 8820 * 2 = 17640.
      std::lock_guard<std::mutex> lock(mutex_);
      // 200 ms, in whole frames.
      ring_.reset(static_cast<std::size_t>(mix.sampleRate) / 5 * static_cast<std::size_t>(mix.channels));
    }
    auto capture = audioClient_->openCapture(device, mix, kStreamBufferMs, &err);
    if (!capture) {
      std::fprintf(stderr, "PulseAudio: Initialize(%s) failed 0x%08lX\n",
                   mode_ == CaptureEndpoint ? "capture" : "loopback", hex(err.code));
      return fail();
    }
    {
      std::lock_guard<std::mutex> lock(streamMutex_);
      captureClient_ = std::move(capture);
    }
    bufferEvent_ = false;
    std::printf("PulseAudio %s: %d Hz, %d ch, %s%d-bit\n", mode_ == CaptureEndpoint ? "capture" : "loopback",
                sampleRate_.load(), channels_.load(), isFloat_ ? "float " : "int", bytesPerSample_ * 8);
    std::fflush(stdout);
  }

  lost_ = false;
  leaveCom();
  // Set before the thread exists, since its loop ends as soon as it finds running_ false.
  running_ = true;
  thread_ = std::thread([this] { captureThread(); });
  return true;
}

bool WasapiLoopback::activateProcessLoopback() {
  os::AudioError err;
  auto endpoints = os::AudioEndpoints::connect(&err);
  if (!endpoints) {
    std::fprintf(stderr, "PulseAudio: process-loopback activation result 0x%08lX\n", hex(err.code));
    return false;
  }
  audioClient_ = std::move(endpoints);
  return true;
}

// Also decides reopenable_ as a side effect. A named capture device that is missing is replaced by
// the default one, and the stream then counts as reopenable. Each later reopen looks for the named
// device first, and finding it turns reopenable_ off again.
bool WasapiLoopback::chooseEndpoint(os::AudioEndpoints& endpoints, os::AudioDevice& device, bool report) {
  os::AudioError err;
  if (mode_ == CaptureEndpoint && !endpointId_.empty()) {
    if (auto found = endpoints.captureDevice(endpointId_, &err)) {
      device = std::move(*found);
      reopenable_ = false;  // a chosen device that goes away is reported, not swapped
      return true;
    }
    if (report)
      std::fprintf(stderr, "PulseAudio: capture device not found (0x%08lX) - using default\n", hex(err.code));
  }
  const auto flow = mode_ == SystemLoopback ? os::AudioFlow::render : os::AudioFlow::capture;
  auto found = endpoints.defaultDevice(flow, &err);
  if (!found) {
    if (report)
      std::fprintf(stderr, "PulseAudio: no %s endpoint 0x%08lX\n", mode_ == CaptureEndpoint ? "capture" : "render",
                   hex(err.code));
    return false;
  }
  device = std::move(*found);
  reopenable_ = true;
  return true;
}

void WasapiLoopback::stop() {
  if (!running_.exchange(false)) return;
  {
    // running_ is already false when this lock is taken, so a thread about to wait on stopCv_
    // either sees that or is waiting by the time notify_all() runs. The lock is released before
    // the join because the capture thread takes it too.
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (captureClient_) captureClient_->wake();
  }
  stopCv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(streamMutex_);
  captureClient_.reset();
  audioClient_.reset();
  bufferEvent_ = false;
  lost_ = false;
}

bool WasapiLoopback::read(std::int16_t* dst, std::size_t samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  ring_.read(dst, samples, channels_, sampleRate_);
  return true;
}

std::uint32_t WasapiLoopback::streamIndex() const {
  std::lock_guard<std::mutex> lock(streamMutex_);
  return captureClient_ ? captureClient_->streamIndex() : 0xFFFFFFFFu;
}

void WasapiLoopback::captureThread() {
  const bool comJoined = os::succeeded(os::comInitialize(os::Apartment::multiThreaded));
  std::vector<std::uint8_t> packet;
  std::vector<std::int16_t> scratch;
  // The stream is looked up afresh on every pass because handleLoss() may have put a new one in
  // place.
  while (running_) {
    // Only this thread replaces the stream while running; stop() reads it
    // under streamMutex_ to wake it.
    os::AudioCapture& capture = *captureClient_;
    if (bufferEvent_) {
      capture.waitForPacket(kEventWaitMs);
      if (!running_) break;
    }
    bool any = false;
    // Empties everything that is waiting, yet checks running_ per packet so that a long backlog
    // does not hold up stop().
    while (running_ && capture.nextPacketFrames() > 0) {
      const os::AudioPacket p = capture.takePacket(packet);
      if (p.frames == 0) break;
      any = true;
      convertCaptureSamples(packet.data(), p.frames * static_cast<std::size_t>(channels_), isFloat_,
                            bytesPerSample_, p.silent, scratch);
      // Conversion happens outside the lock, so the reader waits only for the copy into the ring.
      std::lock_guard<std::mutex> lock(mutex_);
      ring_.append(scratch.data(), scratch.size());
    }
    // Looked at after the drain, so packets delivered before the loss still reach the ring.
    if (capture.status() != os::AudioStreamStatus::running) {
      handleLoss();
      continue;
    }
    if (!any && !bufferEvent_) capture.waitForPacket(kPollSleepMs);
  }
  if (comJoined) os::comUninitialize();
}

bool WasapiLoopback::canReopen() const { return reopenable_; }

// A stream that fails or goes away would otherwise leave read() returning
// silence with nothing said: report it, then follow the default device (or
// the process) back with a growing pause between tries.
void WasapiLoopback::handleLoss() {
  const os::AudioError err = captureClient_->statusError();
  // Taken once, because chooseEndpoint() can change reopenable_ during the tries below; the retry
  // loop keeps going regardless.
  const bool reopen = canReopen();
  lost_ = true;
  std::string msg = std::string("audio ") + modeName() + " stream lost: " +
                    (err.text.empty() ? "stream ended" : err.text) + " (" + hrText(err.code) + ")" +
                    (reopen ? " - reopening" : "");
  logLine("warn", msg);
  nlohmann::json fields = {{"mode", modeName()},
                           {"device", endpointId_},
                           {"hr", hrText(err.code)},
                           {"reason", err.text},
                           {"reopen", reopen}};
  if (mode_ == ProcessLoopback) fields["pid"] = processId_;
  emitEvent("capture.audio_lost", "capture", "warn", msg, fields, "", "");

  if (!reopen) {
    // Nothing to follow: read() gives silence until the owner stops us.
    std::unique_lock<std::mutex> lock(streamMutex_);
    // Returning at once would let captureThread() see the same dead stream and report its loss
    // again on every pass.
    stopCv_.wait(lock, [this] { return !running_; });
    return;
  }
  int delayMs = kFirstRetryMs;
  for (int attempt = 1; running_; ++attempt) {
    {
      std::unique_lock<std::mutex> lock(streamMutex_);
      if (stopCv_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return !running_.load(); })) return;
    }
    if (reopenStream()) {
      lost_ = false;
      ++reopens_;
      const std::string back = std::string("audio ") + modeName() + " stream reopened after " +
                               std::to_string(attempt) + (attempt == 1 ? " try" : " tries");
      logLine("audio", back);
      emitEvent("capture.audio_restored", "capture", "info", back,
                {{"mode", modeName()}, {"device", endpointId_}, {"attempts", attempt}}, "", "");
      return;
    }
    delayMs = std::min(delayMs * 2, kMaxRetryMs);
  }
}

// Builds the new stream completely before touching the members, so a failed try leaves the old
// pair in place. A connection that is still up is used again.
bool WasapiLoopback::reopenStream() {
  os::AudioError err;
  std::shared_ptr<os::AudioEndpoints> endpoints = audioClient_;
  if (!endpoints || !endpoints->connected()) endpoints = os::AudioEndpoints::connect(&err);
  if (!endpoints) return false;
  // The ring keeps its format; the server converts whatever the new device runs.
  const os::AudioFormat format{sampleRate_, channels_, sampleType(isFloat_, bytesPerSample_)};
  std::unique_ptr<os::AudioCapture> capture;
  if (mode_ == ProcessLoopback) {
    capture = endpoints->openProcessCapture(processId_, format, kStreamBufferMs, &err);
  } else {
    os::AudioDevice device;
    if (!chooseEndpoint(*endpoints, device, false)) return false;
    capture = endpoints->openCapture(device, format, kStreamBufferMs, &err);
  }
  if (!capture) return false;
  std::lock_guard<std::mutex> lock(streamMutex_);
  // Replaced first, so the old stream is destroyed while audioClient_ still holds the connection
  // it came from.
  captureClient_ = std::move(capture);
  audioClient_ = std::move(endpoints);
  return true;
}

}  // namespace halvit
