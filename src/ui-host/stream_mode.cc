#include "ui-host/stream_mode.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "capture/bgra_sink.h"
#include "capture/capture.h"
#include "capture/capture_factory.h"
#include "diagnostics/log.h"
#include "stream/webrtc_transport.h"
#include "ui-host/command_line.h"
#include "ui-host/command_usage.h"
#include "ui-host/headless_wall_end.h"
#include "ui-host/stream_file_mode.h"
#include "wall/client_settings.h"
#include "wall/host_port.h"

namespace halvit {

namespace {

// Set once, never cleared: the process ends after the mode stops.
std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int signal) {
  onConsoleCtrl(signal == SIGINT ? kCtrlCEvent : kCtrlCloseEvent);
}

static_assert(kMaxCaptureFps == 240, "the usage lines name the highest frame rate");

bool readInt(int argc, char** argv, const char* name, const char* fallback, int low, int high,
             int& out, std::string& error) {
  const std::string text = argValue(argc, argv, name, fallback);
  const auto value = parseWholeIntOption(text);
  if (!value) {
    error = std::string("invalid value for ") + name + ": " + quotedArgument(text) + " is not a number";
    return false;
  }
  if (*value < low || *value > high) {
    error = std::string("invalid value for ") + name + ": " + echoedArgument(text) + " is outside " +
            std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  out = *value;
  return true;
}

// "--signal": [scheme://]host[:port][/path], read as every address is
// (readWallAddress): the WebSocket schemes and their HTTP spellings, each
// dialled as it says; a host that is no host name or address, or a port
// that is none, is refused rather than guessed.
bool readSignalEndpoint(const std::string& text, HeadlessOptions& options, std::string& error) {
  const auto refuse = [&](const std::string& problem) {
    error = "invalid value for --signal: " + quotedArgument(text) + ": " + problem;
    return false;
  };
  int port = options.signalPort;
  const WallAddress address = readWallAddress(text, port);
  if (!address.problem.empty()) return refuse(address.problem);
  if (!address.rest.empty()) {
    const std::string path = address.rest.substr(0, address.rest.find('#'));
    if (!path.empty() && path.front() != '/')
      return refuse("the path after the address begins with \"/\"");
    // "ws://host//path" is a scheme typed twice or a path mistyped.
    if (path.starts_with("//")) return refuse("the path begins with \"//\"");
    // A space or a control character (a pasted line break) in the path is
    // a mistake, not a name; other characters go out percent-encoded.
    if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
      return refuse("the path holds a space or a control character (a space is written %20)");
    if (!path.empty()) options.signalPath = path;
  }
  options.signalTls = address.scheme == "wss" || address.scheme == "https";
  options.signalHost = address.host;
  options.signalPort = port;
  return true;
}

}  // namespace

bool onConsoleCtrl(int event) {
  if (event == kCtrlCEvent || event == kCtrlCloseEvent) {
    gStop.exchange(true);
    return true;
  }
  return false;
}

void installConsoleCtrlHandler() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool headlessStopRequested() { return gStop.load(); }

AbortOnStop::AbortOnStop(std::function<void()> abort)
    : thread_([this, abort = std::move(abort)] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag is set by a signal handler, which cannot notify: polled.
        while (!done_) {
          if (gStop.load()) {
            abort();
            return;
          }
          wake_.wait_for(lock, std::chrono::milliseconds(20));
        }
      }) {}

AbortOnStop::~AbortOnStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::string newUuidV4() {
  // The whole generator state from the random device, not one 32-bit seed:
  // ids of many clients must not collide.
  std::random_device device;
  std::array<std::uint32_t, std::mt19937_64::state_size * 2> seed;
  std::generate(seed.begin(), seed.end(), std::ref(device));
  std::seed_seq sequence(seed.begin(), seed.end());
  std::mt19937_64 generator(sequence);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx";
  for (char& c : id) {
    if (c == 'x') c = kHex[generator() & 0xF];
  }
  return id;
}

bool readHeadlessOptions(int argc, char** argv, HeadlessOptions& options, std::string& error) {
  if (std::string problem = argumentProblem(argc, argv, 2, streamOptionSpecs()); !problem.empty()) {
    error = std::move(problem);
    return false;
  }
  options.signalHost.clear();
  options.signalPort = 8080;
  options.signalPath = "/signal";
  options.signalTls = false;
  if (!readSignalEndpoint(argValue(argc, argv, "--signal", "127.0.0.1:8080"), options, error))
    return false;
  if (!readInt(argc, argv, "--output", "0", 0, INT_MAX, options.output, error)) return false;
  if (!readInt(argc, argv, "--fps", "30", 1, kMaxCaptureFps, options.fps, error)) return false;
  options.cursor = !hasArg(argc, argv, "--no-cursor");
  options.audio = !hasArg(argc, argv, "--no-audio");
  options.label = argValue(argc, argv, "--label", "Feedlink");
  options.stun = argValue(argc, argv, "--stun", kDefaultStunServerUrl);
  options.file = argValue(argc, argv, "--file", "");
  if (options.file.empty() && hasArg(argc, argv, "--file")) {
    // Without its path the file would silently become the whole desktop.
    error = "--file needs the path of a video file";
    return false;
  }
  options.live = hasArg(argc, argv, "--live");
  options.codec = argValue(argc, argv, "--codec", "");
  if (hasArg(argc, argv, "--codec")) {
    std::string upper = options.codec;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "H.264") upper = "H264";
    // A name no encoder has would be dropped in silence for the transport's choice.
    if (upper != "VP8" && upper != "VP9" && upper != "AV1" && upper != "H264") {
      error = "invalid value for --codec: " + quotedArgument(options.codec) + " is not vp8, vp9, av1 or h264";
      return false;
    }
  }
  return true;
}

