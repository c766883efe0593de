// Signing in against the test wall: PIN, trusted machine and join requests,
// each accepted and refused, the texts the sign-in screen shows, sign-out,
// the site key, and the wall's identity pinned after a sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <set>
#include <thread>

#include "app/launch_helpers.h"
#include "app/saved_source_store.h"
#include "app/token_wall.h"
#include "app/wall_controller_fixture.h"
#include "diagnostics/cert_pin_store.h"
#include "wall/client_settings.h"
#include "wall/known_system_pins.h"
#include "wall/protected_files.h"
#include "wall/wall_identity.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::reply;
using test::ScriptedResponse;
using test::TestWallApi;
using test::WallControllerTest;

class SignInTest : public WallControllerTest {};

json uiText(const std::string& key, json vars = json::object()) {
  return {{"key", key}, {"vars", std::move(vars)}};
}

ScriptedResponse dropped() {
  ScriptedResponse r;
  r.dropConnection = true;
  return r;
}

std::size_t requestsUnder(const TestWallApi& wall, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& r : wall.requests())
    if (r.path.rfind(prefix, 0) == 0) ++n;
  return n;
}

void writeJsonText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Thirty-three walls signed in to one after another, the first used again,
// and the last one's answer (a PIN, or an operator approving a join) coming
// after the user went on to another: the bound of 32 drops the sign-in used
// least recently, so the first wall keeps its own and the wall in use keeps
// its own; whenever the page says signed in, a token is kept behind it and
// the session check carries it.
TEST_F(SignInTest, ThirtyThreeSignInsAndALateAnswerDropOnlyTheSignInUsedLeastRecently) {
  const std::size_t count = KeptSignIns::kMaxWalls + 1;
  for (const bool join : {false, true}) {
    SCOPED_TRACE(join ? "a join approved late" : "a PIN answered late");
    std::vector<std::unique_ptr<TestWallApi>> walls;
    for (std::size_t i = 0; i < count; ++i) {
      TestWallApi::Options o;
      o.systemId = "test-wall-" + std::to_string(100 + i);
      walls.push_back(std::make_unique<TestWallApi>(o));
    }
    for (const char* name : {kSignInsFileName, kTokenFileName, kTokenWallFileName}) deleteProtectedFile(name);
    std::filesystem::remove(settingsFilePath());
    setCertPinStore(nullptr);
    attachedToWall(*walls[0]);
    // Said signed in, the wall in use has its token kept, and its session check carries it.
    const auto expectSignedInWithItsToken = [&](const TestWallApi& wall) {
      EXPECT_EQ(lastAuth()["status"], "authed") << wall.address();
      const std::string kept = keptTokenOf(wall);
      EXPECT_TRUE(!wall.issuedTokens().empty() && kept == wall.issuedTokens().back()) << wall.address();
      const std::size_t checks = wall.requests("/api/source-session").size();
      controller_->superviseWallSession();
      waitForWorkers();
      const auto sent = wall.requests("/api/source-session");
      ASSERT_GT(sent.size(), checks) << "no session check at " << wall.address();
      EXPECT_EQ(sent.back().header("Cookie"), "halvit_session=" + kept);
    };
    for (std::size_t i = 0; i + 1 < count; ++i) {
      connect(*walls[i]);
      run({{"cmd", "login"}, {"pin", "4321"}});
      ASSERT_EQ(lastAuth()["status"], "authed") << i;
    }
    TestWallApi& first = *walls[0];
    TestWallApi& inUse = *walls[5];
    TestWallApi& late = *walls[count - 1];
    // The first wall, signed in to first of all, is used again.
    connect(first);
    waitForWorkers();
    expectSignedInWithItsToken(first);
    connect(late);
    // The answer waits while the user goes on to another wall.
    const auto goBack = [&] { connect(inUse); };
    if (join) {
      late.setNextJoinRequestId("join-late");
      late.holdNext("/api/source-join-status/", [&] {
        late.decideJoin("join-late", "approved");
        goBack();
      });
      sendJson({{"cmd", "requestJoin"}});
    } else {
      late.holdNext("/api/source-auth", goBack);
      sendJson({{"cmd", "login"}, {"pin", "4321"}});
    }
    ASSERT_TRUE(test::waitUntil([&] { return !late.issuedTokens().empty(); }, 60s));
    waitForWorkers();
    EXPECT_EQ(controller_->controlPort(), inUse.port());
    expectSignedInWithItsToken(inUse);
    EXPECT_EQ(keptTokenOf(late), late.issuedTokens().back()) << "the late answer is kept for its wall";
    EXPECT_EQ(keptTokenOf(*walls[1]), "") << "the sign-in used least recently went";
    // Each wall still signed in is so without a PIN, its own token sent to it.
    connect(first);
    waitForWorkers();
    expectSignedInWithItsToken(first);
    EXPECT_EQ(first.requests("/api/source-auth").size(), 1u);
    // Without shutdown(), which would leave the process's requests in their
    // shutting-down time-outs for the next round.
    controller_.reset();
    ui_.clear();
  }
}

