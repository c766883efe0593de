// The transport against the loopback test wall and its libwebrtc answerer:
// offers, answers, ICE on 127.0.0.1, decoded frames and audio at the wall.
#include "stream/webrtc_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/video/i420_buffer.h"
#include "api/video_codecs/video_encoder.h"
#include "capture/capture.h"
#include "encode/av1_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "rtc_base/logging.h"
#include "capture/synthetic_capture.h"
#include "support/log_capture.h"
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
      // Video send-only; audio in the library's default direction, stereo Opus.
      const std::string offer = answerer.lastOffer();
      const auto audioAt = offer.find("m=audio");
      const auto videoAt = offer.find("m=video");
      ASSERT_NE(audioAt, std::string::npos);
      ASSERT_NE(videoAt, std::string::npos);
      const std::string videoSection = offer.substr(videoAt, audioAt > videoAt ? audioAt - videoAt : std::string::npos);
      const std::string audioSection = offer.substr(audioAt, videoAt > audioAt ? videoAt - audioAt : std::string::npos);
      EXPECT_NE(videoSection.find("a=sendonly"), std::string::npos);
      EXPECT_NE(audioSection.find("a=sendrecv"), std::string::npos);
      EXPECT_NE(audioSection.find("stereo=1"), std::string::npos);
      EXPECT_NE(audioSection.find("opus/48000/2"), std::string::npos);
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
            std::string("media path: local host"),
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

// What the library itself logs at error level while alive.
class LibraryErrors final : public rtc::LogSink {
 public:
  LibraryErrors() { rtc::LogMessage::AddLogToStream(this, rtc::LS_ERROR); }
  ~LibraryErrors() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += message;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(WebRtcTransport, TheFirstSendStreamStartsWithTheCeiling) {
  LibraryErrors errors;
  testing::LogCapture log("transport_first_caps");
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  WebRtcTransport transport;
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  Feed feed(transport);  // no statistics tick: nothing applies the caps later
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return decodedFrames(m, 10, "VP8"); },
                               20s));
  EXPECT_FALSE(log.waitForLines("caps: bitrate=").empty());
  // A send stream made without a ceiling is logged by the library with a
  // maximum of -1.
  EXPECT_EQ(errors.text().find("Initial encoder max bitrate"), std::string::npos)
      << errors.text();
  transport.stop();
}

// A wall that decodes one codec answers the client's default offer with it
// and the pictures arrive. VP8 and VP9 are protected with RED whenever the
// answer keeps it, and a wall's receive stream made before its answer must
// not drop them.
TEST(WebRtcTransport, AWallDecodingOneCodecReceivesIt) {
  for (const std::string codec : {"VP8", "VP9"}) {
    SCOPED_TRACE(codec);
    TestWall wall;
    WebRtcAnswerer::Options options;
    options.videoCodecs = {codec};
    WebRtcAnswerer answerer(wall, options);
    WebRtcTransport transport;
    ASSERT_TRUE(transport.start(configFor(wall, "auto")));
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
    Feed feed(transport);
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    EXPECT_TRUE(answerer.waitFor(
        [&](const ReceivedMedia& m) { return decodedFrames(m, 10, codec); }, 20s))
        << "frames " << answerer.media().videoFrames;
    const std::vector<std::string> answered = videoCodecsOf(answerer.lastAnswer());
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered.front(), codec);
    transport.stop();
  }
}

// The LAN floor raises the encoder's minimum, which re-initialises an
// encoder still coding its first key frame: it waits until a frame is out.
// The start estimate here is the one of a picture of unknown size, above
// this picture's target: the path has carried the target once frames come.
TEST(WebRtcTransport, TheLanFloorWaitsForTheFirstEncodedFrame) {
  testing::LogCapture log("transport_floor_after_first_frame");
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  WebRtcTransport transport;
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.connected; }, 20s));
  {
    // Connected on host candidates, but no frame yet: ticks take the path
    // from the statistics and leave the floor off.
    Ticker ticker(transport);
    EXPECT_FALSE(log.waitForLines("ICE path is direct (host-host)", 1, 10s).empty());
    std::this_thread::sleep_for(2500ms);
  }
  EXPECT_TRUE(log.settledLines("estimate seeded").empty());
  Feed feed(transport);
  Ticker ticker(transport);
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return decodedFrames(m, 5, "VP8"); },
                               20s));
  EXPECT_FALSE(log.waitForLines("LAN bitrate floor on", 1, 10s).empty());
  EXPECT_FALSE(log.waitForLines("kbps (estimate seeded to it)", 1, 10s).empty());
  transport.stop();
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

