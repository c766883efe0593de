// The transcodes against the ffmpeg command line doing the same decode and
// encode, side by side in one run, on 1080p30 H.264 with B-frames and AAC.
// H.264 (a minute): libx264 at the same preset, profile, bit rate, peak
// rate, key-frame interval and no B-frames. AV1 (30 s): libaom in real-time
// mode with our encoder's speed, threads, tiles, CBR buffer, quantizer range,
// tools and screen tuning, a key frame every 30 frames (libaom's optimal
// buffer level is the one setting the command line cannot reach: 833 ms
// there, 600 ms in ours). Audio in both: AAC at 192 kbit/s, 48 kHz stereo.
// 4K (10 s, H.264 only): the same settings at 3840x2160, which the
// transcoder keeps; its figure of interest is the peak memory.
// Counters: times real time, the output size and the peak memory (resident
// set: this process's high-water mark, reset before the transcode; the
// command line's read from its own status while it runs: the kernel's child
// figure would carry this process's peak, which the spawn inherits).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.h"
#include "encode/av1_aom_settings.h"
#include "media/transcode_records.h"
#include "media/transcoder.h"
#include "media_fixtures.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;
constexpr int kH264Seconds = 60;
constexpr int kAv1Seconds = 30;
constexpr int kUhdSeconds = 10;

// H.264 at 30 frames a second with three B-frames and 48 kHz AAC, 1080p
// unless `uhd`, `seconds` long.
std::string inputFile(int seconds, bool uhd = false) {
  const std::string name = uhd            ? "transcode_2160p_" + std::to_string(seconds) + "s.mp4"
                           : seconds == 60 ? "transcode_1080p_bframes.mp4"
                                           : "transcode_1080p_" + std::to_string(seconds) + "s.mp4";
  const std::string p = mediatest::fixtureFolder() + "/" + name;
  if (fs::exists(p)) return p;
  const std::string duration = std::to_string(seconds);
  const int rc = mediatest::runProgram(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       std::string("testsrc2=size=") + (uhd ? "3840x2160" : "1920x1080") +
           ":rate=30:duration=" + duration, "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=" + duration, "-c:v", "libx264", "-preset",
       "veryfast", "-b:v", "8M", "-g", "60", "-bf", "3", "-pix_fmt", "yuv420p", "-c:a", "aac",
       "-shortest", p});
  return rc == 0 ? p : std::string();
}

// The bit rate the transcoder asks for this input (the same rule it uses).
double askedBitrate(const std::string& input, int seconds, double bitsPerPixel, bool uhd) {
  TranscodeContext ctx;
  ctx.fps = 30;
  ctx.sourceWidth = uhd ? 3840 : 1920;
  ctx.sourceHeight = uhd ? 2160 : 1080;
  ctx.sourceBitrate = static_cast<double>(fs::file_size(input)) * 8 / seconds;
  return transcodeTargetBitrate(ctx, ctx.sourceWidth, ctx.sourceHeight, {}, bitsPerPixel);
}

void report(benchmark::State& state, const std::string& output, double seconds, int length,
            double peakMB) {
  state.counters["xRealTime"] = length / seconds;
  std::error_code ec;
  state.counters["outMB"] = static_cast<double>(fs::file_size(output, ec)) / 1e6;
  state.counters["peakMB"] = peakMB;
}