TransportConfig headlessTransportConfig(const HeadlessOptions& options) {
  TransportConfig config;
  config.signalHost = options.signalHost;
  config.signalPort = options.signalPort;
  config.signalPath = options.signalPath;
  config.useTls = options.signalTls;
  config.clientId = newUuidV4();
  config.clientLabel = options.label;
  config.streamId = newUuidV4();
  config.streamLabel = options.label;
  config.sourceType = "screen";
  config.defaultIceServerUrl = options.stun;
  return config;
}

int runHeadless(int argc, char** argv) {
  using namespace std::chrono_literals;
  installConsoleCtrlHandler();
  // A stop ends a wait for another process's settings lock at once.
  setSettingsLockStop(headlessStopRequested);

  HeadlessOptions options;
  std::string error;
  if (!readHeadlessOptions(argc, argv, options, error)) {
    return usageError(error, streamUsage());
  }
  const TransportConfig config = headlessTransportConfig(options);

  std::printf("Halvit Feedlink Client (headless)\n");
  // An IPv6 host in brackets: the form --signal takes back.
  std::printf("  signal=%s:%d  output=%d  fps=%d  cursor=%d  audio=%d\n", urlHost(config.signalHost).c_str(),
              config.signalPort, options.output, options.fps, options.cursor ? 1 : 0,
              options.audio ? 1 : 0);
  // The line above is the endpoint as plain ws to "/signal"; anything else is said.
  if (config.useTls || config.signalPath != "/signal")
    std::printf("  endpoint=%s://%s:%d%s\n", config.useTls ? "wss" : "ws",
                urlHost(config.signalHost).c_str(), config.signalPort, config.signalPath.c_str());
  // Stopped while the process started up: nothing is started.
  if (gStop.load()) return 0;

  if (!options.file.empty()) return streamVideoFile(options, config);

  std::unique_ptr<ICapture> capture = createDisplayCapture(options.output, options.cursor, options.fps);
  if (!capture) {
    std::fprintf(stderr, "capture create failed\n");
    return 3;
  }
  // Declared before the transport so it is destroyed after it: the
  // transport's audio pump reads it until the transport has stopped.
  std::unique_ptr<IAudioSource> loopback;
  auto transport = std::make_unique<WebRtcTransport>();
  if (options.audio) {
    loopback = createSystemLoopback();
    if (loopback) transport->audioSource = loopback.get();
  }
  // The wall ending the session ends the mode: its stop with 0, an error
  // with the code of a session that did not start.
  HeadlessWallEnd wallEnd;
  wallEnd.wire(*transport);
  WebRtcTransport* sink = transport.get();
  wireBgraSink(*capture, [sink](const std::uint8_t* bgra, int width, int height, int stride,
                                std::int64_t timestampUs) {
    sink->pushBgraFrame(bgra, width, height, stride, timestampUs);
  });

  // A capture that ends on its own (its display or the X server went away)
  // ends the mode as a capture failure, through the same stop as Ctrl+C.
  std::atomic<bool> captureEnded{false};
  capture->setEndedCallback([&captureEnded] { captureEnded.store(true); });

  int exitCode = 0;
  bool started = false;
  {
    // Ctrl+C while the wall is being reached (or does not answer) ends the wait.
    AbortOnStop abort([sink] { sink->abortStart(); });
    started = transport->start(config);
  }
  if (!started) {
    if (!gStop.load()) {
      std::fprintf(stderr, "transport start failed\n");
      exitCode = 2;
    }
  } else if (gStop.load()) {
    // Stopped while the wall was reached: the capture is not started.
  } else if (!capture->start()) {
    std::fprintf(stderr, "capture start failed\n");
    exitCode = 3;
  } else {
    std::printf("streaming - Ctrl+C to stop\n");
    std::fflush(stdout);
    // The transport's statistics step once a second, as the file path takes
    // it: it runs the sender caps and tells the wall the capture size and
    // media path. The stop flag and the wall's end are polled every 250 ms.
    auto nextTick = std::chrono::steady_clock::now() + 1s;
    while (!gStop.load() && !wallEnd.ended() && !captureEnded.load()) {
      std::this_thread::sleep_for(250ms);
      if (std::chrono::steady_clock::now() < nextTick) continue;
      nextTick += 1s;
      transport->tick();
    }
    if (wallEnd.ended()) {
      exitCode = wallEnd.code();
    } else if (captureEnded.load() && !gStop.load()) {
      std::fprintf(stderr, "capture ended\n");
      logLine("error", "capture ended: its display or the X server went away; the stream stops");
      exitCode = 3;
    }
  }
  // Frames stop before the transport goes; the transport ends before the
  // sound it reads.
  capture->stop();
  transport->stop();
  transport.reset();
  loopback.reset();
  capture.reset();
  return exitCode;
}

}  // namespace halvit
