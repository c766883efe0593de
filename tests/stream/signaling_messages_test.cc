// The signaling message set: what the client writes, and what it does with
// every message the wall sends, driven through the test wall.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/log_capture.h"
#include "stream/signaling_client.h"
#include "stream/signaling_messages.h"
#include "stream/signaling_test_util.h"
#include "wall/test_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::TestWall;
using testing::CallbackLog;
using testing::fastTimings;

// A function-local static gives the whole process one capture, built on the first call and shared
// by the tests that follow.
testing::LogCapture& logs() {
  static testing::LogCapture capture("signaling-messages");
  return capture;
}

// The expected text is compared as a whole, so it pins the alphabetical key order too. An empty
// token leaves out the "token" key, while an empty stream list is still written as "streams":[].
TEST(SignalingMessageTextTest, HelloKeysAreSortedAndTheTokenOnlyWhenSet) {
  const std::vector<SignalingStream> streams = {{"s-1", "Desk", "screen"}};
  EXPECT_EQ(buildHelloMessage("c-1", "Quiet Falcon 3E", "", streams),
            R"({"clientId":"c-1","clientLabel":"Quiet Falcon 3E","minProtocolVersion":1,)"
            R"("protocolVersion":2,"streams":[{"sourceType":"screen","streamId":"s-1",)"
            R"("streamLabel":"Desk"}],"type":"hello"})");
  EXPECT_EQ(buildHelloMessage("c-1", "L", "tok", {}),
            R"({"clientId":"c-1","clientLabel":"L","minProtocolVersion":1,"protocolVersion":2,)"
            R"("streams":[],"token":"tok","type":"hello"})");
}

