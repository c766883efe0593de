// Choosing another wall while work for the wall in use waits (a session
// check, a restore, a source start, a join request): whatever was read for
// wall A stays with A. The test walls hold A's request, or the settings
// lock is held, while the switch to wall B runs; afterwards B has received
// nothing of A's, no source of A's signals to B, B's configuration is B's,
// and A's sign-in is whole.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/launch_helpers.h"
#include "app/made_sessions.h"
#include "app/saved_source_store.h"
#include "app/token_wall.h"
#include "app/wall_controller_fixture.h"
#include "stream/source_session.h"
#include "wall/client_settings.h"
#include "wall/protected_files.h"
#include "wall/test_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::reply;
using test::TestWallApi;

constexpr char kTokenA[] = "token-of-wall-a";
constexpr char kStreamA[] = "11111111-1111-4111-8111-111111111111";


enum class Trigger { supervisorPass, restore, launch, joinRequest };

class WallSwitchTest : public test::WallControllerTest {
 protected:
  AppServices recordingServices() { return sessions_.recording(fixedServices()); }
  std::vector<test::MadeSession> made() { return sessions_.all(); }

  // A's kept sign-in and its saved display, as a restart finds them.
  void keepSignInAndSourcesOf(const TestWallApi& a) {
    keepOlderSignIn(kTokenA, a.host(), a.port(), "test-wall-0001");
    SavedSource display;
    display.streamId = kStreamA;
    display.label = "Lobby";
    display.kind = "display";
    display.displayIndex = 0;
    display.displayName = "Screen-0";
    SavedSystem system;
    system.entries = {display};
    system.hostHint = a.host() + ":" + std::to_string(a.port());
    ASSERT_TRUE(saveSavedSystem(addressScope(a.host(), a.port()), system));
  }

  // "setControlHost" from any thread; back once the wall answered as the one in use.
  void switchTo(const TestWallApi& wall) {
    sendJson({{"cmd", "setControlHost"}, {"host", wall.host()}, {"port", wall.port()}});
    EXPECT_FALSE(ui_.waitUntil("auth", [&](const json& e) {
                     return e["controlPort"] == wall.port() && e["configured"] == true;
                   }, 30s).is_null());
  }

  test::MadeSessions sessions_;
};

