/*
 * Records sound through PulseAudio, from one device or from all playback streams of a process
 * tree. Core holds one event thread and one server context; the endpoints object and each capture
 * share it, so the connection lasts until the last of them is gone. Callbacks run on the event
 * thread, note a change and signal, while callers sleep under the loop lock until their condition
 * holds, then read the samples on their own thread. AudioEndpoints::connect comes first, and the
 * captures are opened from what it returns. A lost connection sets `broken` for good, and
 * everything sharing the Core then reports failure.
 */
#include "os/audio_endpoints.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "os/device_container.h"

namespace halvit::os {
namespace {

constexpr const char* kClientName = "halvit audio capture";
// Longest wait for one server request, or for a device stream to become ready.
constexpr int kOpTimeoutMs = 3000;

// Holds the event loop's lock for a scope, which keeps the event thread from running callbacks
// meanwhile. It is for callers' threads: callbacks already run with the lock held and must not
// take it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

class ProcessCapture;

// The connection: one event thread, one context. Everything below that
// touches libpulse objects holds the loop lock.
struct Core {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  // Set on the event thread when the context fails or ends, and not cleared again. Atomic because
  // status() and connected() read it without the loop lock.
  std::atomic<bool> broken{false};
  bool subscribed = false;
  // Plain pointers, not owned: a ProcessCapture takes itself out in its destructor, under the
  // lock, before it goes.
  std::vector<ProcessCapture*> processCaptures;  // under the loop lock

  // Also cleans up after a connect that failed halfway, with no loop or with a loop but no
  // context.
  ~Core() {
    if (!loop) return;
    if (ctx) {
      {
        // The lock must be released before the stop below, which waits for the event thread to
        // end; that thread needs the lock to finish. The callbacks are cleared first so that the
        // disconnect does not call back into this object.
        LoopLock lock(loop);
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
      }
      pa_threaded_mainloop_stop(loop);
      // The context is released after the thread has stopped and before the loop is freed, since
      // it uses that loop's API.
      pa_context_unref(ctx);
    } else {
      pa_threaded_mainloop_stop(loop);
    }
    pa_threaded_mainloop_free(loop);
  }

  // Wakes all waiting threads, whoever the news is for, which is why each waiter tests its own
  // condition again. The 0 means that the event thread does not wait for them to take note.
  void signal() { pa_threaded_mainloop_signal(loop, 0); }

  // Waits (loop lock held) until done() or timeoutMs passed; true when done.
  bool waitUntil(int timeoutMs, const std::function<bool()>& done) {
    // Saves setting up a timer when nothing has to be waited for.
    if (done()) return true;
    struct Timer {
      Core* core;
      bool expired = false;
    } timer{this};
    // The wait has no timeout of its own, so a timer event on the loop's monotonic clock, in
    // microseconds (3000 ms are 3000000), wakes it. The wait gives up the loop lock while it
    // sleeps, so callbacks can run and shared state can change under the caller.
    pa_time_event* ev = pa_context_rttime_new(
        ctx, pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * 1000,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          t->expired = true;
          t->core->signal();
        },
        &timer);
    while (!done() && !timer.expired && !broken.load()) pa_threaded_mainloop_wait(loop);
    // The timer data lies on this stack frame, so the event must be freed before returning or it
    // could fire into a dead frame.
    if (ev) pa_threaded_mainloop_get_api(loop)->time_free(ev);
    // Asked once more, so a condition that came true together with the timeout or the loss of the
    // connection still counts.
    return done();
  }

  // Runs `op` to completion (loop lock held); false on timeout.
  bool finish(pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* ud) { static_cast<Core*>(ud)->signal(); }, this);
    bool ok = waitUntil(kOpTimeoutMs, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // After a cancel the operation's callback is not called any more. Lookups hand it a pointer to
    // a local variable, so it must not outlive this call.
    if (!ok) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return ok;
  }

  // The caller picks the code; the words are those of the context's last error. Needs a context,
  // so failures before one exists build their AudioError by hand.
  AudioError error(HRESULT code) const {
    return AudioError{code, pa_strerror(pa_context_errno(ctx))};
  }
};

void setError(AudioError* out, AudioError e) {
  if (out) *out = std::move(e);
}

