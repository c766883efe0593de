// The source session against the loopback test wall and its answerer: start
// and stop order, the frame gate and its cards, content states on the wire,
// the owner callbacks and the preview.
#include "stream/source_session.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/placeholder_cards.h"
#include "capture/session_display_watcher.h"
#include "capture/streaming_power_policy.h"
#include "media/media_fixtures.h"
#include "support/log_capture.h"
#include "support/simulated_cameras.h"
#include "wall/stop_storm_walls.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::ReceivedMedia;
using test::TestWall;
using test::WebRtcAnswerer;

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

bool waitThreadsBackTo(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (threadCount() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A 440 Hz stereo tone.
class ToneSource final : public IAudioSource {
 public:
  bool start() override { return true; }
  void stop() override {}
  int sampleRate() const override { return 48000; }
  int channels() const override { return 2; }
  bool read(std::int16_t* out, std::size_t samples) override {
    for (std::size_t i = 0; i + 1 < samples; i += 2) {
      const auto v = static_cast<std::int16_t>(8000 * std::sin(phase_));
      out[i] = out[i + 1] = v;
      phase_ += 2 * M_PI * 440 / 48000;
    }
    return true;
  }

 private:
  double phase_ = 0;
};

// What the test's capture saw happen, in order, shared with the test.
struct CaptureLog {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex);
    steps.push_back(step);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return steps;
  }
};

// A capture driven by the test: frames of one flat colour, either from its
// own 30 fps thread or delivered by the test; every callback reachable.
class ManualCapture final : public ICapture {
 public:
  ManualCapture(int width, int height, bool ownThread, TestWall* wall, CaptureLog* log)
      : width_(width), height_(height), ownThread_(ownThread), wall_(wall), log_(log) {}
  ~ManualCapture() override {
    stop();
    if (log_) log_->add("capture destroyed");
  }

  bool start() override {
    if (log_) log_->add("capture start, wall connections " +
                        std::to_string(wall_ ? wall_->connectionCount() : 0));
    if (!startOk) return false;
    if (ownThread_ && !running_.exchange(true)) {
      thread_ = std::thread([this] {
        while (running_) {
          deliverFrame();
          std::this_thread::sleep_for(33ms);
        }
      });
    }
    return true;
  }
  void stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (log_ && !stopLogged_.exchange(true)) log_->add("capture stop");
  }
  int width() const override { return width_; }
  int height() const override { return height_; }
  void setBgraCallback(BgraFrameCallback callback) override { bgra_ = std::move(callback); }
  void setNv12Callback(Nv12FrameCallback callback) override { nv12_ = std::move(callback); }
  void setEncodedCallback(EncodedFrameCallback callback) override {
    encoded_ = std::move(callback);
  }
  void setEndedCallback(EndedCallback callback) override { ended_ = std::move(callback); }
  void setContentStateCallback(ContentStateCallback callback) override {
    state_ = std::move(callback);
  }
  void setSizeChangedCallback(SizeChangedCallback callback) override {
    sizeChanged_ = std::move(callback);
  }
  std::unique_ptr<IAudioSource> createAudioSource() override {
    if (log_) log_->add("audio asked, wall connections " +
                        std::to_string(wall_ ? wall_->connectionCount() : 0));
    if (!withAudio) return nullptr;
    return std::make_unique<ToneSource>();
  }

  // One frame of `colour` (B, G, R) at the capture's size, through the gate.
  void deliverFrame(int width = 0, int height = 0) {
    const int w = width > 0 ? width : width_;
    const int h = height > 0 ? height : height_;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
    const std::uint8_t c = colour.load();
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = pixels[i + 1] = pixels[i + 2] = c;
      pixels[i + 3] = 255;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (bgra_) bgra_(pixels.data(), w, h, w * 4, now);
  }
  // One NV12 frame of a single colour.
  void deliverNv12(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h, y);
    std::vector<std::uint8_t> chroma(static_cast<std::size_t>(w) * (h / 2));
    for (std::size_t i = 0; i + 1 < chroma.size(); i += 2) {
      chroma[i] = u;
      chroma[i + 1] = v;
    }
    nv12_(luma.data(), w, chroma.data(), w, w, h, 1);
  }
  void deliverEncoded(int w, int h) {
    auto unit = std::make_shared<EncodedAccessUnit>();
    unit->data = {0, 0, 0, 1, 0x65};
    unit->width = w;
    unit->height = h;
    encoded_(unit, 1);
  }
  void end() { ended_(); }
  void reportState(ContentState state) { state_(state); }
  void reportSize(int w, int h) { sizeChanged_(w, h); }

  bool startOk = true;
  bool withAudio = true;
  std::atomic<std::uint8_t> colour{255};

 private:
  int width_;
  int height_;
  bool ownThread_;
  TestWall* wall_;
  CaptureLog* log_;
  BgraFrameCallback bgra_;
  Nv12FrameCallback nv12_;
  EncodedFrameCallback encoded_;
  EndedCallback ended_;
  ContentStateCallback state_;
  SizeChangedCallback sizeChanged_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopLogged_{false};
};

// Installs a capture factory that builds ManualCaptures for the life of a test.
struct ManualFactory {
  ManualFactory(int width, int height, bool ownThread, TestWall* wall, CaptureLog* log = nullptr) {
    SourceSession::setCaptureFactoryForTest([=, this](const SourceOptions&) {
      auto c = std::make_unique<ManualCapture>(width, height, ownThread, wall, log);
      c->startOk = startOk;
      c->withAudio = withAudio;
      last = c.get();
      ++made;
      return c;
    });
  }
  ~ManualFactory() {
    SourceSession::setCaptureFactoryForTest(nullptr);
    SourceSession::setDisplayListForTest(nullptr);
  }
  std::atomic<ManualCapture*> last{nullptr};
  std::atomic<int> made{0};
  bool startOk = true;
  bool withAudio = true;
};

TransportConfig configFor(const TestWall& wall) {
  TransportConfig config;
  config.signalHost = "127.0.0.1";
  config.signalPort = wall.port();
  config.clientId = "client-1";
  config.clientLabel = "Test Client";
  config.codec = "VP8";
  config.encoderPreference = "software";
  return config;
}