TEST(SignalingMessageTextTest, OutgoingMessagesInWireOrder) {
  CaptureConfig config;
  config.streamId = "s";
  config.scalabilityMode = "L1T1";
  // Top and base start out equal, so the expected texts below carry 1280x720 twice. The native
  // size is left unset here and varied in the two copies.
  config.topWidth = config.baseWidth = 1280;
  config.topHeight = config.baseHeight = 720;
  CaptureConfig withNative = config;
  withNative.nativeWidth = 1920;
  withNative.nativeHeight = 1080;
  // Only the width is known here. The expected text has neither native key, so a half-known size
  // is left out as a whole rather than sent with a missing or zero height.
  CaptureConfig halfNative = config;
  halfNative.nativeWidth = 1920;
  // Each pair holds the built text and the expected text. The raw strings show JSON escapes, so
  // the real CR and LF in the sdp come out as backslash sequences. An empty relay protocol or
  // source type drops its key, but an empty peer id stays as "peerId":"". The "since" value
  // 1765000000123 does not fit in 32 bits, so it has to stay a 64-bit integer all the way into the
  // text.
  const std::pair<std::string, std::string> cases[] = {
      {buildOfferMessage("p", "s", "v=0\r\n"),
       R"({"peerId":"p","sdp":"v=0\r\n","streamId":"s","type":"offer"})"},
      {buildIceCandidateMessage("p", {"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 1}),
       R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","peerId":"p","sdpMLineIndex":1,"sdpMid":"0","type":"ice_candidate"})"},
      {buildStreamPathMessage("p", "s", "relay", "udp"),
       R"({"localCandidateType":"relay","peerId":"p","relayProtocol":"udp","streamId":"s","type":"stream_path"})"},
      {buildStreamPathMessage("p", "s", "host", ""),
       R"({"localCandidateType":"host","peerId":"p","streamId":"s","type":"stream_path"})"},
      {buildStreamStatusMessage("", "s", "private", 1765000000123),
       R"({"content":"private","peerId":"","since":1765000000123,"streamId":"s","type":"stream_status"})"},
      {buildRenameStreamMessage("p", "s", "Über", "window"),
       R"({"peerId":"p","sourceType":"window","streamId":"s","streamLabel":"Über","type":"rename_stream"})"},
      {buildRenameStreamMessage("p", "s", "New", ""),
       R"({"peerId":"p","streamId":"s","streamLabel":"New","type":"rename_stream"})"},
      {buildCaptureConfigMessage("p", config),
       R"({"baseHeight":720,"baseWidth":1280,"peerId":"p","scalabilityMode":"L1T1","streamId":"s","topHeight":720,"topWidth":1280,"type":"capture_config"})"},
      {buildCaptureConfigMessage("p", withNative),
       R"({"baseHeight":720,"baseWidth":1280,"nativeHeight":1080,"nativeWidth":1920,"peerId":"p","scalabilityMode":"L1T1","streamId":"s","topHeight":720,"topWidth":1280,"type":"capture_config"})"},
      {buildCaptureConfigMessage("p", halfNative),
       R"({"baseHeight":720,"baseWidth":1280,"peerId":"p","scalabilityMode":"L1T1","streamId":"s","topHeight":720,"topWidth":1280,"type":"capture_config"})"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(SignalingMessageTextTest, InvalidUtf8IsReplacedNotThrown) {
  // 0xC3 opens a two-byte sequence but is followed by "d", which cannot continue it, and 0xFF
  // never occurs in UTF-8. The bytes are added as separate chars because a hex escape inside
  // "\xC3dow" would take the "d" as another hex digit.
  const std::string bad = std::string("Win") + '\xC3' + "dow " + '\xFF';
  std::string text;
  ASSERT_NO_THROW(text = buildRenameStreamMessage("p", "s", bad, ""));
  // EF BF BD is U+FFFD, the replacement character, and it must stand exactly where the broken lead
  // byte was.
  EXPECT_NE(text.find("Win\xEF\xBF\xBD"), std::string::npos) << text;
  // The hello takes the same bytes as client id, client label, stream id and stream label, so the
  // replacement has to cover nested stream fields as well as the top level.
  ASSERT_NO_THROW(text = buildHelloMessage(bad, bad, "", {{bad, bad, "screen"}}));
  EXPECT_EQ(text.find('\xFF'), std::string::npos);
}

class SignalingMessagesTest : public ::testing::Test {
 protected:
  // Creates the shared capture before the test body runs, so that the client's first log lines do
  // not come before there is anything to collect them.
  void SetUp() override { logs(); }

  // Connects with one fixed stream and sends events to the fixture's log. A failing ASSERT in here
  // leaves only this helper, not the calling test, so callers go on to wait for a hello or an
  // event, which fails in turn if the connection was not made.
  void start(TestWall& wall, SignalingClient& client, const std::string& token = "") {
    ASSERT_TRUE(client.connect("127.0.0.1", wall.port(), "/signal", false, "client-1",
                               "Quiet Falcon 3E", token, {{"stream-1", "Desk", "screen"}},
                               log.callbacks()));
  }
  // Sends `text`, then "canvas on" and "canvas off" as a marker no single
  // message can cause; returns the events the text caused before it.
  std::vector<std::string> eventsOf(TestWall& wall, const std::string& text) {
    // Taken before anything is sent, so events from earlier messages stay out of the result.
    const std::size_t before = log.events().size();
    EXPECT_TRUE(wall.send(text));
    // One message can cause "canvas on" or "canvas off" but not both, which is why the marker is a
    // pair. If the text itself causes "canvas on", the log gains on, on, off, and cutting the last
    // two still leaves the one that belongs to the text.
    EXPECT_TRUE(wall.send(R"({"type":"stream_canvas_status","onCanvas":true})"));
    EXPECT_TRUE(wall.send(R"({"type":"stream_canvas_status","onCanvas":false})"));
    std::vector<std::string> caused;
    const bool marked = log.waitUntil([&](const std::vector<std::string>& events) {
      // The size test comes first for two reasons: it keeps size() - 2 from wrapping around on a
      // short log, and it stops the marker of an earlier call from being taken for this one.
      if (events.size() < before + 2 || events[events.size() - 2] != "canvas on" ||
          events.back() != "canvas off")
        return false;
      // With before = 1 and a log of connected, stop, canvas on, canvas off, this copies the range
      // from index 1 up to index 2, which is just "stop".
      caused.assign(events.begin() + static_cast<long>(before), events.end() - 2);
      return true;
    }, 10s);  // a huge message takes a checked build a while
    if (!marked) {
      ADD_FAILURE() << "the marker after this message never arrived: " << text;
      // A placeholder rather than an empty list, so that a caller expecting no events does not see
      // a match after a timeout.
      return {"(no marker)"};
    }
    return caused;
  }

  // Googletest builds a new fixture for each test, so events do not carry over. The clients are
  // locals of the test body and are destroyed before this member, so a late callback still finds
  // the log alive.
  CallbackLog log;
};

TEST_F(SignalingMessagesTest, HelloCarriesIdentityStreamsAndToken) {
  TestWall wall;
  SignalingClient client(fastTimings());
  start(wall, client, "tok-123");
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 3s));
  EXPECT_EQ(wall.messagesOfType("hello")[0],
            R"({"clientId":"client-1","clientLabel":"Quiet Falcon 3E","minProtocolVersion":1,)"
            R"("protocolVersion":2,"streams":[{"sourceType":"screen","streamId":"stream-1",)"
            R"("streamLabel":"Desk"}],"token":"tok-123","type":"hello"})");
  EXPECT_TRUE(logs().settledLines("tok-123").empty());  // the token is never logged
}

TEST_F(SignalingMessagesTest, EveryWallMessageFiresItsCallback) {
  TestWall wall;
  SignalingClient client(fastTimings());
  start(wall, client);
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  struct Case {
    const char* text;
    // An empty list means the message must cause no callback at all.
    std::vector<std::string> events;
  };
  // The cases run in turn over one connection. Missing or null optional fields fall back to a
  // default: an absent sdp or null sdpMid becomes an empty string, an absent or null sdpMLineIndex
  // becomes 0, an absent targetFps gives @0, an absent settled reads as moving, and an absent auth
  // reason becomes "unknown". A fractional width is cut, not rounded, so 960.7 gives 960. A zero
  // width, an unknown type and a missing type cause no event.
  const Case cases[] = {
      {R"({"type":"request_reoffer"})", {"reoffer"}},
      {R"({"type":"answer","sdp":"v=0"})", {"answer v=0"}},
      {R"({"type":"answer"})", {"answer "}},
      {R"({"type":"ice_candidate","candidate":"candidate:9","sdpMid":"1","sdpMLineIndex":2})",
       {"candidate candidate:9|1|2"}},
      {R"({"type":"ice_candidate","candidate":"candidate:8","sdpMid":null})", {"candidate candidate:8||0"}},
      {R"({"type":"ice_candidate","candidate":"c","sdpMLineIndex":null,"sdpMid":"a"})", {"candidate c|a|0"}},
      {R"({"type":"stop_stream"})", {"stop"}},
      {R"({"type":"stream_canvas_status","onCanvas":true})", {"canvas on"}},
      {R"({"type":"stream_canvas_status"})", {"canvas off"}},
      {R"({"type":"set_capture_resolution","targetWidth":1280,"targetHeight":720,"targetFps":30,"settled":true})",
       {"resolution 1280x720@30 settled"}},
      {R"({"type":"set_capture_resolution","targetWidth":960.7,"targetHeight":540})", {"resolution 960x540@0 moving"}},
      {R"({"type":"set_capture_resolution","targetWidth":0,"targetHeight":720})", {}},
      {R"({"type":"auth_error","reason":"expired_token"})", {"auth expired_token"}},
      {R"({"type":"auth_error"})", {"auth unknown"}},
      {R"({"type":"something_new","x":1})", {}},
      {R"({"sdp":"no type"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(eventsOf(wall, c.text), c.events) << c.text;
  EXPECT_TRUE(client.isConnected());  // auth_error does not close the connection
  // The logged size is that of the whole message text: {"type":"request_reoffer"} is 26 characters
  // long.
  EXPECT_FALSE(logs().waitForLines("[recv] msg type=request_reoffer (26 bytes)").empty());
  // An unknown type has no callback but is still logged as received. The pattern stops at the
  // bracket, so the size is left open.
  EXPECT_FALSE(logs().waitForLines("[recv] msg type=something_new (").empty());
}

TEST_F(SignalingMessagesTest, MalformedMessagesAreDroppedAndTheNextOneHandled) {
  TestWall wall;
  SignalingClient client(fastTimings());
  start(wall, client);
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  ::testing::internal::CaptureStderr();
  // A wrong type is not treated like a missing field: an absent auth reason is reported as
  // "unknown", but a null one drops the message, and onCanvas must be a real boolean, so 1 does
  // not count as true.
  const char* bad[] = {
      R"({"type":"answer","sdp":)",       // does not parse
      R"([1,2,3])",                       // not an object
      R"("request_reoffer")",
      R"({"type":7})",                    // numeric type
      R"({"type":"answer","sdp":42})",    // wrong field types
      R"({"type":"ice_candidate","candidate":"c","sdpMid":5})",
      R"({"type":"ice_candidate","candidate":"c","sdpMLineIndex":"0"})",
      R"({"type":"stream_canvas_status","onCanvas":1})",
      R"({"type":"set_capture_resolution","targetWidth":"1280","targetHeight":720})",
      R"({"type":"auth_error","reason":null})",
      R"({"type":"connected","peerId":3})",
  };
  for (const char* text : bad) EXPECT_EQ(eventsOf(wall, text), std::vector<std::string>{}) << text;
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The newline directly after the text shows that a short message is logged whole, without the
  // byte count that a shortened one gets.
  EXPECT_NE(err.find("Signaling: bad JSON: {\"type\":\"answer\",\"sdp\":\n"), std::string::npos) << err;
  EXPECT_FALSE(logs().waitForLines("dropped a message that is not a JSON object").empty());
  EXPECT_FALSE(logs().waitForLines("dropped answer message: \"sdp\" is not a string").empty());
  EXPECT_FALSE(logs().waitForLines("dropped a message: \"type\" is not a string").empty());
  EXPECT_TRUE(client.isConnected());
  // The last bad message was a "connected" with a numeric peerId. It must not overwrite the id
  // taken from the valid greeting.
  EXPECT_EQ(client.peerId(), "peer-0");
  EXPECT_EQ(eventsOf(wall, R"({"type":"stop_stream"})"), std::vector<std::string>{"stop"});
}

TEST_F(SignalingMessagesTest, PeerIdFromConnectedGoesIntoEveryLaterMessage) {
  TestWall wall;
  // The automatic greeting is switched off so that the test decides when "connected" arrives and
  // can send something before it.
  wall.setGreeting(false, std::nullopt, std::nullopt);
  SignalingClient client(fastTimings());
  start(wall, client);
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 3s));
  client.sendStreamStatus("stream-1", "live", 5);  // before any "connected"
  ASSERT_TRUE(wall.send(TestWall::connectedMessage("wall-peer", 2, 1)));
  ASSERT_TRUE(log.waitFor("connected wall-peer"));
  client.sendOffer("stream-1", "v=0");
  client.sendIceCandidate({"candidate:1", "0", 0});
  client.sendStreamPath("stream-1", "host", "");
  client.sendRenameStream("stream-1", "Renamed", "window");
  // The rename is sent last on an ordered connection, so once it has arrived the earlier messages
  // have too.
  ASSERT_TRUE(wall.waitForMessages("rename_stream", 1, 3s));
  const auto messages = wall.messages();
  // The six are hello, stream_status, offer, ice_candidate, stream_path and rename_stream. The
  // status at index 1 went out before the id was known and keeps its empty peerId; it is not sent
  // again after "connected".
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_NE(messages[1].find(R"("peerId":"")"), std::string::npos);
  for (std::size_t i = 2; i < messages.size(); ++i)
    EXPECT_NE(messages[i].find(R"("peerId":"wall-peer")"), std::string::npos) << messages[i];
  // The rename reaches later hellos.
  client.forceReconnect();
  // The client has to change its own stored stream list when it sends a rename. Otherwise this
  // second hello would bring back "Desk" and "screen" from connect().
  ASSERT_TRUE(wall.waitForMessages("hello", 2, 3s));
  EXPECT_NE(wall.messagesOfType("hello")[1].find(
                R"("streams":[{"sourceType":"window","streamId":"stream-1","streamLabel":"Renamed"}])"),
            std::string::npos);
}

struct VersionCase {
  const char* name;
  std::optional<int> version;
  std::optional<int> minVersion;
  // What serverProtocolVersion() must return afterwards. A greeting without a version counts as
  // version 1.
  int storedVersion;
};

TEST_F(SignalingMessagesTest, CompatibleConnectedVariantsStoreTheVersionAsSent) {
  const VersionCase cases[] = {
      {"none", std::nullopt, std::nullopt, 1},
      {"oneOne", 1, 1, 1},
      {"twoFive", 2, 5, 2},  // a minimum above the version counts as the version
      {"zero", 0, 0, 0},     // clamped for the check, stored as received
  };
  for (const auto& c : cases) {
    TestWall wall;
    wall.setGreeting(true, c.version, c.minVersion);
    // Declared before the client so that it is destroyed after it: the callbacks write into this
    // log for as long as the client lives.
    CallbackLog events;
    SignalingClient client(fastTimings());
    ASSERT_TRUE(client.connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "",
                               {{"s", "l", "screen"}}, events.callbacks()));
    ASSERT_TRUE(events.waitFor("connected peer-0")) << c.name;
    EXPECT_EQ(client.serverProtocolVersion(), c.storedVersion) << c.name;
    EXPECT_EQ(client.peerId(), "peer-0");
  }
}

TEST_F(SignalingMessagesTest, WallTooNewIsFinalAndNeverRedials) {
  TestWall wall;
  // The client's hello offers versions 1 to 2 and this wall accepts nothing below 3, so the ranges
  // do not meet. Both ends of the wall's range are 3, which is why the text says "v3" and not
  // "v3-v3".
  wall.setGreeting(true, 3, 3);
  SignalingClient client(fastTimings());
  start(wall, client);
  const std::string message =
      "This Halvit Deck System is newer than this source client (protocol v3 vs v1-v2). Update "
      "the source client.";
  ASSERT_TRUE(log.waitFor("protocol protocol_too_new|" + message));
  ASSERT_TRUE(wall.waitForClosed(0, 3s));
  // A redial that does not happen gives no event to wait for, so the test has to let time pass
  // before it counts connections.
  std::this_thread::sleep_for(200ms);  // many redial pauses at test scale
  EXPECT_EQ(wall.connectionCount(), 1u);
  // The protocol event is the only report of this ending. Neither a "disconnected" nor a
  // "connected" may come with it.
  EXPECT_EQ(log.count("disconnected"), 0u);
  EXPECT_EQ(log.count("connected peer-0"), 0u);
  EXPECT_FALSE(client.isConnected());
  EXPECT_FALSE(logs().waitForLines("protocol mismatch (protocol_too_new) - " + message).empty());
  // The object refuses from now on.
  EXPECT_FALSE(client.connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "", {}, {}));
  // The refused connect() must not have dialled either, so the wall still counts just the first
  // connection.
  EXPECT_EQ(wall.connectionCount(), 1u);
}

TEST_F(SignalingMessagesTest, ProtocolErrorVariantsEndTheConnection) {
  struct Case {
    const char* text;
    // The logged event has the form "protocol reason|message", so a trailing bar means an empty
    // message.
    const char* expected;
  };
  // Without a reason the client reports "protocol_mismatch". Without a message it writes its own
  // text, but only if it can read the versions: 3 and 4 give "v3-v4", while the string "4" and the
  // float 3.0 are passed over and the message stays empty.
  const Case cases[] = {
      {R"({"type":"protocol_error"})", "protocol protocol_mismatch|"},
      {R"({"type":"protocol_error","reason":"wall_says_no","message":"Go away."})",
       "protocol wall_says_no|Go away."},
      {R"({"type":"protocol_error","protocolVersion":4,"minProtocolVersion":3})",
       "protocol protocol_mismatch|This Halvit Deck System is newer than this source client "
       "(protocol v3-v4 vs v1-v2). Update the source client."},
      {R"({"type":"protocol_error","protocolVersion":"4","minProtocolVersion":3.0})",
       "protocol protocol_mismatch|"},  // versions count only as integers
  };
  for (const auto& c : cases) {
    TestWall wall;
    CallbackLog events;
    SignalingClient client(fastTimings());
    ASSERT_TRUE(client.connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "",
                               {{"s", "l", "screen"}}, events.callbacks()));
    ASSERT_TRUE(events.waitFor("connected peer-0"));
    ASSERT_TRUE(wall.send(c.text));
    ASSERT_TRUE(wall.send(c.text));  // only the first counts
    ASSERT_TRUE(events.waitFor(c.expected)) << c.text;
    ASSERT_TRUE(wall.waitForClosed(0, 3s));
    // Leaves time for a second event or a redial to show up before both are counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.count(c.expected), 1u);
    EXPECT_EQ(wall.connectionCount(), 1u) << c.text;
  }
}

