// The controller's connection to the test wall: choosing the address, the
// supervisor's passes (a rejected session, a wall that comes back), the
// session token held back from every wall but its issuer, the texts of an
// ended session, and the one restore per sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/launch_helpers.h"
#include "app/made_sessions.h"
#include "app/saved_source_store.h"
#include "app/token_wall.h"
#include "app/wall_controller_fixture.h"
#include "diagnostics/cert_pin_store.h"
#include "support/loopback.h"
#include "wall/client_settings.h"
#include "wall/known_system_pins.h"
#include "wall/protected_files.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::reply;
using test::TestWallApi;
using test::WallControllerTest;

class WallSessionTest : public WallControllerTest {
 protected:
  // One supervisor pass, and the sign-out it may have started.
  void supervise() {
    controller_->superviseWallSession();
    waitForWorkers();
  }
  std::vector<std::string> logsWith(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& l : ui_.logs())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

json uiText(const std::string& key, json vars = json::object()) {
  return {{"key", key}, {"vars", std::move(vars)}};
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A display source record whose display is not on this machine, so a
// restore lists it without capturing anything.
SavedSource displayRecord(const std::string& streamId, const std::string& label) {
  SavedSource s;
  s.streamId = streamId;
  s.label = label;
  s.kind = "display";
  s.displayIndex = 7;
  return s;
}

std::vector<std::string> savedIds(const std::string& scope) {
  std::vector<std::string> ids;
  for (const SavedSource& s : loadSavedSystem(scope).entries) ids.push_back(s.streamId);
  std::sort(ids.begin(), ids.end());
  return ids;
}

constexpr char kRejectedText[] =
    "Your saved sign-in is no longer valid on this Halvit Deck System. That usually means the "
    "system was reinstalled, or an operator reset all sessions. Please sign in again.";

// A display shared whole and an area of it are two sources: the sign-in's
// restore brings both back (the whole one claims its display for itself
// alone), also with the recovery of missing sources switched off, which
// would otherwise have nothing bring the area back.
TEST_F(WallSessionTest, ADisplaySharedWholeAndAnAreaOfItBothComeBack) {
  TestWallApi wall;
  ClientSettings settings;
  settings.autoRecoverMissing = false;
  ASSERT_TRUE(saveClientSettings(settings));
  SavedSource whole = displayRecord("11111111-1111-4111-8111-111111111111", "Whole");
  whole.displayIndex = 0;
  whole.displayName = "Screen-0";
  whole.createdAt = 100;
  SavedSource area = whole;
  area.streamId = "22222222-2222-4222-8222-222222222222";
  area.label = "Area";
  area.crop = {0, 0, 960, 540, 1920, 1080};
  area.createdAt = 200;
  SavedSystem list;
  list.entries = {area, whole};
  list.hostHint = wall.address();
  ASSERT_TRUE(saveSavedSystem(addressScope(wall.host(), wall.port()), list));
  test::MadeSessions sessions;  // recorded, never run
  make(sessions.recording(fixedServices()), wall.host(), wall.port()).attachUi(ui_.sender());
  controller_->stopSessionSupervisor();
  connect(wall);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(lastAuth()["status"], "authed");
  waitForWorkers();
  std::set<std::string> reserved;
  for (const auto& r : wall.requests("/api/reserve-slot"))
    reserved.insert(json::parse(r.body, nullptr, false).value("streamId", ""));
  EXPECT_EQ(reserved, (std::set<std::string>{whole.streamId, area.streamId}));
}

TEST_F(WallSessionTest, SetControlHostTakesTheAddressAsTyped) {
  TestWallApi wall;
  auto& c = attachedToWall(wall);
  const std::string port = std::to_string(wall.port());
  const int nobody = test::unusedLoopbackPort();
  const auto refused = [](const std::string& host, int port) {
    return json{{"host", host}, {"port", port},
                {"error", uiText("\"{address}\" is not an address: type a name or IP address, optionally with :port.",
                                 {{"address", host}})}};
  };
  struct Case {
    std::string host;
    int port;
    std::string wantHost;  // the wall in use afterwards
    int wantPort;
    json attempt;  // what the page is told of an address that did not answer
  } cases[] = {
      {"https://user@127.0.0.1:" + port + "/setup?x=1", 8443, "127.0.0.1", wall.port(), nullptr},
      // What the one reader of addresses refuses is answered at once, as
      // the page words an address it refuses, and nothing is dialled.
      {" 127.0.0.1 ", wall.port(), "127.0.0.1", wall.port(), refused(" 127.0.0.1 ", wall.port())},
      {"wall .", wall.port(), "127.0.0.1", wall.port(), refused("wall .", wall.port())},
      {"wss:/127.0.0.1", wall.port(), "127.0.0.1", wall.port(), refused("wss:/127.0.0.1", wall.port())},
      {"127.0.0.1:0", 8443, "127.0.0.1", wall.port(),
       {{"host", "127.0.0.1:0"}, {"port", 8443},
        {"error", uiText("\"{address}\" has no valid port: a port is a number from 1 to 65535.",
                         {{"address", "127.0.0.1:0"}})}}},
      {"  ", 1234, "127.0.0.1", wall.port(), refused("  ", 1234)},
      // Nothing listens there: the wall in use stays; the address is said
      // in the form it dials, an IPv6 literal without its brackets.
      {"[::1]:9", 8443, "127.0.0.1", wall.port(),
       {{"host", "::1"}, {"port", 9},
        {"error", uiText("The wall at {address} did not answer. Nothing was changed.", {{"address", "[::1]:9"}})}}},
      {"127.0.0.1", nobody, "127.0.0.1", wall.port(),
       {{"host", "127.0.0.1"}, {"port", nobody},
        {"error", uiText("The wall at {address} did not answer. Nothing was changed.",
                         {{"address", "127.0.0.1:" + std::to_string(nobody)}})}}},
  };
  int failed = 0;
  int requests = 0;
  for (const auto& k : cases) {
    ui_.clear();
    // The page's id for the request comes back with the answer to it,
    // whether the address was taken or not.
    const std::string id = "page-" + std::to_string(++requests);
    run({{"cmd", "setControlHost"}, {"host", k.host}, {"port", k.port}, {"attempt", id}});
    EXPECT_EQ(c.controlHost(), k.wantHost) << k.host;
    EXPECT_EQ(c.controlPort(), k.wantPort) << k.host;
    const json auth = lastAuth();
    EXPECT_EQ(auth["configured"], true) << k.host;
    EXPECT_EQ(auth["answered"], id) << k.host;
    json attempt = auth["attempt"];
    // Each failed attempt is a new answer, also to the same address again.
    if (attempt.is_object()) {
      EXPECT_EQ(attempt["count"], ++failed) << k.host;
      EXPECT_EQ(attempt["id"], id) << k.host;
      attempt.erase("count");
      attempt.erase("id");
    }
    EXPECT_EQ(attempt, k.attempt) << k.host;
    // Only a wall signed in to becomes the last one used.
    EXPECT_EQ(loadClientSettings().lastHost, "") << k.host;
  }
  EXPECT_EQ(log_.count("Halvit Deck System connection lost"), 0) << "the wall in use never went";
}

TEST_F(WallSessionTest, ARejectedSessionSignsOutOncePerEpisode) {
  TestWallApi wall;
  auto& c = connectedTo(wall);
  run({{"cmd", "login"}, {"pin", "4321"}});
  addSession("live-1");
  supervise();
  EXPECT_TRUE(logsWith("rejected").empty()) << "an accepted session says nothing";

  wall.revokeToken(wall.issuedTokens()[0]);
  ui_.clear();
  supervise();
  EXPECT_THAT(ui_.logs(),
              ::testing::ElementsAre(
                  "warn: session was rejected by the Halvit Deck System - sign in again",
                  "info: parked 1 source(s) - held on the wall as Missing, saved for the next sign-in",
                  "error: auth_error (session_rejected) - re-authentication required"));
  const json auth = lastAuth();
  EXPECT_EQ(auth["status"], "unauth");
  EXPECT_EQ(auth["signedOut"], uiText(kRejectedText));
  EXPECT_EQ(keptTokenOf(wall), "");
  EXPECT_FALSE(c.withSource("live-1", [](SourceSession&) {}));

  // Signed in again: a good answer ends the episode, the next 401 is a new one.
  run({{"cmd", "login"}, {"pin", "4321"}});
  EXPECT_TRUE(lastAuth()["signedOut"].is_null());
  supervise();
  wall.revokeToken(wall.issuedTokens()[1]);
  supervise();
  EXPECT_EQ(logsWith("session was rejected").size(), 2u);
  EXPECT_EQ(c.authState(), AppController::unauth);
}

TEST_F(WallSessionTest, TheTokenIsPresentedOnlyToTheWallThatIssuedIt) {
  TestWallApi a;
  TestWallApi::Options other;
  other.systemId = "test-wall-0002";
  TestWallApi b(other);
  auto& c = connectedTo(a);
  run({{"cmd", "login"}, {"pin", "4321"}});
  const std::string token = a.issuedTokens()[0];

  const auto carriesToken = [&token](const TestWallApi& wall) {
    for (const auto& r : wall.requests()) {
      if (r.body.find(token) != std::string::npos) return true;
      for (const auto& [name, value] : r.headers)
        if (value.find(token) != std::string::npos) return true;
    }
    return false;
  };

  connect(b);
  EXPECT_EQ(lastAuth()["status"], "unauth");
  EXPECT_EQ(c.sessionTokenForCurrentWall(), "");
  supervise();
  EXPECT_EQ(b.requests("/api/source-session").size(), 0u);
  EXPECT_FALSE(carriesToken(b));

  // Back at the wall that issued it: signed in again without a request.
  connect(a);
  EXPECT_EQ(lastAuth()["status"], "authed");
  supervise();
  ASSERT_FALSE(a.requests("/api/source-session").empty());
  EXPECT_EQ(a.requests("/api/source-session").back().header("Cookie"), "halvit_session=" + token);

  // The same address and certificate naming another system id is the same
  // wall: the id is no key, and the sign-in stays its own.
  a.patchSourceConfig({{"systemId", "test-wall-renamed"}});
  connect(a);
  EXPECT_EQ(lastAuth()["status"], "authed");
  supervise();
  EXPECT_EQ(a.requests("/api/source-session").back().header("Cookie"), "halvit_session=" + token);

  // Across a restart the token still belongs to its wall, kept over its certificate.
  controller_->shutdown();
  controller_.reset();
  EXPECT_EQ(make(fixedServices(), b.host(), b.port()).authState(), AppController::unauth);
  controller_->shutdown();
  EXPECT_EQ(make(fixedServices(), a.host(), a.port()).authState(), AppController::authed);
  const KeptSignIns kept = KeptSignIns::load({});
  const KeptSignIn* signIn = kept.at({a.host(), a.port(), ""});
  ASSERT_NE(signIn, nullptr);
  EXPECT_EQ(signIn->wall.systemId, "test-wall-renamed");
  EXPECT_EQ(signIn->certSha256, a.certSha256());
}

TEST_F(WallSessionTest, EndedSessionsAreExplained) {
  TestWallApi wall;
  const struct {
    std::string reason;
    json text;
  } cases[] = {
      {"expired_token", uiText("Your session expired. Sign in again. Your sources are saved and will reconnect.")},
      {"invalid_token", uiText(kRejectedText)},
      {"session_rejected", uiText(kRejectedText)},
      {"kicked", uiText("Your session was ended by the Halvit Deck System ({reason}). Please sign in again.",
                        {{"reason", "kicked"}})},
  };
  for (const auto& k : cases) {
    keepOlderSignIn("held", wall.host(), wall.port());
    auto& c = attachedToWall(wall);
    ui_.clear();
    c.onAuthError(k.reason);
    EXPECT_EQ(lastAuth()["signedOut"], k.text) << k.reason;
    EXPECT_THAT(ui_.logs(), ::testing::ElementsAre("error: auth_error (" + k.reason +
                                                   ") - re-authentication required"))
        << "no parking line without sources";
    EXPECT_EQ(keptTokenOf(wall), "") << k.reason;
    EXPECT_EQ(readProtectedFile(kTokenFileName), "") << "nothing of the older form is read back";
    controller_->shutdown();
    controller_.reset();
  }
}

TEST_F(WallSessionTest, AWallComingBackIsReadAgainAndItsMismatchReportedOnce) {
  TestWallApi wall;
  wall.patchSourceConfig({{"sourceProtocol", {{"version", 0}, {"minSupported", 0}}}});
  attachedToWall(wall);
  wall.scriptNext("/api/source-config", reply(503, ""));
  run({{"cmd", "setControlHost"}, {"host", wall.host()}, {"port", wall.port()}});
  EXPECT_EQ(lastAuth()["configured"], false);
  EXPECT_THAT(ui_.logs(), ::testing::Contains("info: Halvit Deck System connection lost - reconnecting every 5s"));

  // Back: the configuration is read again (version 0 counts as 1: compatible).
  ui_.clear();
  supervise();
  EXPECT_EQ(lastAuth()["configured"], true);
  EXPECT_TRUE(lastAuth()["protocolError"].is_null());
  EXPECT_THAT(ui_.logs(), ::testing::ElementsAre("info: Halvit Deck System connected"));

  // Gone and back again, now too new: one report, however often it is read.
  wall.patchSourceConfig({{"sourceProtocol", {{"version", 4}, {"minSupported", 3}}}});
  wall.scriptNext("/api/source-config", reply(503, ""));
  supervise();
  ui_.clear();
  supervise();
  EXPECT_TRUE(lastAuth()["protocolError"].is_object());
  wall.scriptNext("/api/source-config", reply(503, ""));
  supervise();
  supervise();
  EXPECT_EQ(logsWith("protocol mismatch").size(), 1u);
}

// Signed out, the sign-in choices follow the wall's configuration as the
// supervisor reads it, without another Connect; an unchanged one adds nothing.
TEST_F(WallSessionTest, SignInChoicesFollowTheWallsConfiguration) {
  TestWallApi wall;
  connectedTo(wall);
  ASSERT_EQ(lastAuth()["mode"], "request");
  const struct {
    json patch;
    std::string mode;
  } cases[] = {
      {{{"clientIsTrusted", true}}, "trusted"},
      {{{"clientIsTrusted", false}, {"joinRequestsEnabled", false}}, "pin"},
      {{{"joinRequestsEnabled", true}}, "request"},
  };
  for (const auto& k : cases) {
    wall.patchSourceConfig(k.patch);
    ui_.clear();
    supervise();
    EXPECT_EQ(lastAuth()["mode"], k.mode) << k.patch;
    ui_.clear();
    supervise();
    EXPECT_TRUE(ui_.eventsNamed("auth").empty()) << "nothing changed: " << k.patch;
  }
}

TEST_F(WallSessionTest, OneRestorePerSignInAndSignOutEndsIt) {
  TestWallApi wall;
  keepOlderSignIn("kept-from-last-run", wall.host(), wall.port());
  wall.scriptAlways("/api/source-session", reply(200, R"({"token":"kept-from-last-run"})"));
  // The restore reads the configuration itself; slowly here.
  wall.scriptNext("/api/source-config", reply(200, wall.sourceConfig().dump(), 1500));
  auto& c = attachedToWall(wall);
  ASSERT_EQ(c.authState(), AppController::authed);

  sendJson({{"cmd", "getState"}});
  sendJson({{"cmd", "getState"}});
  ASSERT_TRUE(wall.waitForRequests(1, 5s, "/api/source-config"));
  EXPECT_TRUE(c.restoring());
  run({{"cmd", "logout"}});
  EXPECT_FALSE(c.restoring()) << "the restore ended with the sign-in and stays ended";
  ASSERT_FALSE(ui_.eventsNamed("state").empty());
  EXPECT_EQ(ui_.eventsNamed("state").back()["restoring"], false);
  EXPECT_EQ(wall.requests("/api/source-config").size(), 1u) << "one restore for the two requests";
}

// After a restart the saved sources come back once the wall accepts the kept
// sign-in, whether or not the page has asked for anything.
TEST_F(WallSessionTest, AKeptSignInRestoresOnceTheWallAcceptsItWithoutThePage) {
  const struct {
    int status;
    bool restores;
  } cases[] = {{200, true}, {401, false}};
  for (const auto& k : cases) {
    TestWallApi wall;
    keepOlderSignIn("kept-from-last-run", wall.host(), wall.port());
    wall.scriptAlways("/api/source-session",
                      reply(k.status, k.status == 200 ? R"({"token":"kept-from-last-run"})" : ""));
    attachedToWall(wall);
    supervise();
    const auto states = ui_.eventsNamed("state");
    const bool restored = std::any_of(states.begin(), states.end(),
                                      [](const json& e) { return e["restoring"] == true; });
    EXPECT_EQ(restored, k.restores) << k.status;
    // The restore reads the configuration (a rejected sign-in's pass may too).
    if (k.restores) EXPECT_EQ(wall.requests("/api/source-config").size(), 1u);
    controller_->shutdown();
    controller_.reset();
    ui_.clear();
  }
}

// A list an earlier version kept under a system id is carried over to the
// list of the wall's address only when it is proven to be that wall's: last
// used at its address, and kept with the certificate the wall is held to
// (or, with none kept, under the id the wall names). Every other list stays
// as it was, and a wall naming the id of a wall kept with another
// certificate is told apart on the page.
TEST_F(WallSessionTest, AListKeptUnderASystemIdGoesOnlyToTheWallProvenToBeIt) {
  TestWallApi wall;  // names test-wall-0001
  const std::string here = "127.0.0.1:" + std::to_string(wall.port());
  const std::string elsewhere = "10.0.0.9:8443";
  const std::string otherCertificate(64, 'e');
  SavedSource source;
  source.streamId = "11111111-2222-4333-8444-555555555555";
  source.displayIndex = 7;  // on no display here: listed, never captured
  struct List {
    std::string scope;
    std::string hint;
    std::string certificate;  // kept for its system id: "own", "other" (at another address) or none
  };
  const struct Case {
    const char* what;
    std::vector<List> lists;
    std::string adopted;  // the scope carried over, or none
    std::string log;      // a line the page is told, or none
  } cases[] = {
      {"its own id, last used here, kept with its certificate", {{"test-wall-0001", here, "own"}}, "test-wall-0001", ""},
      {"its own id, last used here, nothing kept for it", {{"test-wall-0001", here, ""}}, "test-wall-0001", ""},
      {"its own id, last used elsewhere", {{"test-wall-0001", elsewhere, "own"}}, "", ""},
      {"its own id, kept with another certificate", {{"test-wall-0001", here, "other"}}, "",
       "warn: The wall at " + here + " calls itself test-wall-0001, but test-wall-0001 was kept with another "
       "certificate, so none of the sources saved for test-wall-0001 were restored to it."},
      {"an earlier identity kept with its certificate", {{"old-identity", here, "own"}, {"elsewhere", elsewhere, "own"}},
       "old-identity",
       "info: the Halvit Deck System at " + here + " has a new identity - carried over 1 saved source(s) from its previous one"},
      {"an earlier identity with nothing kept", {{"old-identity", here, ""}}, "", ""},
      {"two earlier identities kept with its certificate", {{"old-a", here, "own"}, {"old-b", here, "own"}}, "",
       "warn: more than one saved source list was last used at " + here + " (old-a, old-b) - not adopting any automatically"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // As the window holds its walls: to the certificates the settings keep.
    setCertPinStore(std::make_shared<KnownSystemPinStore>());
    ClientSettings settings;
    for (const List& list : k.lists) {
      SavedSystem system;
      system.entries = {source};
      system.hostHint = list.hint;
      ASSERT_TRUE(saveSavedSystem(list.scope, system));
      if (list.certificate.empty()) continue;
      KnownSystem known;
      known.systemId = list.scope;
      known.host = list.certificate == "own" ? "127.0.0.1" : "10.0.0.9";
      known.port = list.certificate == "own" ? wall.port() : 8443;
      known.certSha256 = list.certificate == "own" ? wall.certSha256() : otherCertificate;
      settings.knownSystems.push_back(known);
    }
    ASSERT_TRUE(saveClientSettings(settings));
    auto& c = connectedTo(wall);
    run({{"cmd", "login"}, {"pin", "4321"}});
    ASSERT_EQ(c.authState(), AppController::authed);

    const SavedSystem own = loadSavedSystem(addressScope(wall.host(), wall.port()));
    EXPECT_EQ(own.entries.size(), k.adopted.empty() ? 0u : 1u);
    EXPECT_EQ(c.sourceRecords().count(source.streamId), k.adopted.empty() ? 0u : 1u) << "what is restored";
    for (const List& list : k.lists)
      EXPECT_EQ(loadSavedSystem(list.scope).entries.size(), list.scope == k.adopted ? 0u : 1u) << list.scope;
    if (!k.log.empty()) {
      EXPECT_THAT(ui_.logs(), ::testing::Contains(k.log));
    }
    const auto says = logsWith("calls itself");
    EXPECT_EQ(says.size(), k.log.find("calls itself") == std::string::npos ? 0u : 1u);

    controller_->shutdown();
    controller_.reset();
    ui_.clear();
    std::filesystem::remove(sessionsFilePath());
    std::filesystem::remove(settingsFilePath());
    for (const char* name : {kSignInsFileName, kTokenFileName, kTokenWallFileName}) deleteProtectedFile(name);
    setCertPinStore(nullptr);
  }
}

// Switching walls in a running window: the sources of the wall left behind
// stop and stay saved with it alone, and the page is shown them parked under
// it; coming back restores its own, never those of the other wall.
TEST_F(WallSessionTest, SourcesStayWithTheWallTheyWereSharedWith) {
  TestWallApi a;
  TestWallApi::Options other;
  other.systemId = "test-wall-0002";
  other.pin = "8765";
  TestWallApi b(other);
  const SavedSource lobby = displayRecord("11111111-1111-4111-8111-111111111111", "Lobby");
  const SavedSource stage = displayRecord("22222222-2222-4222-8222-222222222222", "Stage");
  const SavedSource foyer = displayRecord("33333333-3333-4333-8333-333333333333", "Foyer");

  auto& c = connectedTo(a);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  c.insertSourceRecordForTest(lobby);
  c.insertSourceRecordForTest(stage);
  addSession(lobby.streamId);
  addSession(stage.streamId);

  connect(b);
  waitForWorkers();
  EXPECT_FALSE(c.withSource(lobby.streamId, [](SourceSession&) {})) << "stopped with the wall left";
  EXPECT_TRUE(c.liveStreamIds().empty());
  EXPECT_TRUE(c.sourceRecords().empty()) << "nothing of A's is listed under B";
  EXPECT_EQ(savedIds(addressScope(a.host(), a.port())), (std::vector<std::string>{lobby.streamId, stage.streamId}));
  EXPECT_TRUE(a.requests("/api/release-slot").empty()) << "held on A as missing";
  // The page is told at once, without waiting for a sign-in to B: A's
  // sources parked under A, nothing of them live.
  const auto states = ui_.eventsNamed("state");
  ASSERT_FALSE(states.empty()) << "the switch told the page nothing of its sources";
  const json shown = states.back();
  EXPECT_EQ(shown["wall"], (json{{"host", b.host()}, {"port", b.port()}}));
  ASSERT_EQ(shown["sources"].size(), 2u) << shown.dump();
  for (const json& s : shown["sources"]) {
    EXPECT_TRUE(s["missing"].get<bool>()) << s.dump();
    EXPECT_EQ(s["reason"], "parked") << s.dump();
    EXPECT_EQ(s["wall"], (json{{"host", a.host()}, {"port", a.port()}})) << s.dump();
  }

  run({{"cmd", "login"}, {"pin", "8765"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  EXPECT_TRUE(c.sourceRecords().empty()) << "B restores none of A's";
  EXPECT_TRUE(ui_.eventsNamed("state").back()["sources"].empty()) << "B's own list is what the page shows";
  c.insertSourceRecordForTest(foyer);
  addSession(foyer.streamId);

  connect(a);
  EXPECT_TRUE(c.liveStreamIds().empty());
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  EXPECT_THAT(ui_.logs(), ::testing::Contains("info: restoring 2 saved capture(s)"));
  std::vector<std::string> back;
  for (const auto& [id, record] : c.sourceRecords()) back.push_back(id);
  EXPECT_EQ(back, (std::vector<std::string>{lobby.streamId, stage.streamId}));

  controller_->shutdown();
  EXPECT_EQ(savedIds(addressScope(a.host(), a.port())), (std::vector<std::string>{lobby.streamId, stage.streamId}));
  EXPECT_EQ(savedIds(addressScope(b.host(), b.port())), (std::vector<std::string>{foyer.streamId}));
}

// An address that does not answer as a wall (nothing listens, or its
// certificate is refused) changes nothing that is kept: the wall in use, its
// sign-in and sources, config.json and sessions.json stay as they were, and
// the page says why in words. A refused certificate of another wall at the
// same address is never "could not reach", and no advice undoes the pin of
// the wall it belongs to.
TEST_F(WallSessionTest, ATypedWallThatDoesNotAnswerChangesNothingKept) {
  TestWallApi a;
  TestWallApi::Options fresh;
  fresh.freshCertificate = true;
  fresh.systemId = "test-wall-0002";
  TestWallApi b(fresh);  // another wall on the same host, with its own certificate
  const SavedSource lobby = displayRecord("11111111-1111-4111-8111-111111111111", "Lobby");
  setCertPinStore(std::make_shared<KnownSystemPinStore>());
  auto& c = connectedTo(a);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  c.insertSourceRecordForTest(lobby);
  addSession(lobby.streamId);
  run({{"cmd", "renameSource"}, {"streamId", lobby.streamId}, {"label", "Lobby"}});  // saved
  const std::string config = fileText(settingsFilePath());
  const std::string sessions = fileText(sessionsFilePath());
  ASSERT_NE(config.find("\"lastHost\""), std::string::npos);

  const int nobody = test::unusedLoopbackPort();
  const std::string bAddress = "127.0.0.1:" + std::to_string(b.port());
  const struct {
    int port;
    json error;
  } cases[] = {
      {nobody, uiText("The wall at {address} did not answer. Nothing was changed.",
                      {{"address", "127.0.0.1:" + std::to_string(nobody)}})},
      {b.port(), uiText("Only one wall per address can be trusted: {host} is pinned to the certificate of "
                        "{wall} at port {pinnedPort}. The wall at {address} showed another certificate, so "
                        "nothing was sent to it and nothing was changed.",
                        {{"host", "127.0.0.1"}, {"wall", "test-wall-0001"},
                         {"pinnedPort", std::to_string(a.port())}, {"address", bAddress}})},
  };
  for (const auto& k : cases) {
    ui_.clear();
    run({{"cmd", "setControlHost"}, {"host", "127.0.0.1"}, {"port", k.port}});
    EXPECT_EQ(c.controlPort(), a.port()) << k.port;
    EXPECT_EQ(c.authState(), AppController::authed) << "still signed in to A: " << k.port;
    EXPECT_TRUE(c.withSource(lobby.streamId, [](SourceSession&) {})) << k.port;
    const json auth = lastAuth();
    EXPECT_EQ(auth["status"], "authed") << k.port;
    EXPECT_EQ(auth["attempt"]["error"], k.error) << k.port;
    EXPECT_TRUE(auth["error"].is_null()) << auth["error"];
    EXPECT_EQ(fileText(settingsFilePath()), config) << k.port;
    EXPECT_EQ(fileText(sessionsFilePath()), sessions) << k.port;
    for (const auto& l : ui_.logs()) {
      EXPECT_EQ(l.find("remove the entry"), std::string::npos) << l;
      EXPECT_EQ(l.find("Could not reach"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(b.issuedTokens().empty());
  EXPECT_TRUE(b.requests("/api/source-session").empty());
}

// After a certificate change the page keeps saying why for as long as the
// wall's certificate is refused, not only in a passing line.
TEST_F(WallSessionTest, ARefusedCertificateOfTheWallInUseStaysSaid) {
  TestWallApi wall;
  auto& c = connectedTo(wall);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  certPinStore()->set("127.0.0.1", std::string(64, 'e'));
  supervise();
  supervise();
  const json refused = lastAuth()["certificate"];
  ASSERT_TRUE(refused.is_object()) << lastAuth().dump();
  EXPECT_EQ(refused["key"].get<std::string>().rfind("The wall at {host} showed a certificate that changed", 0), 0u);
  // Asking for the same wall again says the same, never "could not reach".
  run({{"cmd", "setControlHost"}, {"host", wall.host()}, {"port", wall.port()}});
  EXPECT_EQ(lastAuth()["error"], refused);

  // Re-paired to what the wall shows: it answers and the notice goes.
  certPinStore()->set("127.0.0.1", wall.certSha256());
  supervise();
  EXPECT_TRUE(lastAuth()["certificate"].is_null());
}

// A kept sign-in whose wall was re-paired (its certSha256 emptied): the
// certificate it now shows is kept with its entry before the token goes to
// it, so the next run holds the wall to it.
TEST_F(WallSessionTest, AfterARePairTheNextCertificateIsKeptBeforeTheToken) {
  TestWallApi wall;
  setCertPinStore(std::make_shared<KnownSystemPinStore>());
  connectedTo(wall);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(controller_->authState(), AppController::authed);
  KnownSystem known;
  ASSERT_TRUE(findKnownSystem("test-wall-0001", known));
  ASSERT_EQ(known.certSha256, wall.certSha256());

  // Re-paired as the page says, while the program is not running.
  controller_->shutdown();
  controller_.reset();
  ASSERT_TRUE(updateClientSettings([](ClientSettings& s) {
    for (auto& k : s.knownSystems) k.certSha256.clear();
    s.pinnedCertificates.clear();
  }));
  setCertPinStore(std::make_shared<KnownSystemPinStore>());  // a new run's memory
  const std::size_t checks = wall.requests("/api/source-session").size();
  auto& c = attachedToWall(wall);
  ASSERT_EQ(c.authState(), AppController::authed);
  supervise();
  ASSERT_TRUE(findKnownSystem("test-wall-0001", known));
  EXPECT_EQ(known.certSha256, wall.certSha256()) << "kept, not held for this run only";
  EXPECT_GT(wall.requests("/api/source-session").size(), checks) << "the token went over the kept pin";

  // The run after holds the wall to it: another certificate is refused.
  controller_->shutdown();
  controller_.reset();
  auto next = std::make_shared<KnownSystemPinStore>();
  setCertPinStore(next);
  EXPECT_EQ(next->find("127.0.0.1"), wall.certSha256());
  EXPECT_FALSE(checkServerCertificate(*next, "127.0.0.1", std::string(64, 'f')).accepted);
}

// Re-paired while the program was not running (the wall's certificate
// changed on purpose and the one kept for it was emptied), the program's
// first use of the kept token may be a display the user shares before any
// session check: the new certificate is recorded first and the token goes
// over it, never with no certificate to hold it to.
TEST_F(WallSessionTest, AfterARePairASourceSharedFirstHoldsTheTokenToTheNewCertificate) {
  TestWallApi wall({.freshCertificate = true});
  ClientSettings settings;
  KnownSystem known;
  known.systemId = "test-wall-0001";
  known.host = wall.host();
  known.port = wall.port();
  settings.knownSystems = {known};  // its certSha256 emptied by the re-pair
  ASSERT_TRUE(saveClientSettings(settings));
  keepOlderSignIn("kept-from-last-run", wall.host(), wall.port(), "test-wall-0001");
  // As the window holds its walls: a first contact is pinned once the wall answered as one.
  setCertPinStore(std::make_shared<KnownSystemPinStore>());
  std::mutex mutex;
  std::vector<TransportConfig> made;
  AppServices services = fixedServices();
  services.makeSession = [&](std::string, TransportConfig config, SourceOptions) {
    std::lock_guard<std::mutex> lock(mutex);
    made.push_back(config);
    return std::unique_ptr<SourceSession>();
  };
  // No page: no session check runs before the user's start.
  auto& c = make(services, wall.host(), wall.port());
  ASSERT_EQ(c.authState(), AppController::authed);
  sendJson({{"cmd", "startDisplay"}, {"index", 0}, {"label", "Lobby"}, {"audio", false}});
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !made.empty();
  }, 30s));
  waitForWorkers();
  std::lock_guard<std::mutex> lock(mutex);
  for (const TransportConfig& config : made) {
    EXPECT_EQ(config.token, "kept-from-last-run");
    EXPECT_EQ(config.certSha256, wall.certSha256()) << "the token went with no certificate kept for it";
  }
  ASSERT_TRUE(findKnownSystem("test-wall-0001", known));
  EXPECT_EQ(known.certSha256, wall.certSha256()) << "the new certificate is kept";
}

// An IPv6 wall given in brackets is the wall at the bare address: one form
// for its display, its token and its pin.
TEST_F(WallSessionTest, ABracketedIPv6WallIsTheWallAtItsAddress) {
  keepOlderSignIn("kept-from-last-run", "[::1]", 47761);
  for (const std::string given : {"[::1]", "::1", "[0:0::1]"}) {
    auto& c = make(fixedServices(), given, 47761);
    EXPECT_EQ(c.controlHost(), "::1") << given;
    EXPECT_EQ(c.authState(), AppController::authed) << given;
    controller_->shutdown();
    controller_.reset();
  }
}

}  // namespace
}  // namespace halvit