SourceOptions syntheticOptions() {
  SourceOptions options;
  options.audio = false;  // no sound server needed
  options.kind = kSourceSynthetic;
  options.syntheticWidth = 640;
  options.syntheticHeight = 360;
  options.syntheticIndex = 2;
  options.label = "Pattern";
  options.syntheticAudio = "count";
  return options;
}

// The mean luma of the latest picture the wall decoded.
// Also the luma a quarter in from either side, halfway down.
struct LumaProbe {
  std::atomic<int> mean{-1};
  std::atomic<int> left{-1};
  std::atomic<int> right{-1};
  std::atomic<long long> pictures{0};
  WebRtcAnswerer::Options options() {
    WebRtcAnswerer::Options o;
    o.onLuma = [this](const std::uint8_t* y, int stride, int width, int height) {
      left = y[static_cast<std::size_t>(height / 2) * stride + width / 4];
      right = y[static_cast<std::size_t>(height / 2) * stride + width * 3 / 4];
      long long sum = 0;
      for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) sum += y[static_cast<std::size_t>(r) * stride + c];
      mean = static_cast<int>(sum / (static_cast<long long>(width) * height));
      ++pictures;
    };
    return o;
  }
  // Waits for pictures decoded after the call whose mean is within `tolerance`.
  bool waitMean(int expected, int tolerance, std::chrono::milliseconds timeout = 10s) {
    const long long from = pictures.load();
    return waitFor(
        [&] { return pictures.load() > from + 3 && std::abs(mean.load() - expected) <= tolerance; },
        timeout);
  }
};

// Limited-range BT.601 luma of a BGRA picture, averaged.
int meanLuma(const std::vector<std::uint8_t>& bgra) {
  long long sum = 0;
  const std::size_t n = bgra.size() / 4;
  for (std::size_t i = 0; i < bgra.size(); i += 4)
    sum += (66 * bgra[i + 2] + 129 * bgra[i + 1] + 25 * bgra[i] + 128) / 256 + 16;
  return n ? static_cast<int>(sum / static_cast<long long>(n)) : -1;
}

// The content names of the wall's stream_status messages, a re-send of the
// same status (after a reconnect or the media coming up) counted once.
std::vector<std::string> contentNames(const TestWall& wall) {
  std::vector<std::string> names;
  for (const auto& message : wall.messagesOfType("stream_status")) {
    const auto at = message.find("\"content\":\"") + 11;
    const std::string name = message.substr(at, message.find('"', at) - at);
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  return names;
}

bool contains(const std::vector<std::string>& messages, const std::string& needle) {
  for (const auto& m : messages)
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

// Start builds everything, asks the capture for audio before the transport
// connects, starts the capture only once the wall has the signaling
// connection, streams the synthetic pattern with its voice, and stop gives
// back every thread and the power-policy reference.
TEST(SourceSession, StartStreamsToTheWallAndStopLeavesNothing) {
  testing::LogCapture log("session_start");
  const int threadsBefore = threadCount();
  const int perfBefore = streamingSourceCountForTest();
  {
    TestWall wall;
    WebRtcAnswerer answerer(wall);
    SourceSession session("stream-1", configFor(wall), syntheticOptions());
    EXPECT_EQ(session.config.streamId, "stream-1");
    EXPECT_EQ(session.config.streamLabel, "Pattern");
    EXPECT_EQ(session.sourceId(), "synthetic:2");
    ASSERT_TRUE(session.start());
    EXPECT_EQ(streamingSourceCountForTest(), perfBefore + 1);
    ASSERT_NE(session.mixer, nullptr);
    const auto inputs = session.mixer->inputs();
    // The pattern brings its counting voice: the one input, though the
    // system mix is off.
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].kind, "synthetic");
    EXPECT_EQ(inputs[0].label, "Counting voice");
    EXPECT_EQ(session.transport->audioSource, session.mixer.get());
    ASSERT_TRUE(wall.waitForMessages("stream_status", 1, 5s));
    EXPECT_NE(wall.messagesOfType("stream_status")[0].find(R"("content":"live")"),
              std::string::npos);
    EXPECT_EQ(session.contentStateName(), "live");
    EXPECT_GT(session.contentSince.load(), 1700000000000);
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    ASSERT_TRUE(answerer.waitFor(
        [](const ReceivedMedia& m) {
          return m.connected && m.videoFrames >= 10 && m.lastCodec == "VP8" && m.width == 640 &&
                 m.audioFrames >= 20;
        },
        20s))
        << answerer.media().videoFrames << " frames " << answerer.media().width;
    EXPECT_TRUE(session.isConnected());
    std::vector<std::uint8_t> preview;
    int pw = 0, ph = 0;
    ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
    EXPECT_EQ(pw, 256);
    EXPECT_EQ(ph, 144);
    EXPECT_EQ(preview.size(), 256u * 144 * 4);

    session.stop();
    EXPECT_EQ(session.capture, nullptr);
    EXPECT_EQ(session.transport, nullptr);
    EXPECT_EQ(session.mixer, nullptr);
    EXPECT_EQ(streamingSourceCountForTest(), perfBefore);
    EXPECT_FALSE(session.isConnected());
    EXPECT_EQ(session.capturedFps(), 0);
    EXPECT_TRUE(wall.waitForClosed(0, 5s));
    session.stop();
    EXPECT_EQ(streamingSourceCountForTest(), perfBefore);
  }
  EXPECT_TRUE(waitThreadsBackTo(threadsBefore, 5s)) << threadCount() << " vs " << threadsBefore;
}