TEST_F(SignInTest, PinSignInKeepsTheTokenForThisWallAndRestoresOnce) {
  TestWallApi wall;
  auto& c = connectedTo(wall);
  ui_.clear();
  run({{"cmd", "login"}, {"pin", "4321"}});

  const auto auth = ui_.eventsNamed("auth");
  ASSERT_GE(auth.size(), 2u);
  EXPECT_EQ(auth.front()["status"], "authing");
  EXPECT_EQ(auth.back()["status"], "authed");
  EXPECT_TRUE(auth.back()["error"].is_null());
  ASSERT_EQ(wall.issuedTokens().size(), 1u);
  const std::string token = wall.issuedTokens()[0];
  EXPECT_EQ(keptTokenOf(wall), token);
  EXPECT_EQ(c.sessionTokenForCurrentWall(), token);
  EXPECT_EQ(log_.count("session token persisted: " + protectedFilePath(kSignInsFileName)), 1);
  EXPECT_EQ(log_.count(token), 0) << "the token is never logged";

  // One restore for the sign-in, shown while it runs.
  const auto states = ui_.eventsNamed("state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](const json& e) { return e["restoring"] == true; }), 1);
  EXPECT_EQ(states.back()["restoring"], false);
  EXPECT_FALSE(c.restoring());

  // A wall that names this client gives the label; a second sign-in
  // replaces the token.
  wall.scriptNext("/api/source-auth",
                  reply(200, R"({"token":"second-token","clientId":"client-1","clientLabel":"Lobby Desk"})"));
  run({{"cmd", "login"}, {"pin", "4321"}});
  EXPECT_EQ(c.clientLabel(), "Lobby Desk");
  EXPECT_EQ(lastAuth()["clientLabel"], "Lobby Desk");
  EXPECT_EQ(keptTokenOf(wall), "second-token");
}

TEST_F(SignInTest, RefusedSignInsSayWhy) {
  TestWallApi wall;  // PIN 4321, not trusting this machine
  connectedTo(wall);
  struct Case {
    std::string cmd;
    std::optional<ScriptedResponse> answer;  // none: the wall's own rules
    json error;
  } cases[] = {
      {"login", std::nullopt, uiText("Incorrect PIN")},
      {"login", reply(401, R"({"error":"invalid_pin","message":"Try 4321."})"), uiText("Incorrect PIN")},
      {"login", reply(429, R"({"error":"locked","message":"Too many attempts."})"), uiText("Too many attempts.")},
      {"login", reply(429, R"({"error":"locked"})"), uiText("locked")},
      {"login", reply(503, ""), uiText("Login failed ({status})", {{"status", "503"}})},
      {"login", dropped(), uiText("Login failed ({status})", {{"status", "0"}})},
      {"loginTrusted", std::nullopt, uiText("This machine isn't on the trusted list")},
      {"loginTrusted", reply(403, R"({"error":"forbidden"})"), uiText("Login failed")},
      {"loginTrusted", reply(403, R"({"error":"forbidden","message":"Ask an operator."})"),
       uiText("Ask an operator.")},
      {"loginTrusted", dropped(), uiText("Login failed")},
  };
  for (const auto& k : cases) {
    const std::string endpoint = k.cmd == "login" ? "/api/source-auth" : "/api/source-trusted-auth";
    if (k.answer) wall.scriptNext(endpoint, *k.answer);
    ui_.clear();
    run({{"cmd", k.cmd}, {"pin", "1111"}});
    const auto auth = ui_.eventsNamed("auth");
    ASSERT_FALSE(auth.empty()) << k.error;
    EXPECT_EQ(auth.back()["status"], "unauth") << k.error;
    EXPECT_EQ(auth.back()["error"], k.error) << k.error;
  }
  EXPECT_TRUE(wall.issuedTokens().empty());
  EXPECT_EQ(keptTokenOf(wall), "");

  // A later success clears the text.
  run({{"cmd", "login"}, {"pin", "4321"}});
  EXPECT_EQ(lastAuth()["status"], "authed");
  EXPECT_TRUE(lastAuth()["error"].is_null());
}

TEST_F(SignInTest, TrustedMachineSignsInWithoutAPin) {
  TestWallApi::Options options;
  options.trusted = true;
  TestWallApi wall(options);
  auto& c = connectedTo(wall);
  EXPECT_EQ(lastAuth()["mode"], "trusted");
  run({{"cmd", "loginTrusted"}});
  EXPECT_EQ(c.authState(), AppController::authed);
  ASSERT_EQ(wall.issuedTokens().size(), 1u);
  EXPECT_EQ(keptTokenOf(wall), wall.issuedTokens()[0]);
  EXPECT_EQ(wall.requests("/api/source-auth").size(), 0u);
}

TEST_F(SignInTest, NoSignInWhileTheWallSpeaksAnotherProtocol) {
  TestWallApi wall;
  wall.patchSourceConfig({{"sourceProtocol", {{"version", 7}, {"minSupported", 5}}}});
  auto& c = connectedTo(wall);
  const json shown = lastAuth()["protocolError"];
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown["vars"], json({{"peer", "v5-v7"}, {"self", "v1-v2"}}));
  EXPECT_THAT(ui_.logs(), ::testing::Contains(::testing::StartsWith("error: protocol mismatch (protocol_too_new) - ")));

  ui_.clear();
  run({{"cmd", "login"}, {"pin", "4321"}});
  run({{"cmd", "loginTrusted"}});
  run({{"cmd", "requestJoin"}});
  for (const auto& e : ui_.eventsNamed("auth")) {
    EXPECT_EQ(e["status"], "unauth");
    EXPECT_TRUE(e["error"].is_null());
  }
  EXPECT_EQ(ui_.eventsNamed("auth").size(), 3u) << "each command only republishes";
  EXPECT_EQ(wall.requests("/api/source-auth").size(), 0u);
  EXPECT_EQ(wall.requests("/api/source-trusted-auth").size(), 0u);
  EXPECT_EQ(wall.requests("/api/source-request-join").size(), 0u);
  EXPECT_EQ(c.authState(), AppController::unauth);

  // A session reporting the mismatch parks the sources the same way.
  addSession("live-1");
  c.onProtocolError("protocol_too_new", "The wall moved on.");
  EXPECT_FALSE(c.withSource("live-1", [](SourceSession&) {}));
  EXPECT_EQ(lastAuth()["protocolError"], uiText("The wall moved on."));
}

