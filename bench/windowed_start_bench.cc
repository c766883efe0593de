// Start-up of the windowed program: from starting the process to the page's
// first message on the bridge. Each iteration starts the real program from a
// copy that carries the test page as its UI, in a login session of its own,
// and waits for its log line "ui: first page message <n> ms after process
// start". Reported: the wall time seen from here (manual time) and the
// program's own figure counted from the kernel's start of the process.
// Needs DISPLAY (run it under the test command's Xvfb or any X server).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "ui-host/program_copy.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page's first message as the program logged it: its own milliseconds, or -1.
long long firstMessageMs(const fs::path& logs) {
  static const std::regex line("ui: first page message (\\d+) ms after process start");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs / "feedlink-client", ec)) {
    if (entry.path().filename().string().rfind("Log_", 0) != 0) continue;
    std::smatch m;
    const std::string text = readAll(entry.path());
    if (std::regex_search(text, m, line)) return std::stoll(m[1]);
  }
  return -1;
}

void BM_WindowedStartToFirstPageMessage(benchmark::State& state) {
  const halvit::testing::ProgramCopy install(HALVIT_CLIENT_EXE, HALVIT_TEST_PAGE, "start-bench");
  const std::string exe = install.exe();

  double reportedTotal = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path dir = install.dir() / ("run-" + std::to_string(++run));
    halvit::testing::makePrivateFolder(dir / "xdg");
    halvit::bench::BenchChild child;
    const auto started = std::chrono::steady_clock::now();
    if (!child.spawn({exe}, {.log = (dir / "out").string(),
                                      .env = {{"HALVIT_DECK_LOG_DIR", (dir / "logs").string()},
                                              {"XDG_RUNTIME_DIR", (dir / "xdg").string()},
                                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()}}})) {
      state.SkipWithError("cannot start the program");
      break;
    }
    long long reported = -1;
    while ((reported = firstMessageMs(dir / "logs")) < 0 &&
           std::chrono::steady_clock::now() - started < 120s)
      std::this_thread::sleep_for(5ms);
    const auto seen = std::chrono::steady_clock::now();
    if (reported < 0) {
      state.SkipWithError("the page never sent a message");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(seen - started).count());
    reportedTotal += static_cast<double>(reported);
  }
  state.counters["program_ms"] = benchmark::Counter(reportedTotal, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WindowedStartToFirstPageMessage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
