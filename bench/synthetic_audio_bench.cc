// Cost of the synthetic audio programmes: rendering the 60-second song
// (which a "lofi" source waits for when it is first asked for), its two
// halves, and the looping source's 10 ms reads.
#include <benchmark/benchmark.h>

#include <vector>

#include "capture/lofi_song.h"
#include "capture/synthetic_audio.h"

namespace {

using namespace halvit;

void BM_RenderLofiSong(benchmark::State& state) {
  for (auto _ : state) {
    auto song = renderLofiSong();
    benchmark::DoNotOptimize(song.data());
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(
      60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderLofiSong)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ComposeLofiStems(benchmark::State& state) {
  const LofiMix mix;
  for (auto _ : state) {
    auto stems = composeLofiStems(mix);
    benchmark::DoNotOptimize(stems.left.data());
  }
}
BENCHMARK(BM_ComposeLofiStems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_MasterLofiStems(benchmark::State& state) {
  const LofiMix mix;
  const LofiStems stems = composeLofiStems(mix);
  for (auto _ : state) {
    auto song = masterLofiStems(stems, mix);
    benchmark::DoNotOptimize(song.data());
  }
}
BENCHMARK(BM_MasterLofiStems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// What the mixer's pump asks of a programme every 10 ms.
void BM_LoopingRead(benchmark::State& state) {
  auto source = makeSyntheticAudio("count");
  std::vector<std::int16_t> block(160);
  for (auto _ : state) {
    source->read(block.data(), block.size());
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_LoopingRead);

}  // namespace

BENCHMARK_MAIN();