TEST_F(SignInTest, JoinRequestsEndAsTheWallDecides) {
  TestWallApi wall;
  auto& c = connectedTo(wall);
  struct Case {
    std::string decision;  // "cancel": the user cancels
    std::string status;
    json error;
  } cases[] = {
      {"denied", "unauth", uiText("Request denied by operator")},
      {"expired", "unauth", uiText("Request expired")},
      {"cancel", "unauth", nullptr},
      {"approved", "authed", nullptr},
  };
  for (const auto& k : cases) {
    const std::string id = "request-" + k.decision;
    wall.setNextJoinRequestId(id);
    ui_.clear();
    sendJson({{"cmd", "requestJoin"}});
    EXPECT_FALSE(waitForStatus("awaiting-approval").is_null()) << k.decision;
    ASSERT_TRUE(wall.waitForRequests(1, 5s, "/api/source-join-status/" + id)) << k.decision;
    if (k.decision == "cancel")
      sendJson({{"cmd", "cancelJoin"}});
    else
      wall.decideJoin(id, k.decision);
    waitForWorkers();
    const json last = lastAuth();
    EXPECT_EQ(last["status"], k.status) << k.decision;
    EXPECT_EQ(last["error"], k.error) << k.decision;
    if (k.decision == "cancel") EXPECT_EQ(wall.joinState(id), "canceled");
  }
  ASSERT_EQ(wall.issuedTokens().size(), 1u);
  EXPECT_EQ(keptTokenOf(wall), wall.issuedTokens()[0]);
  EXPECT_EQ(c.sessionTokenForCurrentWall(), wall.issuedTokens()[0]);
}

