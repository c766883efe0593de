// What a wall receives, and what is kept for it, are bound to its address
// and to the certificate kept for that address when they are sent or
// written. Two test walls at different addresses with different
// certificates, the second naming the first one's system id, are both
// signed in to; each row then drives one interleaving of the user's
// requests with a switch between them (a request held by a wall while the
// user switches, or a late answer), and checks which wall received which
// token and stream id, which signaling carried which token over which
// certificate, which saved lists and sign-ins are kept, and that both walls
// are still signed in afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/launch_helpers.h"
#include "app/made_sessions.h"
#include "app/saved_source_store.h"
#include "app/wall_controller_fixture.h"
#include "diagnostics/cert_pin_store.h"
#include "stream/source_session.h"
#include "wall/client_settings.h"
#include "wall/known_system_pins.h"
#include "wall/protected_files.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::reply;
using test::TestWallApi;

constexpr char kSystemA[] = "test-wall-0001";
constexpr char kStreamA[] = "11111111-1111-4111-8111-111111111111";


enum class Start { atA, atB };
enum class Trigger { pinSignIn, joinApprovedLate, joinLeft, restore, typedAddresses, sessionCheck, sourceStart };

class WallBindingTest : public test::WallControllerTest {
 protected:
  AppServices recordingServices() { return sessions_.recording(fixedServices()); }
  std::vector<test::MadeSession> made() { return sessions_.all(); }

  // A's display in the saved list an earlier version kept under A's system
  // id, last used at A's address.
  static void keepListOfA(const TestWallApi& a) {
    SavedSource display;
    display.streamId = kStreamA;
    display.label = "Lobby";
    display.displayIndex = 0;
    display.displayName = "Screen-0";
    SavedSystem system;
    system.entries = {display};
    system.hostHint = a.host() + ":" + std::to_string(a.port());
    ASSERT_TRUE(saveSavedSystem(kSystemA, system));
  }

  // Back once the wall answered as the one in use.
  void switchTo(const TestWallApi& wall) {
    sendJson({{"cmd", "setControlHost"}, {"host", wall.host()}, {"port", wall.port()}});
    EXPECT_FALSE(ui_.waitUntil("auth", [&](const json& e) {
                     return e["controlPort"] == wall.port() && e["configured"] == true;
                   }, 30s).is_null());
  }
  void signIn(const std::string& pin) {
    run({{"cmd", "login"}, {"pin", pin}});
    ASSERT_EQ(lastAuth()["status"], "authed") << pin;
  }

  // Every (scope, hostHint) whose list holds `streamId`.
  static std::vector<std::pair<std::string, std::string>> listsHolding(const std::string& streamId) {
    std::vector<std::pair<std::string, std::string>> found;
    std::ifstream in(sessionsFilePath());
    const json doc = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (!doc.is_object() || !doc.contains("systems")) return found;
    for (const auto& [scope, record] : doc["systems"].items())
      for (const json& e : record.value("entries", json::array()))
        if (e.value("streamId", "") == streamId) found.emplace_back(scope, record.value("hostHint", ""));
    return found;
  }

  // Without shutdown(), which puts the process's HTTP client into its
  // shutting-down mode for good (short time-outs): the next row's requests
  // wait for their walls as in a running program.
  void forgetEverything() {
    controller_.reset();
    ui_.clear();
    sessions_.clear();
    std::filesystem::remove(settingsFilePath());
    std::filesystem::remove(sessionsFilePath());
    for (const char* name : {"token", "tokenWall", "signIns"}) deleteProtectedFile(name);
    // As the window holds its walls: to the certificates the settings keep,
    // a first contact pinned once the wall answered as one.
    setCertPinStore(std::make_shared<KnownSystemPinStore>());
  }

  test::MadeSessions sessions_;
};


// The stream ids a wall was asked to reserve a slot for.
std::set<std::string> reservedAt(const TestWallApi& wall) {
  std::set<std::string> ids;
  for (const auto& r : wall.requests("/api/reserve-slot"))
    ids.insert(json::parse(r.body, nullptr, false).value("streamId", ""));
  return ids;
}

