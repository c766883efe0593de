// Session spawning: the transport settings a session gets before and after
// the wall's configuration is known, the codec and encoder a session is
// started with, and a passthrough file that the link cannot carry restarting
// as a live encode under the same id.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"
#include "support/loopback.h"
#include "wall/protected_files.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::PatternCaptures;
using test::waitUntil;

class SessionSpawnTest : public test::ControllerTest {};

TEST_F(SessionSpawnTest, CodecAndEncoderChoices) {
  auto& c = make();
  const struct {
    const char* wallDefault;
    const char* codec;
    const char* encoder;
    const char* resolvedCodec;
    const char* resolvedEncoder;
  } cases[] = {
      {"AV1", "AUTO", "", "vp9", "auto"},  // "AUTO" is not "auto": no default asked
      {"AV1", "auto", "Software", "av1", "software"},
      {"AV1", "", "", "av1", "auto"},
      {"", "", "", "vp9", "auto"},
      {"auto", "", "", "vp9", "auto"},
      {"AV1", "H264", "nvenc-0", "h264", "nvenc-0"},
  };
  for (const auto& k : cases) {
    SourceConfig config;
    config.codecDefault = k.wallDefault;
    c.setSourceConfig(config);
    SourceOptions o;
    o.codec = k.codec;
    o.encoder = k.encoder;
    EXPECT_EQ(c.resolveCodec(o), k.resolvedCodec) << k.codec << " with default " << k.wallDefault;
    EXPECT_EQ(AppController::resolveEncoder(o), k.resolvedEncoder) << k.encoder;
  }
}

// The settings each session is made with, taken from the controller's
// endpoint until the wall's configuration names its own.
TEST_F(SessionSpawnTest, TransportSettingsFollowTheWallsConfigurationOnceKnown) {
  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "token-1"));
  std::mutex mutex;
  std::vector<TransportConfig> made;
  AppServices services = fixedServices();
  services.makeSession = [&](std::string id, TransportConfig config, SourceOptions options) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      made.push_back(config);
    }
    // Pointed nowhere: the start fails at once and nothing runs.
    config.signalHost = "";
    return std::make_unique<SourceSession>(std::move(id), std::move(config), std::move(options));
  };
  PatternCaptures patterns;
  auto& c = make(services, "", 0);
  c.attachUi(ui_.sender());
  const auto launchAndTake = [&] {
    const std::size_t before = made.size();
    sendJson({{"cmd", "startDisplay"}, {"label", "S"}});
    EXPECT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return made.size() > before;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    return made.back();
  };

  const TransportConfig first = launchAndTake();
  EXPECT_EQ(first.signalHost, "");
  EXPECT_EQ(first.signalPort, 8443);
  EXPECT_EQ(first.signalPath, "/signal");
  EXPECT_TRUE(first.useTls);
  EXPECT_EQ(first.clientId, "client-1");
  EXPECT_EQ(first.clientLabel, "Test Client");
  EXPECT_EQ(first.token, "") << "a token kept for no wall goes to none";
  EXPECT_EQ(first.codec, "vp9");
  EXPECT_EQ(first.encoderPreference, "auto");
  EXPECT_TRUE(first.iceServers.empty());

  SourceConfig config;
  config.signalingPort = 9555;
  config.signalingPath = "/media/signal";
  config.signalingTls = false;
  config.codecDefault = "H264";
  config.iceServers = {{"turn:127.0.0.1:3478", "u", "p"}};
  c.setSourceConfig(config);
  const TransportConfig second = launchAndTake();
  EXPECT_EQ(second.signalPort, 9555);
  EXPECT_EQ(second.signalPath, "/media/signal");
  EXPECT_FALSE(second.useTls);
  EXPECT_EQ(second.codec, "h264");
  ASSERT_EQ(second.iceServers.size(), 1u);
  EXPECT_EQ(second.iceServers[0].credential, "p");
  EXPECT_TRUE(c.liveStreamIds().empty()) << "a session that did not start is never filed";
}