// The window learns of a sign-in when its token is stored, not after the
// identity pinning and the start of the restore that follow it.
TEST_F(SignInTest, EverySignInIsShownBeforeTheRestoreItStarts) {
  TestWallApi::Options options;
  options.trusted = true;
  TestWallApi wall(options);
  connectedTo(wall);
  for (const std::string how : {"login", "loginTrusted", "requestJoin"}) {
    ui_.clear();
    if (how == "login") {
      sendJson({{"cmd", "login"}, {"pin", "4321"}});
    } else if (how == "loginTrusted") {
      sendJson({{"cmd", "loginTrusted"}});
    } else {
      wall.setNextJoinRequestId("request-shown");
      sendJson({{"cmd", "requestJoin"}});
      ASSERT_TRUE(wall.waitForRequests(1, 5s, "/api/source-join-status/request-shown"));
      wall.decideJoin("request-shown", "approved");
    }
    waitForWorkers();
    const auto events = ui_.events();
    const auto authed = std::find_if(events.begin(), events.end(), [](const json& e) {
      return e["event"] == "auth" && e["status"] == "authed";
    });
    const auto restoring = std::find_if(events.begin(), events.end(), [](const json& e) {
      return e["event"] == "state" && e["restoring"] == true;
    });
    ASSERT_NE(authed, events.end()) << how;
    ASSERT_NE(restoring, events.end()) << how;
    EXPECT_LT(authed - events.begin(), restoring - events.begin()) << how;
    run({{"cmd", "logout"}});
  }
}

TEST_F(SignInTest, JoinRequestsTheWallRefusesOrAnswersOddly) {
  TestWallApi wall;
  connectedTo(wall);
  struct Case {
    std::string endpoint;
    ScriptedResponse answer;
    json error;
  } cases[] = {
      {"/api/source-request-join", reply(403, R"({"error":"joins_off","message":"Join requests are off."})"),
       uiText("Join requests are off.")},
      {"/api/source-request-join", reply(403, R"({"error":"joins_off"})"), uiText("joins_off")},
      {"/api/source-request-join", dropped(), uiText("Request failed")},
      {"/api/source-join-status/", reply(200, R"({"status":"approved"})"),
       uiText("Lost connection to the Halvit Deck System")},
      {"/api/source-join-status/", reply(200, R"({"status":"withdrawn"})"),
       uiText("Lost connection to the Halvit Deck System")},
  };
  for (const auto& k : cases) {
    wall.scriptNext(k.endpoint, k.answer);
    ui_.clear();
    run({{"cmd", "requestJoin"}});
    EXPECT_EQ(lastAuth()["status"], "unauth") << k.error;
    EXPECT_EQ(lastAuth()["error"], k.error) << k.error;
  }
  EXPECT_EQ(keptTokenOf(wall), "");
}

TEST_F(SignInTest, ThreeMissedPollsInARowCancelTheRequest) {
  TestWallApi wall;
  connectedTo(wall);
  const auto miss = reply(200, "{}");  // no status: as if the wall did not answer
  for (const auto& r : {miss, miss, reply(200, R"({"status":"pending"})"), miss, miss, miss})
    wall.scriptNext("/api/source-join-status/", r);
  wall.setNextJoinRequestId("flaky");
  ui_.clear();
  run({{"cmd", "requestJoin"}});
  EXPECT_EQ(requestsUnder(wall, "/api/source-join-status/"), 6u);
  EXPECT_EQ(wall.requests("/api/source-join-cancel/flaky").size(), 1u);
  EXPECT_EQ(lastAuth()["error"], uiText("Lost connection to the Halvit Deck System"));
}

TEST_F(SignInTest, AWallAnsweringPollsAtOnceIsPolledOnceASecond) {
  TestWallApi wall;
  connectedTo(wall);
  wall.scriptAlways("/api/source-join-status/", reply(200, R"({"status":"pending"})"));
  sendJson({{"cmd", "requestJoin"}});
  ASSERT_TRUE(wall.waitForRequests(1, 5s, "/api/source-join-status/join-1"));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const std::size_t polls = requestsUnder(wall, "/api/source-join-status/");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(polls, 2u) << "polling goes on";
  EXPECT_LE(static_cast<double>(polls), seconds + 1.0) << polls << " polls in " << seconds << " s";

  // Cancelling ends the pause between polls at once.
  sendJson({{"cmd", "cancelJoin"}});
  waitForWorkers();
  EXPECT_EQ(lastAuth()["status"], "unauth");
}

