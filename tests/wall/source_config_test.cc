// The wall's source configuration: every key with its default, and the
// forms of the nested members a wall may send.
#include <gtest/gtest.h>

#include "diagnostics/cert_pin_store.h"
#include "support/log_capture.h"
#include "support/memory_watch.h"
#include "wall/test_wall_api.h"
#include "wall/wall_api_client.h"
#include "wall/wall_api_parsing.h"

namespace halvit {
namespace {

using nlohmann::json;
using test::reply;

// The expected `ok` is passed in because it does not follow from the other members: a 200 answer
// with nothing usable in it has these same values with ok true, a refused or unanswered request
// has them with ok false. The checks are EXPECTs, so one run shows each member that differs.
void expectDefaults(const SourceConfig& c, bool ok) {
  EXPECT_EQ(c.ok, ok);
  EXPECT_EQ(c.signalingPort, 8443);
  EXPECT_EQ(c.signalingPath, "/signal");
  EXPECT_TRUE(c.signalingTls);
  EXPECT_TRUE(c.iceServers.empty());
  EXPECT_EQ(c.codecDefault, "");
  EXPECT_TRUE(c.pinRequired);
  EXPECT_FALSE(c.joinRequestsEnabled);
  EXPECT_FALSE(c.clientIsTrusted);
  EXPECT_EQ(c.protocolVersion, 0);
  EXPECT_EQ(c.protocolMinSupported, 0);
  EXPECT_EQ(c.systemId, "");
  EXPECT_EQ(c.discoveryPubKey, "");
  EXPECT_FALSE(c.wallDecodeKnown);
  EXPECT_TRUE(c.wallDecoders.empty());
}

// Runs the real client against a test wall over HTTP, so these tests cover the fetch, the status
// handling and the parsing together. The SourceConfigParsing tests further down call the parser
// directly.
class SourceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setCertPinStore(nullptr);
    client_.setEndpoint(wall_.host(), wall_.port());
  }
  // Scripts one 200 answer for the configuration path and fetches it at once. The script has to be
  // queued before the fetch, or the test wall would answer with its own configuration.
  SourceConfig fetchBody(const std::string& body) {
    wall_.scriptNext("/api/source-config", reply(200, body));
    return client_.fetchSourceConfig();
  }
  // Declared before the wall and the client, so it is built first and destroyed last, and lines
  // logged while those two start or stop fall within its lifetime.
  testing::LogCapture log_{"source-config"};
  test::TestWallApi wall_;
  WallApiClient client_{"client-1", "Calm Otter 00"};
};

// Nothing is scripted here, so the answer is the one the test wall builds itself. Port, path and
// TLS are set to values other than the client's defaults (8443, /signal, true), so a member that
// was not read would show.
TEST_F(SourceConfigTest, TheWallsOwnConfiguration) {
  wall_.setSignaling(9555, "/ws", false);
  const SourceConfig c = client_.fetchSourceConfig();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.signalingPort, 9555);
  EXPECT_EQ(c.signalingPath, "/ws");
  EXPECT_FALSE(c.signalingTls);
  EXPECT_EQ(c.codecDefault, "vp8");
  EXPECT_TRUE(c.pinRequired);
  EXPECT_TRUE(c.joinRequestsEnabled);
  EXPECT_EQ(c.protocolVersion, 2);
  EXPECT_EQ(c.protocolMinSupported, 1);
  EXPECT_EQ(c.systemId, "test-wall-0001");
  EXPECT_EQ(c.discoveryPubKey, wall_.discoveryPubKey());
  EXPECT_TRUE(c.wallDecodeKnown);
  ASSERT_EQ(c.wallDecoders.size(), 1u);
  EXPECT_EQ(c.wallDecoders[0].codec, "vp8");
  EXPECT_EQ(c.wallDecoders[0].maxWidth, 3840);
  // at(0) throws when no request was recorded, which fails the test instead of reading past the
  // end.
  const auto req = wall_.requests("/api/source-config").at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.headerCount("Cookie"), 0u);
}

// The status alone makes these ok: a 200 whose body is no JSON, is cut off in the middle or is not
// an object reads as an object without members.
TEST_F(SourceConfigTest, EmptyOrNonObjectBodiesGiveDefaults) {
  for (const char* body : {"", "{}", "null", "[1]", "\"text\"", "<html>", "{\"signalingPort\":"}) {
    SCOPED_TRACE(body);
    expectDefaults(fetchBody(body), true);
  }
}

