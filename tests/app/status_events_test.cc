// The auth, settings and load events: the rules that turn the controller's
// members into values, and the events as the controller sends them.
#include "app/status_events.h"

#include <gtest/gtest.h>

#include "app/controller_fixture.h"
#include "wall/protected_files.h"

namespace halvit {
namespace {

using nlohmann::json;

// An empty text gives a UiText whose JSON is null. Otherwise the version pair is lifted out, so
// "protocol 1-2 vs 3-4" becomes {peer} and {self} and one key serves every pair of versions.
TEST(StatusEventsTest, ProtocolMismatchTexts) {
  EXPECT_TRUE(parseProtocolMismatch("").toJson().is_null());
  const UiText t = parseProtocolMismatch(
      "The wall is too old for this client (protocol 1-2 vs 3-4). Update it.");
  EXPECT_EQ(t.key, "The wall is too old for this client (protocol {peer} vs {self}). Update it.");
  EXPECT_EQ(t.vars, (json{{"peer", "1-2"}, {"self", "3-4"}}));
  // A text without a version pair stays whole as the key, and its vars are an empty object rather
  // than null.
  const UiText plain = parseProtocolMismatch("protocol mismatch");
  EXPECT_EQ(plain.key, "protocol mismatch");
  EXPECT_EQ(plain.vars, json::object());
}

TEST(StatusEventsTest, AuthModeAndStatus) {
  SourceConfig c;
  // The first argument says whether the wall's configuration is known. While it is false the flags
  // are ignored, so even with join requests enabled the mode stays "pin".
  EXPECT_EQ(authMode(false, c), "pin");
  c.joinRequestsEnabled = true;
  EXPECT_EQ(authMode(false, c), "pin") << "unknown configuration";
  EXPECT_EQ(authMode(true, c), "request");
  c.clientIsTrusted = true;
  EXPECT_EQ(authMode(true, c), "trusted") << "trusted wins over a PIN";
  c.clientIsTrusted = false;
  c.pinRequired = false;
  // Join requests are still enabled here, so a wall that needs no PIN gives "trusted" ahead of
  // "request".
  EXPECT_EQ(authMode(true, c), "trusted");
  EXPECT_EQ(authStatusText(2), "awaiting-approval");
  EXPECT_EQ(authStatusText(7), "unauth");
}

TEST(StatusEventsTest, LoadMessages) {
  // The heavy flag decides whether there is a message, not the percentages: 97 % CPU with heavy
  // false still gives null.
  EXPECT_TRUE(loadEvent(false, "cpu", 97, -1, {})["message"].is_null());
  EXPECT_EQ(loadEvent(true, "cpu+gpu", 90, 95, {"s1", "s2"})["message"]["key"],
            "CPU and GPU under heavy load. Stream quality may be reduced.");
  // A bottleneck with no text of its own falls back to the general wording; the 90 and 95 passed
  // along do not select one.
  EXPECT_EQ(loadEvent(true, "disk", 90, 95, {})["message"]["key"],
            "System under heavy load. Stream quality may be reduced.");
  EXPECT_EQ(loadEvent(true, "gpu", 10, 95, {"s1"})["sources"], json::array({"s1"}));
}

class AuthEventTest : public test::ControllerTest {};

TEST_F(AuthEventTest, BeforeAndAfterTheWallsConfiguration) {
  auto& c = attached();
  c.publishAuth();
  // The whole object is compared, so a field added, dropped or renamed in the event fails here.
  // Before setSourceConfig the wall's values are the defaults, with configured false.
  EXPECT_EQ(ui_.eventsNamed("auth").at(0), (json{{"event", "auth"},
                                                 {"status", "unauth"},
                                                 {"mode", "pin"},
                                                 {"configured", false},
                                                 {"pinRequired", true},
                                                 {"joinEnabled", false},
                                                 {"clientLabel", "Test Client"},
                                                 {"host", ""},
                                                 {"controlPort", 8443},
                                                 {"error", nullptr},
                                                 {"signedOut", nullptr},
                                                 {"protocolError", nullptr},
                                                 {"attempt", nullptr},
                                                 {"answered", ""},
                                                 {"certificate", nullptr},
                                                 {"settingsProblem", nullptr},
                                                 {"keptFiles", json::array()},
                                                 {"siteKeySet", false}}));
  ASSERT_TRUE(writeProtectedFile(kSiteKeyFileName, "site-secret"));
  SourceConfig config;
  config.pinRequired = false;
  config.joinRequestsEnabled = true;
  c.setSourceConfig(config);
  // Dropping what was sent so far makes index 0 below the event published under the new
  // configuration.
  ui_.clear();
  c.publishAuth();
  const json e = ui_.eventsNamed("auth").at(0);
  EXPECT_EQ(e["mode"], "trusted");
  EXPECT_EQ(e["configured"], true);
  EXPECT_EQ(e["pinRequired"], false);
  EXPECT_EQ(e["joinEnabled"], true);
  EXPECT_EQ(e["siteKeySet"], true);
  // The raw text is searched rather than single fields, so the key turning up anywhere in the
  // event fails the test.
  EXPECT_EQ(ui_.texts().at(0).find("site-secret"), std::string::npos);
}

TEST_F(AuthEventTest, LoadAndPreviewEvents) {
  auto& c = attached();
  c.publishLoad(true, "cpu", 93, -1, {"s1"});
  c.publishStreamPreview("s1", "/9j/4AAQ");
  // The texts are compared byte for byte. nlohmann::json keeps object keys sorted, which is why
  // "bottleneck" comes before "event" whatever order the fields were set in.
  EXPECT_EQ(ui_.texts().at(0),
            R"({"bottleneck":"cpu","cpu":93,"event":"load","gpu":-1,"heavy":true,)"
            R"("message":{"key":"CPU under heavy load. Stream quality may be reduced.","vars":{}},)"
            R"("sources":["s1"]})");
  EXPECT_EQ(ui_.texts().at(1), R"({"data":"/9j/4AAQ","event":"streamPreview","streamId":"s1"})");
}

}  // namespace
}  // namespace halvit
