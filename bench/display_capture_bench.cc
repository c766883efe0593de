// 1920x1080 display capture to BGRA through each back-end on the test X
// server, with the screen changing 60 times a second: delivered frames per
// second and process CPU time per delivered frame. Needs DISPLAY (run it
// under the test services).
//
// The read-back benchmark times the bare shared-memory picture read; the
// unpaced GetImage capture shows what plain GetImage can reach.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "capture/capture_factory.h"
#include "capture/dxgi_duplication_capture.h"
#include "capture/gdi_display_capture.h"
#include "capture/wgc_capture.h"
#include "os/x11_capture.h"

namespace halvit {
namespace {

// Measures how fast display captures deliver frames and what CPU they cost while a background
// thread keeps the root window changing. Each capture benchmark passes a factory lambda to
// runCapture, which counts callbacks over a timed window and turns the frame, CPU and wall-clock
// differences into counters. readBack instead times single reader calls and lets the library
// choose the iteration count. CPU time is taken for the whole process, so the drawing thread's
// share is part of every capture figure.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Draws on the root window at 60 Hz so every capture has new content.
class ScreenChanger {
 public:
  ScreenChanger() : display_(XOpenDisplay(std::getenv("DISPLAY"))) {
    // The thread starts in the constructor body, when running_ is already initialised although it
    // is declared after thread_.
    if (display_) thread_ = std::thread([this] { run(); });
  }
  ~ScreenChanger() {
    running_ = false;
    // Joined before the display closes, because run() still uses the connection; the wait can last
    // one 16.7 ms tick.
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  void run() {
    const Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    unsigned long colour = 0;
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      // Successive fills always differ: 0x010203, then 0x020406. The mask keeps the value within
      // 24 bits.
      colour = (colour + 0x010203) & 0xFFFFFF;
      XSetForeground(display_, gc, colour);
      XFillRectangle(display_, root, gc, 100, 100, 400, 300);
      // Waits until the server has handled the fill, so the change is not left in the client's
      // buffer during the sleep.
      XSync(display_, False);
      // Deadlines advance from the previous deadline, not from now, so drawing time does not
      // stretch the period.
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(display_, gc);
  }
  Display* display_;
  std::thread thread_;
  std::atomic<bool> running_{true};
};

void runCapture(benchmark::State& state, const std::function<std::unique_ptr<ICapture>()>& make) {
  ScreenChanger changer;
  if (!changer.ok()) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    auto capture = make();
    std::atomic<long> frames{0};
    std::atomic<int> width{0};
    capture->setBgraCallback([&](const std::uint8_t* pixels, int w, int, int, std::int64_t) {
      benchmark::DoNotOptimize(pixels[0]);
      width = w;
      ++frames;
    });
    if (!capture->start()) {
      state.SkipWithError("capture did not start");
      return;
    }
    // Start-up frames and CPU fall before the baselines taken next, so they do not count.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
    const long framesBefore = frames.load();
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Uses the measured time, since a sleep may overrun its 3 seconds.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    const long delivered = frames.load() - framesBefore;
    // Must precede the end of the scope: frames and width are destroyed before capture, and its
    // callback refers to both.
    capture->stop();
    state.counters["fps"] = delivered / seconds;
    // With 180 frames and 0.9 CPU seconds this gives 5 ms; with no frames it reports 0 instead of
    // dividing by zero.
    state.counters["cpu_ms_per_frame"] = delivered > 0 ? cpu * 1000.0 / delivered : 0.0;
    state.counters["cpu_share"] = cpu / seconds;
    state.counters["width"] = width.load();
  }
}

void BM_DxgiDuplication_XShm(benchmark::State& state) {
  runCapture(state, [] { return std::make_unique<DxgiDuplicationCapture>(0, false, 60); });
}
void BM_Wgc_CaptureItem(benchmark::State& state) {
  runCapture(state, [] { return std::make_unique<WgcCapture>(0, false, 60); });
}
void BM_Gdi_GetImage(benchmark::State& state) {
  runCapture(state, [] { return std::make_unique<GdiDisplayCapture>(0, true, 60); });
}
void BM_Gdi_GetImage_Unpaced(benchmark::State& state) {
  runCapture(state, [] { return std::make_unique<GdiDisplayCapture>(0, false, 1000); });
}
void BM_Fallback_DisplayCapture(benchmark::State& state) {
  runCapture(state, [] { return createFallbackDisplayCapture(0, false, 60); });
}

void readBack(benchmark::State& state, os::X11ScreenReader::Method method) {
  ScreenChanger changer;
  os::HRESULT hr = os::S_OK;
  std::string error;
  auto reader = os::X11ScreenReader::open(method, &hr, &error);
  if (!reader) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    if (os::failed(reader->read(0, 0, 1920, 1080))) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(reader->pixels()[0]);
  }
  state.SetItemsProcessed(state.iterations());
  // Four bytes a pixel make 8,294,400 bytes per read.
  state.SetBytesProcessed(state.iterations() * 1920LL * 1080 * 4);
}
void BM_ReadBack_XShm(benchmark::State& state) {
  readBack(state, os::X11ScreenReader::Method::SharedMemory);
}

BENCHMARK(BM_ReadBack_XShm)->Unit(benchmark::kMillisecond);
// One iteration is enough, as runCapture sleeps about 3.5 s in it. The results are in the
// counters; the reported time mostly reflects those sleeps.
BENCHMARK(BM_DxgiDuplication_XShm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Wgc_CaptureItem)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gdi_GetImage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gdi_GetImage_Unpaced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fallback_DisplayCapture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halvit

BENCHMARK_MAIN();
