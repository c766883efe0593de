// The transport against the loopback test wall and its libwebrtc answerer:
// offers, answers, ICE on 127.0.0.1, decoded frames and audio at the wall.
#include "stream/webrtc_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "capture/capture.h"
#include "capture/synthetic_capture.h"
#include "diagnostics/log_capture.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::ReceivedMedia;
using test::TestWall;
using test::WebRtcAnswerer;

// A 440 Hz stereo tone, as loud as a voice.
class ToneSource final : public IAudioSource {
 public:
  bool start() override {
    started = true;
    return startOk;
  }
  void stop() override { stopped = true; }
  int sampleRate() const override { return 48000; }
  int channels() const override { return 2; }
  bool read(std::int16_t* out, std::size_t samples) override {
    for (std::size_t i = 0; i + 1 < samples; i += 2) {
      const auto v = static_cast<std::int16_t>(8000 * std::sin(phase_));
      out[i] = v;
      out[i + 1] = v;
      phase_ += 2 * M_PI * 440 / 48000;
    }
    return true;
  }
  bool startOk = true;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

 private:
  double phase_ = 0;
};

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string threadNames() {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += name + " ";
  }
  return names;
}

bool waitThreadsBackTo(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (threadCount() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The payload names of the video m-line, in offer order.
std::vector<std::string> videoCodecsOf(const std::string& sdp) {
  std::vector<std::string> names;
  std::istringstream in(sdp);
  std::string line;
  std::vector<std::string> pts;
  bool video = false;
  std::map<std::string, std::string> rtpmap;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      video = line.rfind("m=video", 0) == 0;
      if (video) {
        std::istringstream m(line);
        std::string word;
        for (int i = 0; m >> word; ++i) {
          if (i >= 3) pts.push_back(word);
        }
      }
    } else if (video && line.rfind("a=rtpmap:", 0) == 0) {
      const auto space = line.find(' ');
      rtpmap[line.substr(9, space - 9)] = line.substr(space + 1, line.find('/') - space - 1);
    }
  }
  for (const auto& pt : pts) names.push_back(rtpmap[pt]);
  return names;
}

TransportConfig configFor(const TestWall& wall, const std::string& codec) {
  TransportConfig config;
  config.signalHost = "127.0.0.1";
  config.signalPort = wall.port();
  config.clientId = "client-1";
  config.clientLabel = "Test Client";
  config.streamId = "stream-1";
  config.streamLabel = "Synthetic";
  config.codec = codec;
  config.encoderPreference = "software";
  return config;
}

// A synthetic source feeding the transport.
struct Feed {
  explicit Feed(WebRtcTransport& transport, int width = 640, int height = 360)
      : capture(width, height, 30, 0, "test", "") {
    capture.setBgraCallback([&transport](const std::uint8_t* p, int w, int h, int stride,
                                         std::int64_t ts) {
      transport.pushBgraFrame(p, w, h, stride, ts);
    });
    capture.start();
  }
  ~Feed() { capture.stop(); }
  SyntheticCapture capture;
};