// The 503 carries a signalingPort of 1, yet 8443 is expected: the body of a refused answer must
// not be used.
TEST_F(SourceConfigTest, RefusedOrUnansweredRequestsGiveDefaultsAndALogLine) {
  wall_.scriptNext("/api/source-config", reply(503, R"({"signalingPort":1})"));
  expectDefaults(client_.fetchSourceConfig(), false);
  EXPECT_EQ(log_.count("[auth] source-config http 503"), 1);

  // A connection dropped without an answer has no HTTP status; it is logged as status 0.
  test::ScriptedResponse drop;
  drop.dropConnection = true;
  wall_.scriptNext("/api/source-config", drop);
  expectDefaults(client_.fetchSourceConfig(), false);
  EXPECT_EQ(log_.count("[auth] source-config http 0"), 1);
}

// Wrong types count as absent; numbers of any form become ints.
TEST_F(SourceConfigTest, TopLevelMembers) {
  SourceConfig c = fetchBody(
      R"({"signalingPort":1,"signalingPath":"/s2","signalingTls":false,"codecDefault":"av1",
          "pinRequired":false,"joinRequestsEnabled":true,"clientIsTrusted":true,
          "systemId":"sys","discoveryPubKey":"k"})");
  EXPECT_EQ(c.signalingPort, 1);
  EXPECT_EQ(c.signalingPath, "/s2");
  EXPECT_FALSE(c.signalingTls);
  EXPECT_EQ(c.codecDefault, "av1");
  EXPECT_FALSE(c.pinRequired);
  EXPECT_TRUE(c.joinRequestsEnabled);
  EXPECT_TRUE(c.clientIsTrusted);
  EXPECT_EQ(c.systemId, "sys");
  EXPECT_EQ(c.discoveryPubKey, "k");

  // The fraction is cut off, not rounded: 9443.9 gives 9443, not 9444.
  EXPECT_EQ(fetchBody(R"({"signalingPort":9443.9})").signalingPort, 9443);
  // No value is converted between types: the string "9443" is no port and the number 1 is no true.
  // Members of the wrong type do not refuse the answer, so ok stays true.
  c = fetchBody(R"({"signalingPort":"9443","signalingPath":5,"signalingTls":1,"pinRequired":"no",
                    "systemId":["a"],"discoveryPubKey":null,"codecDefault":{}})");
  expectDefaults(c, true);
}