pa_sample_format_t toPulse(AudioSampleType type) {
  switch (type) {
    case AudioSampleType::int16: return PA_SAMPLE_S16LE;
    case AudioSampleType::int24: return PA_SAMPLE_S24LE;
    case AudioSampleType::int32: return PA_SAMPLE_S32LE;
    case AudioSampleType::float32: return PA_SAMPLE_FLOAT32LE;
  }
  return PA_SAMPLE_S16LE;
}

// The device's own format where a capture can take it as it is, else float.
AudioFormat fromPulse(const pa_sample_spec& spec) {
  AudioFormat f;
  f.sampleRate = static_cast<int>(spec.rate);
  f.channels = spec.channels;
  switch (spec.format) {
    case PA_SAMPLE_S16LE: f.type = AudioSampleType::int16; break;
    case PA_SAMPLE_S24LE: f.type = AudioSampleType::int24; break;
    case PA_SAMPLE_S32LE: f.type = AudioSampleType::int32; break;
    // Any other format, such as 24 bits held in 32, is offered as float and the server converts.
    default: f.type = AudioSampleType::float32; break;
  }
  return f;
}

// The rate is tested for being positive before the cast, as a negative one would turn into a huge
// unsigned number. The channel limit also makes the count fit the 8-bit field that newStream
// fills.
bool validFormat(const AudioFormat& f) {
  return f.sampleRate > 0 && static_cast<std::uint32_t>(f.sampleRate) <= PA_RATE_MAX &&
         f.channels >= 1 && f.channels <= static_cast<int>(PA_CHANNELS_MAX);
}

// Sizes are whole frames turned into bytes. For 48000 Hz, two channels of int16 and 200 ms, a
// frame is 4 bytes, `maxlength` is 9600 frames or 38400 bytes, and `fragsize` is 480 frames or
// 1920 bytes. A buffer below 10 ms is raised to 10 ms.
pa_buffer_attr recordAttr(const AudioFormat& f, int bufferMs) {
  const std::uint32_t frameBytes = static_cast<std::uint32_t>(f.channels * f.bytesPerSample());
  const std::uint32_t rate = static_cast<std::uint32_t>(f.sampleRate);
  pa_buffer_attr attr;
  attr.maxlength = std::max<std::uint32_t>(1, rate * static_cast<std::uint32_t>(std::max(bufferMs, 10)) / 1000) * frameBytes;
  attr.fragsize = std::max<std::uint32_t>(1, rate / 100) * frameBytes;  // 10 ms packets
  // These three matter to playback only; the value with all bits set leaves them to the server.
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  return attr;
}