TEST_F(WallBindingTest, WhatAWallIsSentAndWhatIsKeptForItStayItsOwn) {
  const struct Row {
    const char* what;
    Start start;
    Trigger trigger;
    bool endsAtA;  // the wall in use once the row is done
  } rows[] = {
      {"a PIN sign-in to A is answered after the user went back to B", Start::atA, Trigger::pinSignIn, false},
      {"A's operator approves a join request as the user goes back to B", Start::atA, Trigger::joinApprovedLate,
       false},
      {"the user leaves A while its join request waits", Start::atA, Trigger::joinLeft, false},
      {"A's restore reserves its slot while the user goes back to B", Start::atB, Trigger::restore, false},
      {"the user types B, and A again before B answers", Start::atA, Trigger::typedAddresses, true},
      {"A refuses a session check sent before the user went back to B", Start::atA, Trigger::sessionCheck, false},
      {"a display is shared with A after a re-pair emptied A's kept certificate", Start::atA,
       Trigger::sourceStart, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    forgetEverything();
    TestWallApi a({.joinHold = 30s});
    // Another wall at another address with its own certificate, naming A's id.
    TestWallApi b({.freshCertificate = true, .pin = "8765", .systemId = kSystemA, .ipv6 = true});
    ASSERT_NE(a.certSha256(), b.certSha256());
    keepListOfA(a);
    make(recordingServices(), a.host(), a.port()).attachUi(ui_.sender());
    controller_->stopSessionSupervisor();
    waitForWorkers();

    // Signed in to both, A first: B's sign-in shows nothing of A's.
    connect(a);
    signIn("4321");
    waitForWorkers();
    ASSERT_EQ(reservedAt(a), std::set<std::string>{kStreamA}) << "A's own list came back to A";
    connect(b);
    signIn("8765");
    waitForWorkers();
    const auto logs = ui_.logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.rfind("warn: The wall at [::1]:" + std::to_string(b.port()) + " calls itself test-wall-0001", 0) == 0;
    })) << "the page says that B is not given A's sources: " << ::testing::PrintToString(logs);
    if (row.start == Start::atA) connect(a);
    waitForWorkers();
    ui_.clear();

    std::atomic<bool> switched{false};
    const auto backToB = [&] {
      switchTo(b);
      switched = true;
    };
    std::thread pass;
    switch (row.trigger) {
      case Trigger::pinSignIn:
        a.holdNext("/api/source-auth", backToB);
        sendJson({{"cmd", "login"}, {"pin", "4321"}});
        break;
      case Trigger::joinApprovedLate:
        a.holdNext("/api/source-join-status/", [&] {
          a.decideJoin("join-1", "approved");
          backToB();
        });
        sendJson({{"cmd", "requestJoin"}});
        break;
      case Trigger::joinLeft:
        sendJson({{"cmd", "requestJoin"}});
        ASSERT_TRUE(a.waitForRequests(1, 20s, "/api/source-join-status/join-1"));
        backToB();
        // Withdrawn as the user leaves, not when A's poll ends (30 s later).
        EXPECT_TRUE(a.waitForRequests(1, 10s, "/api/source-join-cancel/join-1"));
        EXPECT_EQ(a.joinState("join-1"), "canceled");
        break;
      case Trigger::restore:
        a.holdNext("/api/reserve-slot", backToB);
        sendJson({{"cmd", "setControlHost"}, {"host", a.host()}, {"port", a.port()}});
        break;
      case Trigger::typedAddresses:
        b.holdNext("/api/source-config", [&] {
          sendJson({{"cmd", "setControlHost"}, {"host", a.host()}, {"port", a.port()}, {"attempt", "again-a"}});
          EXPECT_FALSE(ui_.waitUntil("auth", [](const json& e) { return e["answered"] == "again-a"; }, 30s)
                           .is_null());
          switched = true;
        });
        sendJson({{"cmd", "setControlHost"}, {"host", b.host()}, {"port", b.port()}, {"attempt", "to-b"}});
        break;
      case Trigger::sessionCheck:
        a.scriptNext("/api/source-session", reply(401, R"({"error":"invalid_token","message":"revoked"})"));
        a.holdNext("/api/source-session", backToB);
        pass = std::thread([this] { controller_->superviseWallSession(); });
        break;
      case Trigger::sourceStart: {
        // Re-paired: A's certificate is no longer kept, and nothing of it
        // is held in memory either.
        ClientSettings settings = loadClientSettings();
        for (KnownSystem& known : settings.knownSystems)
          if (known.host == a.host()) known.certSha256.clear();
        std::erase_if(settings.pinnedCertificates, [&](const PinnedCertificate& p) { return p.host == a.host(); });
        ASSERT_TRUE(saveClientSettings(settings));
        setCertPinStore(std::make_shared<KnownSystemPinStore>());
        const std::size_t before = made().size();
        sendJson({{"cmd", "startDisplay"}, {"index", 0}, {"label", "Stage"}, {"audio", false}});
        EXPECT_TRUE(test::waitUntil([&] { return made().size() > before; }, 30s)) << "no session was made";
        switched = true;
        break;
      }
    }
    EXPECT_TRUE(test::waitUntil([&] { return switched.load(); }, 60s));
    if (pass.joinable()) pass.join();
    waitForWorkers();
    EXPECT_EQ(controller_->controlPort(), row.endsAtA ? a.port() : b.port()) << "the last wall chosen is in use";

    // Sent: neither wall received the other's tokens or A's stream ids.
    const std::vector<std::string> tokensOfA = a.issuedTokens();
    const std::vector<std::string> tokensOfB = b.issuedTokens();
    std::set<std::string> streamsOfA = reservedAt(a);
    streamsOfA.insert(kStreamA);
    for (const auto& r : b.requests()) {
      for (const std::string& t : tokensOfA) EXPECT_FALSE(test::carries(r, t)) << "B got A's token: " << r.target;
      for (const std::string& id : streamsOfA) EXPECT_FALSE(test::carries(r, id)) << "B got A's source: " << r.target;
    }
    for (const auto& r : a.requests())
      for (const std::string& t : tokensOfB) EXPECT_FALSE(test::carries(r, t)) << "A got B's token: " << r.target;
    // Every signaling that carried a token went to its wall, held to the
    // certificate kept for that wall.
    for (const test::MadeSession& m : made()) {
      if (m.token.empty()) continue;
      const bool ofA = std::count(tokensOfA.begin(), tokensOfA.end(), m.token) > 0;
      const bool ofB = std::count(tokensOfB.begin(), tokensOfB.end(), m.token) > 0;
      EXPECT_TRUE(ofA || ofB) << m.streamId << " signals with a token no wall issued";
      EXPECT_EQ(m.port, ofA ? a.port() : b.port()) << m.streamId << " signals to the other wall";
      EXPECT_EQ(m.certSha256, ofA ? a.certSha256() : b.certSha256())
          << m.streamId << " signals without the certificate kept for its wall";
    }

    // Kept: A's list is A's alone, never rewritten for B.
    const auto lists = listsHolding(kStreamA);
    EXPECT_FALSE(lists.empty()) << "A's saved display is gone";
    for (const auto& [scope, hint] : lists)
      EXPECT_EQ(hint, a.host() + ":" + std::to_string(a.port())) << scope << " holds A's display for " << hint;

    // Both still signed in: each wall in use again without a PIN, its own
    // token sent to it alone.
    const std::size_t pinsAtA = a.requests("/api/source-auth").size();
    const std::size_t pinsAtB = b.requests("/api/source-auth").size();
    for (TestWallApi* wall : {&a, &b}) {
      connect(*wall);
      waitForWorkers();
      EXPECT_EQ(lastAuth()["status"], "authed") << "signed out of the wall at " << wall->address();
      const std::size_t checks = wall->requests("/api/source-session").size();
      controller_->superviseWallSession();
      waitForWorkers();
      const auto sent = wall->requests("/api/source-session");
      if (sent.size() <= checks) {
        ADD_FAILURE() << "no session check at " << wall->address();
        continue;
      }
      const std::string cookie = sent.back().header("Cookie");
      const auto& own = wall == &a ? a.issuedTokens() : b.issuedTokens();
      EXPECT_TRUE(!own.empty() && cookie == "halvit_session=" + own.back())
          << wall->address() << " was sent " << cookie;
    }
    EXPECT_EQ(a.requests("/api/source-auth").size(), pinsAtA);
    EXPECT_EQ(b.requests("/api/source-auth").size(), pinsAtB);
    for (const json& e : ui_.eventsNamed("auth")) EXPECT_TRUE(e["signedOut"].is_null()) << e.dump();
  }
  forgetEverything();
}

}  // namespace
}  // namespace halvit
