// The H.264 transcode on the CPU path against the ffmpeg command line doing
// the same decode and encode (libx264 at the same preset, profile, bit rate,
// peak rate, key-frame interval and no B-frames; AAC at 192 kbit/s, 48 kHz
// stereo), on a minute of 1080p H.264 with B-frames and AAC, side by side in
// one run. Counters: times real time and the output size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "diagnostics/log.h"
#include "media/transcode_records.h"
#include "media/transcoder.h"
#include "media_fixtures.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 60;

// A minute of 1080p30 H.264 with three B-frames and 48 kHz AAC.
std::string inputFile() {
  static const std::string path = [] {
    const std::string p = mediatest::fixtureFolder() + "/transcode_1080p_bframes.mp4";
    if (fs::exists(p)) return p;
    const int rc = mediatest::runProgram(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1920x1080:rate=30:duration=60", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "libx264", "-preset",
         "veryfast", "-b:v", "8M", "-g", "60", "-bf", "3", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-shortest", p});
    return rc == 0 ? p : std::string();
  }();
  return path;
}

// The bit rate the transcoder asks for this input (the same rule it uses).
double askedBitrate(const std::string& input) {
  TranscodeContext ctx;
  ctx.fps = 30;
  ctx.sourceWidth = 1920;
  ctx.sourceHeight = 1080;
  ctx.sourceBitrate = static_cast<double>(fs::file_size(input)) * 8 / kSeconds;
  return transcodeTargetBitrate(ctx, 1920, 1080, {}, kH264BitsPerPixel);
}

void report(benchmark::State& state, const std::string& output, double seconds) {
  state.counters["xRealTime"] = kSeconds / seconds;
  std::error_code ec;
  state.counters["outMB"] = static_cast<double>(fs::file_size(output, ec)) / 1e6;
}

void transcoder(benchmark::State& state) {
  const std::string input = inputFile();
  if (input.empty()) return state.SkipWithError("the input file cannot be made here");
  const std::string output = mediatest::fixtureFolder() + "/bench_ours.mp4";
  std::atomic<bool> cancel{false};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const TranscodeResult r = transcodeVideoFile(input, output, "h264", nullptr, &cancel);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok) return state.SkipWithError(r.error.c_str());
  }
  report(state, output, seconds);
}

void ffmpegCommandLine(benchmark::State& state) {
  const std::string input = inputFile();
  if (input.empty()) return state.SkipWithError("the input file cannot be made here");
  const std::string output = mediatest::fixtureFolder() + "/bench_ffmpeg.mp4";
  const auto rate = static_cast<long>(askedBitrate(input));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = mediatest::runProgram(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", input, "-c:v",
         "libx264", "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "nv12", "-b:v",
         std::to_string(rate), "-maxrate", std::to_string(rate * 3 / 2), "-bufsize",
         std::to_string(rate * 3), "-g", "30", "-bf", "0", "-c:a", "aac", "-b:a", "192k", "-ar",
         "48000", "-ac", "2", output});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) return state.SkipWithError("ffmpeg failed");
  }
  report(state, output, seconds);
}

}  // namespace
}  // namespace halvit

int main(int argc, char** argv) {
  halvit::log::Options options;
  options.logDir = std::filesystem::temp_directory_path() / "halvit-transcode-bench";
  options.consoleSink = false;
  options.debuggerSink = false;
  halvit::log::init(options);
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("Transcode1080p60s/ours", halvit::transcoder)
        ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("Transcode1080p60s/ffmpeg", halvit::ffmpegCommandLine)
        ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  halvit::log::shutdown();
  return 0;
}