class LiveSessionTest : public test::ControllerTest {
 protected:
  AppController& onWall(AppServices services) {
    auto& c = make(std::move(services), "127.0.0.1", api_.port());
    SourceConfig config;
    config.signalingPort = wall_.port();
    config.signalingTls = false;
    config.codecDefault = "VP8";
    config.iceServers = {{"stun:127.0.0.1:" + std::to_string(test::unusedLoopbackPort()), "", ""}};
    c.setSourceConfig(config);
    c.attachUi(ui_.sender());
    return c;
  }
  std::string startOne(AppController& c, const std::string& label) {
    sendJson({{"cmd", "startDisplay"}, {"label", label}, {"audio", false}});
    EXPECT_TRUE(waitUntil([&] { return c.liveStreamIds().size() == 1; }));
    const auto ids = c.liveStreamIds();
    return ids.empty() ? std::string() : ids[0];
  }
  bool waitForLog(const std::string& line) {
    return waitUntil([&] {
      for (const auto& l : ui_.logs())
        if (l == line) return true;
      return false;
    });
  }

  PatternCaptures patterns_;
  test::TestWall wall_;
  test::WebRtcAnswerer answerer_{wall_};
  test::TestWallApi api_;
};

// The transport reports once that the link does not carry the file as it
// is; the stream restarts under its id as a live encode capped by the link,
// keeping the file's codec only where this machine can encode it.
TEST_F(LiveSessionTest, APassthroughFileTheLinkCannotCarryRestartsAsALiveEncode) {
  const struct {
    std::vector<std::string> encodable;
    const char* codec;
  } cases[] = {
      {{"VP8", "VP9", "H264"}, "h264"},
      {{"VP8", "VP9"}, "vp8"},  // cleared: the wall's default
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.codec);
    ui_.clear();
    AppServices services = fixedServices();
    services.listEncodableCodecs = [&k] { return k.encodable; };
    auto& c = onWall(services);
    const std::string id = startOne(c, "Clip");
    ASSERT_FALSE(id.empty());
    // The session as a file sent as is, then the transport's report. The
    // capture's thread reads the options, so it stops before they change.
    ASSERT_TRUE(c.withSource(id, [](SourceSession& s) {
      s.capture->stop();
      s.options.kind = kSourceSynthetic;
      s.options.file = "/media/clip.mp4";
      s.options.passthrough = true;
      s.options.codec = "h264";
      s.options.fileKbps = 8000;
      s.onLinkFallback(2500);
    }));
    ASSERT_TRUE(waitForLog(
        "warn: 'Clip': the network to the wall is not carrying this file as is (8000 kbps, "
        "estimate 2500 kbps) - encoding it live instead, lowering the frame rate before the "
        "quality"));
    ASSERT_TRUE(waitForLog(std::string("info: reconnected 'Clip' on ") + k.codec))
        << json(ui_.logs()).dump();
    SourceOptions now;
    std::string codec;
    ASSERT_TRUE(c.withSource(id, [&](SourceSession& s) {
      now = s.options;
      codec = s.config.codec;
    }));
    EXPECT_FALSE(now.passthrough);
    EXPECT_TRUE(now.linkFallback);
    EXPECT_EQ(now.linkKbps, 2500);
    EXPECT_EQ(codec, k.codec);
    const SavedSource record = c.sourceRecords().at(id);
    EXPECT_TRUE(record.synthetic.linkFallback);
    EXPECT_EQ(record.synthetic.linkKbps, 2500);

    // A source that is no longer sent as is does not fall back again.
    ui_.clear();
    c.withSource(id, [](SourceSession& s) { s.onLinkFallback(1000); });
    std::this_thread::sleep_for(300ms);
    for (const auto& l : ui_.logs()) EXPECT_EQ(l.find("not carrying"), std::string::npos) << l;
    EXPECT_EQ(c.liveStreamIds(), std::vector<std::string>{id});
    controller_->shutdown();
    controller_.reset();
  }
}

}  // namespace
}  // namespace halvit