// The window's stop of live sources at random moments of their first
// seconds (a fixed seed unless gtest is given one), four at a time, each
// from a thread of its own as the window stops them, to walls that keep
// asking for other picture sizes. Freed memory is filled with a pattern, so a task that the library
// still runs for a stopped stream and that reaches what the stop freed
// crashes this test instead of reading what was there.
TEST(SourceSession, StopsAtRandomMomentsOfTheFirstSecondsLeaveNothingRunning) {
  ::mallopt(M_PERTURB, 0xA5);
  {
    test::StopStormWalls walls;
    constexpr std::size_t kSessions = 24;
    constexpr int kAtOnce = 4;
    const auto stopAfter =
        test::stopMoments(kSessions, ::testing::UnitTest::GetInstance()->random_seed());
    std::vector<int> started(kSessions, 0);
    std::atomic<std::size_t> next{0};
    const auto play = [&] {
      for (std::size_t i = next++; i < kSessions; i = next++) {
        TransportConfig config;
        config.signalHost = "127.0.0.1";
        config.signalPort = walls.port(i % test::StopStormWalls::kKinds);
        config.clientId = "client-1";
        config.clientLabel = "Test Client";
        SourceOptions options = syntheticOptions();
        options.syntheticWidth = 1280;
        options.syntheticHeight = 720;
        const auto begun = std::chrono::steady_clock::now();
        SourceSession session("stream-" + std::to_string(i), config, options);
        started[i] = session.start() ? 1 : 0;
        std::this_thread::sleep_until(begun + stopAfter[i]);
        session.stop();
      }
    };
    std::vector<std::thread> windows;
    for (int i = 0; i < kAtOnce; ++i) windows.emplace_back(play);
    for (auto& window : windows) window.join();
    for (std::size_t i = 0; i < kSessions; ++i)
      EXPECT_EQ(started[i], 1) << "session " << i << ", " << test::StopStormWalls::name(i % test::StopStormWalls::kKinds);
  }
  ::mallopt(M_PERTURB, 0);
}

// The loudest sample of each decoded 10 ms block at the wall.
struct AudioBlocks {
  std::mutex mutex;
  std::vector<int> peaks;
  WebRtcAnswerer::Options options() {
    WebRtcAnswerer::Options o;
    o.onAudio = [this](const std::int16_t* samples, std::size_t channels, std::size_t frames) {
      int peak = 0;
      for (std::size_t i = 0; i < channels * frames; ++i)
        peak = std::max(peak, std::abs(int{samples[i]}));
      std::lock_guard<std::mutex> lock(mutex);
      peaks.push_back(peak);
    };
    return o;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return peaks.size();
  }
  // Of the blocks from `from` on: how many are loud, how many near silent.
  std::pair<int, int> loudAndQuiet(std::size_t from) {
    std::lock_guard<std::mutex> lock(mutex);
    int loud = 0, quiet = 0;
    for (std::size_t i = from; i < peaks.size(); ++i) {
      if (peaks[i] > 1500) ++loud;
      if (peaks[i] < 100) ++quiet;
    }
    return {loud, quiet};
  }
};

// A synthetic source streams its own programme, named for it in the mixer:
// at the wall the counting voice comes as words with pauses between, the
// song without a pause.
TEST(SourceSession, SyntheticProgrammesReachTheWall) {
  struct Case {
    const char* key;
    const char* label;
    bool pauses;
  };
  for (const Case& c : {Case{"count", "Counting voice", true}, Case{"lofi", "Lo-fi song", false}}) {
    SCOPED_TRACE(c.key);
    TestWall wall;
    AudioBlocks blocks;
    WebRtcAnswerer answerer(wall, blocks.options());
    SourceOptions options = syntheticOptions();
    options.syntheticAudio = c.key;
    SourceSession session("stream-1", configFor(wall), options);
    ASSERT_TRUE(session.start());
    const auto inputs = session.mixer->inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].kind, "synthetic");
    EXPECT_EQ(inputs[0].label, c.label);
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.audioPeak > 1500; }, 20s))
        << answerer.media().audioFrames << " blocks, peak " << answerer.media().audioPeak;
    // Three seconds of sound once it has begun.
    const std::size_t from = blocks.count();
    ASSERT_TRUE(waitFor([&] { return blocks.count() >= from + 300; }, 10s));
    const auto [loud, quiet] = blocks.loudAndQuiet(from);
    EXPECT_GT(loud, 60) << quiet << " quiet";
    if (c.pauses) {
      // At least a quarter of each second is silence between the words.
      EXPECT_GT(quiet, 45) << loud << " loud";
    } else {
      // Far below the voice's pauses; a starved machine may drop a few blocks.
      EXPECT_LT(quiet, 30) << loud << " loud";
    }
    session.stop();
  }
}

TEST(SourceSession, StartOrderAndFailedStarts) {
  const int perfBefore = streamingSourceCountForTest();
  {
    TestWall wall;
    CaptureLog steps;
    ManualFactory factory(320, 180, false, &wall, &steps);
    SourceOptions options = syntheticOptions();
    options.syntheticAudio = "lofi";
    SourceSession session("stream-1", configFor(wall), options);
    ASSERT_TRUE(session.start());
    EXPECT_EQ(steps.all(), (std::vector<std::string>{"audio asked, wall connections 0",
                                                     "capture start, wall connections 1"}));
    // A capture with sound of its own gets that sound alone.
    const auto inputs = session.mixer->inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].kind, "synthetic");
    EXPECT_EQ(inputs[0].label, "Lo-fi song");
    session.stop();
    EXPECT_EQ(steps.all(),
              (std::vector<std::string>{"audio asked, wall connections 0",
                                        "capture start, wall connections 1", "capture stop",
                                        "capture destroyed"}));
    // The capture stopped before the transport closed the signaling connection.
    EXPECT_TRUE(wall.waitForClosed(0, 5s));
  }
  {
    // A capture that does not start: the transport had connected and is stopped again.
    TestWall wall;
    ManualFactory factory(320, 180, false, &wall);
    factory.startOk = false;
    SourceSession session("stream-1", configFor(wall), syntheticOptions());
    EXPECT_FALSE(session.start());
    EXPECT_EQ(wall.connectionCount(), 1u);
    EXPECT_TRUE(wall.waitForClosed(0, 5s));
    EXPECT_EQ(session.capture, nullptr);
    EXPECT_EQ(session.transport, nullptr);
    EXPECT_EQ(session.mixer, nullptr);
    EXPECT_EQ(streamingSourceCountForTest(), perfBefore);
  }
  {
    // A wall that is not there.
    int port = 0;
    {
      TestWall gone;
      port = gone.port();
      gone.stop();
    }
    ManualFactory factory(320, 180, false, nullptr);
    TransportConfig config;
    config.signalPort = port;
    SourceSession session("stream-1", config, syntheticOptions());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(session.start());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(session.transport, nullptr);
    EXPECT_EQ(streamingSourceCountForTest(), perfBefore);
  }
  {
    // A video file that cannot be opened: the file capture's start fails.
    testing::LogCapture log("session_file");
    TestWall wall;
    TransportConfig config;
    config.signalPort = wall.port();
    SourceOptions options = syntheticOptions();
    options.file = "/tmp/none/clip.mp4";
    SourceSession session("stream-1", config, options);
    EXPECT_FALSE(session.start());
    EXPECT_EQ(session.transport, nullptr);
    EXPECT_EQ(streamingSourceCountForTest(), perfBefore);
    EXPECT_FALSE(log.waitForLines("video file: cannot open 'clip.mp4'").empty());
  }
}

