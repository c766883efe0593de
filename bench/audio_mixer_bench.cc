// Cost of the session's mixer pass: one 10 ms read of four stereo inputs,
// three at 48 kHz and one resampled from 44.1 kHz. The "core_pct" counter is
// the share of one core that a second of mixed audio takes (100 reads).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/audio_mixer.h"

namespace {

// Plays one second of a tone from memory, as the capture ring hands it out.
class ToneSource : public halvit::IAudioSource {
 public:
  ToneSource(int rate, double hz) : rate_(rate), tone_(static_cast<std::size_t>(rate) * 2) {
    for (std::size_t i = 0; i < tone_.size() / 2; ++i)
      tone_[2 * i] = tone_[2 * i + 1] =
          static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  }
  bool start() override { return true; }
  void stop() override {}
  int sampleRate() const override { return rate_; }
  int channels() const override { return 2; }
  bool read(std::int16_t* dst, std::size_t samples) override {
    for (std::size_t done = 0; done < samples;) {
      const std::size_t run = std::min(samples - done, tone_.size() - pos_);
      std::memcpy(dst + done, tone_.data() + pos_, run * sizeof(std::int16_t));
      done += run;
      pos_ = (pos_ + run) % tone_.size();
    }
    return true;
  }

 private:
  int rate_;
  std::vector<std::int16_t> tone_;
  std::size_t pos_ = 0;
};

void BM_MixFourInputsOneResampled(benchmark::State& state) {
  halvit::AudioMixer mixer(48000, 2);
  mixer.addInput("a", "bench", std::make_unique<ToneSource>(48000, 440));
  mixer.addInput("b", "bench", std::make_unique<ToneSource>(48000, 660));
  mixer.addInput("c", "bench", std::make_unique<ToneSource>(48000, 880));
  const int resampled = mixer.addInput("d", "bench", std::make_unique<ToneSource>(44100, 1000));
  mixer.setInputGain(resampled, 0.8f);
  mixer.start();
  std::vector<std::int16_t> out(960);
  for (auto _ : state) {
    mixer.read(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  // A read is 10 ms of audio: per second of audio the pass runs 100 times;
  // as a rate over CPU seconds, 1 / (audio seconds per CPU second) * 100 %.
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate);
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_MixFourInputsOneResampled);

}  // namespace

BENCHMARK_MAIN();
