// Start-up of the windowed program: from starting the process to the
// window's first paint and to the page's first message on the bridge. Each
// iteration starts the real program from a copy that carries a page as its
// UI (the tests' page, then the program's own), in a login session of its
// own, and waits for its log line "ui: first page message <n> ms after
// process start". Reported: the wall time seen from here (manual time) and
// the program's own figures counted from the kernel's start of the process.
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

// A figure the program logged as "ui: <what> <n> ms after process start", or -1.
long long loggedMs(const fs::path& logs, const std::string& what) {
  const std::regex line("ui: " + what + " (\\d+) ms after process start");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs / "feedlink-client", ec)) {
    if (entry.path().filename().string().rfind("Log_", 0) != 0) continue;
    std::smatch m;
    const std::string text = readAll(entry.path());
    if (std::regex_search(text, m, line)) return std::stoll(m[1]);
  }
  return -1;
}

// Starts the program with `page` as its UI until the page's first message.
// Manual time: the wall time seen from here. Counters: the program's own
// figures from the kernel's start of the process, to the window's first
// paint (which shows the starting state) and to the page's first message.
void windowedStart(benchmark::State& state, const char* page, const char* name) {
  const halvit::testing::ProgramCopy install(HALVIT_CLIENT_EXE, page, name);
  const std::string exe = install.exe();

  double paintTotal = 0;
  double messageTotal = 0;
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
    long long message = -1;
    while ((message = loggedMs(dir / "logs", "first page message")) < 0 &&
           std::chrono::steady_clock::now() - started < 120s)
      std::this_thread::sleep_for(5ms);
    const auto seen = std::chrono::steady_clock::now();
    const long long paint = loggedMs(dir / "logs", "first paint");
    if (message < 0 || paint < 0) {
      state.SkipWithError(message < 0 ? "the page never sent a message" : "the window never painted");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(seen - started).count());
    paintTotal += static_cast<double>(paint);
    messageTotal += static_cast<double>(message);
  }
  state.counters["first_paint_ms"] = benchmark::Counter(paintTotal, benchmark::Counter::kAvgIterations);
  state.counters["first_message_ms"] = benchmark::Counter(messageTotal, benchmark::Counter::kAvgIterations);
}

// The tests' small page: what the window and the engine cost.
void BM_WindowedStartTestPage(benchmark::State& state) { windowedStart(state, HALVIT_TEST_PAGE, "start-bench"); }
// The program's own UI: what a user waits for.
void BM_WindowedStartUi(benchmark::State& state) { windowedStart(state, HALVIT_UI_PAGE, "start-bench-ui"); }
BENCHMARK(BM_WindowedStartTestPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WindowedStartUi)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
