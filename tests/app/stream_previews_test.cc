// The preview/statistics loop with streams on the test wall: small pictures
// of each live stream at a bounded rate, and the "state" event republished
// after each once-a-second statistics poll, none of it without streams.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"
#include "capture/image_checks.h"
#include "wall/test_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class StreamPreviewsTest : public test::ControllerTest {
 protected:
  // Builds and starts a session that streams a synthetic 640x360 pattern to the test wall with a
  // software encoder, so neither a screen nor an encoding device is needed. Returns null when the
  // start fails; callers must check before handing the session to the controller.
  std::unique_ptr<SourceSession> liveSession(const std::string& id, int index) {
    TransportConfig config;
    config.signalHost = "127.0.0.1";
    config.signalPort = wall_.port();
    config.clientId = "client-1";
    config.clientLabel = "Test Client";
    config.codec = "VP8";
    config.encoderPreference = "software";
    SourceOptions options;
    options.audio = false;
    options.kind = kSourceSynthetic;
    options.syntheticWidth = 640;
    options.syntheticHeight = 360;
    options.syntheticIndex = index;
    options.label = "Pattern " + std::to_string(index);
    auto session = std::make_unique<SourceSession>(id, config, options);
    if (!session->start()) return nullptr;
    return session;
  }

  test::TestWall wall_;
};

TEST_F(StreamPreviewsTest, LiveStreamsGetPicturesAndTheStateFollowsEachStatisticsPoll) {
  AppServices services = fixedServices();
  services.statisticsPeriod = 1s;
  auto& c = attached(std::move(services));
  // The wait outlasts the one-second period set above, so a pass that ran without streams would
  // already have sent its event.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(ui_.eventsNamed("state").empty()) << "no statistics pass without streams";
  EXPECT_TRUE(ui_.eventsNamed("streamPreview").empty());

  // Taken before the first session exists, so the measured time covers the whole life of each
  // stream.
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "stream-" + std::to_string(i);
    auto session = liveSession(id, i + 1);
    ASSERT_NE(session, nullptr);
    SavedSource record;
    record.streamId = id;
    c.insertSourceRecordForTest(record);
    // The session goes in under the same id as its record, and ownership moves to the controller:
    // the local pointer is null afterwards.
    c.insertSessionForTest(id, std::move(session));
  }
  const auto states = ui_.waitFor("state", 3, 20s);
  ASSERT_GE(states.size(), 3u);
  const auto third = Clock::now();
  // Three passes have two gaps of one second between them; 1900 ms leaves 100 ms for timer slack.
  EXPECT_GE(third - start, 1900ms) << "at most one statistics pass a second";

  const auto previews = ui_.eventsNamed("streamPreview");
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::map<std::string, int> perStream;
  for (const auto& p : previews) {
    ++perStream[p["streamId"]];
    EXPECT_EQ(p.size(), 3u);
    const os::DecodedImage picture = testing::decodeBase64Jpeg(p["data"]);
    ASSERT_TRUE(picture.ok()) << picture.error;
    EXPECT_LE(std::max(picture.width, picture.height), 256);
  }
  // A stream without any picture has no entry in the map, so the loop below would pass over it;
  // the size check catches that.
  ASSERT_EQ(perStream.size(), 3u);
  for (const auto& [id, count] : perStream) {
    EXPECT_GE(count, 2) << id;
    // The ceiling is eight pictures a second plus one: over 2.5 s a stream may send at most 21.
    EXPECT_LE(count, static_cast<int>(elapsed * 8) + 1) << id << " over " << elapsed << " s";
  }
  // The "state" shows the streams the statistics pass polled as live.
  ASSERT_EQ(states.back()["sources"].size(), 3u);
  for (const auto& entry : states.back()["sources"]) EXPECT_EQ(entry["missing"], false);
}

}  // namespace
}  // namespace halvit
