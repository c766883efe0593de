// One 1920x1080 30 fps synthetic stream to the loopback test wall per codec:
// frames decoded at the wall over frames pushed, capture-to-decode latency
// (a millisecond stamp drawn into each frame and read back from the decoded
// picture), and the sender's CPU time per second of stream.
//
// The wall runs in a child process of this program, so the sender's CPU
// time is its own process's, with nothing of the wall's libwebrtc threads
// mixed in. Both sides stamp and read the same system-wide monotonic clock.
// HALVIT_BENCH_SECONDS shortens the measured window (30 s).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "clock_stamp.h"
#include "stream/webrtc_transport.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kWallRole = "--serve-wall";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
using halvit::bench::drawStamp;
using halvit::bench::kCommandFd;
using halvit::bench::kReportFd;
using halvit::bench::readLine;
using halvit::bench::readStamp;
using halvit::bench::steadyMs;
using halvit::bench::writeLine;

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

// The child: a test wall with its answerer. Asks for an offer once the
// client said hello, reports "ready" at the first decoded frame, and counts
// decoded frames and stamp latencies between "begin" and "end".
int serveWall() {
  halvit::test::TestWall wall;
  std::mutex latencyMutex;
  std::vector<std::int64_t> latencies;
  std::atomic<bool> measuring{false};
  halvit::test::WebRtcAnswerer::Options options;
  options.onLuma = [&](const std::uint8_t* y, int stride, int width, int) {
    if (!measuring) return;
    const auto now = static_cast<std::uint32_t>(steadyMs());
    const auto latency = static_cast<std::int32_t>(now - readStamp(y, stride, width));
    if (latency < 0 || latency > 10000) return;  // a misread stamp
    std::lock_guard<std::mutex> lock(latencyMutex);
    latencies.push_back(latency);
  };
  halvit::test::WebRtcAnswerer answerer(wall, options);
  writeLine(kReportFd, "port " + std::to_string(wall.port()));
  if (!wall.waitForMessages("hello", 1, 10s)) return 1;
  wall.send(R"({"type":"request_reoffer"})");
  if (!answerer.waitFor([](const halvit::test::ReceivedMedia& m) { return m.videoFrames > 0; },
                        30s)) {
    return 1;
  }
  writeLine(kReportFd, "ready");
  if (readLine(kCommandFd, 60s) != "begin") return 1;
  const long long before = answerer.media().videoFrames;
  measuring = true;
  if (readLine(kCommandFd, 600s) != "end") return 1;
  measuring = false;
  const halvit::test::ReceivedMedia media = answerer.media();
  std::int64_t median = -1;
  {
    std::lock_guard<std::mutex> lock(latencyMutex);
    if (!latencies.empty()) {
      std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2,
                       latencies.end());
      median = latencies[latencies.size() / 2];
    }
  }
  writeLine(kReportFd, "result " + std::to_string(media.videoFrames - before) + " " +
                           std::to_string(median) + " " + std::to_string(media.width) + " " +
                           std::to_string(media.height) + " " +
                           (media.lastCodec.empty() ? "-" : media.lastCodec));
  readLine(kCommandFd, 60s);  // "quit" or the parent's end
  answerer.stop();
  wall.stop();
  return 0;
}

int measuredSeconds() {
  const char* env = std::getenv("HALVIT_BENCH_SECONDS");
  return env ? std::max(1, std::atoi(env)) : 30;
}

