// Start-up of the windowed program: from starting the process to the
// window's first paint and to the page's first message on the bridge, and
// what the window shows meanwhile (the frames benchmarks). Each
// iteration starts the real program from a copy that carries a page as its
// UI (the tests' page, then the program's own), in a login session of its
// own, and waits for its log line "ui: first page message <n> ms after
// process start". Reported: the wall time seen from here (manual time) and
// the program's own figures counted from the kernel's start of the process.
// Needs DISPLAY (run it under the test command's Xvfb or any X server).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "os/x11_capture.h"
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

// Starts the program in a login session of its own, all its files in `dir`.
bool startProgram(halvit::bench::BenchChild& child, const std::string& exe, const fs::path& dir) {
  halvit::testing::makePrivateFolder(dir / "xdg");
  return child.spawn({exe}, {.log = (dir / "out").string(),
                             .env = {{"HALVIT_DECK_LOG_DIR", (dir / "logs").string()},
                                     {"XDG_RUNTIME_DIR", (dir / "xdg").string()},
                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                     {"XDG_DATA_HOME", (dir / "data").string()}}});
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
    halvit::bench::BenchChild child;
    const auto started = std::chrono::steady_clock::now();
    if (!startProgram(child, exe, dir)) {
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
// What one start-up frame of the window's inside shows.
enum class Frame { before, black, grey, white, background, page, other };
constexpr const char* kFrameNames[] = {"before", "black", "grey", "white", "background", "page", "other"};

// The window's inside, sampled well within its content area.
constexpr int kSampleX = 260, kSampleY = 250, kSampleWidth = 680, kSampleHeight = 440;

struct Shot {
  std::vector<std::uint8_t> bgra;
};

Shot readShot(halvit::os::X11ScreenReader& reader) {
  Shot shot;
  if (reader.read(kSampleX, kSampleY, kSampleWidth, kSampleHeight) != 0) return shot;
  shot.bgra.resize(static_cast<std::size_t>(kSampleWidth) * kSampleHeight * 4);
  for (int y = 0; y < kSampleHeight; ++y) {
    const std::uint8_t* row = reader.pixels() + static_cast<std::size_t>(y) * reader.stride();
    std::copy(row, row + kSampleWidth * 4, shot.bgra.begin() + static_cast<std::ptrdiff_t>(y) * kSampleWidth * 4);
  }
  return shot;
}

// `page` tells the page's own pixels (its content, not its background) apart.
Frame classify(const Shot& shot, const Shot& before, bool (*page)(int r, int g, int b), double pageShare) {
  const std::size_t all = shot.bgra.size() / 4;
  if (all == 0) return Frame::other;
  std::size_t unchanged = 0, background = 0, pagePixels = 0, black = 0, white = 0, grey = 0;
  for (std::size_t i = 0; i < all; ++i) {
    const std::uint8_t* p = &shot.bgra[i * 4];
    const int b = p[0], g = p[1], r = p[2];
    if (before.bgra.size() == shot.bgra.size() && std::equal(p, p + 3, &before.bgra[i * 4])) ++unchanged;
    if (std::abs(r - 0x17) <= 3 && std::abs(g - 0x19) <= 3 && std::abs(b - 0x1d) <= 3) ++background;
    else if (page(r, g, b)) ++pagePixels;
    else if (r + g + b < 20) ++black;
    else if (r > 235 && g > 235 && b > 235) ++white;
    else if (std::abs(r - g) < 8 && std::abs(g - b) < 8) ++grey;
  }
  if (unchanged * 100 >= all * 98) return Frame::before;
  if (static_cast<double>(pagePixels) >= pageShare * static_cast<double>(all)) return Frame::page;
  if (background * 10 >= all * 9) return Frame::background;
  if (black * 2 >= all) return Frame::black;
  if (white * 2 >= all) return Frame::white;
  if (grey * 2 >= all) return Frame::grey;
  return Frame::other;
}

// The tests' page is one flat colour; the program's own page shows its
// panels and lines (--panel, --line of the dark theme) over the background.
bool testPagePixel(int r, int g, int b) {
  return std::abs(r - 32) <= 8 && std::abs(g - 160) <= 8 && std::abs(b - 96) <= 8;
}
bool uiPagePixel(int r, int g, int b) {
  return (std::abs(r - 0x1f) <= 2 && std::abs(g - 0x22) <= 2 && std::abs(b - 0x27) <= 2) ||
         (std::abs(r - 0x34) <= 2 && std::abs(g - 0x39) <= 2 && std::abs(b - 0x41) <= 2);
}

// The window's inside from the program's start to the page, one screenshot
// every 100 ms (a window at a known place, from a saved placement). Counters:
// when the window mapped, when the page showed (ms after the start), and how
// long each kind of frame lasted in between; a timeline per start on stderr.
void windowedStartFrames(benchmark::State& state, const char* page, const char* name,
                         bool (*pagePixel)(int, int, int), double pageShare) {
  const halvit::testing::ProgramCopy install(HALVIT_CLIENT_EXE, page, name);
  halvit::os::HRESULT hr = 0;
  std::string error;
  auto reader = halvit::os::X11ScreenReader::open(halvit::os::X11ScreenReader::Method::GetImage, &hr, &error);
  if (!reader) {
    state.SkipWithError("no display");
    return;
  }
  double totals[7] = {};
  double mappedTotal = 0, pageTotal = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path dir = install.dir() / ("frames-" + std::to_string(++run));
    const fs::path placement = dir / "data" / "HalvitDeck" / "source-client" / "window.json";
    fs::create_directories(placement.parent_path());
    std::ofstream(placement)
        << R"({"dpi": 96, "h": 600, "maximized": false, "version": 1, "w": 800, "x": 200, "y": 150})";
    const Shot before = readShot(*reader);
    halvit::bench::BenchChild child;
    const auto started = std::chrono::steady_clock::now();
    if (!startProgram(child, install.exe(), dir)) {
      state.SkipWithError("cannot start the program");
      break;
    }
    std::string timeline;
    Frame last = Frame::before;
    double mapped = -1, shown = -1, lastAt = 0;
    int pageFrames = 0;
    auto next = started;
    while (pageFrames < 3 && std::chrono::steady_clock::now() - started < 120s) {
      const Frame frame = classify(readShot(*reader), before, pagePixel, pageShare);
      const double at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      if (mapped >= 0 && shown < 0) totals[static_cast<int>(last)] += at - lastAt;
      if (frame != Frame::before && mapped < 0) mapped = at;
      if (frame == Frame::page && shown < 0) shown = at;
      pageFrames = frame == Frame::page ? pageFrames + 1 : 0;
      if (frame != last || timeline.empty()) {
        char step[64];
        std::snprintf(step, sizeof step, "%s%.0f %s", timeline.empty() ? "" : ", ", at,
                      kFrameNames[static_cast<int>(frame)]);
        timeline += step;
      }
      last = frame;
      lastAt = at;
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
    std::cerr << name << " start " << run << ": " << timeline << "\n";
    if (shown < 0) {
      state.SkipWithError("the page never showed");
      break;
    }
    state.SetIterationTime(shown / 1000.0);
    mappedTotal += mapped;
    pageTotal += shown;
  }
  state.counters["mapped_ms"] = benchmark::Counter(mappedTotal, benchmark::Counter::kAvgIterations);
  state.counters["page_ms"] = benchmark::Counter(pageTotal, benchmark::Counter::kAvgIterations);
  for (const Frame f : {Frame::black, Frame::grey, Frame::white, Frame::background, Frame::other})
    state.counters[std::string(kFrameNames[static_cast<int>(f)]) + "_ms"] =
        benchmark::Counter(totals[static_cast<int>(f)], benchmark::Counter::kAvgIterations);
}

void BM_WindowedStartFramesTestPage(benchmark::State& state) {
  windowedStartFrames(state, HALVIT_TEST_PAGE, "frames-bench", testPagePixel, 0.5);
}
void BM_WindowedStartFramesUi(benchmark::State& state) {
  windowedStartFrames(state, HALVIT_UI_PAGE, "frames-bench-ui", uiPagePixel, 0.05);
}

BENCHMARK(BM_WindowedStartTestPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WindowedStartUi)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WindowedStartFramesTestPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WindowedStartFramesUi)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