TEST_F(SignInTest, SignOutParksTheSourcesAndForgetsTheToken) {
  TestWallApi wall;
  auto& c = connectedTo(wall);
  run({{"cmd", "login"}, {"pin", "4321"}});
  addSession("live-1");
  addSession("live-2");
  ui_.clear();
  run({{"cmd", "logout"}});
  EXPECT_THAT(ui_.logs(),
              ::testing::ElementsAre(
                  "info: parked 2 source(s) - held on the wall as Missing, saved for the next sign-in",
                  "info: signed out - sources saved for this Halvit Deck System"));
  EXPECT_EQ(lastAuth()["status"], "unauth");
  EXPECT_TRUE(lastAuth()["signedOut"].is_null());
  EXPECT_EQ(keptTokenOf(wall), "");
  EXPECT_EQ(c.sessionTokenForCurrentWall(), "");
  EXPECT_FALSE(c.withSource("live-1", [](SourceSession&) {}));
  EXPECT_EQ(wall.requests("/api/release-slot").size(), 0u) << "the wall keeps the parked sources";

  ui_.clear();
  run({{"cmd", "logout"}});
  EXPECT_THAT(ui_.logs(), ::testing::ElementsAre("info: signed out - sources saved for this Halvit Deck System"));
}

// Signed out, the parked sources stay in the list as parked (nothing looks
// for them) until the next sign-in restores them; another wall has none of
// them: they stay listed under the wall they were shared with.
TEST_F(SignInTest, ParkedSourcesAreShownUntilTheNextSignInRestoresThem) {
  TestWallApi wall;
  auto& c = connectedTo(wall);
  run({{"cmd", "login"}, {"pin", "4321"}});
  SavedSource stage;
  stage.streamId = "22222222-2222-4333-8444-555555555555";
  stage.label = "Stage";
  stage.kind = "display";
  stage.displayIndex = 7;  // no such display: restored as missing
  SavedSource lobby = stage;
  lobby.streamId = "11111111-2222-4333-8444-555555555555";
  lobby.label = "Lobby";
  c.insertSourceRecordForTest(stage);
  c.insertSourceRecordForTest(lobby, "noslot");
  addSession(stage.streamId);
  run({{"cmd", "logout"}});

  const auto shown = [&] {
    std::vector<std::pair<std::string, std::string>> out;  // label, reason
    c.publishState();
    const json state = ui_.eventsNamed("state").back();
    for (const auto& e : state["sources"]) {
      EXPECT_EQ(e["missing"], true);
      if (e["reason"] == "parked") EXPECT_EQ(e["searching"], false);
      out.emplace_back(e["label"].get<std::string>(), e["reason"].get<std::string>());
    }
    return out;
  };
  using Shown = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shown(), (Shown{{"Lobby", "parked"}, {"Stage", "parked"}}));
  run({{"cmd", "logout"}});
  EXPECT_EQ(shown(), (Shown{{"Lobby", "parked"}, {"Stage", "parked"}})) << "a second sign-out keeps them";

  run({{"cmd", "login"}, {"pin", "4321"}});
  for (const auto& [label, reason] : shown()) EXPECT_NE(reason, "parked") << label;
  EXPECT_EQ(shown().size(), 2u) << "restored as this wall's sources";

  run({{"cmd", "logout"}});
  TestWallApi other;
  connect(other);
  c.publishState();
  const json state = ui_.eventsNamed("state").back();
  EXPECT_EQ(state["wall"], (json{{"host", other.host()}, {"port", other.port()}}));
  std::set<std::string> ids;
  for (const auto& e : state["sources"]) {
    ids.insert(e["streamId"].get<std::string>());
    EXPECT_EQ(e["reason"], "parked");
    EXPECT_EQ(e["wall"], (json{{"host", wall.host()}, {"port", wall.port()}})) << "parked for the first wall only";
  }
  EXPECT_EQ(ids, (std::set<std::string>{stage.streamId, lobby.streamId}));
}

// The wall the program was started for (its address given on the command
// line) becomes the last one used once signed in to, as one chosen in the
// page would.
TEST_F(SignInTest, TheWallSignedInToIsTheLastOneUsedHoweverItWasNamed) {
  TestWallApi wall;
  attachedToWall(wall);
  EXPECT_EQ(loadClientSettings().lastHost, "");
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(lastAuth()["status"], "authed");
  const ClientSettings settings = loadClientSettings();
  EXPECT_EQ(settings.lastHost, wall.host());
  EXPECT_EQ(settings.controlPort, wall.port());
}