// Ticks the transport once a second while alive, as its owner would.
struct Ticker {
  explicit Ticker(WebRtcTransport& t)
      : thread([this, &t] {
          while (!done) {
            t.tick();
            for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Ticker() {
    done = true;
    thread.join();
  }
  std::atomic<bool> done{false};
  std::thread thread;
};

bool decodedFrames(const ReceivedMedia& m, long long count, const std::string& codec) {
  return m.connected && m.videoFrames >= count && m.lastCodec == codec;
}

TEST(WebRtcTransport, StreamsEachCodecWithAudioAndStopsCleanly) {
  for (const std::string codec : {"VP8", "VP9", "AV1"}) {
    SCOPED_TRACE(codec);
    testing::LogCapture log("transport_" + codec);
    const int threadsBefore = threadCount();
    {
      TestWall wall;
      WebRtcAnswerer answerer(wall);
      ToneSource tone;
      std::atomic<int> mediaUp{0};
      WebRtcTransport transport;
      transport.audioSource = &tone;
      transport.onMediaConnected = [&](bool up) {
        if (up) ++mediaUp;
      };
      ASSERT_TRUE(transport.start(configFor(wall, codec == "VP9" ? "auto" : codec)));
      ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
      Feed feed(transport);
      Ticker ticker(transport);
      ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
      ASSERT_TRUE(answerer.waitFor([&](const ReceivedMedia& m) { return decodedFrames(m, 20, codec); },
                                   20s))
          << "frames " << answerer.media().videoFrames << " codec " << answerer.media().lastCodec;
      const std::vector<std::string> offered = videoCodecsOf(answerer.lastOffer());
      ASSERT_FALSE(offered.empty());
      EXPECT_EQ(offered.front(), codec);
      EXPECT_EQ(wall.messagesOfType("offer").size(), 1u);
      ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) {
        return m.audioFrames >= 50 && m.audioPeak > 2000;
      }, 10s)) << "audio frames " << answerer.media().audioFrames;
      const ReceivedMedia media = answerer.media();
      EXPECT_EQ(media.width, 640);
      EXPECT_EQ(media.height, 360);
      EXPECT_EQ(media.audioChannels, 2);
      EXPECT_GT(answerer.audioPacketsReceived(), 20);
      EXPECT_GE(mediaUp.load(), 1);
      EXPECT_TRUE(transport.mediaConnected());
      // The statistics tick reports the host path and the captured size.
      EXPECT_TRUE(wall.waitForMessages("stream_path", 1, 5s));
      EXPECT_TRUE(wall.waitForMessages("capture_config", 1, 5s));
      EXPECT_GT(transport.capturedFps(), 10);
      const auto sentBy = std::chrono::steady_clock::now() + 8s;
      while (transport.sentKbps() == 0 && std::chrono::steady_clock::now() < sentBy) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_GT(transport.sentKbps(), 0);
      // What the negotiation and the policies said on the way.
      for (const std::string line :
           {"preferred video codec = " + codec, std::string("GCC start estimate = "),
            "answer applied, negotiated video codec = " + codec,
            "capture ceiling " + std::string(codec == "VP8" ? "4096" : "8192") +
                " px per axis for " + codec,
            std::string("capture pixel format = I420"),
            std::string("ICE path is direct (host-host) - LAN bitrate floor active"),
            std::string("kbps (estimate seeded to it)"), std::string("media path: local host"),
            std::string("caps: bitrate=")}) {
        EXPECT_FALSE(log.waitForLines(line).empty()) << line;
      }
      transport.stop();
      transport.stop();
      EXPECT_TRUE(tone.stopped);
      EXPECT_FALSE(transport.mediaConnected());
    }
    EXPECT_TRUE(waitThreadsBackTo(threadsBefore, 5s))
        << threadCount() << " threads, " << threadsBefore << " before: " << threadNames();
  }
}

TEST(WebRtcTransport, ReofferGateAndRenegotiationOnTheSamePeerConnection) {
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  ToneSource tone;
  WebRtcTransport transport;
  transport.audioSource = &tone;
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  Feed feed(transport);
  // A burst: only the first request makes an offer.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return decodedFrames(m, 10, "VP8"); },
                               20s));
  EXPECT_EQ(wall.messagesOfType("offer").size(), 1u);
  EXPECT_EQ(transport.offerCount(), 1);
  // Later, a renegotiation: a new offer on the same peer connection.
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(wall.waitForMessages("offer", 2, 5s));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.offers == 2; }, 5s));
  const long long before = answerer.media().videoFrames;
  ASSERT_TRUE(answerer.waitFor(
      [&](const ReceivedMedia& m) { return m.videoFrames >= before + 10 && m.connected; }, 10s));
  EXPECT_EQ(answerer.media().peerConnections, 1);
  EXPECT_EQ(wall.connectionCount(), 1u);

  // Private: the wall hears silence; live again: the tone.
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.audioPeak > 2000; }, 5s));
  transport.setAudioPrivate(true);
  std::this_thread::sleep_for(500ms);
  answerer.resetAudioPeak();
  std::this_thread::sleep_for(700ms);
  EXPECT_LT(answerer.media().audioPeak, 200);
  transport.setAudioPrivate(false);
  EXPECT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.audioPeak > 2000; }, 5s));
}

