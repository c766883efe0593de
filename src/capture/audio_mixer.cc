/*
 * Combines the audio of several sources into one stream whenever a reader asks for samples. An
 * input enters through addInput(), and its source runs while the mixer does: start() brings up
 * those already waiting, and addInput() starts later ones itself. Both read the source's format
 * once it is up, which sets the step that mixInto() uses to convert chunks into the input's queue.
 * read() tops up these queues, adds them together and takes out what it used. stop() also empties
 * the input list, so inputs must be added again before a restart yields sound.
 */
#include "capture/audio_mixer.h"

#include <algorithm>
#include <cmath>

#include "diagnostics/log.h"

namespace halvit {
namespace {

// Bounds the work for one input in one read(), which holds the mutex meanwhile: 64 chunks of 10 ms
// are about 640 ms of source audio.
constexpr int kMaxPullsPerRead = 64;
// About -80 dB; at or below it an input is not added to the sum.
constexpr float kSilentGain = 0.0001f;
constexpr float kToUnit = 1.0f / 32768.0f;

}  // namespace

AudioMixer::AudioMixer(int sampleRate, int channels) : sampleRate_(sampleRate), channels_(channels) {}

AudioMixer::~AudioMixer() {
  if (running_) stop();
}

// On failure the old conversion state is left as it was, and both callers then give the input up.
bool AudioMixer::readFormat(Input& input) const {
  const int rate = input.source->sampleRate();
  if (rate <= 0) return false;  // the position could never advance
  input.srcRate = rate;
  // Read with the real channel count, however many there are: a chunk read
  // with fewer would interleave the wrong samples.
  const int channels = std::max(1, input.source->channels());
  // mixInto() reads one `lastFrame` entry for each source channel, so the size must follow the
  // count. History from another layout is useless, and clearing `primed` makes the next chunk seed
  // it afresh.
  if (channels != input.srcChannels || input.lastFrame.size() != static_cast<std::size_t>(channels)) {
    input.lastFrame.assign(static_cast<std::size_t>(channels), 0.0f);
    input.primed = false;
  }
  input.srcChannels = channels;
  input.dstRate = sampleRate_;
  input.dstChannels = channels_;
  // 44100 Hz into 48000 Hz gives 0.91875: each output frame moves a little less than one source
  // frame ahead.
  input.step = static_cast<double>(input.srcRate) / static_cast<double>(input.dstRate);
  return true;
}

int AudioMixer::addInput(std::string label, std::string kind, std::unique_ptr<IAudioSource> source) {
  if (!source) return -1;
  auto input = std::make_unique<Input>();
  input->label = std::move(label);
  input->kind = std::move(kind);
  input->source = std::move(source);
  input->lastFrame.assign(static_cast<std::size_t>(input->srcChannels), 0.0f);

  // Started before the mutex is taken, so a slow start does not hold up read().
  if (running_) {
    if (!input->source->start()) {
      logLine("audio", "mixer: input '" + input->label + "' failed to start");
      return -1;
    }
    input->started = true;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  // start() or stop() may have run since the check above: an input runs
  // exactly while the mixer does, or start() would never reach it.
  if (running_ && !input->started) {
    if (!input->source->start()) {
      logLine("audio", "mixer: input '" + input->label + "' failed to start");
      return -1;
    }
    input->started = true;
  } else if (!running_ && input->started) {
    // The mixer stopped in the meantime, so the source must not keep running while the input sits
    // idle in the list.
    input->source->stop();
    input->started = false;
  }
  if (!readFormat(*input)) {
    logLine("audio", "mixer: input '" + input->label + "' refused - sample rate " +
                         std::to_string(input->source->sampleRate()));
    if (input->started) input->source->stop();
    return -1;
  }
  // Numbered only after the last check, so a refused input uses up no id.
  input->id = nextId_++;
  const int id = input->id;
  logLine("audio", "mixer: added input id=" + std::to_string(id) + " '" + input->label + "' (" +
                       std::to_string(input->srcRate) + "Hz/" + std::to_string(input->srcChannels) + "ch)");
  inputs_.push_back(std::move(input));
  return id;
}

// A source that fails is dropped, not reported: the result is true even if no input is left. A
// second call while running changes nothing.
bool AudioMixer::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_.exchange(true)) return true;
  for (auto it = inputs_.begin(); it != inputs_.end();) {
    Input& input = **it;
    // A source may learn its format only when it starts.
    if (input.source->start()) {
      input.started = true;
      if (readFormat(input)) {
        ++it;
        continue;
      }
      // The source did start but its rate is unusable, so it is stopped before the erase destroys
      // it.
      input.source->stop();
    }
    logLine("audio", "mixer: input '" + input.label + "' failed to start - dropping");
    it = inputs_.erase(it);
  }
  return true;
}

// Only the call that flips the flag goes on; others return at once. Taking the mutex then waits
// for a read() in progress, so no source is stopped in the middle of being pulled.
void AudioMixer::stop() {
  if (!running_.exchange(false)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& input : inputs_)
    if (input->started) input->source->stop();
  inputs_.clear();
}

// The input leaves the list under the lock but is stopped after it, so a slow stop does not block
// read(). Once moved out, it belongs to this call alone.
void AudioMixer::removeInput(int id) {
  std::unique_ptr<Input> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(inputs_.begin(), inputs_.end(), [id](const auto& in) { return in->id == id; });
    if (it == inputs_.end()) return;
    removed = std::move(*it);
    inputs_.erase(it);
  }
  if (removed->started) removed->source->stop();
  logLine("audio", "mixer: removed input id=" + std::to_string(id));
}