void BM_Stream1080p30(benchmark::State& state, const std::string& codec) {
  const int window = measuredSeconds();
  for (auto _ : state) {
    halvit::bench::BenchChild wall;
    if (!wall.spawn({"/proc/self/exe", kWallRole}, {.log = "", .pipes = true})) {
      state.SkipWithError("cannot start the wall process");
      return;
    }
    const int port = wall.readPort(10s);
    if (port == 0) {
      state.SkipWithError("the wall process did not start");
      return;
    }

    halvit::TransportConfig config;
    config.signalHost = "127.0.0.1";
    config.signalPort = port;
    config.clientId = "bench-client";
    config.clientLabel = "Bench";
    config.streamId = "bench-stream";
    config.streamLabel = "Synthetic 1080p";
    config.codec = codec;
    config.encoderPreference = "software";
    halvit::WebRtcTransport transport;
    if (!transport.start(config)) {
      state.SkipWithError("the transport did not connect");
      return;
    }

    // The frame producer: a gradient with a moving box and the stamp, 30 fps.
    std::atomic<bool> running{true};
    std::atomic<bool> measuring{false};
    std::atomic<long long> pushed{0};
    std::thread producer([&] {
      std::vector<std::uint8_t> base(static_cast<std::size_t>(kWidth) * kHeight * 4);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          std::uint8_t* p = &base[(static_cast<std::size_t>(y) * kWidth + x) * 4];
          p[0] = static_cast<std::uint8_t>(x / 8);
          p[1] = static_cast<std::uint8_t>(y / 5);
          p[2] = static_cast<std::uint8_t>((x + y) / 12);
          p[3] = 255;
        }
      }
      std::vector<std::uint8_t> frame(base.size());
      auto next = std::chrono::steady_clock::now();
      for (long long n = 0; running; ++n) {
        std::memcpy(frame.data(), base.data(), frame.size());
        const int boxX = static_cast<int>((n * 12) % (kWidth - 200));
        for (int y = 400; y < 600; ++y) {
          std::memset(&frame[(static_cast<std::size_t>(y) * kWidth + boxX) * 4], 0xE0, 200 * 4);
        }
        drawStamp(frame.data(), kWidth * 4, static_cast<std::uint32_t>(steadyMs()));
        transport.pushBgraFrame(frame.data(), kWidth, kHeight, kWidth * 4,
                                std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
        if (measuring) ++pushed;
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
      }
    });
    clockid_t producerClock{};
    pthread_getcpuclockid(producer.native_handle(), &producerClock);
    // The owner's statistics tick, once a second.
    std::thread ticker([&] {
      while (running) {
        transport.tick();
        for (int i = 0; i < 20 && running; ++i) std::this_thread::sleep_for(50ms);
      }
    });

    const bool ready = wall.read(40s) == "ready";
    std::string result;
    double senderCpu = 0, producerCpu = 0;
    if (ready) {
      std::this_thread::sleep_for(3s);  // warm-up: the encoder settles on its rate
      const double cpuBefore = processCpuSeconds();
      const double producerBefore = seconds(producerClock);
      measuring = true;
      wall.send("begin");
      std::this_thread::sleep_for(std::chrono::seconds(window));
      wall.send("end");
      measuring = false;
      senderCpu = processCpuSeconds() - cpuBefore;
      producerCpu = seconds(producerClock) - producerBefore;
      result = wall.read(10s);
    }
    running = false;
    producer.join();
    ticker.join();
    transport.stop();
    if (!ready || result.rfind("result ", 0) != 0) {
      state.SkipWithError("no decoded video at the wall");
      return;
    }

    std::istringstream fields(result);
    long long decoded = 0, median = -1;
    int width = 0, height = 0;
    std::string word, decodedCodec;
    fields >> word >> decoded >> median >> width >> height >> decodedCodec;
    const long long sent = pushed.load();
    state.counters["pushed"] = static_cast<double>(sent);
    state.counters["decoded"] = static_cast<double>(decoded);
    state.counters["decoded_ratio"] = sent ? static_cast<double>(decoded) / sent : 0.0;
    state.counters["median_latency_ms"] = static_cast<double>(median);
    // The whole sending process per second of stream, and the share of it
    // that only draws the synthetic frames.
    state.counters["sender_cpu_s_per_s"] = senderCpu / window;
    state.counters["producer_cpu_s_per_s"] = producerCpu / window;
    state.counters["height"] = height;
    state.SetLabel(decodedCodec + " " + std::to_string(width) + "x" + std::to_string(height));
  }
}

BENCHMARK_CAPTURE(BM_Stream1080p30, VP8, std::string("VP8"))
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream1080p30, VP9, std::string("VP9"))
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream1080p30, AV1, std::string("AV1"))
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kWallRole) == 0) return serveWall();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