TEST(WebRtcTransport, PrivateBeforeStartSendsSilence) {
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  ToneSource tone;
  WebRtcTransport transport;
  transport.audioSource = &tone;
  transport.setAudioPrivate(true);
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.audioFrames >= 100; }, 20s));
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
  // Requests while an offer is outstanding are ignored, and on a busy
  // machine the first answer can outlast 40 requests: keep racing until a
  // second offer was made.
  const auto racing = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < 40 || (wall.messagesOfType("offer").size() < 2 &&
                             std::chrono::steady_clock::now() < racing);
       ++i) {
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

// The wall's candidates all arrive before its answer (which embeds none)
// and the wall ignores the client's: only the queued candidates, applied
// with the answer, let the client reach the wall.
TEST(WebRtcTransport, CandidatesBeforeTheAnswerAreAppliedWithIt) {
  testing::LogCapture log("transport_early_candidates");
  TestWall wall;
  WebRtcAnswerer::Options options;
  options.candidatesBeforeAnswer = true;
  options.ignoreClientCandidates = true;
  WebRtcAnswerer answerer(wall, options);
  WebRtcTransport transport;
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  Feed feed(transport);
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return decodedFrames(m, 5, "VP8"); },
                               20s));
  EXPECT_TRUE(transport.mediaConnected());
  EXPECT_EQ(transport.pendingRemoteCandidateCount(), 0u);
  const auto lines = log.settledLines("");
  const auto firstRemote = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("remote candidate: candidate:") != std::string::npos;
  });
  const auto answered = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("answer received: 0 embedded candidate(s)") != std::string::npos;
  });
  ASSERT_NE(firstRemote, lines.end());
  ASSERT_NE(answered, lines.end());
  EXPECT_LT(firstRemote - lines.begin(), answered - lines.begin());
}

