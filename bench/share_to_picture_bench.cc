// From the UI's "Share" to the first picture decoded at the test wall, per
// codec, beside the "stream" mode's figure on the same display and wall:
//
//   ui      the controller of the windowed program in this process, signed
//           in to the wall with a PIN; the clock starts when the
//           page's "startDisplay" command (display 0, no audio) is handed to
//           it and stops at the first decoded frame
//   stream  halvit-source-client stream --no-audio against the same wall
//
// Both report offer to first decoded frame too, so the controller's own
// share (slot, session, signaling, offer) shows apart from the media path.
// The wall (its API, signaling and answerer) runs in a child process,
// decodes only the codec under test and asks for an offer as soon as the
// client says hello; both sides read the same system-wide monotonic clock.
//
// Needs DISPLAY with a display 0 (a private Xvfb). The screen stands still,
// as a shared desktop mostly does, and is filled once with small blocks of
// random colour, so the first key frame costs what a busy desktop's does
// (HALVIT_BENCH_PLAIN=1 leaves it as it is). HALVIT_BENCH_CLIENT
// names another build of the program for "stream"; HALVIT_BENCH_TARGET=WxH
// has the wall send a capture target of that size at the offer, moving, and
// settled 400 ms later, as a wall placing a new tile does; HALVIT_BENCH_TLS=1
// has the wall and the "ui" variant signal over TLS.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_controller.h"
#include "child_process.h"
#include "clock_stamp.h"
#include "diagnostics/cert_pin_store.h"
#include "wall/app_folder.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"
#include "wall/webrtc_answerer.h"

