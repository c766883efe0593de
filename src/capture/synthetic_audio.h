#pragma once
// The synthetic source's test programmes, so audio transport, mixing and
// lip-sync can be judged by ear without a microphone or a playing
// application: "count" (a voice counting one to ten, one word a second,
// built into the program) and "lofi" (the 60-second song of lofi_song.h).
// Each programme is one immutable buffer shared by every source that plays
// it; each source loops over it without a gap.
//
// Threads: makeSyntheticAudio may be called from any thread. A
// LoopingPcmSource is read by one consumer thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "os/large_buffer.h"

namespace halvit {

struct Pcm {
  std::int32_t sampleRate = 0;
  std::int32_t channels = 0;
  os::LargeVector<std::int16_t> samples;  // interleaved, whole frames, never empty
};

class LoopingPcmSource final : public IAudioSource {
 public:
  explicit LoopingPcmSource(std::shared_ptr<const Pcm> pcm) : pcm_(std::move(pcm)) {}
  bool start() override { return true; }
  void stop() override {}
  int sampleRate() const override { return pcm_->sampleRate; }
  int channels() const override { return pcm_->channels; }
  // Always fills `count` samples, wrapping at the end of the buffer.
  bool read(std::int16_t* destination, std::size_t count) override;

  // Index of the next sample to play (in samples, not frames).
  std::uint64_t position() const { return position_; }
  void setPositionForTest(std::uint64_t position) { position_ = position; }
  const std::shared_ptr<const Pcm>& pcm() const { return pcm_; }

 private:
  std::shared_ptr<const Pcm> pcm_;
  std::uint64_t position_ = 0;
};

// "count" or "lofi" (exactly); any other key, or a programme that could
// not be built, gives none.
std::unique_ptr<IAudioSource> makeSyntheticAudio(const std::string& key);
// The name of the programme's input in a mixer.
std::string syntheticAudioLabel(const std::string& key);

// A RIFF/WAVE image of 16-bit PCM into `pcm`; false when it is anything else.
bool parseWav16(const std::uint8_t* image, std::size_t size, Pcm& pcm);
// The built-in counting voice, parsed once; null if it is not 16-bit PCM WAV.
std::shared_ptr<const Pcm> loadCountingVoice();
// The song, rendered on first use and shared while any source holds it.
std::shared_ptr<const Pcm> lofiSongPcm();

}  // namespace halvit