// An offer stays outstanding until its answer is handled: requests meanwhile
// make nothing; an answer that does not parse, or one the library rejects,
// ends it, so the next request offers again on the same peer connection.
TEST(WebRtcTransport, FailedAnswersEndTheOutstandingOffer) {
  testing::LogCapture log("transport_failed_answers");
  TestWall wall;  // no answerer: the test answers
  TransportTimings timings;
  timings.reofferGapNs = 0;  // only the outstanding offer gates
  WebRtcTransport transport(timings);
  std::atomic<int> canvas{0};
  transport.onCanvasStatus = [&](bool) { ++canvas; };
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  // The reader handles messages in order: the canvas callback marks the
  // requests before it as handled.
  auto handled = [&](int count) {
    EXPECT_TRUE(wall.send(R"({"onCanvas":true,"type":"stream_canvas_status"})"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (canvas < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return canvas >= count;
  };
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(wall.waitForMessages("offer", 1, 5s));
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(handled(1));
  EXPECT_EQ(transport.offerCount(), 1);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(wall.send(R"({"sdp":"not a description","type":"answer"})"));
  ASSERT_TRUE(handled(2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Transport: answer parse error: "), std::string::npos) << err;
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(wall.waitForMessages("offer", 2, 5s));
  EXPECT_EQ(transport.offerCount(), 2);

  // Parses, but answers no m-line of the offer.
  ASSERT_TRUE(wall.send(
      R"({"sdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n","type":"answer"})"));
  EXPECT_FALSE(log.waitForLines("SetRemoteDescription failed: ").empty());
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(wall.waitForMessages("offer", 3, 5s));
  EXPECT_EQ(transport.offerCount(), 3);
  EXPECT_EQ(log.waitForLines("offer sent (", 3).size(), 3u);
  EXPECT_FALSE(transport.mediaConnected());
}

std::string iceUfragOf(const std::string& sdp) {
  const auto at = sdp.find("a=ice-ufrag:");
  return at == std::string::npos ? "" : sdp.substr(at + 12, sdp.find("\r\n", at) - at - 12);
}

// An answer the library refuses for its content (here the client's own offer
// echoed back) can leave the peer connection unable to offer again: the next
// request must still get a fresh, usable offer on the same connection.
TEST(WebRtcTransport, RefusedAnswerIsFollowedByAFreshOffer) {
  testing::LogCapture log("transport_refused_answer");
  TestWall wall;  // no answerer: the test answers
  TransportTimings timings;
  timings.reofferGapNs = 0;
  WebRtcTransport transport(timings);
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    ASSERT_TRUE(wall.waitForMessages("offer", round, 5s));
    const std::string offer =
        nlohmann::json::parse(wall.messagesOfType("offer")[round - 1])["sdp"];
    ASSERT_TRUE(wall.send(nlohmann::json{{"sdp", offer}, {"type", "answer"}}.dump()));
    ASSERT_EQ(log.waitForLines("SetRemoteDescription failed: ", round).size(), round);
  }
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(wall.waitForMessages("offer", 3, 5s));
  const auto offers = wall.messagesOfType("offer");
  const std::string first = nlohmann::json::parse(offers[0])["sdp"];
  const std::string third = nlohmann::json::parse(offers[2])["sdp"];
  EXPECT_NE(third.find("m=video"), std::string::npos);
  EXPECT_NE(iceUfragOf(third), iceUfragOf(first));  // another peer connection made it
  EXPECT_TRUE(log.settledLines("CreateOffer failed").empty());
  EXPECT_EQ(log.settledLines("the last answer was refused - offering from a fresh peer connection")
                .size(),
            2u);
  EXPECT_EQ(wall.connectionCount(), 1u);
}

// A wall that floods candidates: one negotiation takes 256 in all, the rest
// are dropped with one line, and the transport stays responsive: a later
// request gets its offer and stop ends promptly.
TEST(WebRtcTransport, CandidateFloodIsCappedPerNegotiation) {
  testing::LogCapture log("transport_candidate_flood");
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  auto transport = std::make_unique<WebRtcTransport>();
  ASSERT_TRUE(transport->start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  Feed feed(*transport);
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return decodedFrames(m, 5, "VP8"); },
                               20s));
  const auto offered = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(wall.send(nlohmann::json{{"candidate", "candidate:" + std::to_string(i + 100) +
                                                           " 1 udp 2122260223 127.0.0.1 " +
                                                           std::to_string(20000 + i) + " typ host"},
                                         {"sdpMLineIndex", 0},
                                         {"sdpMid", "0"},
                                         {"type", "ice_candidate"}}
                              .dump()));
  }
  EXPECT_EQ(log.waitForLines("remote candidates beyond 256 in this negotiation are dropped").size(),
            1u);
  EXPECT_LE(log.settledLines("remote candidate: ").size(), 256u);
  std::this_thread::sleep_until(offered + 800ms);
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  EXPECT_TRUE(wall.waitForMessages("offer", 2, 10s));
  auto stopped = std::async(std::launch::async, [&] { transport->stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

// Only the latest offer's check can fire, and a connection disarms it.
TEST(WebRtcTransport, LivenessFollowsTheLatestOfferAndTheConnection) {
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
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(wall.waitForMessages("offer", 1, 5s));
  const auto firstOffer = std::chrono::steady_clock::now();
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.offers == 1; }, 5s));
  std::this_thread::sleep_until(firstOffer + 800ms);
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));  // renegotiation re-arms the check
  ASSERT_TRUE(wall.waitForMessages("offer", 2, 5s));
  ASSERT_TRUE(wall.waitForConnections(2, 6s));
  EXPECT_GE(std::chrono::steady_clock::now() - firstOffer, 2200ms);

  answerer.setWithholdCandidates(false);
  ASSERT_TRUE(wall.waitForMessages("hello", 2, 5s));
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return decodedFrames(m, 5, "VP8"); },
                               20s));
  std::this_thread::sleep_for(2500ms);  // past the connected offer's check
  EXPECT_EQ(wall.connectionCount(), 2u);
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
  ToneSource broken;
  broken.startOk = false;
  transport.audioSource = &broken;
  std::atomic<bool> stopAsked{false};
  transport.onStopStream = [&] { stopAsked = true; };
  TransportConfig config = configFor(wall, "AV1");
  config.passthrough = true;
  config.passthroughBitrateBps = 3000000;
  ASSERT_TRUE(transport.start(config));
  EXPECT_TRUE(broken.started);
  EXPECT_EQ(transport.audioSource, nullptr);  // continues video-only
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.offers == 1; }, 5s));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!failed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(transport.negotiationFailed());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(negotiated, "VP8");
  }
  EXPECT_EQ(answerer.lastOffer().find("m=audio"), std::string::npos);
  ASSERT_TRUE(wall.send(R"({"type":"stop_stream"})"));
  const auto asked = std::chrono::steady_clock::now() + 5s;
  while (!stopAsked && std::chrono::steady_clock::now() < asked) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopAsked);
  EXPECT_TRUE(transport.stopRequested());
  transport.stop();
  EXPECT_FALSE(broken.stopped);  // never started, never stopped
}

