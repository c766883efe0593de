// The test wall as a program: the signaling wall, its WebRTC answerer and
// its HTTPS API on loopback. It asks every client that says hello for an
// offer, and on SIGINT/SIGTERM (or after --seconds) prints what it received.
//
//   halvit-test-wall [--seconds N] [--pin PIN] [--codec VP8|VP9|AV1|H264] [--ipv6]
//
// The first line on stdout is "listening on 127.0.0.1:<port>" (signaling),
// the second "api on 127.0.0.1:<port> pin <PIN>" (whose source
// configuration names the signaling port, without TLS); both on [::1] with
// --ipv6. The third
// "discovery on 127.0.0.2:<port>": signed offers for the discover mode of the
// tests' build of the client (halvit-source-client-seams) run with
// HALVIT_DISCOVERY_TEST_NETWORK=
// "interface=127.0.0.1/255.255.255.0;group=127.0.0.2;port=<port>".
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "wall/test_discovery_wall.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"
#include "wall/webrtc_answerer.h"

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop = true; }

constexpr const char* kUsage =
    "usage: halvit-test-wall [--seconds N] [--pin PIN] [--codec VP8|VP9|AV1|H264] [--ipv6]\n"
    "A wall on loopback: signaling with a WebRTC answerer, the HTTPS API and signed\n"
    "discovery offers. Asks every client that says hello for an offer; on Ctrl+C\n"
    "(or after --seconds) prints what it received.\n"
    "  --seconds N   stop after N seconds (default: run until Ctrl+C)\n"
    "  --pin PIN     the PIN the API takes at sign-in (default 4321)\n"
    "  --codec name  the only video codec the answerer accepts (default: any)\n"
    "  --ipv6        signaling and API listen on ::1 instead of 127.0.0.1\n"
    "Prints \"listening on 127.0.0.1:<port>\" (signaling), \"api on 127.0.0.1:<port> pin <PIN>\"\n"
    "and \"discovery on 127.0.0.2:<port>\" (for the discover mode of the tests' build of the\n"
    "client, halvit-source-client-seams, run with\n"
    "HALVIT_DISCOVERY_TEST_NETWORK=\"interface=127.0.0.1/255.255.255.0;group=127.0.0.2;port=<port>\").\n";

bool isValueOption(const char* arg) {
  return std::strcmp(arg, "--seconds") == 0 || std::strcmp(arg, "--pin") == 0 ||
         std::strcmp(arg, "--codec") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  using halvit::test::ReceivedMedia;
  int seconds = 0;
  bool ipv6 = false;
  halvit::test::TestWallApi::Options apiOptions;
  halvit::test::WebRtcAnswerer::Options answererOptions;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--ipv6") == 0) {
      ipv6 = true;
      continue;
    }
    if (!isValueOption(argv[i]) || i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s\n%s", isValueOption(argv[i]) ? "no value for" : "unknown option",
                   argv[i], kUsage);
      return 64;
    }
    ++i;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--pin") == 0) apiOptions.pin = argv[i + 1];
    // The only video codec the wall accepts, so a client must send that one.
    if (std::strcmp(argv[i], "--codec") == 0) answererOptions.videoCodecs = {argv[i + 1]};
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  apiOptions.ipv6 = ipv6;
  halvit::test::TestWall wall({.ipv6 = ipv6});
  halvit::test::WebRtcAnswerer answerer(wall, answererOptions);
  halvit::test::TestWallApi api(apiOptions);
  api.setSignaling(wall.port(), "/signal", false);
  const char* loopback = ipv6 ? "[::1]" : "127.0.0.1";
  std::printf("listening on %s:%d\n", loopback, wall.port());
  std::printf("api on %s:%d pin %s\n", loopback, api.port(), apiOptions.pin.c_str());
  halvit::test::TestDiscoveryWall::Options discoveryOptions;
  discoveryOptions.apiPort = api.port();
  discoveryOptions.signer = &api;
  halvit::test::TestDiscoveryWall discovery(discoveryOptions);
  std::printf("discovery on 127.0.0.2:%d\n", discovery.port());
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::size_t hellosAnswered = 0;
  halvit::test::HelloAnswers hellos(wall);
  long long audioPackets = 0;
  auto nextStats = std::chrono::steady_clock::now();
  while (!gStop && (seconds <= 0 || std::chrono::steady_clock::now() < deadline)) {
    // The wall decides when a client offers: at once, for every hello.
    hellosAnswered += hellos.answer();
    // Audio packets are read from the live peer connection's statistics;
    // keep the highest count seen in case the client is already gone at the end.
    if (std::chrono::steady_clock::now() >= nextStats) {
      audioPackets = std::max(audioPackets, answerer.audioPacketsReceived());
      nextStats = std::chrono::steady_clock::now() + 1s;
    }
    std::this_thread::sleep_for(100ms);
  }
  audioPackets = std::max(audioPackets, answerer.audioPacketsReceived());
  const ReceivedMedia media = answerer.media();
  answerer.stop();
  api.stop();
  wall.stop();

  std::printf("wall: connections=%zu hellos=%zu offers=%d connected=%d\n", wall.connectionCount(),
              hellosAnswered, media.offers, media.connected ? 1 : 0);
  std::printf("video: frames decoded=%lld codec=%s resolution=%dx%d\n", media.videoFrames,
              media.lastCodec.empty() ? "-" : media.lastCodec.c_str(), media.width, media.height);
  std::printf("audio: packets=%lld decoded blocks=%lld channels=%d peak=%d\n", audioPackets,
              media.audioFrames, media.audioChannels, media.audioPeak);
  return media.videoFrames > 0 ? 0 : 1;
}
