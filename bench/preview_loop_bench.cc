// The controller's preview/statistics loop with N live synthetic streams on
// the loopback test wall: the CPU time of the loop's own thread (the
// once-a-second statistics poll, the newest-frame copies, the JPEG pictures
// and the "streamPreview" and "state" events) per second, in percent of one
// core, and the pictures it sent per second. The streams' own capture and
// encoding run on other threads and are not counted.
// HALVIT_BENCH_SECONDS sets the measured window (10 s).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/app_controller.h"
#include "stream/source_session.h"
#include "wall/app_folder.h"
#include "wall/test_wall.h"

namespace {

using namespace std::chrono_literals;
using halvit::AppController;

// utime + stime of the thread named `name` in this process, in seconds;
// negative when no such thread runs.
double threadCpuSeconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream statFile(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is the 3rd, utime the 14th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

double windowSeconds() {
  const char* text = std::getenv("HALVIT_BENCH_SECONDS");
  const double s = text ? std::atof(text) : 0;
  return s > 0 ? s : 10;
}

std::unique_ptr<halvit::SourceSession> syntheticSession(const halvit::test::TestWall& wall,
                                                        const std::string& id, int index) {
  halvit::TransportConfig config;
  config.signalHost = "127.0.0.1";
  config.signalPort = wall.port();
  config.clientId = "bench-client";
  config.clientLabel = "Bench";
  config.codec = "VP8";
  config.encoderPreference = "software";
  halvit::SourceOptions options;
  options.audio = false;
  options.kind = halvit::kSourceSynthetic;
  options.syntheticWidth = 1280;
  options.syntheticHeight = 720;
  options.syntheticIndex = index;
  options.fps = 30;
  options.label = "Pattern " + std::to_string(index);
  auto session = std::make_unique<halvit::SourceSession>(id, config, options);
  if (!session->start()) return nullptr;
  return session;
}

void BM_PreviewLoop(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  halvit::test::ScopedAppFolders folders("preview-loop-bench");
  halvit::test::TestWall wall;
  std::atomic<long long> previews{0};
  std::atomic<long long> states{0};
  AppController controller("bench-client", "Bench", "", 8443);
  for (int i = 0; i < streams; ++i) {
    const std::string id = "stream-" + std::to_string(i);
    auto session = syntheticSession(wall, id, i + 1);
    if (!session) return state.SkipWithError("a synthetic stream did not start");
    controller.insertSessionForTest(id, std::move(session));
  }
  controller.attachUi([&](const std::string& text) {
    if (text.find("\"event\":\"streamPreview\"") != std::string::npos) ++previews;
    if (text.find("\"event\":\"state\"") != std::string::npos) ++states;
  });
  std::this_thread::sleep_for(2s);  // streams settle, every stream has a picture

  const double window = windowSeconds();
  for (auto _ : state) {
    const double cpuBefore = threadCpuSeconds("halvit-previews");
    if (cpuBefore < 0) return state.SkipWithError("the preview thread is not running");
    const long long previewsBefore = previews.load();
    const long long statesBefore = states.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = threadCpuSeconds("halvit-previews") - cpuBefore;
    state.SetIterationTime(elapsed);
    state.counters["loop_cpu_pct_of_core"] = 100.0 * cpu / elapsed;
    state.counters["pictures_per_s"] = static_cast<double>(previews.load() - previewsBefore) / elapsed;
    state.counters["states_per_s"] = static_cast<double>(states.load() - statesBefore) / elapsed;
  }
  controller.shutdown();
}

BENCHMARK(BM_PreviewLoop)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