// The content state and renames travel as the transport's own messages: the
// stored state is re-sent when the wall greets the client, when the media
// connects and after a reconnect, whose hello carries the new name.
TEST(WebRtcTransport, StreamStatusAndRenameOnTheWire) {
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  WebRtcTransport transport;
  transport.setStreamStatus("live", 1700000000123);  // before start: only stored
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  const std::string live =
      R"({"content":"live","peerId":"peer-0","since":1700000000123,"streamId":"stream-1","type":"stream_status"})";
  ASSERT_TRUE(wall.waitForMessages("stream_status", 1, 5s));
  EXPECT_EQ(wall.messagesOfType("stream_status")[0], live);
  Feed feed(transport);
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return decodedFrames(m, 5, "VP8"); },
                               20s));
  ASSERT_TRUE(wall.waitForMessages("stream_status", 2, 5s));  // the media connected
  EXPECT_EQ(wall.messagesOfType("stream_status")[1], live);

  transport.renameStream("Renamed", "window");
  transport.renameStream("Second", "");  // keeps the source type
  ASSERT_TRUE(wall.waitForMessages("rename_stream", 2, 5s));
  const auto renames = wall.messagesOfType("rename_stream");
  EXPECT_EQ(renames[0],
            R"({"peerId":"peer-0","sourceType":"window","streamId":"stream-1","streamLabel":"Renamed","type":"rename_stream"})");
  EXPECT_EQ(renames[1],
            R"({"peerId":"peer-0","streamId":"stream-1","streamLabel":"Second","type":"rename_stream"})");
  transport.setStreamStatus("private", 1700000000456);
  ASSERT_TRUE(wall.waitForMessages("stream_status", 3, 5s));
  EXPECT_EQ(wall.messagesOfType("stream_status")[2],
            R"({"content":"private","peerId":"peer-0","since":1700000000456,"streamId":"stream-1","type":"stream_status"})");

  ASSERT_TRUE(wall.dropConnection());
  const std::string privateAgain =
      R"({"content":"private","peerId":"peer-1","since":1700000000456,"streamId":"stream-1","type":"stream_status"})";
  ASSERT_TRUE(wall.waitUntil(
      [&](const std::vector<test::WallConnection>& connections) {
        if (connections.size() < 2) return false;
        const auto& m = connections[1].messages;
        return std::find(m.begin(), m.end(), privateAgain) != m.end();
      },
      10s));
  // The hello opens the new connection, and nothing on it names the wall's
  // previous peer: before the new "connected" the peer id is "".
  const test::WallConnection second = wall.connections()[1];
  ASSERT_FALSE(second.messages.empty());
  const std::string& hello = second.messages.front();
  EXPECT_NE(hello.find(R"("type":"hello")"), std::string::npos) << hello;
  EXPECT_NE(hello.find(
                R"("streams":[{"sourceType":"window","streamId":"stream-1","streamLabel":"Second"}])"),
            std::string::npos)
      << hello;
  for (const auto& message : second.messages) {
    EXPECT_EQ(message.find(R"("peerId":"peer-0")"), std::string::npos) << message;
    if (message.find(R"("type":"stream_status")") == std::string::npos) continue;
    EXPECT_NE(message.find(R"("content":"private")"), std::string::npos) << message;
    EXPECT_NE(message.find(R"("since":1700000000456)"), std::string::npos) << message;
  }
}