void AudioMixer::setInputGain(int id, float gain) {
  // NaN would poison every later sum; treat it as silence.
  gain = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 4.0f);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& input : inputs_)
    if (input->id == id) input->gain = gain;
}

void AudioMixer::setInputMuted(int id, bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& input : inputs_)
    if (input->id == id) input->muted = muted;
}

std::vector<AudioMixerInputInfo> AudioMixer::inputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AudioMixerInputInfo> out;
  out.reserve(inputs_.size());
  for (const auto& input : inputs_)
    out.push_back({input->id, input->label, input->kind, input->gain.load(), input->muted.load()});
  return out;
}

// Fills all of `dst` and returns true even without inputs, in which case the result is silence.
bool AudioMixer::read(std::int16_t* dst, std::size_t samples) {
  mixBuffer_.assign(samples, 0.0f);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t outChannels = channels_ > 0 ? static_cast<std::size_t>(channels_) : 1;
    const std::size_t frames = samples / outChannels;
    for (auto& ptr : inputs_) {
      Input& input = *ptr;
      // 441 frames at 44100 Hz. The minimum of 1 keeps rates below 100 Hz from giving empty
      // chunks, which would never fill the queue.
      const int chunkFrames = std::max(1, input.srcRate / 100);
      input.scratch.resize(static_cast<std::size_t>(chunkFrames) * static_cast<std::size_t>(input.srcChannels));
      // `samples` counts single values, so the queue is compared in frames: 960 stereo samples
      // need 480. What a chunk yields beyond that stays queued for the next call.
      for (int pulls = 0; pulls < kMaxPullsPerRead && input.pending.size() / outChannels < frames; ++pulls) {
        input.source->read(input.scratch.data(), input.scratch.size());
        mixInto(input, input.scratch.data(), chunkFrames, input.pending);
      }
      // A queue that is still short adds what it has, and the rest of the block gets nothing from
      // this input.
      const std::size_t n = std::min(samples, input.pending.size());
      const float gain = input.gain.load();
      if (!input.muted.load() && gain > kSilentGain) {
        const float* p = input.pending.data();
        float* m = mixBuffer_.data();
        for (std::size_t i = 0; i < n; ++i) m[i] += gain * p[i];
      }
      // Consumed even when muted, so the input stays in step.
      input.pending.erase(input.pending.begin(), input.pending.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  for (std::size_t i = 0; i < samples; ++i) {
    // Clipping comes after the whole sum: 0.8 and 0.7 add up to 1.5, which becomes 1.0 and then
    // 32767. The lowest output is -32767.
    const float v = std::clamp(mixBuffer_[i], -1.0f, 1.0f) * 32767.0f;
    dst[i] = static_cast<std::int16_t>(std::lrint(v));  // nearest, ties to even
  }
  return true;
}

// Each output frame is interpolated between source frames i-1 and i, so the sound lags by one
// source frame, and a chunk can be finished without seeing the next.
void AudioMixer::mixInto(Input& input, const std::int16_t* chunk, int frames, std::vector<float>& pending) {
  if (frames <= 0) return;
  const int sc = input.srcChannels;
  const std::size_t stride = static_cast<std::size_t>(sc);
  float* last = input.lastFrame.data();
  // The very first chunk has no predecessor; its own first frame stands in, so the sound does not
  // ramp up from zero.
  if (!input.primed) {
    for (int c = 0; c < sc; ++c) last[c] = chunk[c] * kToUnit;
    input.primed = true;
  }
  const int outChannels = input.dstChannels;
  double p = input.position;
  while (p < frames) {
    const int i = static_cast<int>(p);
    const float f = static_cast<float>(p - i);
    const std::int16_t* cur = chunk + static_cast<std::size_t>(i) * stride;
    const std::int16_t* prev = i > 0 ? cur - stride : nullptr;
    auto value = [&](int c) {
      const float a = prev ? prev[c] * kToUnit : last[c];
      const float b = cur[c] * kToUnit;
      // With `f` at 0.25 the result is three quarters of the earlier frame and one quarter of the
      // current one.
      return (1.0f - f) * a + f * b;
    };
    if (outChannels == 1) {
      float sum = 0.0f;
      for (int c = 0; c < sc; ++c) sum += value(c);
      // The average, not the sum, keeps a source with all channels at full scale within -1..1.
      pending.push_back(sum / static_cast<float>(sc));
    } else {
      const float left = value(0);
      pending.push_back(left);
      // A mono source goes to both sides. Source channels past the second are not used, and
      // further output channels get zeros so that frames stay aligned in the queue.
      pending.push_back(sc > 1 ? value(1) : left);
      for (int c = 2; c < outChannels; ++c) pending.push_back(0.0f);
    }
    p += input.step;
  }
  // Carries the overshoot into the next chunk, or the pitch would drift at chunk borders: with 10
  // frames and a step of 3, `p` ends at 12 and the next chunk begins at 2.
  input.position = p - frames;
  const std::int16_t* tail = chunk + static_cast<std::size_t>(frames - 1) * stride;
  for (int c = 0; c < sc; ++c) last[c] = tail[c] * kToUnit;
}

}  // namespace halvit