// Privacy: frames become the private card at their size, the audio is
// silenced, "private" reaches the wall and the preview is gone; off again,
// the picture and the tone come back.
TEST(SourceSession, PrivacyReplacesFramesMutesAudioAndHidesThePreview) {
  TestWall wall;
  LumaProbe luma;
  WebRtcAnswerer answerer(wall, luma.options());
  ManualFactory factory(640, 360, true, &wall);
  SourceSession session("stream-1", configFor(wall), syntheticOptions());
  std::atomic<int> changes{0};
  session.onStateChanged = [&] { ++changes; };
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor(
      [](const ReceivedMedia& m) { return m.connected && m.videoFrames >= 5 && m.audioPeak > 2000; },
      20s))
      << answerer.media().connected << " " << answerer.media().videoFrames << " "
      << answerer.media().audioPeak;
  ASSERT_TRUE(luma.waitMean(235, 12)) << luma.mean.load();
  std::vector<std::uint8_t> preview;
  int pw = 0, ph = 0;
  ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
  EXPECT_EQ(meanLuma(preview), 235);

  const int changesBefore = changes.load();
  session.setPrivate(true);
  EXPECT_EQ(session.contentStateName(), "private");
  EXPECT_EQ(changes.load(), changesBefore + 1);
  EXPECT_FALSE(session.copyLatestFrame(preview, pw, ph));
  const int cardLuma = meanLuma(renderPrivateCard(640, 360));
  ASSERT_LT(cardLuma, 200);
  EXPECT_TRUE(luma.waitMean(cardLuma, 12)) << luma.mean.load() << " vs " << cardLuma;
  EXPECT_EQ(answerer.media().width, 640);
  std::this_thread::sleep_for(300ms);
  answerer.resetAudioPeak();
  std::this_thread::sleep_for(600ms);
  EXPECT_LT(answerer.media().audioPeak, 200);
  EXPECT_FALSE(session.copyLatestFrame(preview, pw, ph));  // frames kept coming
  ASSERT_TRUE(waitFor([&] { return contains(wall.messagesOfType("stream_status"), R"("content":"private")"); }));
  session.setPrivate(true);  // the same state is not reported again
  EXPECT_EQ(changes.load(), changesBefore + 1);

  session.setPrivate(false);
  EXPECT_EQ(session.contentStateName(), "live");
  EXPECT_TRUE(luma.waitMean(235, 12)) << luma.mean.load();
  EXPECT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.audioPeak > 2000; }, 5s));
  EXPECT_TRUE(waitFor([&] { return session.copyLatestFrame(preview, pw, ph); }));
  EXPECT_TRUE(waitFor([&] {
    return contentNames(wall) == std::vector<std::string>{"live", "private", "live"};
  }));
  session.stop();
}

// A frame that passed the gate just before privacy came on never becomes
// the preview.
TEST(SourceSession, FrameRacingPrivacyNeverBecomesThePreview) {
  TestWall wall;
  ManualFactory factory(320, 180, false, &wall);
  SourceSession session("stream-1", configFor(wall), syntheticOptions());
  ASSERT_TRUE(session.start());
  ManualCapture* capture = factory.last.load();
  ASSERT_NE(capture, nullptr);
  std::atomic<bool> raced{false};
  session.setFrameHookForTest([&] {
    if (!raced.exchange(true)) session.setPrivate(true);
  });
  capture->deliverFrame();
  ASSERT_TRUE(raced.load());
  std::vector<std::uint8_t> preview;
  int pw = 0, ph = 0;
  EXPECT_FALSE(session.copyLatestFrame(preview, pw, ph));
  EXPECT_EQ(session.contentStateName(), "private");
  // With privacy off the next due frame is the preview again.
  session.setPrivate(false);
  std::this_thread::sleep_for(210ms);
  capture->deliverFrame();
  ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
  EXPECT_EQ(pw, 256);
  EXPECT_EQ(ph, 144);
  session.stop();
}

// NV12 frames become the preview through the limited-range conversion;
// pre-encoded units never do.
TEST(SourceSession, PreviewFromNv12AndNeverFromEncodedUnits) {
  TestWall wall;
  ManualFactory factory(320, 180, false, &wall);
  SourceSession session("stream-1", configFor(wall), syntheticOptions());
  ASSERT_TRUE(session.start());
  ManualCapture* capture = factory.last.load();
  capture->deliverEncoded(320, 180);
  std::vector<std::uint8_t> preview;
  int pw = 0, ph = 0;
  EXPECT_FALSE(session.copyLatestFrame(preview, pw, ph));
  struct Case {
    std::uint8_t y, u, v;
    std::vector<std::uint8_t> bgra;
  };
  const std::vector<Case> cases = {{235, 128, 128, {255, 255, 255, 255}},
                                   {16, 128, 128, {0, 0, 0, 255}},
                                   {81, 90, 240, {0, 0, 255, 255}},
                                   {145, 54, 34, {1, 255, 0, 255}},
                                   {126, 150, 100, {172, 142, 83, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.y));
    std::this_thread::sleep_for(210ms);
    capture->deliverNv12(500, 300, c.y, c.u, c.v);
    ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
    EXPECT_EQ(pw, 256);
    EXPECT_EQ(ph, 153);  // 300 * 256 / 500
    ASSERT_EQ(preview.size(), 256u * 153 * 4);
    EXPECT_EQ(std::vector<std::uint8_t>(preview.begin(), preview.begin() + 4), c.bgra);
    EXPECT_EQ(std::vector<std::uint8_t>(preview.end() - 4, preview.end()), c.bgra);
  }
  // Within 200 ms of the last preview a frame is not stored.
  capture->deliverNv12(500, 300, 16, 128, 128);
  ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
  EXPECT_EQ(preview[0], cases.back().bgra[0]);
  // Portrait frames fit the height.
  std::this_thread::sleep_for(210ms);
  capture->deliverNv12(100, 400, 16, 128, 128);
  ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
  EXPECT_EQ(pw, 64);
  EXPECT_EQ(ph, 256);
  session.stop();
}

