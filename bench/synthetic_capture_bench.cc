// Cost of the synthetic test-pattern source: drawing one frame, and the frame
// thread's share of one core while it runs at its rate.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capture/synthetic_capture.h"

namespace {

using halvit::SyntheticCapture;

// Reads the CPU clock of whichever thread calls it, so two readings can be subtracted only when
// both were taken on the same thread.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// User plus system time of all threads in the process, unlike the per-thread clock above.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

// One frame drawn into a reused buffer, as the frame thread does.
void BM_RenderFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  SyntheticCapture capture(width, height, 30, 0, "Synthetic 1", "");
  // Four bytes per pixel, so 1920x1080 takes 8,294,400 bytes; the cast makes the whole product
  // size_t arithmetic.
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
  // Numbers the frames and, after the loop, is the count that the CPU time is divided by.
  uint64_t n = 0;
  const double cpuStart = threadCpuSeconds();
  for (auto _ : state) {
    capture.renderFrame(n++, frame.data());
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  const double cpuPerFrame = (threadCpuSeconds() - cpuStart) / static_cast<double>(n);
  state.counters["cpu_ms_per_frame"] = cpuPerFrame * 1e3;
  // CPU seconds per frame times 30 frames, as a percentage: 2 ms a frame gives 0.002 * 30 * 100 =
  // 6.
  state.counters["core_pct_at_30fps"] = cpuPerFrame * 30 * 100;
}
BENCHMARK(BM_RenderFrame)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

// The running source for a few seconds of output with a sink that only counts:
// frames delivered per second and the frame thread's CPU time per second.
void BM_RunningSource(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int fps = static_cast<int>(state.range(2));
  for (auto _ : state) {
    SyntheticCapture capture(width, height, fps, 0, "Synthetic 1", "");
    std::atomic<int> frames{0};
    // Written in the callback and read by the benchmark thread after stop(), hence the atomics.
    std::atomic<double> firstCpu{0}, lastCpu{0};
    std::atomic<int64_t> firstNs{0}, lastNs{0};
    capture.setBgraCallback([&](const uint8_t* pixels, int, int, int, int64_t) {
      benchmark::DoNotOptimize(pixels);
      const double cpu = threadCpuSeconds();
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      // fetch_add returns the old count, so only the first frame sets the baseline. Its own
      // drawing cost and the source's start-up fall before that baseline.
      if (frames.fetch_add(1) == 0) {
        firstCpu = cpu;
        firstNs = now;
      }
      lastCpu = cpu;
      lastNs = now;
    });
    const double processStart = processCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    capture.start();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    capture.stop();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double processCpu = processCpuSeconds() - processStart;

    const int delivered = frames.load();
    // First to last frame, not the whole run: 91 frames spanning 3 s are 90 intervals, so 30 fps.
    // With no frame or just one, both stamps are equal, the span is 0 and the rates report 0.
    const double span = (lastNs.load() - firstNs.load()) * 1e-9;
    const double threadCpu = lastCpu.load() - firstCpu.load();
    // UseManualTime below takes the iteration's time from this call.
    state.SetIterationTime(wall);
    state.counters["frames"] = delivered;
    state.counters["delivered_fps"] = span > 0 ? (delivered - 1) / span : 0;
    state.counters["frame_thread_core_pct"] = span > 0 ? threadCpu / span * 100 : 0;
    state.counters["cpu_ms_per_frame"] = delivered > 1 ? threadCpu / (delivered - 1) * 1e3 : 0;
    // Measured over the whole run, start() and stop() included, so its base is wall rather than
    // span.
    state.counters["process_core_pct"] = processCpu / wall * 100;
  }
}
BENCHMARK(BM_RunningSource)
    ->Args({1920, 1080, 30})
    ->Args({1920, 1080, 60})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