// Once the wall said stop_stream the client forces no reconnect, however
// dead the stream; a stop that meets the owner's reaction to it waits for
// that reaction, and nothing the wall sends later reaches the owner.
TEST(WebRtcTransport, StopStreamHoldsOffReconnectsAndStopWaitsForTheOwner) {
  testing::LogCapture log("transport_stop_stream");
  TestWall wall;
  WebRtcAnswerer::Options options;
  options.withholdCandidates = true;  // never connects
  WebRtcAnswerer answerer(wall, options);
  TransportTimings timings;
  timings.livenessUs = 300000;
  auto transport = std::make_unique<WebRtcTransport>(timings);
  std::atomic<int> stops{0};
  std::atomic<bool> hold{false}, entered{false}, returned{false};
  transport->onStopStream = [&] {
    ++stops;
    if (!hold) return;
    entered = true;
    // Stay on the reader thread until stop has begun (it shuts the socket first).
    wall.waitForClosed(0, 5s);
    std::this_thread::sleep_for(100ms);
    returned = true;
  };
  ASSERT_TRUE(transport->start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  ASSERT_TRUE(wall.send(R"({"type":"stop_stream"})"));
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(wall.waitForMessages("offer", 1, 5s));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(transport->stopRequested());
  EXPECT_FALSE(log.waitForLines("stop_stream received").empty());
  std::this_thread::sleep_for(1s);  // past the offer's liveness check
  EXPECT_EQ(wall.connectionCount(), 1u);
  EXPECT_TRUE(log.settledLines("not live").empty());

  hold = true;
  const std::string stop = R"({"type":"stop_stream"})";
  ASSERT_TRUE(wall.sendRaw(TestWall::frame(0x1, stop) + TestWall::frame(0x1, stop)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!entered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(entered);
  auto stopped = std::async(std::launch::async, [&] {
    transport->stop();
    return returned.load();
  });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());  // stop returned only after the owner's reaction
  EXPECT_EQ(stops.load(), 2);  // the frame behind it came after stop began
  transport.reset();
  EXPECT_EQ(stops.load(), 2);
}

// The wall's signaling messages reach the owner's callbacks on the way
// through the transport, each with its log line; an answer with no offer
// behind it is dropped.
TEST(WebRtcTransport, SignalingReactionsReachTheOwnerWithTheirLogLines) {
  testing::LogCapture log("transport_signaling_reactions");
  TestWall wall;
  WebRtcTransport transport;
  std::mutex mutex;
  std::vector<std::string> heard;
  auto hear = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(what);
  };
  transport.onCanvasStatus = [&](bool on) { hear(on ? "canvas on" : "canvas off"); };
  transport.onAuthError = [&](const std::string& reason) { hear("auth " + reason); };
  transport.onProtocolError = [&](const std::string& reason, const std::string& message) {
    hear("protocol " + reason + "|" + message);
  };
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  for (const char* message :
       {R"({"onCanvas":true,"type":"stream_canvas_status"})", R"({"type":"stream_canvas_status"})",
        R"({"sdp":"v=0","type":"answer"})", R"({"type":"auth_error"})",
        R"({"reason":"expired_token","type":"auth_error"})"}) {
    ASSERT_TRUE(wall.send(message));
  }
  auto waitHeard = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (heard.size() >= count || std::chrono::steady_clock::now() > deadline) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  waitHeard(4);
  ASSERT_TRUE(wall.dropConnection());
  ASSERT_TRUE(wall.waitForMessages("hello", 2, 5s));
  ASSERT_FALSE(log.waitForLines("signaling connected, peerId=peer-1").empty());
  ASSERT_TRUE(wall.send(
      R"({"message":"Too new","reason":"protocol_too_new","type":"protocol_error"})"));
  waitHeard(5);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"canvas on", "canvas off", "auth unknown",
                                               "auth expired_token",
                                               "protocol protocol_too_new|Too new"}));
  }
  for (const std::string line :
       {"signaling connected, peerId=peer-0", "canvas status: on canvas",
        "canvas status: off canvas", "answer received: 0 embedded candidate(s)",
        "answer before PC exists", "auth_error: unknown", "auth_error: expired_token",
        "reconnected - rebuilding peer connection",
        "protocol_error: protocol_too_new - Too new"}) {
    EXPECT_FALSE(log.waitForLines(line).empty()) << line;
  }
  EXPECT_EQ(transport.offerCount(), 0);
}