// Held by the test as another copy of the program would hold it.
class SettingsLockHeld {
 public:
  SettingsLockHeld() : fd_(::open((settingsFilePath() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~SettingsLockHeld() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};


TEST_F(WallSwitchTest, WhatWasReadForAWallStaysWithItWhenTheUserSwitchesMeanwhile) {
  const struct Row {
    const char* wait;
    bool configured;  // A's configuration read before: its certificate kept, no read of its own
    Trigger trigger;
    const char* held;  // the request of A's held while the switch runs; null: the settings lock
    std::optional<test::ScriptedResponse> answer;  // A's answer to it, when not its own
    const char* leftWithA = nullptr;  // what A is told once left
  } rows[] = {
      {"the session check reads A's configuration first", false, Trigger::supervisorPass,
       "/api/source-config", std::nullopt},
      {"the session check keeps A's certificate under the settings lock", true,
       Trigger::supervisorPass, nullptr, std::nullopt},
      {"A refuses the session check that was sent before the switch", true,
       Trigger::supervisorPass, "/api/source-session",
       reply(401, R"({"error":"invalid_token","message":"revoked"})")},
      {"the restore reads A's configuration", false, Trigger::restore, "/api/source-config",
       std::nullopt},
      {"the restore records A as the last wall under the settings lock", true, Trigger::restore,
       nullptr, std::nullopt},
      {"a restored source reserves its slot on A", true, Trigger::restore, "/api/reserve-slot",
       std::nullopt},
      {"a source the user starts reserves its slot on A", true, Trigger::launch,
       "/api/reserve-slot", std::nullopt},
      {"a join request waits for A's operator", true, Trigger::joinRequest,
       "/api/source-join-status/", reply(200, R"({"status":"pending"})"),
       "/api/source-join-cancel/join-1"},
  };
  constexpr char kLockWait[] = "settings: waiting for the lock";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wait);
    TestWallApi a;
    TestWallApi::Options other;
    other.systemId = "test-wall-0002";
    other.pin = "8765";
    TestWallApi b(other);
    keepSignInAndSourcesOf(a);
    // The supervisor's first pass may run before it is stopped: A does not
    // answer it, so it neither keeps A's certificate nor starts the restore
    // each row begins with.
    a.scriptAlways("/api/source-config", reply(503, ""));
    make(recordingServices(), a.host(), a.port()).attachUi(ui_.sender());
    controller_->stopSessionSupervisor();
    waitForWorkers();
    a.clearScripts();
    a.scriptAlways("/api/source-session", reply(200, std::string(R"({"token":")") + kTokenA + "\"}"));
    ASSERT_EQ(controller_->authState(), AppController::authed);
    if (row.configured) {
      connect(a);
      // The user shares once the page is up, after A's list came back.
      if (row.trigger == Trigger::launch) run({{"cmd", "getState"}});
    } else {
      // A did not answer the connect: its configuration is read at the wait.
      a.scriptNext("/api/source-config", reply(503, ""));
      run({{"cmd", "setControlHost"}, {"host", a.host()}, {"port", a.port()}});
      ASSERT_EQ(lastAuth()["configured"], false);
    }
    ui_.clear();

    std::atomic<bool> switched{false};
    const auto switchToB = [&] {
      switchTo(b);
      switched = true;
    };
    std::optional<SettingsLockHeld> lock;
    const std::size_t lockWaits = log_.settledLines(kLockWait).size();  // the log is the whole test's
    if (row.held) {
      if (row.answer) a.scriptNext(row.held, *row.answer);
      a.holdNext(row.held, switchToB);
    } else {
      lock.emplace();
    }

    std::thread pass;
    switch (row.trigger) {
      case Trigger::supervisorPass:
        pass = std::thread([this] { controller_->superviseWallSession(); });
        break;
      case Trigger::restore: sendJson({{"cmd", "getState"}}); break;
      case Trigger::launch:
        sendJson({{"cmd", "startDisplay"}, {"index", 0}, {"label", "Stage"}, {"audio", false}});
        break;
      case Trigger::joinRequest: sendJson({{"cmd", "requestJoin"}}); break;
    }
    if (lock) {
      ASSERT_GT(log_.waitForLines(kLockWait, lockWaits + 1).size(), lockWaits);
      switchToB();
      lock->release();
    }
    EXPECT_TRUE(test::waitUntil([&] { return switched.load(); }, 60s));
    if (pass.joinable()) pass.join();
    waitForWorkers();

    for (const auto& r : b.requests()) {
      EXPECT_FALSE(test::carries(r, kTokenA)) << "B got A's token: " << r.method << " " << r.target;
      EXPECT_FALSE(test::carries(r, kStreamA)) << "B got A's source: " << r.method << " " << r.target;
      EXPECT_TRUE(r.path == "/api/source-config" || r.path == "/api/server-time" || r.path == "/api/client-log")
          << "B was asked for A's work: " << r.method << " " << r.target;
    }
    if (row.leftWithA) {
      EXPECT_EQ(a.requests(row.leftWithA).size(), 1u) << row.leftWithA;
    }
    for (const test::MadeSession& m : made()) {
      EXPECT_NE(m.port, b.port()) << m.streamId << " signals to B";
      if (m.token == kTokenA) {
        EXPECT_EQ(m.port, a.port()) << "A's token signalled elsewhere";
      }
    }
    EXPECT_EQ(controller_->signalPort(), b.port()) << "B's configuration is B's own";
    EXPECT_EQ(keptTokenOf(a), kTokenA) << "A's sign-in was deleted";
    for (const json& e : ui_.eventsNamed("auth")) EXPECT_TRUE(e["signedOut"].is_null()) << e.dump();
    for (const std::string& l : ui_.logs()) {
      EXPECT_EQ(l.find("session was rejected"), std::string::npos) << l;
      EXPECT_EQ(l.find("auth_error"), std::string::npos) << l;
    }

    // Back at A: still signed in, its next check is A's own, and its source
    // signals to A alone with A's token, held to A's certificate.
    run({{"cmd", "setControlHost"}, {"host", a.host()}, {"port", a.port()}});
    controller_->superviseWallSession();
    waitForWorkers();
    EXPECT_EQ(controller_->authState(), AppController::authed);
    EXPECT_EQ(lastAuth()["status"], "authed");
    const auto back = made();
    EXPECT_TRUE(std::any_of(back.begin(), back.end(), [&](const test::MadeSession& m) {
      return m.streamId == kStreamA && m.port == a.port() && m.token == kTokenA &&
             m.certSha256 == a.certSha256();
    })) << "A's source did not come back to A";

    // Not shut down: that puts the process's HTTP client into its
    // shutting-down mode for good, and the next rows' requests would give
    // up on their walls at once.
    controller_.reset();
    ui_.clear();
    sessions_.clear();
    std::filesystem::remove(settingsFilePath());
    std::filesystem::remove(sessionsFilePath());
    for (const char* name : {kSignInsFileName, kTokenFileName, kTokenWallFileName}) deleteProtectedFile(name);
    setCertPinStore(nullptr);
  }
}

// A wall that holds its slot requests longer than the program waits, while
// it answers everything else (the issue's "busy wall"): the display the user
// was starting when going to B, and the saved display restored back at A,
// are both asked again while A answers, whatever started them, also with
// the recovery of missing sources switched off, and get their slots once A
// gives them. Meanwhile neither is called offline nor the wall full.
TEST_F(WallSwitchTest, ASourceWaitingForItsSlotIsAskedAgainWhileItsWallAnswers) {
  TestWallApi a;
  TestWallApi::Options other;
  other.systemId = "test-wall-0002";
  TestWallApi b(other);
  // A's sign-in and its saved display, as the last run left them (the file
  // written as it would be, not through this run's store).
  keepOlderSignIn(kTokenA, a.host(), a.port(), "test-wall-0001");
  SavedSource display;
  display.streamId = kStreamA;
  display.label = "Lobby";
  display.displayName = "Screen-0";
  std::filesystem::create_directories(std::filesystem::path(sessionsFilePath()).parent_path());
  std::ofstream(sessionsFilePath()) << json{{"systems", {{addressScope(a.host(), a.port()), {{"entries", {serializeSavedSource(display)}}, {"hostHint", a.address()}}}}}, {"version", 2}}.dump();
  ClientSettings settings;
  settings.autoRecoverMissing = false;
  ASSERT_TRUE(saveClientSettings(settings));
  a.scriptAlways("/api/source-session", reply(200, std::string(R"({"token":")") + kTokenA + "\"}"));
  // Longer than the program waits for an answer (8 s).
  a.scriptAlways("/api/reserve-slot", reply(200, R"({"ok":true})", 10000));
  make(recordingServices(), a.host(), a.port()).attachUi(ui_.sender());
  controller_->stopSessionSupervisor();
  connect(a);
  ASSERT_EQ(controller_->authState(), AppController::authed);

  // Sharing a display while A holds its slot request, the user goes to B.
  a.holdNext("/api/reserve-slot", [&] { switchTo(b); });
  sendJson({{"cmd", "startDisplay"}, {"index", 0}, {"label", "Stage"}, {"audio", false}});
  waitForWorkers();
  ASSERT_EQ(controller_->controlPort(), b.port());
  for (const std::string& l : ui_.logs()) EXPECT_EQ(l.find("wall full"), std::string::npos) << "given up, not full: " << l;

  // Back at A: the restore asks for both slots, and A keeps holding them.
  // Session checks go on every few seconds and A answers them.
  std::atomic<bool> checking{true};
  std::thread checks([&] {
    while (checking.load()) {
      controller_->superviseWallSession();
      std::this_thread::sleep_for(2s);
    }
  });
  struct Joined {
    std::atomic<bool>& checking;
    std::thread& checks;
    ~Joined() {
      checking = false;
      if (checks.joinable()) checks.join();
    }
  } joined{checking, checks};
  connect(a);
  std::set<std::string> waiting;
  ASSERT_TRUE(test::waitUntil([&] {
    waiting.clear();
    for (const auto& r : a.requests("/api/reserve-slot")) waiting.insert(json::parse(r.body).value("streamId", ""));
    return waiting.size() == 2;
  }, 30s)) << "the restore asked for both: " << ::testing::PrintToString(ui_.logs());
  ASSERT_TRUE(waiting.count(kStreamA));
  // Both went unanswered: neither reads as offline, A answering as it does.
  std::this_thread::sleep_for(9s);
  controller_->publishState();
  const json state = ui_.eventsNamed("state").back();
  EXPECT_EQ(state["halvit"]["online"], true);
  for (const json& s : state["sources"])
    EXPECT_NE(s["reason"], "offline") << s.dump();

  // A gives slots again: each waiting source is asked again within the 10 s
  // of a source waiting for its slot (not minutes later) and started. The
  // two want the same display: the one the first pass starts claims it, so
  // the other waits its 10 s between passes 3 s apart (some 16 s here, more
  // on a loaded machine).
  a.clearScripts();
  a.scriptAlways("/api/source-session", reply(200, std::string(R"({"token":")") + kTokenA + "\"}"));
  const auto answeredFrom = a.requests("/api/reserve-slot").size();
  const auto askedAgain = [&](const std::string& id) {
    const auto all = a.requests("/api/reserve-slot");
    for (std::size_t i = answeredFrom; i < all.size(); ++i)
      if (json::parse(all[i].body).value("streamId", "") == id) return true;
    return false;
  };
  for (const std::string& id : waiting) {
    EXPECT_TRUE(test::waitUntil([&] { return askedAgain(id); }, 30s)) << id << " was not asked again";
    EXPECT_TRUE(test::waitUntil([&] {
      const auto m = made();
      return std::any_of(m.begin(), m.end(), [&](const test::MadeSession& s) { return s.streamId == id; });
    }, 10s)) << id << " was not started once A answered";
  }
  checking = false;
  checks.join();
  waitForWorkers();
  for (const std::string& l : ui_.logs()) EXPECT_EQ(l.find("connection lost"), std::string::npos) << l;
}

// A session's signaling ends the sign-in it carried (auth_error) or finds
// its wall speaking another protocol, and its handler runs once the user
// has chosen wall B and signed in there: B's sign-in and state stay.
TEST_F(WallSwitchTest, ASessionOfAWallLeftEndsNothingOfTheNext) {
  test::PatternCaptures patterns;
  test::TestWall signalingOfA;
  TestWallApi a;
  TestWallApi::Options other;
  other.systemId = "test-wall-0002";
  other.pin = "8765";
  TestWallApi b(other);
  announceLoopbackSignaling(a, signalingOfA.port());
  auto& c = connectedTo(a);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  sendJson({{"cmd", "startDisplay"}, {"index", 0}, {"label", "Lobby"}, {"audio", false}});
  ASSERT_TRUE(test::waitUntil([&] { return c.liveStreamIds().size() == 1; }));
  std::function<void(const std::string&)> authErrorOfA;
  std::function<void(const std::string&, const std::string&)> protocolErrorOfA;
  ASSERT_TRUE(c.withSource(c.liveStreamIds()[0], [&](SourceSession& s) {
    authErrorOfA = s.onAuthError;
    protocolErrorOfA = s.onProtocolError;
  }));

  connect(b);
  run({{"cmd", "login"}, {"pin", "8765"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  const std::string tokenOfB = keptTokenOf(b);
  ASSERT_EQ(tokenOfB, b.issuedTokens().at(0));
  ui_.clear();
  authErrorOfA("invalid_token");
  protocolErrorOfA("protocol_mismatch", "The Halvit Deck System is too new (protocol 9 vs 2)");
  waitForWorkers();

  EXPECT_EQ(c.authState(), AppController::authed);
  EXPECT_EQ(keptTokenOf(b), tokenOfB);
  EXPECT_EQ(keptTokenOf(a), a.issuedTokens().at(0)) << "A's sign-in stays A's";
  for (const json& e : ui_.eventsNamed("auth")) {
    EXPECT_TRUE(e["signedOut"].is_null()) << e.dump();
    EXPECT_TRUE(e["protocolError"].is_null()) << e.dump();
  }
  for (const std::string& l : ui_.logs()) EXPECT_EQ(l.find("_error"), std::string::npos) << l;
}

}  // namespace
}  // namespace halvit