// Signed out of the wall at hand, its saved sources are listed as waiting for
// the sign-in (nothing looks for them meanwhile); the sign-in restores them.
TEST_F(SignInTest, SavedSourcesOfAWallNotSignedInToAreListedAsParked) {
  TestWallApi wall;
  SavedSource stage;
  stage.streamId = "22222222-2222-4333-8444-555555555555";
  stage.label = "Stage";
  stage.kind = "display";
  stage.displayIndex = 7;  // no such display: restored as missing
  SavedSystem saved;
  saved.entries = {stage};
  ASSERT_TRUE(saveSavedSystem(addressScope(wall.host(), wall.port()), saved));
  auto& c = attachedToWall(wall);
  c.superviseWallSession();
  const auto shown = [&] {
    c.publishState();
    std::vector<std::pair<std::string, std::string>> out;  // label, reason
    const json state = ui_.eventsNamed("state").back();
    for (const auto& e : state["sources"])
      out.emplace_back(e["label"].get<std::string>(), e["reason"].get<std::string>());
    return out;
  };
  using Shown = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shown(), (Shown{{"Stage", "parked"}}));
  run({{"cmd", "login"}, {"pin", "4321"}});
  const Shown after = shown();
  ASSERT_EQ(after.size(), 1u) << "restored as this wall's source";
  EXPECT_NE(after[0].second, "parked");
}

TEST_F(SignInTest, SiteKeyIsStoredTrimmedAndClearedWhenBlank) {
  TestWallApi wall;
  attachedToWall(wall);
  struct Case {
    std::string typed;
    std::string stored;
    std::string logged;
  } cases[] = {
      {"  lobby-key-7 \t\r\n", "lobby-key-7", "site key set"},
      {" \t\r\n ", "", "site key cleared"},
      {"k", "k", "site key set"},
      {"", "", "site key cleared"},
  };
  for (const auto& k : cases) {
    ui_.clear();
    sendJson({{"cmd", "setSiteKey"}, {"siteKey", k.typed}});  // runs on this thread
    EXPECT_EQ(readProtectedFile(kSiteKeyFileName), k.stored) << k.typed;
    ASSERT_EQ(ui_.eventsNamed("auth").size(), 1u);
    EXPECT_EQ(ui_.eventsNamed("auth")[0]["siteKeySet"], !k.stored.empty()) << k.typed;
  }
  EXPECT_EQ(log_.count("site key set"), 2);
  EXPECT_EQ(log_.count("site key cleared"), 2);
  EXPECT_EQ(log_.count("lobby-key-7"), 0) << "the key is never logged";
}

// A key other than the wall's: 32 zero bytes.
const std::string kOtherKey = std::string(43, 'A') + "=";