// A switch keeps the transport and the stream, takes the new capture and
// renames the stream by the new kind; an empty label keeps the old one.
TEST(SourceSession, SwitchSourceKeepsTheStream) {
  TestWall wall;
  ManualFactory factory(320, 180, false, &wall);
  SourceSession session("stream-1", configFor(wall), syntheticOptions());
  EXPECT_FALSE(session.switchSource(syntheticOptions()));  // no transport yet
  ASSERT_TRUE(session.start());
  EXPECT_EQ(factory.made.load(), 1);
  WebRtcTransport* transport = session.transport.get();
  SourceOptions window;
  window.kind = kSourceWindow;
  window.hwnd = 0x1234;
  window.fps = 15;
  window.label = "";
  window.codec = "AV1";  // not taken
  ASSERT_TRUE(session.switchSource(window));
  EXPECT_EQ(factory.made.load(), 2);
  EXPECT_EQ(session.transport.get(), transport);
  EXPECT_EQ(session.options.kind, kSourceWindow);
  EXPECT_EQ(session.options.fps, 15);
  EXPECT_EQ(session.options.label, "Pattern");
  EXPECT_EQ(session.options.codec, "");
  EXPECT_EQ(session.config.sourceType, "window");
  EXPECT_EQ(session.sourceId(), "hwnd:0x1234");
  ASSERT_TRUE(wall.waitForMessages("rename_stream", 1, 5s));
  EXPECT_NE(wall.messagesOfType("rename_stream")[0].find(
                R"("sourceType":"window","streamId":"stream-1","streamLabel":"Pattern","type":"rename_stream"})"),
            std::string::npos)
      << wall.messagesOfType("rename_stream")[0];
  // The new capture's frames pass the gate into the transport and the preview.
  factory.last.load()->deliverFrame();
  std::vector<std::uint8_t> preview;
  int pw = 0, ph = 0;
  EXPECT_TRUE(session.copyLatestFrame(preview, pw, ph));

  factory.startOk = false;
  SourceOptions display;
  display.label = "Desk";
  EXPECT_FALSE(session.switchSource(display));
  EXPECT_NE(session.transport, nullptr);  // the stream stays
  EXPECT_EQ(wall.connectionCount(), 1u);
  session.stop();
}

// A window whose process sound cannot be had falls back to the system mix
// and says so.
TEST(SourceSession, WindowWithoutProcessAudioSaysItFallsBack) {
  TestWall wall;
  ManualFactory factory(320, 180, false, &wall);
  factory.withAudio = false;
  SourceOptions options;
  options.kind = kSourceWindow;
  options.hwnd = 0x7fffffff;  // no such window
  SourceSession session("stream-1", configFor(wall), options);
  ::testing::internal::CaptureStderr();
  const bool started = session.start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started);
  EXPECT_NE(err.find("SourceSession: per-app loopback unavailable - falling back to system audio\n"),
            std::string::npos)
      << err;
  for (const auto& input : session.mixer->inputs()) {
    EXPECT_EQ(input.kind, "system");
    EXPECT_EQ(input.label, "System audio (fallback)");
  }
  EXPECT_EQ(session.addAudioInput(7, "", ""), -1);
  session.stop();
  EXPECT_EQ(session.addAudioInput(0, "", ""), -1);  // no mixer
}

// Runtime audio inputs: one per key. Needs the test sound server (a null
// sink and a sine microphone), as the test command provides.
TEST(SourceSession, AudioInputsOncePerKey) {
  TestWall wall;
  ManualFactory factory(320, 180, false, &wall);
  factory.withAudio = false;
  SourceOptions options;
  options.kind = kSourceDisplay;
  options.audio = false;
  SourceSession session("stream-1", configFor(wall), options);
  ASSERT_TRUE(session.start());
  EXPECT_TRUE(session.mixer->inputs().empty());
  EXPECT_EQ(session.addAudioInput(1, "", ""), 1);
  EXPECT_EQ(session.addAudioInput(1, "", "Other mic"), -1);
  // Window audio of a display source is the system mix, once.
  EXPECT_EQ(session.addAudioInput(2, "", ""), 2);
  EXPECT_EQ(session.addAudioInput(2, "", ""), -1);
  EXPECT_EQ(session.addAudioInput(0, "", ""), -1);
  const auto inputs = session.mixer->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].kind, "mic");
  EXPECT_EQ(inputs[0].label, "Microphone");
  EXPECT_EQ(inputs[1].kind, "system");
  EXPECT_EQ(inputs[1].label, "System audio");
  session.stop();

  // A device streams the endpoint its audio source names, and nothing else.
  struct Case {
    std::string audioSource;
    bool audio;
    std::vector<std::string> inputs;
  };
  for (const Case& c : {Case{"wasapi:halvit_microphone", false, {"mic|Device audio"}},
                        Case{"halvit_microphone", true, {}}, Case{"wasapi", true, {}}}) {
    SCOPED_TRACE(c.audioSource);
    SourceOptions device;
    device.kind = kSourceDevice;
    device.deviceId = "/dev/video0";
    device.audioSource = c.audioSource;
    device.audio = c.audio;
    SourceSession deviceSession("stream-2", configFor(wall), device);
    ASSERT_TRUE(deviceSession.start());
    std::vector<std::string> got;
    for (const auto& input : deviceSession.mixer->inputs()) got.push_back(input.kind + "|" + input.label);
    EXPECT_EQ(got, c.inputs);
    deviceSession.stop();
  }
}

