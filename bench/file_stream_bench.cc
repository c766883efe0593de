// What streaming a video file costs the program: its CPU time per second of
// stream for a minute of 1080p30 H.264 passed through (no decode, no encode;
// the budget is under 0.05 s per second) and encoded live, beside display 0
// streamed at the same size with the transport's same default codec.
//
// The program runs as a child ("stream"), the test wall and its answerer in
// this process, so the figure is the client's own (its /proc times). For the
// display case the same file plays on display 0 (decoded by the ffmpeg
// command line, put on the screen by this process), so both live encodes
// see the same moving picture. HALVIT_BENCH_SECONDS sets the measured window
// (10 s); HALVIT_BENCH_CLIENT runs another build of the program (a baseline,
// for runs interleaved with this one); HALVIT_BENCH_PERF names a folder where
// perf records the program during the window.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "diagnostics/log.h"
#include "media_fixtures.h"
#include "screen_file_player.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;

// User and system time of every thread of `pid`, in seconds.
double childCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stod(field);
    if (index == 15) system = std::stod(field);
  }
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int windowSeconds() {
  const char* text = std::getenv("HALVIT_BENCH_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

void streamCost(benchmark::State& state, bool file, bool live) {
  const char* exe = std::getenv("HALVIT_BENCH_CLIENT");
  std::vector<std::string> args = {exe && *exe ? exe : HALVIT_CLIENT_EXE, "stream", "--stun",
                                   "stun:127.0.0.1:3478"};
  std::string why;
  const std::string path = mediatest::fixturePath("h264_1080p_60s", &why);
  if (path.empty()) {
    state.SkipWithError(("fixture cannot be made: " + why).c_str());
    return;
  }
  std::unique_ptr<bench::ScreenFilePlayer> player;
  if (file) {
    args.insert(args.end(), {"--file", path});
    if (live) args.push_back("--live");
  } else {
    args.insert(args.end(), {"--fps", "30"});
    player = std::make_unique<bench::ScreenFilePlayer>(path);
    if (!player->ok()) {
      state.SkipWithError("the file cannot be played on the display (DISPLAY, ffmpeg)");
      return;
    }
  }
  for (auto _ : state) {
    test::TestWall wall;
    test::WebRtcAnswerer answerer(wall);
    std::vector<std::string> run = args;
    run.insert(run.end(), {"--signal", "127.0.0.1:" + std::to_string(wall.port())});
    bench::BenchChild client;
    const std::string log =
        (std::filesystem::temp_directory_path() / "halvit-file-stream-bench.log").string();
    if (!client.spawn(run, {.log = log})) {
      state.SkipWithError("the program did not start");
      return;
    }
    if (!wall.waitForMessages("hello", 1, 60s) || !wall.send(R"({"type":"request_reoffer"})") ||
        !answerer.waitFor(
            [](const test::ReceivedMedia& m) { return m.connected && m.videoFrames >= 30; },
            60s)) {
      state.SkipWithError(("no stream reached the wall; see " + log).c_str());
      return;
    }
    const long long framesBefore = answerer.media().videoFrames;
    const long long shownBefore = player ? player->shown() : 0;
    const double cpuBefore = childCpuSeconds(client.pid());
    const auto start = std::chrono::steady_clock::now();
    bench::BenchChild profiler;
    if (const char* perfDir = std::getenv("HALVIT_BENCH_PERF"); perfDir && *perfDir) {
      const std::string name = std::string(file ? (live ? "live" : "passthrough") : "display");
      profiler.spawn({"/usr/bin/perf", "record", "-F", "499", "--call-graph", "dwarf,32768", "-p",
                      std::to_string(client.pid()), "-o",
                      (std::filesystem::path(perfDir) / (name + ".data")).string()},
                     {.log = log + ".perf"});
    }
    std::this_thread::sleep_for(std::chrono::seconds(windowSeconds()));
    profiler.stop(10s, SIGINT);
    const double cpu = childCpuSeconds(client.pid()) - cpuBefore;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const test::ReceivedMedia media = answerer.media();
    state.SetIterationTime(elapsed);
    state.counters["cpu_s_per_s"] = cpu / elapsed;
    state.counters["wall_fps"] = (media.videoFrames - framesBefore) / elapsed;
    if (player) state.counters["screen_fps"] = (player->shown() - shownBefore) / elapsed;
    state.SetLabel(media.lastCodec + " " + std::to_string(media.width) + "x" +
                   std::to_string(media.height));
    client.stop(10s, SIGINT);
  }
}

}  // namespace
}  // namespace halvit

int main(int argc, char** argv) {
  halvit::log::Options options;
  options.logDir = std::filesystem::temp_directory_path() / "halvit-file-stream-bench";
  options.consoleSink = false;
  options.debuggerSink = false;
  halvit::log::init(options);
  struct Case {
    const char* name;
    bool file;
    bool live;
  };
  for (const Case c : {Case{"FileStream/passthrough_1080p30_h264", true, false},
                       Case{"FileStream/live_encode_1080p30", true, true},
                       Case{"FileStream/display_1080p30_playing_the_file", false, false}}) {
    benchmark::RegisterBenchmark(c.name,
                                 [c](benchmark::State& state) {
                                   halvit::streamCost(state, c.file, c.live);
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  halvit::log::shutdown();
  return 0;
}