// Loop lock held. Returns null when the library refuses the stream. The channel map is extended,
// so a channel count without a standard layout still gets a map.
pa_stream* newStream(Core& core, const char* name, const AudioFormat& f) {
  pa_sample_spec spec{toPulse(f.type), static_cast<std::uint32_t>(f.sampleRate),
                      static_cast<std::uint8_t>(f.channels)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  return pa_stream_new(core.ctx, name, &spec, &map);
}

bool streamDone(pa_stream_state_t s) { return s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED; }

// --- one device ---------------------------------------------------------

class DeviceCapture final : public AudioCapture {
 public:
  DeviceCapture(std::shared_ptr<Core> core, const AudioFormat& format)
      : core_(std::move(core)), format_(format),
        frameBytes_(static_cast<std::size_t>(format.channels * format.bytesPerSample())) {}

  // Clearing the callbacks under the lock makes sure that the event thread no longer reaches this
  // object. The lock ends with this body, before `core_` is released, so the last owner can take
  // the Core down without holding it.
  ~DeviceCapture() override {
    LoopLock lock(core_->loop);
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (!streamDone(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Loop lock held.
  bool connect(const std::string& source, int bufferMs, AudioError* error) {
    // On any failure below the stream stays in `stream_`, and the destructor disconnects and
    // releases it.
    stream_ = newStream(*core_, "capture", format_);
    if (!stream_) {
      setError(error, core_->error(E_FAIL));
      return false;
    }
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* s, void* ud) {
          auto* self = static_cast<DeviceCapture*>(ud);
          if (streamDone(pa_stream_get_state(s))) self->ended_ = true;
          self->core_->signal();
        },
        this);
    // The callback only wakes the reader; the samples stay in the stream until takePacket fetches
    // them.
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, std::size_t, void* ud) { static_cast<DeviceCapture*>(ud)->core_->signal(); },
        this);
    pa_buffer_attr attr = recordAttr(format_, bufferMs);
    // A capture stays on its device: when the device goes, the stream ends
    // and the owner hears of it, rather than silently recording elsewhere.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      setError(error, core_->error(E_FAIL));
      return false;
    }
    // The result is not needed, because the state tested next tells success, refusal and timeout
    // apart.
    core_->waitUntil(kOpTimeoutMs, [this] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || streamDone(s);
    });
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      // A missing source becomes E_NOTFOUND and other errors E_FAIL. No error at all means that
      // the server did not answer in time.
      const int err = pa_context_errno(core_->ctx);
      setError(error, AudioError{err == PA_ERR_NOENTITY ? E_NOTFOUND : E_FAIL,
                                 err ? pa_strerror(err) : "timed out"});
      return false;
    }
    ended_ = false;
    return true;
  }

  const AudioFormat& format() const override { return format_; }

  // True only when there is data to take. False can mean a timeout, a wake, an ended stream or a
  // lost connection, and status() tells the last two from the others.
  bool waitForPacket(int timeoutMs) override {
    LoopLock lock(core_->loop);
    core_->waitUntil(timeoutMs, [this] { return woken_ || readableLocked() > 0 || ended_ || core_->broken; });
    // One wake ends one wait, also when it came before the wait began; without the reset each
    // later wait would return at once.
    woken_ = false;
    return readableLocked() > 0;
  }

  void wake() override {
    LoopLock lock(core_->loop);
    woken_ = true;
    core_->signal();
  }

  std::size_t nextPacketFrames() override {
    LoopLock lock(core_->loop);
    return readableLocked() / frameBytes_;
  }

  // Takes one fragment per call. A packet of 0 frames means that there was nothing to take or that
  // the stream is over.
  AudioPacket takePacket(std::vector<std::uint8_t>& data) override {
    LoopLock lock(core_->loop);
    AudioPacket packet;
    data.clear();
    if (ended_ || core_->broken) return packet;
    const void* bytes = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(stream_, &bytes, &n) < 0 || n == 0) return packet;
    packet.frames = n / frameBytes_;
    // No pointer but a size means a gap in the recording: the packet has its length in frames, is
    // marked silent, and `data` stays empty.
    if (!bytes) {
      packet.silent = true;
    } else {
      data.assign(static_cast<const std::uint8_t*>(bytes),
                  static_cast<const std::uint8_t*>(bytes) + packet.frames * frameBytes_);
    }
    // Moves on to the next fragment, for a gap as well; without it the next peek would return the
    // same one again.
    pa_stream_drop(stream_);
    return packet;
  }

  // A lost connection goes before an ended stream, as it ends the stream too and is the wider
  // failure.
  AudioStreamStatus status() const override {
    if (core_->broken) return AudioStreamStatus::failed;
    return ended_ ? AudioStreamStatus::ended : AudioStreamStatus::running;
  }

  AudioError statusError() const override {
    switch (status()) {
      case AudioStreamStatus::running: return {};
      case AudioStreamStatus::ended: {
        LoopLock lock(core_->loop);
        return core_->error(AUDCLNT_E_DEVICE_INVALIDATED);
      }
      case AudioStreamStatus::failed: break;
    }
    LoopLock lock(core_->loop);
    return core_->error(AUDCLNT_E_SERVICE_NOT_RUNNING);
  }

  std::uint32_t streamIndex() const override {
    LoopLock lock(core_->loop);
    return stream_ ? pa_stream_get_index(stream_) : PA_INVALID_INDEX;
  }

 private:
  // Loop lock held. The library reports an error as the largest size, which must count as nothing
  // to read rather than as a huge packet.
  std::size_t readableLocked() const {
    if (!stream_ || ended_ || core_->broken) return 0;
    const std::size_t n = pa_stream_readable_size(stream_);
    return n == static_cast<std::size_t>(-1) ? 0 : n;
  }

  std::shared_ptr<Core> core_;
  AudioFormat format_;
  std::size_t frameBytes_;
  pa_stream* stream_ = nullptr;
  // Written by the state callback and read by status() without the lock.
  std::atomic<bool> ended_{false};
  bool woken_ = false;
};

// --- one process tree -----------------------------------------------------