// Answers and renegotiation requests racing each other on the client's two
// threads (the signaling reader and the library's signaling thread) must
// neither deadlock nor leave more than one offer outstanding.
TEST(WebRtcTransport, ReoffersRacingAnswerCompletionsNeverDeadlock) {
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  TransportTimings timings;
  timings.reofferGapNs = 0;  // only the outstanding offer gates
  auto transport = std::make_unique<WebRtcTransport>(timings);
  ASSERT_TRUE(transport->start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  Feed feed(*transport);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (i % 7) * 3));
  }
  // Every offer the client made was answered, one at a time.
  ASSERT_TRUE(answerer.waitFor(
      [&](const ReceivedMedia& m) {
        return m.offers == static_cast<int>(wall.messagesOfType("offer").size()) && m.connected;
      },
      20s));
  EXPECT_GE(wall.messagesOfType("offer").size(), 2u);
  EXPECT_EQ(answerer.media().peerConnections, 1);
  const long long before = answerer.media().videoFrames;
  EXPECT_TRUE(answerer.waitFor(
      [&](const ReceivedMedia& m) { return m.videoFrames >= before + 10; }, 10s));
  auto stopped = std::async(std::launch::async, [&] { transport->stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST(WebRtcTransport, NotLiveAfterTheOfferForcesAFreshSignalingConnection) {
  TestWall wall;
  WebRtcAnswerer::Options options;
  options.withholdCandidates = true;
  WebRtcAnswerer answerer(wall, options);
  TransportTimings timings;
  timings.livenessUs = 1500000;
  WebRtcTransport transport(timings);
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  Feed feed(transport);

  // Candidates before any offer wait, at most 256 of them.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(wall.send(
        R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0,"sdpMid":"0","type":"ice_candidate"})"));
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (transport.pendingRemoteCandidateCount() < 256 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(transport.pendingRemoteCandidateCount(), 256u);

  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.offers == 1; }, 5s));
  // Applied (and, not parsing, dropped) once the answer is set.
  const auto applied = std::chrono::steady_clock::now() + 5s;
  while (transport.pendingRemoteCandidateCount() != 0 && std::chrono::steady_clock::now() < applied) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(transport.pendingRemoteCandidateCount(), 0u);
  // No candidates, no connection: the client redials after the liveness period.
  ASSERT_TRUE(wall.waitForConnections(2, 6s));
  EXPECT_FALSE(transport.mediaConnected());
  ASSERT_TRUE(wall.waitForMessages("hello", 2, 5s));

  // The reconnect reset the negotiation: the next request is taken at once
  // and builds a new peer connection that connects.
  answerer.setWithholdCandidates(false);
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor(
      [](const ReceivedMedia& m) { return m.peerConnections == 2 && decodedFrames(m, 10, "VP8"); },
      20s));
  EXPECT_EQ(transport.offerCount(), 2);
  EXPECT_TRUE(transport.mediaConnected());
}

TEST(WebRtcTransport, PassthroughAnsweredWithAnotherCodecIsAFailedNegotiation) {
  TestWall wall;
  WebRtcAnswerer::Options options;
  options.videoCodecs = {"VP8"};
  WebRtcAnswerer answerer(wall, options);
  WebRtcTransport transport;
  std::atomic<bool> failed{false};
  std::string negotiated;
  std::mutex mutex;
  transport.onNegotiationFailed = [&](const std::string& codec) {
    std::lock_guard<std::mutex> lock(mutex);
    negotiated = codec;
    failed = true;
  };
  TransportConfig config = configFor(wall, "AV1");
  config.passthrough = true;
  config.passthroughBitrateBps = 3000000;
  ASSERT_TRUE(transport.start(config));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.offers == 1; }, 5s));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!failed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(transport.negotiationFailed());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(negotiated, "VP8");
}

}  // namespace
}  // namespace halvit