// The wall's and the capture's reports reach the six owner callbacks, with
// the events the session emits on the way.
TEST(SourceSession, OwnerCallbacks) {
  testing::LogCapture log("session_callbacks");
  TestWall wall;
  WebRtcAnswerer answerer(wall);
  ManualFactory factory(320, 180, true, &wall);
  SourceSession session("stream-9", configFor(wall), syntheticOptions());
  std::mutex mutex;
  std::vector<std::string> heard;
  auto hear = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(what);
  };
  auto heardCount = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(heard.begin(), heard.end(), what);
  };
  session.onStopStream = [&] { hear("stop"); };
  session.onSourceLost = [&] { hear("lost"); };
  session.onAuthError = [&](const std::string& reason) { hear("auth " + reason); };
  session.onProtocolError = [&](const std::string& reason, const std::string& message) {
    hear("protocol " + reason + "|" + message);
  };
  session.onStateChanged = [&] { hear(std::string("state canvas=") + (session.onCanvas ? "1" : "0")); };
  session.onLinkFallback = [&](int kbps) { hear("fallback " + std::to_string(kbps)); };
  ASSERT_TRUE(session.start());
  EXPECT_EQ(heardCount("state canvas=0"), 1);  // the first content state
  ASSERT_TRUE(wall.send(R"({"onCanvas":true,"type":"stream_canvas_status"})"));
  ASSERT_TRUE(waitFor([&] { return heardCount("state canvas=1") == 1; }));
  EXPECT_TRUE(session.onCanvas.load());
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.connected; }, 20s));
  // The media connection's changes are state changes too.
  ASSERT_TRUE(waitFor([&] { return session.isConnected() && heardCount("state canvas=1") >= 2; }));
  EXPECT_EQ(testing::waitForEvents("stream.start", 1).size(), 1u);
  ASSERT_TRUE(wall.send(R"({"type":"stop_stream"})"));
  ASSERT_TRUE(waitFor([&] { return heardCount("stop") == 1; }));
  ASSERT_TRUE(wall.send(R"({"reason":"expired_token","type":"auth_error"})"));
  ASSERT_TRUE(wall.send(
      R"({"message":"Too new","reason":"protocol_too_new","type":"protocol_error"})"));
  EXPECT_TRUE(waitFor([&] { return heardCount("protocol protocol_too_new|Too new") == 1; }));
  EXPECT_EQ(heardCount("auth expired_token"), 1);
  factory.last.load()->end();
  EXPECT_EQ(heardCount("lost"), 1);
  session.transport->onLinkFallback(1234);
  EXPECT_EQ(heardCount("fallback 1234"), 1);

  const auto errors = testing::waitForEvents("stream.error", 2);
  ASSERT_EQ(errors.size(), 2u);
  std::vector<std::string> messages;
  for (const auto& e : errors) {
    messages.push_back(e.dump());
    EXPECT_EQ(e.value("streamId", ""), "stream-9") << e.dump();
    EXPECT_EQ(e.value("clientId", ""), "client-1") << e.dump();
  }
  EXPECT_TRUE(contains(messages, "auth error: expired_token"));
  EXPECT_TRUE(contains(messages, "protocol mismatch: Too new"));
  session.stop();
  EXPECT_GE(testing::waitForEvents("stream.stop", 1).size(), 1u);
}

// The capture's own state and the logon session's display make the content
// state; every change reaches the wall once, with a new time.
TEST(SourceSession, ContentStatesAndTheNoDesktopCard) {
  TestWall wall;
  ManualFactory factory(1281, 721, false, &wall);
  factory.withAudio = false;
  SourceOptions options;
  options.kind = kSourceDisplay;
  options.audio = false;
  SourceSession session("stream-1", configFor(wall), options);
  EXPECT_EQ(session.sourceId(), "display:0");
  std::atomic<int> changes{0};
  session.onStateChanged = [&] { ++changes; };
  ASSERT_TRUE(session.start());
  EXPECT_TRUE(session.mixer->inputs().empty());
  ManualCapture* capture = factory.last.load();
  ASSERT_TRUE(waitFor([&] { return !contentNames(wall).empty(); }));
  const std::vector<std::pair<ContentState, std::string>> states = {
      {ContentState::Minimized, "minimized"},
      {ContentState::NotResponding, "notResponding"},
      {ContentState::Stalled, "stalled"},
      {ContentState::Live, "live"}};
  std::int64_t since = session.contentSince.load();
  std::vector<std::string> expected = {"live"};
  for (const auto& [state, name] : states) {
    SCOPED_TRACE(name);
    std::this_thread::sleep_for(2ms);
    capture->reportState(state);
    capture->reportState(state);  // reported once
    expected.push_back(name);
    EXPECT_EQ(session.contentStateName(), name);
    EXPECT_GT(session.contentSince.load(), since);
    since = session.contentSince.load();
    ASSERT_TRUE(waitFor([&] { return contentNames(wall) == expected; })) << contentNames(wall).size();
    const auto last = wall.messagesOfType("stream_status").back();
    EXPECT_NE(last.find("\"since\":" + std::to_string(since)), std::string::npos) << last;
  }
  EXPECT_EQ(changes.load(), 5);

  // Detached: an odd-sized frame becomes the no-desktop card at the even size.
  setSessionDisplaySourceForTest([] { return SessionDisplay::Detached; });
  refreshSessionDisplay();
  capture->deliverFrame();
  EXPECT_EQ(session.contentStateName(), "sessionDetached");
  std::vector<std::uint8_t> preview;
  int pw = 0, ph = 0;
  ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
  EXPECT_EQ(pw, 256);
  EXPECT_EQ(ph, 144);
  EXPECT_EQ(meanLuma(preview), [] {
    // The card at 1280x720, sampled as the preview does.
    const auto card = renderNoDesktopCard(1280, 720);
    std::vector<std::uint8_t> small;
    for (int i = 0; i < 144; ++i)
      for (int j = 0; j < 256; ++j) {
        const std::size_t at = (static_cast<std::size_t>(720 * i / 144) * 1280 + 1280 * j / 256) * 4;
        small.insert(small.end(), card.begin() + at, card.begin() + at + 4);
      }
    return meanLuma(small);
  }());
  // Private wins over detached.
  session.setPrivate(true);
  capture->deliverFrame();
  EXPECT_EQ(session.contentStateName(), "private");
  session.setPrivate(false);
  EXPECT_EQ(session.contentStateName(), "sessionDetached");
  setSessionDisplaySourceForTest([] { return SessionDisplay::Console; });
  refreshSessionDisplay();
  std::this_thread::sleep_for(210ms);
  capture->deliverFrame();
  EXPECT_EQ(session.contentStateName(), "live");
  ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
  EXPECT_EQ(meanLuma(preview), 235);
  for (const char* name : {"sessionDetached", "private", "sessionDetached", "live"})
    expected.push_back(name);
  EXPECT_TRUE(waitFor([&] { return contentNames(wall) == expected; }));
  EXPECT_EQ(contentNames(wall), expected);
  setSessionDisplaySourceForTest(nullptr);
  session.stop();
}