// Taps every playback stream of the process tree with a monitor stream of
// its own and sums them: the streams all follow their sinks' clocks, so
// each drain pass takes what every tap has and adds it up.
class ProcessCapture final : public AudioCapture {
 public:
  // `maxFifo_` counts samples, not frames or bytes: 48000 Hz, 200 ms and two channels give 9600 x
  // 2 = 19200. It is a whole number of frames.
  ProcessCapture(std::shared_ptr<Core> core, std::uint32_t processId, const AudioFormat& format,
                 int bufferMs)
      : core_(std::move(core)), processId_(processId), format_(format), bufferMs_(bufferMs),
        maxFifo_(static_cast<std::size_t>(format.sampleRate) * std::max(bufferMs, 10) / 1000 *
                 format.channels) {}

  // Leaves the core's list first, in the same locked section that closes the taps, so no callback
  // can offer this capture another stream.
  ~ProcessCapture() override {
    LoopLock lock(core_->loop);
    auto& list = core_->processCaptures;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    for (auto& tap : taps_) closeTap(*tap);
  }

  // Loop lock held, registered with the core: taps what plays now.
  bool tapExisting(AudioError* error) {
    pa_operation* op = pa_context_get_sink_input_info_list(core_->ctx, &Core_sinkInputInfo, core_.get());
    if (!core_->finish(op)) {
      setError(error, core_->error(E_FAIL));
      return false;
    }
    return true;
  }

  // Loop lock held (event thread): a playback stream appeared or changed.
  void consider(const pa_sink_input_info& info) {
    // Change events repeat for a stream already tapped, and the first listing can overlap with an
    // event; a second tap would add the same sound twice. A dead tap does not stand in the way of
    // a new one.
    for (auto& tap : taps_)
      if (tap->sinkInput == info.index && !tap->dead) return;
    // A stream that does not name its process cannot be placed in the tree and is left out, as is
    // one whose text does not start with a number.
    const char* pidText = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pidText) return;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(pidText, &end, 10);
    if (end == pidText || !processDescendsFrom(static_cast<std::uint32_t>(pid), processId_)) return;

