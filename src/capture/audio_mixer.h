#pragma once
// Mixes any number of IAudioSource inputs into one interleaved 16-bit
// stream at a fixed rate and channel count. Each input is pulled in 10 ms
// chunks of its own rate, resampled by linear interpolation, mapped to the
// output channels, queued, then added with its gain into a float sum that is
// clipped on output. No thread of its own: read() pulls the inputs.
//
// Threads: read() from one thread at a time (the audio pump); the other
// calls from any thread. The mutex is held across a whole read() pass, so an
// input's read() must not call back into the mixer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace halvit {

struct AudioMixerInputInfo {
  int id = 0;
  std::string label;
  std::string kind;
  float gain = 1.0f;
  bool muted = false;
};

class AudioMixer final : public IAudioSource {
 public:
  struct Input {
    int id = 0;
    std::string label;
    std::string kind;
    std::unique_ptr<IAudioSource> source;
    std::atomic<float> gain{1.0f};  // 0..4
    std::atomic<bool> muted{false};
    bool started = false;
    int srcRate = 48000;
    int srcChannels = 2;  // the source's real count, at least 1
    int dstRate = 48000;
    int dstChannels = 2;
    double step = 1.0;      // source frames per output frame
    double position = 0.0;  // fractional read position, in source frames
    std::vector<float> lastFrame;  // the previous chunk's last frame, -1..1
    bool primed = false;
    std::vector<float> pending;          // converted, not yet mixed
    std::vector<std::int16_t> scratch;   // one chunk as read
  };

  AudioMixer(int sampleRate, int channels);
  ~AudioMixer() override;

  bool start() override;
  void stop() override;
  int sampleRate() const override { return sampleRate_; }
  int channels() const override { return channels_; }
  bool read(std::int16_t* dst, std::size_t samples) override;

  // The new input's id, or -1 when `source` is null, does not start, or
  // reports a sample rate of 0 or less.
  int addInput(std::string label, std::string kind, std::unique_ptr<IAudioSource> source);
  void removeInput(int id);
  void setInputGain(int id, float gain);
  void setInputMuted(int id, bool muted);
  std::vector<AudioMixerInputInfo> inputs() const;

 private:
  // Reads the source's format into the conversion state; false when the
  // rate cannot be converted.
  bool readFormat(Input& input) const;
  void mixInto(Input& input, const std::int16_t* chunk, int frames, std::vector<float>& pending);

  const int sampleRate_;
  const int channels_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Input>> inputs_;  // guarded by mutex_, in the order added
  int nextId_ = 1;                              // guarded by mutex_
  std::atomic<bool> running_{false};
  std::vector<float> mixBuffer_;  // the reader's own
};

}  // namespace halvit