namespace {

using namespace std::chrono_literals;
using halvit::bench::BenchChild;
using halvit::bench::kCommandFd;
using halvit::bench::kReportFd;
using halvit::bench::readLine;
using halvit::bench::steadyMs;
using halvit::bench::writeLine;
namespace fs = std::filesystem;

constexpr const char* kWallRole = "--serve-wall";

// The windowed program signals over TLS as a wall configures it; the
// "stream" mode has plain signaling only, so it runs without.
bool useTls() {
  const char* tls = std::getenv("HALVIT_BENCH_TLS");
  return tls && std::string(tls) == "1";
}

// ---- The wall process ----

// Reports "port <n>", then "first <hello ms> <offer ms> <decoded ms>" at the
// first decoded frame (monotonic milliseconds), then waits for "quit".
int serveWall(const std::string& codec) {
  halvit::test::TestWall::Options wallOptions;
  wallOptions.tls = useTls();
  halvit::test::TestWall wall(wallOptions);
  std::atomic<std::int64_t> firstDecodedMs{0};
  halvit::test::WebRtcAnswerer::Options options;
  options.videoCodecs = {codec};
  options.onLuma = [&](const std::uint8_t*, int, int, int) {
    std::int64_t none = 0;
    firstDecodedMs.compare_exchange_strong(none, steadyMs());
  };
  halvit::test::WebRtcAnswerer answerer(wall, options);
  // The wall's API beside it, on the same certificate, as one wall host.
  halvit::test::TestWallApi api({.slots = 4});
  api.setSignaling(wall.port(), "/", wallOptions.tls);
  writeLine(kReportFd, "port " + std::to_string(wall.port()));
  writeLine(kReportFd, "api " + std::to_string(api.port()));
  if (!wall.waitForMessages("hello", 1, 60s)) return 1;
  wall.send(R"({"type":"request_reoffer"})");
  // A wall laying out the new tile: a moving capture target at the offer,
  // settled a moment later.
  std::thread layout;
  int targetWidth = 0, targetHeight = 0;
  if (const char* target = std::getenv("HALVIT_BENCH_TARGET");
      target && std::sscanf(target, "%dx%d", &targetWidth, &targetHeight) == 2) {
    layout = std::thread([&wall, targetWidth, targetHeight] {
      if (!wall.waitForMessages("offer", 1, 30s)) return;
      for (const bool settled : {false, true}) {
        wall.send(nlohmann::json{{"type", "set_capture_resolution"}, {"targetWidth", targetWidth},
                                 {"targetHeight", targetHeight}, {"targetFps", 30}, {"settled", settled}}
                      .dump());
        std::this_thread::sleep_for(400ms);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (firstDecodedMs.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  if (layout.joinable()) layout.join();
  if (firstDecodedMs.load() == 0) return 1;
  const auto at = [](const auto& frame) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(frame.at.time_since_epoch()).count();
  };
  std::int64_t helloMs = 0, offerMs = 0;
  for (const auto& connection : wall.connections())
    for (const auto& frame : connection.frames) {
      if (helloMs == 0 && frame.payload.find(R"("type":"hello")") != std::string::npos) helloMs = at(frame);
      if (offerMs == 0 && frame.payload.find(R"("type":"offer")") != std::string::npos) offerMs = at(frame);
    }
  writeLine(kReportFd, "first " + std::to_string(helloMs) + " " + std::to_string(offerMs) + " " +
                           std::to_string(firstDecodedMs.load()));
  readLine(kCommandFd, 120s);
  answerer.stop();
  wall.stop();
  return 0;
}

// ---- The benchmark process ----

struct Timeline {
  std::int64_t helloMs = 0, offerMs = 0, decodedMs = 0;
};

bool readTimeline(BenchChild& wall, Timeline& t) {
  std::istringstream line(wall.read(90s));
  std::string word;
  line >> word >> t.helloMs >> t.offerMs >> t.decodedMs;
  return word == "first" && t.offerMs > 0;
}

// Records the controller's events and waits for one that matches.
class Events {
 public:
  halvit::UiSender sender() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(text);
    };
  }
  template <typename Match>
  bool waitFor(Match match, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& text : texts_) {
          const nlohmann::json e = nlohmann::json::parse(text, nullptr, false);
          if (e.is_object() && match(e)) return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Summed over the iterations; the counters show their means.
struct Sums {
  double startToHello = 0, helloToOffer = 0, offerToFrame = 0;
};

void report(benchmark::State& state, Sums& sums, const Timeline& t, std::int64_t startMs) {
  state.SetIterationTime(static_cast<double>(t.decodedMs - startMs) / 1000.0);
  sums.startToHello += static_cast<double>(t.helloMs - startMs);
  sums.helloToOffer += static_cast<double>(t.offerMs - t.helloMs);
  sums.offerToFrame += static_cast<double>(t.decodedMs - t.offerMs);
}

void BM_ShareToFirstPicture(benchmark::State& state, const std::string& codec,
                            const std::string& variant) {
  const fs::path dir = fs::temp_directory_path() / ("share-picture-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Sums sums;
  for (auto _ : state) {
    BenchChild wall;
    if (!wall.spawn({"/proc/self/exe", kWallRole, codec},
                    {.log = (dir / ("wall-" + variant + "-" + codec + ".log")).string(), .pipes = true}))
      return state.SkipWithError("cannot start the wall process");
    const int port = wall.readPort(20s);
    std::istringstream apiLine(wall.read(20s));
    std::string word;
    int apiPort = 0;
    apiLine >> word >> apiPort;
    if (port == 0 || apiPort == 0) return state.SkipWithError("the wall process did not start");
    Timeline t;

    if (variant == "stream") {
      if (useTls()) return state.SkipWithError("the stream mode has no TLS signaling");
      const char* exe = std::getenv("HALVIT_BENCH_CLIENT");
      BenchChild sender;
      const std::int64_t startMs = steadyMs();
      if (!sender.spawn({exe && *exe ? exe : HALVIT_CLIENT_EXE, "stream", "--signal",
                         "127.0.0.1:" + std::to_string(port), "--no-audio", "--label", "Bench"},
                        {.log = (dir / ("stream-" + codec + ".log")).string(),
                         .pipes = false,
                         .env = {{"HALVIT_DECK_LOG_DIR", (dir / "logs").string()}}}))
        return state.SkipWithError("cannot start the program");
      if (!readTimeline(wall, t)) return state.SkipWithError("no decoded frame from the stream mode");
      report(state, sums, t, startMs);
      continue;
    }

    halvit::test::ScopedAppFolders folders("share-picture-bench");
    // A wall met for the first time: its certificate is pinned afresh.
    halvit::setCertPinStore(nullptr);
    Events events;
    {
      halvit::AppController controller("bench-client", "Bench", "127.0.0.1", apiPort);
      controller.attachUi(events.sender());
      controller.handleMessage(
          nlohmann::json{{"cmd", "setControlHost"}, {"host", "127.0.0.1"}, {"port", apiPort}}.dump());
      if (!events.waitFor([](const auto& e) { return e["event"] == "auth" && e["configured"] == true; }, 30s))
        return state.SkipWithError("the wall API did not answer");
      controller.handleMessage(R"({"cmd":"login","pin":"4321"})");
      if (!events.waitFor([](const auto& e) { return e["event"] == "auth" && e["status"] == "authed"; }, 30s))
        return state.SkipWithError("no sign-in");
      // The restore of the sign-in (nothing saved) is over before the share.
      while (controller.restoring()) std::this_thread::sleep_for(10ms);

      const std::int64_t startMs = steadyMs();
      controller.handleMessage(
          nlohmann::json{{"cmd", "startDisplay"}, {"index", 0}, {"codec", codec}, {"audio", false}}.dump());
      if (!readTimeline(wall, t)) return state.SkipWithError("no decoded frame from the share");
      report(state, sums, t, startMs);
      controller.shutdown();
    }
  }
  state.counters["start_to_hello_ms"] = benchmark::Counter(sums.startToHello, benchmark::Counter::kAvgIterations);
  state.counters["hello_to_offer_ms"] = benchmark::Counter(sums.helloToOffer, benchmark::Counter::kAvgIterations);
  state.counters["offer_to_first_frame_ms"] =
      benchmark::Counter(sums.offerToFrame, benchmark::Counter::kAvgIterations);
}

// Fills the root window with 4x4 blocks of random colour, once.
bool paintBusyDesktop() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  std::mt19937 random(47);
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 4) {
      const std::uint32_t colour = random() & 0xFFFFFFu;
      for (int dy = 0; dy < 4 && y + dy < height; ++dy)
        for (int dx = 0; dx < 4 && x + dx < width; ++dx)
          pixels[static_cast<std::size_t>(y + dy) * width + x + dx] = colour;
    }
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), width, height, 32, 0);
  const Window root = RootWindow(display, screen);
  XPutImage(display, root, DefaultGC(display, screen), image, 0, 0, 0, 0, width, height);
  XSync(display, False);
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XCloseDisplay(display);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == kWallRole) return serveWall(argv[2]);
  const char* plain = std::getenv("HALVIT_BENCH_PLAIN");
  if (!(plain && std::string(plain) == "1") && !paintBusyDesktop()) {
    std::fprintf(stderr, "no X display to paint (DISPLAY)\n");
    return 1;
  }
  for (const char* codec : {"VP8", "VP9", "AV1"})
    for (const char* variant : {"stream", "ui"})
      benchmark::RegisterBenchmark(("BM_ShareToFirstPicture/" + std::string(codec) + "/" + variant).c_str(),
                                   BM_ShareToFirstPicture, std::string(codec), std::string(variant))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