// The wall names where to dial: a port that would be narrowed or wrap, or a
// path that would add lines to the upgrade request, refuses the whole answer.
TEST_F(SourceConfigTest, SignalingEndpointThatCannotBeDialledIsRefused) {
  struct Case {
    const char* body;
    bool ok;
    const char* problem;
  } cases[] = {
      {R"({"signalingPort":65535,"signalingPath":"/a/b?c=d%20e"})", true, ""},
      {R"({"signalingPort":1,"signalingPath":"/"})", true, ""},
      {R"({"signalingPort":73979})", false, "signalingPort 73979 is not a port (1-65535)"},
      {R"({"signalingPort":65536})", false, "signalingPort 65536 is not a port (1-65535)"},
      {R"({"signalingPort":0})", false, "signalingPort 0 is not a port (1-65535)"},
      {R"({"signalingPort":-1})", false, "signalingPort -1 is not a port (1-65535)"},
      {R"({"signalingPort":-4294967296})", false, "signalingPort -2147483648 is not a port (1-65535)"},
      {R"({"signalingPath":"/s\r\nX-Injected: 1"})", false, "signalingPath is not a printable path"},
      {R"({"signalingPath":"/a b"})", false, "signalingPath is not a printable path"},
      {R"({"signalingPath":"signal"})", false, "signalingPath is not a printable path"},
      {R"({"signalingPath":""})", false, "signalingPath is not a printable path"},
      {R"({"signalingPath":"/\u00e9"})", false, "signalingPath is not a printable path"},
      {R"({"signalingPath":"/\u007f"})", false, "signalingPath is not a printable path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string line = std::string("[auth] source-config refused: ") + c.problem;
    // Six cases share the same path line and the log is kept for the whole test, so the growth is
    // checked rather than the total: the sixth takes the count from 5 to 6.
    const int before = log_.count(line);
    const SourceConfig config = fetchBody(c.body);
    EXPECT_EQ(config.ok, c.ok);
    // An accepted case has no problem text and logs no refusal, so the checks below do not apply
    // to it.
    if (c.ok) continue;
    expectDefaults(config, false);
    EXPECT_EQ(log_.count(line), before + 1);
  }
}

// The two numbers are read independently, so one that is missing or of the wrong type becomes 0
// and leaves the other as sent. Here 1.5 counts as absent and gives 0, unlike the fractional
// signalingPort, which is cut to an int.
TEST(SourceConfigParsing, SourceProtocolForms) {
  const struct {
    const char* body;
    int version, min;
  } cases[] = {
      {R"({"sourceProtocol":{"version":2,"minSupported":1}})", 2, 1},
      {R"({"sourceProtocol":{"version":2}})", 2, 0},
      {R"({"sourceProtocol":{"minSupported":1}})", 0, 1},
      {R"({"sourceProtocol":{"version":"2","minSupported":1.5}})", 0, 0},
      {R"({"sourceProtocol":[2,1]})", 0, 0},
      {R"({"sourceProtocol":2})", 0, 0},
      {R"({})", 0, 0},
  };
  for (const auto& k : cases) {
    const SourceConfig c = parseSourceConfig(parseJsonBody(k.body));
    EXPECT_EQ(c.protocolVersion, k.version) << k.body;
    EXPECT_EQ(c.protocolMinSupported, k.min) << k.body;
  }
}

// Known takes both a boolean true and a codec that was read: true with an empty list ends as
// false, and "yes" is not true. The codecs are listed even when known is false. Names are
// lowercased, and entries without a non-empty string as codec are skipped without losing the valid
// ones after them.
TEST(SourceConfigParsing, WallDecodeForms) {
  const struct {
    const char* body;
    bool known;
    std::vector<std::string> codecs;
  } cases[] = {
      {R"({"wallDecode":{"known":true,"codecs":[{"codec":"AV1","hardware":true}]}})", true, {"av1"}},
      {R"({"wallDecode":{"known":true,"codecs":[]}})", false, {}},
      {R"({"wallDecode":{"known":true}})", false, {}},
      {R"({"wallDecode":{"known":true,"codecs":{"codec":"h264"}}})", false, {}},
      {R"({"wallDecode":{"known":false,"codecs":[{"codec":"H264"}]}})", false, {"h264"}},
      {R"({"wallDecode":{"known":"yes","codecs":[{"codec":"VP9"}]}})", false, {"vp9"}},
      {R"({"wallDecode":{"known":true,"codecs":[{"codec":""},"AV1",7,{"hardware":true},{"codec":5},
                                                {"codec":"Vp9"}]}})",
       true, {"vp9"}},
      {R"({"wallDecode":[{"codec":"AV1"}]})", false, {}},
      {R"({"wallDecode":"AV1"})", false, {}},
  };
  for (const auto& k : cases) {
    const SourceConfig c = parseSourceConfig(parseJsonBody(k.body));
    EXPECT_EQ(c.wallDecodeKnown, k.known) << k.body;
    std::vector<std::string> codecs;
    for (const auto& d : c.wallDecoders) codecs.push_back(d.codec);
    EXPECT_EQ(codecs, k.codecs) << k.body;
  }
  // A bad field inside an entry costs that field, not the entry: "2160" as a string gives 0, "yes"
  // gives false and a backend of 3 gives an empty text, while 3840.0 still counts as 3840.
  const SourceConfig c = parseSourceConfig(parseJsonBody(
      R"({"wallDecode":{"known":true,"codecs":[{"codec":"AV1","hardware":true,"backend":"vaapi",
          "maxWidth":3840.0,"maxHeight":"2160"},{"codec":"h264","hardware":"yes","backend":3}]}})"));
  ASSERT_EQ(c.wallDecoders.size(), 2u);
  EXPECT_TRUE(c.wallDecoders[0].hardware);
  EXPECT_EQ(c.wallDecoders[0].backend, "vaapi");
  EXPECT_EQ(c.wallDecoders[0].maxWidth, 3840);
  EXPECT_EQ(c.wallDecoders[0].maxHeight, 0);
  EXPECT_FALSE(c.wallDecoders[1].hardware);
  EXPECT_EQ(c.wallDecoders[1].backend, "");
}

