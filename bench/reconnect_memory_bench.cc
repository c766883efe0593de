// What signaling reconnects cost the program in memory: the program itself
// streams a 1080p file encoded live as VP9 to the loopback test wall (in
// this process, with its answerer); the wall drops the signaling connection
// again and again, and each time the program rebuilds its peer connection
// and the media flows again. Reported: the program's resident memory once
// streaming, after the first rebuild and after the twentieth (each read
// after the media flowed for a few seconds), and the growth per rebuild
// between the first and the last.
//
// Needs the ffmpeg command line for the file. Run on a quiet machine and
// note its load: the figures are the program's own memory, not timings.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace {

using namespace std::chrono_literals;
using halvit::bench::BenchChild;
namespace fs = std::filesystem;

constexpr int kRebuilds = 20;

// VmRSS of `pid` in MiB; 0 when it cannot be read.
double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// The media flows on the current peer connection: `frames` more decoded
// pictures than `before`.
bool framesFlow(const halvit::test::WebRtcAnswerer& answerer, long long before, long long frames,
                std::chrono::seconds timeout) {
  return answerer.waitFor(
      [&](const halvit::test::ReceivedMedia& m) {
        return m.connected && m.videoFrames >= before + frames;
      },
      timeout);
}

void BM_ReconnectMemory1080pVp9(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("halvit-reconnect-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "moving-1080p.mp4";
  const std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                           "testsrc2=size=1920x1080:rate=30 -t 20 -c:v libx264 -preset ultrafast "
                           "-pix_fmt yuv420p '" + file.string() + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("ffmpeg could not make the 1080p file");
    return;
  }
  for (auto _ : state) {
    halvit::test::TestWall wall;
    halvit::test::WebRtcAnswerer answerer(wall);
    BenchChild client;
    const fs::path log = dir / "client.log";
    const char* exe = std::getenv("HALVIT_BENCH_CLIENT");
    if (!client.spawn({exe && *exe ? exe : HALVIT_CLIENT_EXE, "stream", "--signal",
                       "127.0.0.1:" + std::to_string(wall.port()), "--file", file.string(), "--live",
                       "--codec", "vp9", "--no-audio", "--label", "Bench"},
                      {.log = log.string(), .env = {{"HALVIT_DECK_LOG_DIR", (dir / "logs").string()}}})) {
      state.SkipWithError("cannot start the program");
      return;
    }
    auto rebuild = [&](std::size_t connection) {
      if (!wall.waitUntil([&](const auto& c) { return c.size() > connection && !c[connection].messages.empty(); },
                          60s))
        return false;
      const long long before = answerer.media().videoFrames;
      return wall.send(R"({"type":"request_reoffer"})") && framesFlow(answerer, before, 60, 60s);
    };
    if (!rebuild(0)) {
      state.SkipWithError(("no decoded video at the wall; see " + log.string()).c_str());
      return;
    }
    std::this_thread::sleep_for(3s);
    const double streaming = residentMiB(client.pid());
    double afterFirst = 0;
    double afterLast = 0;
    for (int i = 1; i <= kRebuilds; ++i) {
      if (!wall.dropConnection() || !rebuild(static_cast<std::size_t>(i))) {
        state.SkipWithError(("rebuild " + std::to_string(i) + " failed; see " + log.string()).c_str());
        return;
      }
      std::this_thread::sleep_for(3s);  // the encoder settles at full size again
      if (i == 1) afterFirst = residentMiB(client.pid());
      if (i == kRebuilds) afterLast = residentMiB(client.pid());
    }
    state.counters["rss_streaming_MiB"] = streaming;
    state.counters["rss_after_1_rebuild_MiB"] = afterFirst;
    state.counters["rss_after_20_rebuilds_MiB"] = afterLast;
    state.counters["growth_per_rebuild_MiB"] = (afterLast - afterFirst) / (kRebuilds - 1);
    state.counters["decoded_frames"] = static_cast<double>(answerer.media().videoFrames);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_ReconnectMemory1080pVp9)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
