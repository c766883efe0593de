// How long probing a video file takes, per kind of file: a minute of 1080p
// H.264 (the budget is under a second) and the small test files. Every
// figure is a full probe: open, the compressed-sample scan, the first-frame
// decode and the poster.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "diagnostics/log.h"
#include "media/probe_video_file.h"
#include "media_fixtures.h"

namespace halvit {
namespace {

void probeFile(benchmark::State& state, const std::string& fixture) {
  std::string why;
  const std::string path = mediatest::fixturePath(fixture, &why);
  if (path.empty()) {
    state.SkipWithError(("fixture cannot be made: " + why).c_str());
    return;
  }
  VideoFileProbe probe;
  for (auto _ : state) {
    probe = probeVideoFile(path);
    benchmark::DoNotOptimize(probe.poster.data());
  }
  state.SetLabel(videoFileVerdict(probe) + ", " + probe.videoCodec + " " +
                 std::to_string(probe.width) + "x" + std::to_string(probe.height) + ", " +
                 std::to_string(probe.durationMs / 1000) + " s");
  state.counters["MB"] = static_cast<double>(probe.fileSizeBytes) / 1e6;
}

}  // namespace
}  // namespace halvit

int main(int argc, char** argv) {
  // The probe's log lines go to a scratch folder, not over the figures.
  halvit::log::Options options;
  options.logDir = std::filesystem::temp_directory_path() / "halvit-video-probe-bench";
  options.consoleSink = false;
  options.debuggerSink = false;
  halvit::log::init(options);
  for (const char* fixture :
       {"h264_1080p_60s", "h264_aac", "h264_bframes", "h264_long_gop", "h264_ts", "av1",
        "av1_ivf", "vp9_opus", "hevc", "h264_444", "truncated", "garbage"}) {
    benchmark::RegisterBenchmark((std::string("Probe/") + fixture).c_str(),
                                 [fixture](benchmark::State& state) {
                                   halvit::probeFile(state, fixture);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  halvit::log::shutdown();
  return 0;
}