// A display region chosen at 1920x1080 is held while the display runs at
// another resolution or cannot be read, and released when it is back.
TEST(SourceSession, RegionHeldAndReleased) {
  testing::LogCapture log("session_region");
  TestWall wall;
  ManualFactory factory(1280, 720, false, &wall);
  std::mutex displayMutex;
  std::vector<DisplayInfo> displays = {{0, "one", 1920, 1080}};
  SourceSession::setDisplayListForTest([&] {
    std::lock_guard<std::mutex> lock(displayMutex);
    return displays;
  });
  auto setDisplays = [&](std::vector<DisplayInfo> next) {
    std::lock_guard<std::mutex> lock(displayMutex);
    displays = std::move(next);
  };
  SourceOptions options;
  options.kind = kSourceDisplay;
  options.audio = false;
  options.region = {100, 100, 1001, 501};
  options.refWidth = 1920;
  options.refHeight = 1080;
  SourceSession session("stream-r", configFor(wall), options);
  ASSERT_TRUE(session.start());
  ManualCapture* capture = factory.last.load();
  int rw, rh, dw, dh;
  session.heldRegion(rw, rh, dw, dh);
  EXPECT_EQ(std::vector<int>({rw, rh, dw, dh}), std::vector<int>({1920, 1080, 1920, 1080}));
  EXPECT_FALSE(session.regionHeld.load());

  setDisplays({{0, "one", 2560, 1440}});
  ::testing::internal::CaptureStderr();
  capture->reportSize(2560, 1440);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "SourceSession[stream-r]: display region HELD - display 0 is 2560x1440, region was set "
            "for 1920x1080\n");
  EXPECT_TRUE(session.regionHeld.load());
  EXPECT_EQ(session.contentStateName(), "regionHeld");
  session.heldRegion(rw, rh, dw, dh);
  EXPECT_EQ(std::vector<int>({rw, rh, dw, dh}), std::vector<int>({1920, 1080, 2560, 1440}));
  capture->deliverFrame();
  std::vector<std::uint8_t> preview;
  int pw = 0, ph = 0;
  ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
  // The card has the region's even size, 1000x500, not the frame's.
  EXPECT_EQ(pw, 256);
  EXPECT_EQ(ph, 128);
  EXPECT_NE(meanLuma(preview), 235);
  const int generation = session.holdGeneration.load();
  // Another wrong size: still held, a new card, no second event.
  setDisplays({});
  ::testing::internal::CaptureStderr();
  capture->reportSize(0, 0);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(session.holdGeneration.load(), generation + 1);
  session.heldRegion(rw, rh, dw, dh);
  EXPECT_EQ(std::vector<int>({dw, dh}), std::vector<int>({0, 0}));

  setDisplays({{0, "one", 1920, 1080}});
  ::testing::internal::CaptureStderr();
  capture->reportSize(1920, 1080);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "SourceSession[stream-r]: display region released - display 0 back at 1920x1080\n");
  EXPECT_EQ(session.contentStateName(), "live");
  std::this_thread::sleep_for(210ms);
  capture->deliverFrame();
  ASSERT_TRUE(session.copyLatestFrame(preview, pw, ph));
  EXPECT_EQ(ph, 144);
  EXPECT_EQ(meanLuma(preview), 235);

  EXPECT_EQ(testing::waitForEvents("stream.region_held", 1).size(), 1u);
  EXPECT_EQ(testing::waitForEvents("stream.region_released", 1).size(), 1u);
  const std::vector<std::string> expected = {"live", "regionHeld", "live"};
  EXPECT_TRUE(waitFor([&] { return contentNames(wall) == expected; }));
  EXPECT_EQ(contentNames(wall), expected);
  session.stop();
}

// The cards reach the wall: the region card at the region's even size, the
// no-desktop card at the frame's.
TEST(SourceSession, CardsAtTheWall) {
  TestWall wall;
  LumaProbe luma;
  WebRtcAnswerer answerer(wall, luma.options());
  ManualFactory factory(640, 360, true, &wall);
  factory.withAudio = false;
  SourceSession::setDisplayListForTest([] { return std::vector<DisplayInfo>{{0, "one", 2560, 1440}}; });
  SourceOptions options;
  options.kind = kSourceDisplay;
  options.audio = false;
  options.region = {0, 0, 401, 201};
  options.refWidth = 1920;
  options.refHeight = 1080;
  ::testing::internal::CaptureStderr();
  SourceSession session("stream-1", configFor(wall), options);
  ASSERT_TRUE(session.start());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(session.contentStateName(), "regionHeld");
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor(
      [](const ReceivedMedia& m) { return m.connected && m.width == 400 && m.height == 200; }, 20s))
      << answerer.media().width << "x" << answerer.media().height;
  const int regionLuma = meanLuma(renderRegionHeldCard(400, 200, 1920, 1080, 2560, 1440));
  EXPECT_TRUE(luma.waitMean(regionLuma, 12)) << luma.mean.load() << " vs " << regionLuma;

  setSessionDisplaySourceForTest([] { return SessionDisplay::Detached; });
  refreshSessionDisplay();
  EXPECT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.width == 640 && m.height == 360; },
                               10s))
      << answerer.media().width << "x" << answerer.media().height;
  const int desktopLuma = meanLuma(renderNoDesktopCard(640, 360));
  EXPECT_TRUE(luma.waitMean(desktopLuma, 12)) << luma.mean.load() << " vs " << desktopLuma;
  EXPECT_EQ(session.contentStateName(), "sessionDetached");
  setSessionDisplaySourceForTest(nullptr);
  refreshSessionDisplay();
  session.stop();
}