    // This runs on the event thread, which must not wait for itself, so the tap is stored while
    // still connecting. drainTap passes over it until it is ready.
    auto tap = std::make_unique<Tap>();
    tap->owner = this;
    tap->sinkInput = info.index;
    tap->stream = newStream(*core_, "process capture", format_);
    if (!tap->stream) return;
    pa_stream_set_state_callback(
        tap->stream,
        [](pa_stream* s, void* ud) {
          auto* t = static_cast<Tap*>(ud);
          // Only marks the tap. takePacket closes and removes it, so the list does not change
          // while another callback is walking it.
          if (streamDone(pa_stream_get_state(s))) t->dead = true;
          t->owner->core_->signal();
        },
        tap.get());
    pa_stream_set_read_callback(
        tap->stream, [](pa_stream*, std::size_t, void* ud) { static_cast<Tap*>(ud)->owner->core_->signal(); },
        tap.get());
    pa_buffer_attr attr = recordAttr(format_, bufferMs_);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // With a monitored stream and no device, the server records from the
    // monitor of the sink that stream plays on.
    if (pa_stream_set_monitor_stream(tap->stream, info.index) < 0 ||
        pa_stream_connect_record(tap->stream, nullptr, &attr, flags) < 0) {
      closeTap(*tap);
      return;
    }
    // Moving the pointer leaves the Tap where it is in memory, so the address given to the
    // callbacks stays valid.
    taps_.push_back(std::move(tap));
  }

  const AudioFormat& format() const override { return format_; }

  bool waitForPacket(int timeoutMs) override {
    LoopLock lock(core_->loop);
    core_->waitUntil(timeoutMs, [this] { return woken_ || readyFramesLocked() > 0 || core_->broken; });
    woken_ = false;
    return readyFramesLocked() > 0;
  }

  void wake() override {
    LoopLock lock(core_->loop);
    woken_ = true;
    core_->signal();
  }

  std::size_t nextPacketFrames() override {
    LoopLock lock(core_->loop);
    return readyFramesLocked();
  }

  // Adds up what each tap holds. The longest one sets the length and a shorter one counts as
  // silence after its end: with 480 and 960 frames the packet has 960, of which the first 480 are
  // sums and the rest come from the longer tap alone.
  AudioPacket takePacket(std::vector<std::uint8_t>& data) override {
    LoopLock lock(core_->loop);
    AudioPacket packet;
    data.clear();
    const std::size_t ch = static_cast<std::size_t>(format_.channels);
    std::size_t frames = 0;
    for (auto& tap : taps_) {
      drainTap(*tap);
      frames = std::max(frames, tap->fifo.size() / ch);
    }
    taps_.erase(std::remove_if(taps_.begin(), taps_.end(),
                               [this](const std::unique_ptr<Tap>& t) {
                                 if (!t->dead) return false;
                                 // A Tap has no destructor that releases its stream, so it must be
                                 // closed before it is erased.
                                 closeTap(*t);
                                 return true;
                               }),
                taps_.end());
    if (frames == 0) return packet;
    // Summed as int, because two int16 samples can exceed their range: 30000 + 10000 is 40000,
    // which the clamp below turns into 32767 instead of letting it wrap to a negative value.
    sum_.assign(frames * ch, 0);
    for (auto& tap : taps_) {
      const std::size_t n = std::min(tap->fifo.size(), frames * ch);
      for (std::size_t i = 0; i < n; ++i) sum_[i] += tap->fifo[i];
      tap->fifo.erase(tap->fifo.begin(), tap->fifo.begin() + static_cast<std::ptrdiff_t>(n));
    }
    data.resize(frames * ch * sizeof(std::int16_t));
    auto* out = reinterpret_cast<std::int16_t*>(data.data());
    for (std::size_t i = 0; i < sum_.size(); ++i)
      out[i] = static_cast<std::int16_t>(std::clamp(sum_[i], -32768, 32767));
    packet.frames = frames;
    return packet;
  }

  // There is no `ended` here: a tree that plays nothing still counts as running, since a new
  // stream of it is tapped when it appears.
  AudioStreamStatus status() const override {
    return core_->broken ? AudioStreamStatus::failed : AudioStreamStatus::running;
  }

  AudioError statusError() const override {
    if (!core_->broken) return {};
    LoopLock lock(core_->loop);
    return core_->error(AUDCLNT_E_SERVICE_NOT_RUNNING);
  }

  // The index of the first live tap stands for the whole capture; with none it is the invalid
  // index.
  std::uint32_t streamIndex() const override {
    LoopLock lock(core_->loop);
    for (auto& tap : taps_)
      if (!tap->dead) return pa_stream_get_index(tap->stream);
    return PA_INVALID_INDEX;
  }

  // Gets the Core rather than one capture, because an answer may arrive after the capture that was
  // open when it was asked for has gone. Walking the list reaches just those still registered.
  static void Core_sinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* ud) {
    auto* core = static_cast<Core*>(ud);
    // A nonzero `eol` marks the end of the list or an error and brings no stream to look at.
    if (eol || !info) {
      core->signal();
      return;
    }
    for (ProcessCapture* pc : core->processCaptures) pc->consider(*info);
  }

 private:
  struct Tap {
    ProcessCapture* owner = nullptr;
    std::uint32_t sinkInput = PA_INVALID_INDEX;
    pa_stream* stream = nullptr;
    // Interleaved samples already fetched from the stream but not yet mixed.
    std::vector<std::int16_t> fifo;
    std::atomic<bool> dead{false};
  };

  // Loop lock held. A second call does nothing, because the stream pointer is cleared. The
  // callbacks go first, so the disconnect does not report back to a Tap that may be about to be
  // freed.
  void closeTap(Tap& tap) {
    if (!tap.stream) return;
    pa_stream_set_state_callback(tap.stream, nullptr, nullptr);
    pa_stream_set_read_callback(tap.stream, nullptr, nullptr);
    if (!streamDone(pa_stream_get_state(tap.stream))) pa_stream_disconnect(tap.stream);
    pa_stream_unref(tap.stream);
    tap.stream = nullptr;
    tap.dead = true;
  }

  // Moves all that the stream has into the tap's fifo. Before the stream is ready there is nothing
  // to fetch.
  void drainTap(Tap& tap) {
    if (!tap.stream || pa_stream_get_state(tap.stream) != PA_STREAM_READY) return;
    for (;;) {
      const void* bytes = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(tap.stream, &bytes, &n) < 0 || n == 0) break;
      const std::size_t samples = n / sizeof(std::int16_t);
      if (bytes) {
        const auto* s = static_cast<const std::int16_t*>(bytes);
        tap.fifo.insert(tap.fifo.end(), s, s + samples);
      } else {
        // A gap is filled with zeros of the same length, so later sound keeps its place in time
        // against the other taps.
        tap.fifo.insert(tap.fifo.end(), samples, 0);
      }
      pa_stream_drop(tap.stream);
    }
    if (tap.fifo.size() > maxFifo_) {
      const std::size_t ch = static_cast<std::size_t>(format_.channels);
      // Drops the oldest samples, rounded up to whole frames so the channels do not swap places:
      // with two channels an excess of 5 samples cuts (5 + 1) / 2 * 2 = 6.
      const std::size_t cut = (tap.fifo.size() - maxFifo_ + ch - 1) / ch * ch;
      tap.fifo.erase(tap.fifo.begin(), tap.fifo.begin() + static_cast<std::ptrdiff_t>(cut));
    }
  }

  // Loop lock held. Counts what waits in the fifo plus what the stream still holds, and takes the
  // longest tap, just as takePacket will. The fifo limit is not applied here, so the packet taken
  // can be shorter.
  std::size_t readyFramesLocked() const {
    std::size_t frames = 0;
    const std::size_t frameBytes = static_cast<std::size_t>(format_.channels) * sizeof(std::int16_t);
    for (auto& tap : taps_) {
      std::size_t n = tap->fifo.size() * sizeof(std::int16_t);
      if (tap->stream && !tap->dead && pa_stream_get_state(tap->stream) == PA_STREAM_READY) {
        const std::size_t r = pa_stream_readable_size(tap->stream);
        if (r != static_cast<std::size_t>(-1)) n += r;
      }
      frames = std::max(frames, n / frameBytes);
    }
    return frames;
  }

  std::shared_ptr<Core> core_;
  std::uint32_t processId_;
  AudioFormat format_;
  int bufferMs_;
  std::size_t maxFifo_;
  std::vector<std::unique_ptr<Tap>> taps_;  // under the loop lock
  // A member so that its memory is reused from packet to packet.
  std::vector<int> sum_;
  bool woken_ = false;
};