// A wall that is not there: start says so and returns false with the
// library's threads and the audio pump already running; stop, twice,
// releases all of it and stops the audio source that start started.
TEST(WebRtcTransport, FailedStartIsStoppedCleanly) {
  int port = 0;
  {
    TestWall gone;  // a loopback port that nothing listens on once it stops
    port = gone.port();
    gone.stop();
  }
  const int threadsBefore = threadCount();
  {
    ToneSource tone;
    WebRtcTransport transport;
    transport.audioSource = &tone;
    TransportConfig config;
    config.signalHost = "127.0.0.1";
    config.signalPort = port;
    config.streamId = "stream-1";
    ::testing::internal::CaptureStderr();
    const bool started = transport.start(config);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started);
    EXPECT_NE(err.find("Transport: cannot connect to halvit-signal at 127.0.0.1:" +
                       std::to_string(port) + "/signal\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(tone.started);
    EXPECT_GT(threadCount(), threadsBefore);  // the library's threads run until stop
    transport.stop();
    transport.stop();
    EXPECT_TRUE(tone.stopped);
    EXPECT_FALSE(transport.mediaConnected());
  }
  EXPECT_TRUE(waitThreadsBackTo(threadsBefore, 5s))
      << threadCount() << " threads, " << threadsBefore << " before: " << threadNames();
}

// Before start, frames are counted and dropped; the tick turns the counts
// into rates, and ticks closer than 50 ms leave the rates alone.
TEST(WebRtcTransport, TickRatesFromPushedFrames) {
  WebRtcTransport transport;
  std::vector<std::uint8_t> pixels(64 * 32 * 4, 0);
  transport.tick();  // the first tick only records
  EXPECT_EQ(transport.capturedFps(), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) transport.pushBgraFrame(pixels.data(), 64, 32, 64 * 4, i);
  transport.pushNativeFrame(nullptr);  // not counted
  std::this_thread::sleep_until(start + 500ms);
  transport.tick();
  const int fps = transport.capturedFps();
  EXPECT_GE(fps, 15);  // 10 frames in a little over half a second
  EXPECT_LE(fps, 20);
  EXPECT_EQ(transport.acceptedFps(), 0);  // no video source before start
  for (int i = 0; i < 50; ++i) transport.pushBgraFrame(pixels.data(), 64, 32, 64 * 4, i);
  std::this_thread::sleep_for(10ms);
  transport.tick();  // too soon: the rates stay
  EXPECT_EQ(transport.capturedFps(), fps);
  EXPECT_EQ(transport.sentKbps(), 0);
  // The size of the last frame feeds the bitrate target: 64x32 at 30 fps
  // is below the 2 Mbps floor.
  EXPECT_EQ(transport.targetBitrateBps(), 2000000);
}

TEST(WebRtcTransport, OfferCodecOrderAndLock) {
  struct Case {
    std::string codec;
    bool locked;
    std::string first;
    bool onlyFirst;  // no other video codec offered
  };
  // This build encodes VP8, VP9 and AV1 in software; H.264 only through hardware.
  const Case cases[] = {{"vp8", false, "VP8", false},
                        {"h264", false, "VP9", false},
                        {"AV1", true, "AV1", true},
                        {"H265", true, "VP9", false},
                        {"", false, "VP9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + (c.locked ? " locked" : ""));
    testing::LogCapture log("transport_order");
    TestWall wall;
    WebRtcAnswerer answerer(wall);
    WebRtcTransport transport;
    TransportConfig config = configFor(wall, c.codec);
    config.codecLocked = c.locked;
    ASSERT_TRUE(transport.start(config));
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.offers == 1; }, 10s));
    const auto offered = videoCodecsOf(answerer.lastOffer());
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), c.first);
    std::set<std::string> video;
    for (const auto& name : offered) {
      if (name != "rtx" && name != "red" && name != "ulpfec" && name != "flexfec-03") {
        video.insert(name);
      }
    }
    EXPECT_EQ(video.size() == 1, c.onlyFirst);
    // No audio source: the offer carries video only.
    EXPECT_EQ(answerer.lastOffer().find("m=audio"), std::string::npos);
    if (c.codec == "H265") {
      EXPECT_FALSE(log.waitForLines("codec H265 was required but this build cannot encode it - "
                                    "offering the normal fallback order")
                       .empty());
      EXPECT_FALSE(log.waitForLines("preferred video codec = H265 (unavailable - using default "
                                    "order)")
                       .empty());
    }
    if (c.locked && c.onlyFirst) {
      EXPECT_FALSE(log.waitForLines("locked video codec = " + c.first).empty());
    }
  }
}