// Held from the start when the display cannot be found; never for a window.
TEST(SourceSession, RegionTestOnlyForDisplays) {
  testing::LogCapture log("session_region_displays");  // keeps the console sink off stderr
  ManualFactory factory(640, 360, false, nullptr);
  SourceSession::setDisplayListForTest([] { return std::vector<DisplayInfo>{}; });
  SourceOptions options;
  options.kind = kSourceDisplay;
  options.displayIndex = 3;
  options.region = {0, 0, 640, 360};
  options.refWidth = 1920;
  options.refHeight = 1080;
  {
    SourceSession session("s", TransportConfig{}, options);
    ::testing::internal::CaptureStderr();
    session.checkRegionHold();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "SourceSession[s]: display region HELD - display 3 is unreadable, region was set for "
              "1920x1080\n");
    EXPECT_TRUE(session.regionHeld.load());
  }
  options.kind = kSourceWindow;
  options.hwnd = 0x2a;
  SourceSession window("w", TransportConfig{}, options);
  window.checkRegionHold();
  EXPECT_FALSE(window.regionHeld.load());
  int rw = 1, rh = 1, dw = 1, dh = 1;
  window.heldRegion(rw, rh, dw, dh);
  EXPECT_EQ(std::vector<int>({rw, rh, dw, dh}), std::vector<int>({0, 0, 0, 0}));
  EXPECT_EQ(window.sourceId(), "hwnd:0x2a");
  options.kind = kSourceDevice;
  options.deviceId = "/dev/video7";
  EXPECT_EQ(SourceSession("d", TransportConfig{}, options).sourceId(), "/dev/video7");
}

// A camera source end to end: a simulated camera streamed straight through
// as NV12, and converted from MJPEG with a crop region, decoded at the wall.
TEST(SourceSession, CameraStreamsToTheWall) {
  struct Case {
    const char* what;
    std::uint32_t format;
    const char* modeFormat;
    CropRegion region;
    int width, height;
    int meanLuma;
  };
  // Quadrants red, green, blue and white: studio-range luma 82, 144, 41, 235.
  for (const Case& c : {Case{"NV12 straight through", os::kPixelNv12, "NV12", {}, 640, 360, 125},
                        Case{"MJPEG, the green quadrant", os::kPixelMjpeg, "MJPG",
                             {320, 0, 320, 180}, 320, 180, 144}}) {
    SCOPED_TRACE(c.what);
    testing::SimulatedCameras cameras;
    const std::string path = cameras.add(
        "/dev/v4l/by-id/usb-Simulated-video-index0",
        {testing::capability(os::kPixelYuyv, 640, 360), testing::capability(c.format, 640, 360)});
    LumaProbe probe;
    TestWall wall;
    WebRtcAnswerer answerer(wall, probe.options());
    SourceOptions options;
    options.kind = kSourceDevice;
    options.deviceId = path;
    options.deviceMode = DeviceMode{640, 360, 30, c.modeFormat, ""};
    options.audio = false;
    options.region = c.region;
    SourceSession session("camera-1", configFor(wall), options);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(wall.waitForMessages("stream_status", 1, 5s));
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    ASSERT_TRUE(answerer.waitFor(
        [&](const ReceivedMedia& m) {
          return m.connected && m.videoFrames >= 10 && m.width == c.width && m.height == c.height;
        },
        20s))
        << answerer.media().videoFrames << " frames of " << answerer.media().width << "x"
        << answerer.media().height;
    EXPECT_TRUE(probe.waitMean(c.meanLuma, 6)) << "mean luma " << probe.mean.load();
    session.stop();
    EXPECT_EQ(cameras->openCount(path), 0);
  }
}

// A video file sent as it is: privacy replaces its pictures with the card,
// encoded by the codec the file is passed through in (no hardware encoder
// here), and lifting it brings the file's own pictures back.
class PrivatePassthroughFile : public ::testing::TestWithParam<std::string> {};

TEST_P(PrivatePassthroughFile, TheWallShowsTheCardThenTheFileAgain) {
  HALVIT_FIXTURE_OR_SKIP(file, GetParam());  // white left half, black right half, 320x240
  TestWall wall;
  LumaProbe luma;
  WebRtcAnswerer answerer(wall, luma.options());
  SourceOptions options;
  options.kind = kSourceSynthetic;
  options.audio = false;
  options.label = "Lobby Loop";
  options.file = file;
  options.passthrough = true;
  options.codec = GetParam() == "av1_halves" ? "av1" : "h264";
  SourceSession session("stream-1", configFor(wall), options);
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const ReceivedMedia& m) { return m.connected && m.videoFrames >= 5; },
                               20s))
      << answerer.media().videoFrames;
  const auto fileShown = [&] { return luma.left.load() > 200 && luma.right.load() < 40; };
  ASSERT_TRUE(waitFor(fileShown, 10s)) << luma.left.load() << " " << luma.right.load();

  session.setPrivate(true);
  std::vector<std::uint8_t> card = renderPrivateCard(320, 240);
  const int cardLuma = meanLuma(card);
  ASSERT_GT(std::abs(cardLuma - 125), 24) << "the card must not look like the file";
  EXPECT_TRUE(luma.waitMean(cardLuma, 12)) << luma.mean.load() << " vs " << cardLuma;
  EXPECT_FALSE(fileShown());
  EXPECT_EQ(answerer.media().lastCodec, GetParam() == "av1_halves" ? "AV1" : "H264");

  session.setPrivate(false);
  // The file resumes at its next keyframe, at the latest when the 2 s loop restarts.
  const long long before = luma.pictures.load();
  EXPECT_TRUE(waitFor([&] { return luma.pictures.load() > before + 3 && fileShown(); }, 10s))
      << luma.left.load() << " " << luma.right.load();
  session.stop();
}

INSTANTIATE_TEST_SUITE_P(Codecs, PrivatePassthroughFile,
                         ::testing::Values(std::string("h264_halves"), std::string("av1_halves")));

}  // namespace
}  // namespace halvit