// --- the connection ---------------------------------------------------------

class PulseEndpoints final : public AudioEndpoints {
 public:
  explicit PulseEndpoints(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // The server resolves these two special names, so the device returned carries the real name of
  // the current default.
  std::optional<AudioDevice> defaultDevice(AudioFlow flow, AudioError* error) override {
    return flow == AudioFlow::render ? sinkByName("@DEFAULT_SINK@", error)
                                     : sourceByName("@DEFAULT_SOURCE@", error);
  }

  std::optional<AudioDevice> captureDevice(const std::string& id, AudioError* error) override {
    if (id.empty()) {
      setError(error, AudioError{E_NOTFOUND, "no device id"});
      return std::nullopt;
    }
    return sourceByName(id, error);
  }

  // Monitors of playback devices are sources too and are left out. On failure the error is set and
  // whatever had arrived until then is still returned.
  std::vector<AudioDevice> captureDevices(AudioError* error) override {
    LoopLock lock(core_->loop);
    Lookup lookup;
    lookup.core = core_.get();
    pa_operation* op = pa_context_get_source_info_list(core_->ctx, &Lookup::onSource, &lookup);
    if (!core_->finish(op) || lookup.failed) setError(error, core_->error(E_FAIL));
    std::vector<AudioDevice> out;
    for (auto& d : lookup.devices)
      if (!d.isMonitor) out.push_back(std::move(d.device));
    return out;
  }

  std::unique_ptr<AudioCapture> openCapture(const AudioDevice& device, const AudioFormat& format,
                                            int bufferMs, AudioError* error) override {
    if (!validFormat(format)) {
      setError(error, AudioError{E_INVALIDARG, "unsupported format"});
      return nullptr;
    }
    if (core_->broken) {
      setError(error, AudioError{AUDCLNT_E_SERVICE_NOT_RUNNING, "connection lost"});
      return nullptr;
    }
    // Declared before the lock on purpose: on failure the lock is released first, and then the
    // capture's destructor takes it for its own cleanup.
    auto capture = std::make_unique<DeviceCapture>(core_, format);
    LoopLock lock(core_->loop);
    // `captureFrom` is the source itself for a capture device and the sink's monitor for a
    // playback device, so the same path also records what a device plays.
    if (!capture->connect(device.captureFrom, bufferMs, error)) return nullptr;
    return capture;
  }

  std::unique_ptr<AudioCapture> openProcessCapture(std::uint32_t processId, const AudioFormat& format,
                                                   int bufferMs, AudioError* error) override {
    // Only int16 is taken, because the taps' fifos and the mixing work on that type.
    if (!validFormat(format) || format.type != AudioSampleType::int16) {
      setError(error, AudioError{E_INVALIDARG, "unsupported format"});
      return nullptr;
    }
    // Asking whether a process descends from itself is a test that it exists: the answer is yes
    // only when its entry under /proc can be read.
    if (processId == 0 || !processDescendsFrom(processId, processId)) {
      setError(error, AudioError{E_INVALIDARG, "no such process"});
      return nullptr;
    }
    if (core_->broken) {
      setError(error, AudioError{AUDCLNT_E_SERVICE_NOT_RUNNING, "connection lost"});
      return nullptr;
    }
    auto capture = std::make_unique<ProcessCapture>(core_, processId, format, bufferMs);
    LoopLock lock(core_->loop);
    // The order closes a gap: events are on and the capture is registered before the existing
    // streams are listed, so one that starts in between is still seen. If both ways report it,
    // consider drops the second.
    if (!subscribe(error)) return nullptr;
    core_->processCaptures.push_back(capture.get());
    if (!capture->tapExisting(error)) return nullptr;  // the destructor unregisters
    return capture;
  }

  bool connected() const override { return !core_->broken; }

 private:
  // Collects the answers of one query. It lives on the caller's stack, which works because finish
  // does not return before the operation is over or canceled.
  struct Lookup {
    Core* core = nullptr;
    struct Entry {
      AudioDevice device;
      bool isMonitor = false;
    };
    std::vector<Entry> devices;
    bool failed = false;

    static void onSource(pa_context*, const pa_source_info* i, int eol, void* ud) {
      auto* self = static_cast<Lookup*>(ud);
      // A negative `eol` is an error, a positive one the normal end of the list; either one ends
      // the query.
      if (eol < 0) self->failed = true;
      if (eol || !i) {
        self->core->signal();
        return;
      }
      Entry e;
      e.device.flow = AudioFlow::capture;
      // The library's strings are only good during the callback, so they are copied. A device
      // without a description shows its name.
      e.device.id = i->name ? i->name : "";
      e.device.description = i->description ? i->description : e.device.id;
      e.device.mixFormat = fromPulse(i->sample_spec);
      e.device.captureFrom = e.device.id;
      if (const char* sysfs = pa_proplist_gets(i->proplist, "sysfs.path"))
        e.device.physicalDevice = usbDeviceOf(sysfs);
      // A source that belongs to a sink is that sink's monitor, not a microphone or line input.
      e.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
      self->devices.push_back(std::move(e));
    }
    static void onSink(pa_context*, const pa_sink_info* i, int eol, void* ud) {
      auto* self = static_cast<Lookup*>(ud);
      if (eol < 0) self->failed = true;
      if (eol || !i) {
        self->core->signal();
        return;
      }
      Entry e;
      e.device.flow = AudioFlow::render;
      e.device.id = i->name ? i->name : "";
      e.device.description = i->description ? i->description : e.device.id;
      e.device.mixFormat = fromPulse(i->sample_spec);
      // A playback device is recorded through its monitor source, not under its own name.
      e.device.captureFrom = i->monitor_source_name ? i->monitor_source_name : "";
      self->devices.push_back(std::move(e));
    }
  };

  // Uses the first device found. Without one the error tells a lost connection, an unfinished
  // query and a name unknown to the server apart, in that order.
  std::optional<AudioDevice> finishLookup(Lookup& lookup, pa_operation* op, AudioError* error) {
    const bool done = core_->finish(op);
    if (done && !lookup.devices.empty()) return std::move(lookup.devices.front().device);
    if (core_->broken)
      setError(error, core_->error(AUDCLNT_E_SERVICE_NOT_RUNNING));
    else if (!done)
      setError(error, AudioError{E_FAIL, "timed out"});
    else
      setError(error, core_->error(E_NOTFOUND));
    return std::nullopt;
  }

  std::optional<AudioDevice> sinkByName(const std::string& name, AudioError* error) {
    LoopLock lock(core_->loop);
    Lookup lookup;
    lookup.core = core_.get();
    return finishLookup(lookup, pa_context_get_sink_info_by_name(core_->ctx, name.c_str(), &Lookup::onSink, &lookup),
                        error);
  }

  std::optional<AudioDevice> sourceByName(const std::string& name, AudioError* error) {
    LoopLock lock(core_->loop);
    Lookup lookup;
    lookup.core = core_.get();
    return finishLookup(lookup,
                        pa_context_get_source_info_by_name(core_->ctx, name.c_str(), &Lookup::onSource, &lookup),
                        error);
  }

  // Loop lock held.
  bool subscribe(AudioError* error) {
    // One subscription serves all process captures of this connection.
    if (core_->subscribed) return true;
    pa_context_set_subscribe_callback(
        core_->ctx,
        [](pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* ud) {
          const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
          const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
          // New and changed streams are looked at. A removed one needs nothing here, as a tap
          // learns of its own end through its state callback.
          if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT || type == PA_SUBSCRIPTION_EVENT_REMOVE) return;
          auto* core = static_cast<Core*>(ud);
          if (core->processCaptures.empty()) return;
          // The event carries just an index, so the details are asked for. The event thread cannot
          // wait for the answer; the reference is dropped and the request runs on by itself.
          if (pa_operation* op = pa_context_get_sink_input_info(c, idx, &ProcessCapture::Core_sinkInputInfo, core))
            pa_operation_unref(op);
        },
        core_.get());
    pa_operation* op = pa_context_subscribe(core_->ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
    if (!core_->finish(op)) {
      setError(error, core_->error(E_FAIL));
      return false;
    }
    core_->subscribed = true;
    return true;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

int AudioFormat::bytesPerSample() const {
  switch (type) {
    case AudioSampleType::int16: return 2;
    case AudioSampleType::int24: return 3;
    case AudioSampleType::int32:
    case AudioSampleType::float32: return 4;
  }
  return 2;
}

// Builds the Core step by step; on each early return its destructor undoes the steps already
// taken. No lock is needed until the event thread starts.
std::shared_ptr<AudioEndpoints> AudioEndpoints::connect(AudioError* error, int timeoutMs) {
  auto core = std::make_shared<Core>();
  core->loop = pa_threaded_mainloop_new();
  if (!core->loop) {
    setError(error, AudioError{E_OUTOFMEMORY, "no event loop"});
    return nullptr;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
  core->ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(core->loop), kClientName, props);
  pa_proplist_free(props);
  if (!core->ctx) {
    setError(error, AudioError{E_OUTOFMEMORY, "no context"});
    return nullptr;
  }
  // Set before connecting, so that no change of state is missed. This is the one place that sets
  // `broken`, and its signal is what wakes the wait below.
  pa_context_set_state_callback(
      core->ctx,
      [](pa_context* c, void* ud) {
        auto* self = static_cast<Core*>(ud);
        const auto s = pa_context_get_state(c);
        if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) self->broken = true;
        self->signal();
      },
      core.get());
  // No server name means the default server, and the flag keeps the library from starting a daemon
  // when none runs.
  if (pa_context_connect(core->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    setError(error, core->error(AUDCLNT_E_SERVICE_NOT_RUNNING));
    return nullptr;
  }
  if (pa_threaded_mainloop_start(core->loop) < 0) {
    setError(error, AudioError{E_FAIL, "event thread did not start"});
    return nullptr;
  }
  {
    LoopLock lock(core->loop);
    core->waitUntil(timeoutMs, [&] { return pa_context_get_state(core->ctx) == PA_CONTEXT_READY; });
    // A refused connection sets `broken` and ends the wait early, so the two errors tell a refusal
    // from a server that did not answer in `timeoutMs`.
    if (pa_context_get_state(core->ctx) != PA_CONTEXT_READY) {
      setError(error, core->broken ? core->error(AUDCLNT_E_SERVICE_NOT_RUNNING)
                                   : AudioError{AUDCLNT_E_SERVICE_NOT_RUNNING, "timed out"});
      return nullptr;
    }
  }
  return std::make_shared<PulseEndpoints>(std::move(core));
}

// Climbs from `pid` to its parents through /proc until it meets `ancestor`. A process counts as
// its own descendant. The climb stops at parent 0, at an entry that cannot be read, or after 64
// steps, so it ends even if the tree changes meanwhile.
bool processDescendsFrom(std::uint32_t pid, std::uint32_t ancestor) {
  for (int depth = 0; depth < 64 && pid > 0; ++depth) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Read before the comparison below, so a process that no longer exists does not match even
    // itself.
    if (!std::getline(stat, line)) return false;
    if (pid == ancestor) return true;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    // Reading starts after the last parenthesis: "42 (a) b) S 7" leaves " S 7", so the state is S
    // and the parent 7.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    std::uint32_t ppid = 0;
    if (!(rest >> state >> ppid)) return false;
    pid = ppid;
  }
  return false;
}

}  // namespace halvit::os