TEST_F(SignalingMessagesTest, CaptureResolutionSendsCaptureConfigByVersionOrScalabilityMode) {
  struct Case {
    const char* name;
    std::optional<int> version;
    const char* request;
    bool expectConfig;
  };
  // A configuration is sent back if the wall speaks version 2 or if the request has a string
  // scalabilityMode. A numeric mode counts as absent and does not stop the resolution event.
  const Case cases[] = {
      {"v1 plain", std::nullopt,
       R"({"type":"set_capture_resolution","targetWidth":1280,"targetHeight":720,"streamId":"s-9"})", false},
      {"v1 with mode", std::nullopt,
       R"({"type":"set_capture_resolution","targetWidth":1280,"targetHeight":720,"streamId":"s-9","scalabilityMode":"L3T3"})", true},
      {"v1 with non-string mode", std::nullopt,
       R"({"type":"set_capture_resolution","targetWidth":1280,"targetHeight":720,"streamId":"s-9","scalabilityMode":3})", false},
      {"v2 plain", 2,
       R"({"type":"set_capture_resolution","targetWidth":1280,"targetHeight":720,"streamId":"s-9"})", true},
  };
  for (const auto& c : cases) {
    TestWall wall;
    wall.setGreeting(true, c.version, std::nullopt);
    CallbackLog events;
    SignalingClient client(fastTimings());
    ASSERT_TRUE(client.connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "",
                               {{"s", "l", "screen"}}, events.callbacks()));
    ASSERT_TRUE(events.waitFor("connected peer-0"));
    // With false as the last argument the size is stored but nothing is sent, so a configuration
    // seen later can only come from the request.
    client.reportNativeSize("s-9", 1920, 1080, false);
    ASSERT_TRUE(wall.send(c.request));
    ASSERT_TRUE(events.waitFor("resolution 1280x720@0 moving")) << c.name;
    // The reader has finished with the request once it handles the next message.
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    ASSERT_TRUE(events.waitFor("reoffer"));
    // Messages reach the wall in the order they were sent, so a configuration would arrive before
    // this marker. That makes it possible to check for an absent one without a timed wait.
    client.sendJson(R"({"type":"marker"})");
    ASSERT_TRUE(wall.waitForMessages("marker", 1, 3s));
    const auto configs = wall.messagesOfType("capture_config");
    if (!c.expectConfig) {
      EXPECT_TRUE(configs.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(configs.size(), 1u) << c.name;
    // Base and top come from the requested 1280x720, the native size from the earlier report. The
    // mode is L1T1 even where the request named L3T3: that field triggers the reply, but its value
    // is not echoed.
    EXPECT_EQ(configs[0],
              R"({"baseHeight":720,"baseWidth":1280,"nativeHeight":1080,"nativeWidth":1920,)"
              R"("peerId":"peer-0","scalabilityMode":"L1T1","streamId":"s-9","topHeight":720,)"
              R"("topWidth":1280,"type":"capture_config"})");
  }
}

TEST_F(SignalingMessagesTest, NativeSizeReportsFollowTheSentMark) {
  TestWall wall;  // greets as version 2
  SignalingClient client(fastTimings());
  start(wall, client);
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  client.reportNativeSize("s", 1280, 720, false);  // not yet sent, no init: nothing
  client.reportNativeSize("s", 1280, 720, true);   // first configuration
  client.reportNativeSize("s", 1280, 720, true);   // unchanged: nothing
  client.reportNativeSize("other", 640, 360, true);  // another stream: stored only
  client.reportNativeSize("s", 1920, 1080, true);  // changed for the same stream: resent
  client.reportNativeSize("s", 0, 1080, true);     // ignored
  client.sendJson(R"({"type":"marker"})");
  ASSERT_TRUE(wall.waitForMessages("marker", 1, 3s));
  auto configs = wall.messagesOfType("capture_config");
  // Of the six reports only the first configuration and the changed size for the same stream may
  // send anything.
  ASSERT_EQ(configs.size(), 2u);
  // No resolution has been requested yet, so base and top take the reported native size.
  EXPECT_EQ(configs[0],
            R"({"baseHeight":720,"baseWidth":1280,"nativeHeight":720,"nativeWidth":1280,)"
            R"("peerId":"peer-0","scalabilityMode":"L1T1","streamId":"s","topHeight":720,)"
            R"("topWidth":1280,"type":"capture_config"})");
  EXPECT_NE(configs[1].find(R"("nativeHeight":1080,"nativeWidth":1920)"), std::string::npos);
  // The new native size of 1920x1080 does not move the top layer, which stays at the 1280x720 set
  // by the first configuration.
  EXPECT_NE(configs[1].find(R"("topHeight":720,"topWidth":1280)"), std::string::npos);
  // A reconnection clears the mark: the next tick sends a fresh configuration.
  client.forceReconnect();
  // Waiting for the new peer id makes sure the next report goes out on the second connection.
  ASSERT_TRUE(log.waitFor("connected peer-1"));
  client.reportNativeSize("s", 1920, 1080, true);
  ASSERT_TRUE(wall.waitForMessages("capture_config", 3, 3s));
  // The wall's list runs on across connections, so index 2 is the first configuration after the
  // reconnect.
  EXPECT_NE(wall.messagesOfType("capture_config")[2].find(R"("peerId":"peer-1")"), std::string::npos);
}

TEST_F(SignalingMessagesTest, VersionOneWallNeverGetsTickDrivenConfig) {
  TestWall wall;
  wall.setGreeting(true, std::nullopt, std::nullopt);
  SignalingClient client(fastTimings());
  start(wall, client);
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  // The same call sends a configuration to a version 2 wall. Here the greeting has no version, so
  // nothing may go out before the marker.
  client.reportNativeSize("s", 1280, 720, true);
  client.sendJson(R"({"type":"marker"})");
  ASSERT_TRUE(wall.waitForMessages("marker", 1, 3s));
  EXPECT_TRUE(wall.messagesOfType("capture_config").empty());
}

// Peak resident memory of this process so far, in KiB.
long peakRssKib() {
  // Linux only. The prefix "VmHWM:" is six characters long, so substr(6) starts at the padding,
  // which stol skips before it reads the number and stops at the unit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  // Reached when the file cannot be opened or has no such line. The caller asserts a positive
  // value, so this fails the test instead of distorting the difference.
  return -1;
}

// Nesting is checked before a tree is built: a message nested deeper than 64
// levels (or holding more values than any wall message) is dropped with one
// line, whatever its type, and costs no more than its own text.
TEST_F(SignalingMessagesTest, DeepOrBusyMessagesAreDroppedBeforeTheyAreParsed) {
  TestWall wall;
  SignalingClient client(fastTimings());
  start(wall, client);
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The message's own object is level one, so 63 nested arrays make exactly 64 levels, the deepest
  // that is still accepted.
  EXPECT_EQ(eventsOf(wall, R"({"type":"request_reoffer","x":)" + nested(63) + "}"),
            std::vector<std::string>{"reoffer"});
  // One more array makes 65 levels, and the message is dropped although its type is valid.
  EXPECT_EQ(eventsOf(wall, R"({"type":"request_reoffer","x":)" + nested(64) + "}"),
            std::vector<std::string>{});
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(eventsOf(wall, R"({"type":"request_reoffer","x":")" + std::string(5000, '[') +
                               R"(\""})"),
            std::vector<std::string>{"reoffer"});
  // This one is flat but holds 20001 zeros, so it runs into the limit of 10000 values and not the
  // nesting limit.
  std::string busy = R"({"type":"request_reoffer","x":[0)";
  for (int i = 0; i < 20000; ++i) busy += ",0";
  EXPECT_EQ(eventsOf(wall, busy + "]}"), std::vector<std::string>{});
  // Counted here because the two-million-level message below is nested too deeply as well and
  // would add another line.
  EXPECT_EQ(logs().waitForLines("nested deeper than 64 levels").size(), 1u);
  EXPECT_EQ(logs().waitForLines("more than 10000 values").size(), 1u);

  // The peak never falls, so the later difference shows only growth beyond what the process had
  // already used.
  const long before = peakRssKib();
  ASSERT_GT(before, 0);
  EXPECT_EQ(eventsOf(wall, nested(2'000'000)), std::vector<std::string>{});
  // The limit is 64 MiB, about 33 bytes for each of the two million levels. That leaves room for
  // several copies of the 4 MB text but hardly for a tree with a node per level.
  EXPECT_LT(peakRssKib() - before, 64 * 1024);
  EXPECT_TRUE(client.isConnected());
}

