// What a browser wall shows of a streamed video file: headless Chromium on
// the test wall's renderer page answers the program's "stream --file" (the
// file passed through, or encoded live when the probe says so; the label
// names the codec), and over a window after a warm-up the page's own
// counters give the frames it decoded and dropped per second, its jitter
// buffer's mean delay, the packets lost and the keyframes it asked for.
// Files: 720p at 59.94 fps with large keyframes, one at 9.9 Mbit/s with an
// IDR every 20 frames (0.33 s), one at 4 Mbit/s with an IDR every second. HALVIT_BENCH_SECONDS sets the window (15 s);
// HALVIT_BENCH_CLIENT_LOG=1 prints the program's rate and passthrough lines
// and the wall's last counters after each run; HALVIT_BENCH_FILE plays that
// file in every case instead of the made ones; HALVIT_BENCH_CLIENT runs another
// build of the program (a baseline).
//   file_wall_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media_fixtures.h"
#include "ui-host/child_process.h"
#include "ui-host/headless_chromium.h"
#include "wall/browser_relay.h"
#include "wall/test_wall.h"
#include "wall_reports.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;

int windowSeconds() {
  const char* text = std::getenv("HALVIT_BENCH_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 15;
}

void BM_WallPlaysFile(benchmark::State& state, const std::string& fixture) {
  std::string why;
  const char* chosen = std::getenv("HALVIT_BENCH_FILE");
  const std::string file = chosen ? std::string(chosen) : mediatest::fixturePath(fixture, &why);
  if (file.empty()) {
    state.SkipWithError(("fixture " + fixture + ": " + why).c_str());
    return;
  }
  if (!std::filesystem::exists(testing::HeadlessChromium::kExe)) {
    state.SkipWithError("no Chromium");
    return;
  }
  const auto window = std::chrono::seconds(windowSeconds());
  for (auto _ : state) {
    test::TestWall wall;
    test::BrowserRelay relay(wall, HALVIT_RENDERER_PAGE);
    // Any codec: the program passes the file through as H.264, or encodes it
    // live with the codec it prefers when its probe says so.
    testing::HeadlessChromium browser(relay, "", "bench-" + fixture);
    if (!relay.waitFor([](const test::BrowserReport& r) { return r.reports > 0; }, 90s)) {
      state.SkipWithError("the renderer page did not report");
      return;
    }
    std::vector<std::string> args = {"stream", "--signal",
                                     "127.0.0.1:" + std::to_string(wall.port()), "--stun",
                                     "stun:127.0.0.1:3478", "--no-audio", "--file", file};
    const char* otherClient = std::getenv("HALVIT_BENCH_CLIENT");
    testing::ChildProcess client(otherClient ? otherClient : HALVIT_CLIENT_EXE, args, "stream-" + fixture,
                                 {.ownProcessGroup = true, .beforeSpawn = {}});
    if (!wall.waitForMessages("hello", 1, 30s) ||
        !wall.send(R"({"type":"request_reoffer"})") ||
        !relay.waitFor([](const test::BrowserReport& r) { return r.framesDecoded > 0; }, 60s)) {
      state.SkipWithError(("no frames at the wall: " + client.err()).c_str());
      return;
    }
    std::this_thread::sleep_for(5s);  // past the start-up's estimate ramp
    const auto before = bench::receiverCounters(relay.report());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const auto after = bench::receiverCounters(relay.report());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto delta = [&](const char* name) {
      const auto a = after.find(name);
      const auto b = before.find(name);
      return a == after.end() || b == before.end() ? 0.0 : a->second - b->second;
    };
    const double emitted = delta("jitterBufferEmittedCount");
    state.counters["decoded_fps"] = delta("framesDecoded") / seconds;
    state.counters["dropped_per_s"] = delta("framesDropped") / seconds;
    state.counters["jitter_ms"] = emitted > 0 ? 1000 * delta("jitterBufferDelay") / emitted : 0;
    state.counters["pli"] = delta("pliCount");
    state.counters["lost"] = delta("packetsLost");
    state.counters["decode_ms"] =
        delta("framesDecoded") > 0 ? 1000 * delta("totalDecodeTime") / delta("framesDecoded") : 0;
    state.SetIterationTime(seconds);
    state.SetLabel(relay.report().codec);
    if (std::getenv("HALVIT_BENCH_CLIENT_LOG")) {
      std::istringstream lines(client.err());
      for (std::string line; std::getline(lines, line);)
        if (line.find(" Q ") != std::string::npos || line.find("qual") != std::string::npos ||
            line.find("passthrough") != std::string::npos)
          std::fprintf(stderr, "%s\n", line.c_str());
      std::fprintf(stderr, "wall: %s\n", relay.report().receiver.c_str());
    }
  }
}

BENCHMARK_CAPTURE(BM_WallPlaysFile, dense_idr_720p60_9900k, std::string("h264_720p60_dense_idr"))
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_WallPlaysFile, gop1s_720p60_4000k, std::string("h264_720p60_gop1s"))
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
}  // namespace halvit

BENCHMARK_MAIN();