TEST_F(SignInTest, TheWallsIdentityIsPinnedOnlyOverItsPinnedCertificate) {
  TestWallApi wall;
  const std::string wallKey = normalizeSignPubKey(wall.discoveryPubKey());
  struct Case {
    std::string name;
    std::optional<KnownSystem> before;
    std::string keyAfter;
    std::string warning;  // start of the UI warning, empty for none
  } cases[] = {
      {"first sign-in", std::nullopt, wallKey, ""},
      {"re-keyed over its certificate",
       KnownSystem{"test-wall-0001", "Lobby", "HQ", "127.0.0.1", wall.port(), kOtherKey, wall.certSha256(), 5},
       wallKey,
       "warn: System test-wal presented a different identity key than the one we had pinned. "
       "Re-pinning because we authenticated successfully over TLS."},
      // The first wall met that names an id owns nothing by it: this one is
      // kept at its own address beside it, and that one keeps its own.
      {"the id named at another address with another certificate",
       KnownSystem{"test-wall-0001", "Lobby", "HQ", "127.0.0.9", 8443, kOtherKey, std::string(64, 'a'), 5},
       wallKey, ""},
  };
  auto& c = connectedTo(wall);
  for (const auto& k : cases) {
    saveClientSettings(ClientSettings{});
    if (k.before) rememberKnownSystem(*k.before);
    const int paired = log_.count("paired with system test-wal (identity key pinned)");
    ui_.clear();
    run({{"cmd", "login"}, {"pin", "4321"}});
    ASSERT_EQ(c.authState(), AppController::authed) << k.name;
    KnownSystem after;
    for (const KnownSystem& known : loadClientSettings().knownSystems)
      if (known.host == wall.host() && known.port == wall.port()) after = known;
    ASSERT_EQ(after.systemId, "test-wall-0001") << k.name;
    EXPECT_EQ(normalizeSignPubKey(after.signPubKey), k.keyAfter) << k.name;
    // An entry of another address is left as it was.
    if (k.before && k.before->host != wall.host())
      EXPECT_THAT(loadClientSettings().knownSystems, ::testing::Contains(*k.before)) << k.name;
    const bool newAddress = !k.before || k.before->host != wall.host();
    std::vector<std::string> warnings;
    for (const auto& l : ui_.logs())
      if (l.rfind("warn:", 0) == 0) warnings.push_back(l);
    if (k.warning.empty())
      EXPECT_TRUE(warnings.empty()) << k.name;
    else
      EXPECT_THAT(warnings, ::testing::ElementsAre(k.warning)) << k.name;
    if (newAddress) {
      EXPECT_EQ(log_.count("paired with system test-wal (identity key pinned)"), paired + 1) << k.name;
      EXPECT_EQ(after.systemName, "");
      EXPECT_EQ(after.site, "");
      EXPECT_EQ(after.certSha256, wall.certSha256());
      EXPECT_EQ(after.port, wall.port());
    } else {
      EXPECT_EQ(log_.count("paired with system test-wal (identity key pinned)"), paired) << k.name;
      EXPECT_EQ(after.systemName, "Lobby") << k.name;
    }
  }

  // A configuration without an identity key pins nothing.
  saveClientSettings(ClientSettings{});
  wall.patchSourceConfig({{"discoveryPubKey", nullptr}});
  connect(wall);
  run({{"cmd", "login"}, {"pin", "4321"}});
  KnownSystem none;
  EXPECT_FALSE(findKnownSystem("test-wall-0001", none));
}

// A wall whose certificate is not the one pinned for its host is refused,
// and the page says so in words: which host, that its certificate changed
// and how to re-pair. Once per host and certificate, however many requests fail.
TEST_F(SignInTest, ACertificateThatChangedIsSaidOnThePage) {
  TestWallApi wall;
  auto& c = attachedToWall(wall);
  const std::string pinned(64, 'e');
  certPinStore()->set("127.0.0.1", pinned);
  ui_.clear();
  run({{"cmd", "login"}, {"pin", "4321"}});
  run({{"cmd", "login"}, {"pin", "4321"}});
  EXPECT_NE(c.authState(), AppController::authed);
  EXPECT_TRUE(wall.issuedTokens().empty());
  std::vector<std::string> errors;
  for (const auto& l : ui_.logs())
    if (l.find("certificate that changed") != std::string::npos) errors.push_back(l);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(ui_.logs());
  EXPECT_EQ(errors[0].rfind("error: The wall at 127.0.0.1 showed a certificate that changed: it is not the "
                            "one pinned for it (eeeeeeeeeeeeeeee…)", 0),
            0u)
      << errors[0];
  EXPECT_NE(errors[0].find("re-pair: while this program is not running, remove the entry of 127.0.0.1 from "
                           "pinnedCertificates and empty the certSha256 of its knownSystems entry in " +
                           settingsFilePath() + "."),
            std::string::npos)
      << errors[0];
}