// Eight entries give three servers. A list of urls yields its first element alone, so the tcp form
// is not added, and a list that starts with 5 is dropped although a valid url follows. A username
// or credential of the wrong type reads as empty and the server is kept.
TEST(SourceConfigParsing, IceServerForms) {
  const SourceConfig c = parseSourceConfig(parseJsonBody(R"({"iceServers":[
      {"urls":["turn:127.0.0.1:3478?transport=udp","turn:127.0.0.1:3478?transport=tcp"],
       "username":"u","credential":"p"},
      {"urls":[]},
      {"urls":"stun:127.0.0.1:3478"},
      {"urls":[5,"turn:127.0.0.2"]},
      {"urls":""},
      {"username":"nobody"},
      "stun:127.0.0.3",
      {"urls":"turns:127.0.0.4:5349","username":7,"credential":null}]})"));
  ASSERT_EQ(c.iceServers.size(), 3u);
  EXPECT_EQ(c.iceServers[0].url, "turn:127.0.0.1:3478?transport=udp");
  EXPECT_EQ(c.iceServers[0].username, "u");
  EXPECT_EQ(c.iceServers[0].credential, "p");
  EXPECT_EQ(c.iceServers[1].url, "stun:127.0.0.1:3478");
  EXPECT_EQ(c.iceServers[1].username, "");
  EXPECT_EQ(c.iceServers[1].credential, "");
  EXPECT_EQ(c.iceServers[2].url, "turns:127.0.0.4:5349");
  EXPECT_EQ(c.iceServers[2].username, "");

  // A single server outside an array is not taken as a list of one.
  EXPECT_TRUE(parseSourceConfig(parseJsonBody(R"({"iceServers":{"urls":"stun:x"}})")).iceServers.empty());
  EXPECT_TRUE(parseSourceConfig(parseJsonBody(R"({"iceServers":"stun:x"})")).iceServers.empty());
}

// The test wall serves its key in either alphabet; the record keeps the text as sent.
TEST_F(SourceConfigTest, DiscoveryKeyAsServed) {
  // The alphabet is an option given at construction, so this test needs a wall and a client of its
  // own.
  test::TestWallApi::Options o;
  o.urlSafeDiscoveryKey = true;
  test::TestWallApi urlSafe(o);
  WallApiClient c("client-1", "Calm Otter 00");
  c.setEndpoint(urlSafe.host(), urlSafe.port());
  const std::string key = c.fetchSourceConfig().discoveryPubKey;
  EXPECT_EQ(key, urlSafe.discoveryPubKey(true));
  // 32 bytes take 43 characters in base64 without padding; with it they would take 44.
  EXPECT_EQ(key.size(), 43u);
}

// A wall (or whatever answers at an address a user signed in to) that sends
// 64 MiB of "[": neither the body nor a tree of it is built.
TEST_F(SourceConfigTest, SixtyFourMegabytesOfBracketsIsNoConfiguration) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  test::ScriptedResponse flood;
  flood.body = std::string(64 * 1024, '[');
  // 67108864 / 65536 = 1024 repeats, so the test itself holds only one 64 KiB piece.
  flood.repeat = 64 * kMiB / flood.body.size();
  wall_.scriptNext("/api/source-config", flood);
  testing::PeakMemoryWatch memory(400 * kMiB);
  expectDefaults(client_.fetchSourceConfig(), false);
  // One whole copy of the body, 67108864 bytes, would still fit under this bound; a second copy or
  // a tree of it would not.
  EXPECT_LT(memory.peakBytes(), 100u * 1000 * 1000);
  // An answer given up on for its size is reported like a dropped connection, as status 0 with ok
  // false.
  EXPECT_EQ(log_.count("[auth] source-config http 0"), 1);
}

// Within the size cap, an answer nested deeper than any of the wall's is
// read as {} without being parsed; 64 levels still parse.
TEST_F(SourceConfigTest, AnswersNestedTooDeepReadAsEmpty) {
  // The outer object counts as a level, hence levels - 1 brackets: nested(64) is the object and 63
  // arrays.
  const auto nested = [](int levels) {
    return R"({"signalingPort":9000,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(fetchBody(nested(64)).signalingPort, 9000);
  expectDefaults(fetchBody(nested(65)), true);
  // The loop and the last element make 10001 zeros, just over the limit of 10000 values. As with
  // too deep an answer, the port of 9000 is lost but ok stays true.
  std::string busy = R"({"signalingPort":9000,"x":[)";
  for (int i = 0; i < 10000; ++i) busy += "0,";
  busy += "0]}";
  expectDefaults(fetchBody(busy), true);
  EXPECT_EQ(log_.count("nested deeper than 64 levels"), 1);
  EXPECT_EQ(log_.count("more than 10000 values"), 1);
}

}  // namespace
}  // namespace halvit