// The wall's capture target: while it moves the sender divides the
// resolution; once settled the capture itself is scaled and the divisor is 1.
TEST(WebRtcTransport, WallCaptureTargetScalesTheStream) {
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  WebRtcTransport transport;
  ASSERT_TRUE(transport.start(configFor(wall, "VP8")));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  Feed feed(transport);
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor(
      [](const ReceivedMedia& m) { return decodedFrames(m, 5, "VP8") && m.height == 360; }, 20s));
  ASSERT_TRUE(wall.send(
      R"({"settled":false,"streamId":"stream-1","targetFps":30,"targetHeight":180,"targetWidth":320,"type":"set_capture_resolution"})"));
  EXPECT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.height == 180; }, 10s))
      << answerer.media().height;
  EXPECT_DOUBLE_EQ(transport.scaleDownBy(), 2.0);
  ASSERT_TRUE(wall.send(
      R"({"settled":true,"streamId":"stream-1","targetFps":30,"targetHeight":180,"targetWidth":320,"type":"set_capture_resolution"})"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (transport.scaleDownBy() != 1.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_DOUBLE_EQ(transport.scaleDownBy(), 1.0);
  const long long before = answerer.media().videoFrames;
  EXPECT_TRUE(answerer.waitFor(
      [&](const ReceivedMedia& m) { return m.videoFrames > before + 10 && m.height == 180; }, 10s));
  EXPECT_EQ(transport.fpsCap(), 30);
  // Both requests came back to the wall as capture_config.
  EXPECT_TRUE(wall.waitForMessages("capture_config", 2, 5s));
}

// AV1 temporal units of a moving picture, as a passthrough file would hand them.
class UnitSink final : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo*) override {
    auto unit = std::make_shared<EncodedAccessUnit>();
    unit->data.assign(image.data(), image.data() + image.size());
    unit->width = static_cast<int>(image._encodedWidth);
    unit->height = static_cast<int>(image._encodedHeight);
    unit->keyframe = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
    unit->sequence = static_cast<std::int64_t>(units.size());
    units.push_back(unit);
    return Result(Result::OK);
  }
  std::vector<std::shared_ptr<const EncodedAccessUnit>> units;
};

std::vector<std::shared_ptr<const EncodedAccessUnit>> makeAv1Units(int width, int height,
                                                                    int count) {
  auto encoder = createAv1Encoder();
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecAV1;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.startBitrate = 1500;
  codec.maxBitrate = 3000;
  codec.minBitrate = 100;
  codec.maxFramerate = 30;
  codec.numberOfSimulcastStreams = 1;
  codec.qpMax = 56;
  codec.simulcastStream[0].width = codec.width;
  codec.simulcastStream[0].height = codec.height;
  codec.simulcastStream[0].maxFramerate = 30;
  codec.simulcastStream[0].numberOfTemporalLayers = 1;
  codec.simulcastStream[0].minBitrate = 100;
  codec.simulcastStream[0].targetBitrate = 1500;
  codec.simulcastStream[0].maxBitrate = 3000;
  codec.simulcastStream[0].active = true;
  UnitSink sink;
  if (encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                      webrtc::VideoEncoder::Capabilities(false), 2, 1200)) != 0) {
    return {};
  }
  encoder->RegisterEncodeCompleteCallback(&sink);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 1500000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
  for (int i = 0; i < count; ++i) {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        buffer->MutableDataY()[y * buffer->StrideY() + x] =
            static_cast<std::uint8_t>((x + y + i * 8) & 0xFF);
      }
    }
    webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(buffer)
                                   .set_timestamp_rtp(static_cast<uint32_t>(i * 3000))
                                   .build();
    std::vector<webrtc::VideoFrameType> types = {i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                        : webrtc::VideoFrameType::kVideoFrameDelta};
    encoder->Encode(frame, &types);
  }
  encoder->Release();
  return sink.units;
}