// Text from the wall that cannot be used is shown by its length and at most
// its first 256 characters.
TEST_F(SignalingMessagesTest, UnparsableMessagesAreLoggedByLengthAndExcerpt) {
  TestWall wall;
  SignalingClient client(fastTimings());
  start(wall, client);
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  const std::string junk = "{" + std::string(100000, 'j');
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(eventsOf(wall, junk), std::vector<std::string>{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The excerpt is the brace and 255 letters. The length given is that of the full text, 1 +
  // 100000 bytes.
  EXPECT_NE(err.find("Signaling: bad JSON: " + junk.substr(0, 256) + "\u2026 (100001 bytes)\n"),
            std::string::npos)
      << err.substr(0, 400);
  // Bounds everything written to stderr, so the full text cannot appear in some other line either.
  EXPECT_LT(err.size(), 1000u);

  // Controls in it (clear screen, bell, a right-to-left override) are shown escaped.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(eventsOf(wall, "{\x1b[2J\x07\xe2\x80\xae"), std::vector<std::string>{});
  const std::string controls = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(controls.find("Signaling: bad JSON: {\\x1B[2J\\x07\\u202E\n"), std::string::npos) << controls;
  EXPECT_EQ(controls.find('\x1b'), std::string::npos) << controls;
}

// A capture target beyond what any codec encodes shrinks to 8192 on its
// longer side, keeping its shape, before it is stored and echoed.
TEST_F(SignalingMessagesTest, AbsurdCaptureTargetsAreClampedBeforeTheyAreStored) {
  struct Case {
    const char* request;
    const char* event;
    // The run of keys from baseHeight to nativeWidth as it stands in the configuration, so one
    // substring search checks the clamped target and the unchanged native size together.
    const char* sizes;
  };
  // 16384x9216 is halved to 8192x4608. A width of 1e300 fits no integer type, so it has to be
  // limited while it is still a floating-point number. Scaling the height of 2 by the same factor
  // would give practically 0, and the expected 1 shows that a side does not shrink to nothing.
  const Case cases[] = {
      {R"({"type":"set_capture_resolution","targetWidth":2147483647,"targetHeight":2147483647})",
       "resolution 8192x8192@0 moving",
       R"("baseHeight":8192,"baseWidth":8192,"nativeHeight":1080,"nativeWidth":1920,)"},
      {R"({"type":"set_capture_resolution","targetWidth":16384,"targetHeight":9216,"targetFps":30})",
       "resolution 8192x4608@30 moving",
       R"("baseHeight":4608,"baseWidth":8192,"nativeHeight":1080,"nativeWidth":1920,)"},
      {R"({"type":"set_capture_resolution","targetWidth":1e300,"targetHeight":2})",
       "resolution 8192x1@0 moving",
       R"("baseHeight":1,"baseWidth":8192,"nativeHeight":1080,"nativeWidth":1920,)"},
  };
  for (const auto& c : cases) {
    TestWall wall;  // greets as version 2: every request is echoed
    CallbackLog events;
    SignalingClient client(fastTimings());
    ASSERT_TRUE(client.connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "",
                               {{"s", "l", "screen"}}, events.callbacks()));
    ASSERT_TRUE(events.waitFor("connected peer-0"));
    // Stored before the request so that the echo carries a native size. It must come back as
    // 1920x1080, since the clamp applies to the requested target.
    client.reportNativeSize("s", 1920, 1080, false);
    ASSERT_TRUE(wall.send(c.request));
    EXPECT_TRUE(events.waitFor(c.event)) << c.request;
    ASSERT_TRUE(wall.waitForMessages("capture_config", 1, 3s));
    EXPECT_NE(wall.messagesOfType("capture_config")[0].find(c.sizes), std::string::npos)
        << wall.messagesOfType("capture_config")[0];
  }
}

}  // namespace
}  // namespace halvit