// Settings that do not read are said on the page once the controller starts.
TEST_F(SignInTest, ASettingsFileThatDoesNotReadIsSaidOnThePage) {
  writeJsonText(settingsFilePath(), "{\"lastHost\": \"10.0.0.5\",}");
  attached();
  sendJson({{"cmd", "getState"}});
  const auto history = ui_.waitFor("logHistory");
  ASSERT_FALSE(history.empty());
  std::vector<std::string> said;
  for (const auto& line : history.back()["lines"])
    if (line.value("msg", "").find("The settings file cannot be read: " + settingsFilePath()) == 0)
      said.push_back(line.value("level", "") + ": " + line.value("msg", ""));
  ASSERT_EQ(said.size(), 1u) << history.back().dump();
  EXPECT_NE(said[0].find("it is not valid JSON: parse error at line 1"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("Nothing is saved to it, and no wall's certificate is trusted on first contact, "
                         "until it is mended or moved away."),
            std::string::npos)
      << said[0];
  EXPECT_EQ(said[0].rfind("error: ", 0), 0u);
}

// Where the user looks first: every "auth" event carries the unread file
// until it is mended, and a switch whose change could not be saved says so
// and shows what is in use.
TEST_F(SignInTest, AnUnreadSettingsFileStaysOnThePageUntilMended) {
  writeJsonText(settingsFilePath(), "{\"developerMode\": false,}");
  auto& c = attached();
  c.publishAuth();
  // The page words why in its own language: the reason travels as a
  // template with the file's path as one of its values.
  const nlohmann::json why = {{"key", "{path} is not valid JSON (line {line}, column {column})"},
                              {"vars", {{"path", settingsFilePath()}, {"line", "1"}, {"column", "25"}}}};
  const nlohmann::json problem = lastAuth()["settingsProblem"];
  ASSERT_TRUE(problem.is_object()) << lastAuth().dump();
  EXPECT_EQ(problem["vars"]["problem"], why) << problem.dump();

  ui_.clear();
  sendJson({{"cmd", "setSettings"}, {"developerMode", true}});
  const auto settings = ui_.waitFor("settings");
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings.back()["developerMode"], false) << "the switch shows what is in use";
  EXPECT_EQ(settings.back()["saveProblem"]["vars"]["problem"], why) << settings.back().dump();
  EXPECT_FALSE(c.developerMode());

  // Mended: the next pass of the supervisor takes the notice away, and the
  // change it refused is no longer said to be kept from saving.
  std::filesystem::remove(settingsFilePath());
  c.superviseWallSession();
  EXPECT_TRUE(lastAuth()["settingsProblem"].is_null());
  EXPECT_TRUE(ui_.eventsNamed("settings").back()["saveProblem"].is_null()) << ui_.eventsNamed("settings").back();
  sendJson({{"cmd", "setSettings"}, {"developerMode", true}});
  EXPECT_TRUE(c.developerMode());
  EXPECT_TRUE(loadClientSettings().developerMode);
  EXPECT_TRUE(ui_.eventsNamed("settings").back()["saveProblem"].is_null());
}

// A settings folder that is a link others can change is refused as an
// unread file is: the page says which folder and why for as long as it
// stays, and no wall's certificate is taken on first contact meanwhile.
TEST_F(SignInTest, ARefusedSettingsFolderIsOnThePageAndTrustsNoWall) {
  namespace fs = std::filesystem;
  const fs::path app = folders_.appFolder();
  const fs::path theirs = app.parent_path().parent_path() / "theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms::all);
  fs::remove_all(app);
  fs::create_directories(app.parent_path());
  fs::create_directory_symlink(theirs, app);
  setCertPinStore(std::make_shared<KnownSystemPinStore>());
  TestWallApi wall;
  auto& c = attachedToWall(wall);
  c.publishAuth();
  const json problem = lastAuth()["settingsProblem"];
  ASSERT_TRUE(problem.is_object()) << lastAuth().dump();
  // Said in the page's words: the link, and the folder it leads to with why.
  const json why = {{"key", "{path} is a symbolic link: {reason}"},
                    {"vars",
                     {{"path", app.string()},
                      {"reason", {{"key", "{path} can be written by other users"}, {"vars", {{"path", theirs.string()}}}}}}}};
  EXPECT_EQ(problem["vars"]["problem"], why);
  run({{"cmd", "login"}, {"pin", "4321"}});
  EXPECT_TRUE(wall.requests().empty());
  EXPECT_NE(c.authState(), AppController::authed);
  EXPECT_TRUE(fs::is_empty(theirs));
  // Connect says why nothing was asked of the wall: the folder, not the wall.
  ui_.clear();
  sendJson({{"cmd", "setControlHost"}, {"host", wall.host()}, {"port", wall.port()}});
  const json answered = waitForAuth([](const json& e) { return !e["error"].is_null(); });
  ASSERT_FALSE(answered.is_null());
  ASSERT_EQ(answered["error"].value("key", "").rfind("The settings folder cannot be used: {problem}", 0), 0u)
      << answered["error"].dump();
  EXPECT_EQ(answered["error"]["vars"]["problem"], why);
  EXPECT_TRUE(wall.requests().empty());
}

}  // namespace
}  // namespace halvit