// A passthrough file on a link that loses packets while the wall keeps
// asking for keyframes falls back once, with the bandwidth estimate.
TEST(WebRtcTransport, PassthroughOverALossyLinkFallsBackOnce) {
  const auto units = makeAv1Units(640, 360, 60);
  ASSERT_GE(units.size(), 30u);
  ASSERT_TRUE(units.front()->keyframe);
  testing::LogCapture log("transport_passthrough_link");
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  WebRtcTransport transport;
  std::atomic<int> fallbacks{0};
  std::atomic<int> fallbackKbps{-1};
  transport.onLinkFallback = [&](int kbps) {
    fallbackKbps = kbps;
    ++fallbacks;
  };
  TransportConfig config = configFor(wall, "AV1");
  config.passthrough = true;
  config.codecLocked = true;
  config.passthroughBitrateBps = 1500000;
  ASSERT_TRUE(transport.start(config));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  std::atomic<bool> running{true};
  std::thread pusher([&] {
    auto next = std::chrono::steady_clock::now();
    std::int64_t ts = 1;
    for (std::size_t i = 0; running; ++i) {
      transport.pushEncodedAccessUnit(units[i % units.size()], ts);
      ts += 33333;
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  });
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return decodedFrames(m, 10, "AV1"); },
                               20s))
      << answerer.media().videoFrames;
  answerer.setDropPercent(20);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fallbacks == 0 && std::chrono::steady_clock::now() < deadline) {
    answerer.requestKeyFrame();
    transport.tick();
    std::this_thread::sleep_for(150ms);
  }
  for (int i = 0; i < 8; ++i) {  // more bad ticks fire nothing more
    answerer.requestKeyFrame();
    transport.tick();
    std::this_thread::sleep_for(150ms);
  }
  running = false;
  pusher.join();
  EXPECT_EQ(fallbacks.load(), 1);
  EXPECT_GE(fallbackKbps.load(), 0);
  EXPECT_FALSE(log.waitForLines("passthrough: the link is not carrying the file - the wall asked "
                                "for a keyframe with packets lost in ")
                   .empty());
}

// A live encode that spends its whole target (noise, a 300 kbps cap) on a
// source that replaced a passthrough file steps its frame rate down the
// ladder, and the sender gets the cap.
TEST(WebRtcTransport, LinkLimitedLiveEncodeStepsItsFrameRateDown) {
  testing::LogCapture log("transport_link_limited");
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  WebRtcTransport transport;
  TransportConfig config = configFor(wall, "VP8");
  config.linkFallback = true;
  ASSERT_TRUE(transport.start(config));
  transport.setMaxBitrateKbps(300);
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 5s));
  std::atomic<bool> running{true};
  std::thread pusher([&] {
    const int w = 640, h = 360;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 4);
    std::uint32_t seed = 12345;
    auto next = std::chrono::steady_clock::now();
    while (running) {
      for (std::size_t i = 0; i < frame.size(); i += 4) {
        seed = seed * 1664525u + 1013904223u;
        frame[i] = frame[i + 1] = frame[i + 2] = static_cast<std::uint8_t>(seed >> 24);
        frame[i + 3] = 255;
      }
      transport.pushBgraFrame(frame.data(), w, h, w * 4, 0);
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  });
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.connected; }, 20s));
  // Ticks every 200 ms: the watch counts ticks, not seconds.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (transport.linkFpsCap() == 0 && std::chrono::steady_clock::now() < deadline) {
    transport.tick();
    std::this_thread::sleep_for(200ms);
  }
  running = false;
  pusher.join();
  EXPECT_EQ(transport.linkFpsCap(), 25);
  EXPECT_EQ(transport.fpsCap(), 25);
  EXPECT_FALSE(log.waitForLines("fps cap, keeping the picture").empty());
  EXPECT_FALSE(log.waitForLines("fps=25 scaleDownBy=").empty());
}

}  // namespace
}  // namespace halvit