// Starts this process's resident high-water mark again from what it holds now.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A process's resident high-water mark in MB; 0 when unknown.
double peakMemoryMB(const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Runs `args` (the program searched on PATH); its exit code, or -1, and its
// resident high-water mark in MB as last read (every 20 ms) before it ended.
int runMeasured(const std::vector<std::string>& args, double& peakMB) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  peakMB = 0;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    peakMB = std::max(peakMB, peakMemoryMB(std::to_string(pid)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// state.range(0): 0 for H.264, 1 for AV1, 2 for H.264 at 4K.
bool av1Case(const benchmark::State& state) { return state.range(0) == 1; }
bool uhdCase(const benchmark::State& state) { return state.range(0) == 2; }
int lengthOf(const benchmark::State& state) {
  return av1Case(state) ? kAv1Seconds : uhdCase(state) ? kUhdSeconds : kH264Seconds;
}

void transcoder(benchmark::State& state) {
  const int length = lengthOf(state);
  const std::string input = inputFile(length, uhdCase(state));
  if (input.empty()) return state.SkipWithError("the input file cannot be made here");
  const std::string output = mediatest::fixtureFolder() + "/bench_ours.mp4";
  std::atomic<bool> cancel{false};
  double seconds = 0;
  double peak = 0;
  for (auto _ : state) {
    resetPeakMemory();
    const auto start = std::chrono::steady_clock::now();
    const TranscodeResult r =
        transcodeVideoFile(input, output, av1Case(state) ? "av1" : "h264", nullptr, &cancel);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = peakMemoryMB();
    if (!r.ok) return state.SkipWithError(r.error.c_str());
  }
  report(state, output, seconds, length, peak);
}

std::vector<std::string> h264Encode(long rate) {
  return {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "nv12",
          "-b:v", std::to_string(rate), "-maxrate", std::to_string(rate * 3 / 2), "-bufsize",
          std::to_string(rate * 3), "-g", "30", "-bf", "0"};
}

// Our AV1 encoder's libaom settings at 1080p on this machine's cores.
std::vector<std::string> av1Encode(long rate) {
  const int threads = av1ThreadsFor(1920, 1080, static_cast<int>(std::thread::hardware_concurrency()));
  const std::string r = std::to_string(rate);
  return {"-c:v", "libaom-av1", "-usage", "realtime", "-aom-params",
          "cpu-used=" + std::to_string(av1SpeedFor(1920, 1080)) +
              ":tune-content=screen:enable-tpl-model=0:deltaq-mode=0:enable-order-hint=0"
              ":coeff-cost-upd-freq=3:mode-cost-upd-freq=3:mv-cost-upd-freq=3"
              ":noise-sensitivity=0:max-intra-rate=300:enable-warped-motion=0",
          "-b:v", r, "-minrate", r, "-maxrate", r, "-bufsize", r, "-rc_init_occupancy",
          std::to_string(rate * 6 / 10), "-qmin", "10", "-qmax", "56", "-undershoot-pct", "50",
          "-overshoot-pct", "50", "-lag-in-frames", "0", "-g", "30", "-keyint_min", "30",
          "-threads", std::to_string(threads), "-row-mt", "1", "-tile-columns",
          threads >= 4 ? "2" : (threads >= 2 ? "1" : "0"), "-aq-mode", "3", "-enable-cdef", "1",
          "-enable-palette", "1", "-enable-obmc", "0", "-enable-global-motion", "0",
          "-enable-ref-frame-mvs", "0", "-enable-restoration", "0", "-enable-intrabc", "0"};
}

void ffmpegCommandLine(benchmark::State& state) {
  const int length = lengthOf(state);
  const std::string input = inputFile(length, uhdCase(state));
  if (input.empty()) return state.SkipWithError("the input file cannot be made here");
  const std::string output = mediatest::fixtureFolder() + "/bench_ffmpeg.mp4";
  const bool av1 = av1Case(state);
  const auto rate =
      static_cast<long>(askedBitrate(input, length, av1 ? kAv1BitsPerPixel : kH264BitsPerPixel,
                                     uhdCase(state)));
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-y", "-i", input};
  for (const std::string& a : av1 ? av1Encode(rate) : h264Encode(rate)) args.push_back(a);
  for (const char* a : {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2"}) args.push_back(a);
  args.push_back(output);
  double seconds = 0;
  double peak = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = runMeasured(args, peak);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) return state.SkipWithError("ffmpeg failed");
  }
  report(state, output, seconds, length, peak);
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
        ->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("Transcode1080p60s/ffmpeg", halvit::ffmpegCommandLine)
        ->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  }
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("TranscodeAv1_1080p30s/ours", halvit::transcoder)
        ->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("TranscodeAv1_1080p30s/ffmpeg", halvit::ffmpegCommandLine)
        ->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  }
  benchmark::RegisterBenchmark("Transcode2160p10s/ours", halvit::transcoder)
      ->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("Transcode2160p10s/ffmpeg", halvit::ffmpegCommandLine)
      ->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  halvit::log::shutdown();
  return 0;
}
