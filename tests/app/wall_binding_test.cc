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
#include "app/token_wall.h"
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

// A wall is the certificate kept at its address. One machine may be met at
// two addresses (it moved, or it is reached under a second name): only the
// certificate kept for it proves it is the same, and then its sign-in and
// saved list come with it. Another machine at an address the first had, or
// naming its id, gets nothing of it; the first machine met that names an id
// does not own it; and an id that changes at the same address and
// certificate changes nothing. Each row checks what every wall received
// (cookies, slot requests, the sessions' hellos) and what config.json,
// sessions.json and the kept sign-ins hold afterwards.
class WallIsItsCertificateTest : public WallBindingTest {
 protected:
  static constexpr char kPinOfA[] = "4321";
  static constexpr char kPinOfOther[] = "8765";

  // Back at `wall` under `host`, once it answered as the wall in use.
  void visit(const TestWallApi& wall, const std::string& host = {}) {
    const std::string name = host.empty() ? wall.host() : host;
    sendJson({{"cmd", "setControlHost"}, {"host", name}, {"port", wall.port()}});
    EXPECT_FALSE(ui_.waitUntil("auth", [&](const json& e) {
                     return e["controlPort"] == wall.port() && e["host"] == name && e["configured"] == true;
                   }, 30s).is_null()) << name << ":" << wall.port();
    waitForWorkers();
  }
  // An address typed whose wall does not answer as the wall kept there.
  void visitRefused(const TestWallApi& wall) {
    ui_.clear();
    sendJson({{"cmd", "setControlHost"}, {"host", wall.host()}, {"port", wall.port()}, {"attempt", "refused"}});
    EXPECT_FALSE(ui_.waitUntil("auth", [](const json& e) { return e["answered"] == "refused"; }, 30s).is_null());
    waitForWorkers();
  }
  bool signedIn() { return lastAuth()["status"] == "authed"; }
  void signInWith(const std::string& pin) {
    run({{"cmd", "login"}, {"pin", pin}});
    EXPECT_TRUE(signedIn()) << pin;
  }
  // A display shared with the wall in use: its stream id.
  std::string shareDisplay(const TestWallApi& wall) {
    const std::set<std::string> before = reservedAt(wall);
    run({{"cmd", "startDisplay"}, {"index", 0}, {"label", "Lobby"}, {"audio", false}});
    EXPECT_TRUE(test::waitUntil([&] { return reservedAt(wall).size() > before.size(); }, 30s));
    for (const std::string& id : reservedAt(wall))
      if (!before.count(id)) return id;
    return {};
  }
  // One session check of the wall in use: the token it carried, if any.
  std::string checkedToken(const TestWallApi& wall) {
    const std::size_t before = wall.requests("/api/source-session").size();
    controller_->superviseWallSession();
    waitForWorkers();
    const auto sent = wall.requests("/api/source-session");
    if (sent.size() <= before) return {};
    const std::string cookie = sent.back().header("Cookie");
    return cookie.rfind("halvit_session=", 0) == 0 ? cookie.substr(15) : cookie;
  }
  bool said(const std::string& words) {
    const auto logs = ui_.logs();
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(words) != std::string::npos; });
  }

  // Nothing of another machine's: no token it issued, no stream shared with it.
  static void expectNothingOf(const TestWallApi& wall, const std::vector<std::string>& tokens,
                              const std::set<std::string>& streams) {
    for (const auto& r : wall.requests()) {
      for (const std::string& t : tokens) EXPECT_FALSE(test::carries(r, t)) << wall.address() << " got a token: " << r.target;
      for (const std::string& id : streams) EXPECT_FALSE(test::carries(r, id)) << wall.address() << " got a source: " << r.target;
    }
  }
  // The sessions made for host:port: tokens other than `own` (none when
  // empty), each signaling held to `certificate` when it carries one.
  void expectHellosAt(const std::string& host, int port, const std::vector<std::string>& own,
                      const std::string& certificate) {
    for (const test::MadeSession& m : made()) {
      if (canonicalHost(m.host) != canonicalHost(host) || m.port != port || m.token.empty()) continue;
      EXPECT_TRUE(std::count(own.begin(), own.end(), m.token) > 0) << m.streamId << " greets " << host << " with another's token";
      EXPECT_EQ(m.certSha256, certificate) << m.streamId << " greets " << host << " over another certificate";
    }
  }

  // What config.json keeps per address: "host:port" -> certificate, and the
  // pins of bare hosts.
  static std::map<std::string, std::string> keptEntries() {
    std::map<std::string, std::string> kept;
    const ClientSettings s = loadClientSettings();
    for (const KnownSystem& k : s.knownSystems) kept[k.host + ":" + std::to_string(k.port)] = k.certSha256;
    for (const PinnedCertificate& p : s.pinnedCertificates) kept[p.host] = p.certSha256;
    return kept;
  }
  static std::string keptIdAt(const TestWallApi& wall) {
    for (const KnownSystem& k : loadClientSettings().knownSystems)
      if (k.host == wall.host() && k.port == wall.port()) return k.systemId;
    return {};
  }
  // Address -> token of every sign-in kept.
  static std::map<std::string, std::string> keptSignIns() {
    std::map<std::string, std::string> kept;
    const KeptSignIns signIns = KeptSignIns::load(TokenWall{});
    for (const KeptSignIn& s : signIns.all())
      kept[s.wall.host + ":" + std::to_string(s.wall.port)] = s.token;
    return kept;
  }
  static std::string at(const TestWallApi& wall, const std::string& host = {}) {
    return (host.empty() ? wall.host() : host) + ":" + std::to_string(wall.port());
  }
};

TEST_F(WallIsItsCertificateTest, WhatAWallIsGivenFollowsTheCertificateKeptAtItsAddress) {
  const struct Row {
    const char* what;
    std::function<void()> drive;
  } rows[] = {
      {"the wall moves to another address, and another machine takes the address it left",
       [this] {
         TestWallApi a;  // the process's certificate, which the moved wall keeps
         connect(a);
         signInWith(kPinOfA);
         const std::string lobby = shareDisplay(a);
         const std::vector<std::string> tokensOfA = a.issuedTokens();
         const int oldPort = a.port();
         TestWallApi moved({.ipv4 = "127.0.0.2"});
         moved.continueAs(a);
         a.stop();

         // Proven by the certificate kept for it: its sign-in and list come with it.
         visit(moved);
         EXPECT_TRUE(signedIn()) << "the moved wall asked for a PIN";
         EXPECT_TRUE(moved.requests("/api/source-auth").empty());
         EXPECT_TRUE(said("showed the certificate kept for it at 127.0.0.1:" + std::to_string(oldPort)))
             << ::testing::PrintToString(ui_.logs());
         EXPECT_EQ(reservedAt(moved), std::set<std::string>{lobby}) << "its list came with it";
         if (!signedIn()) signInWith(kPinOfA);  // as the user would, to go on
         EXPECT_EQ(checkedToken(moved), tokensOfA.back());
         expectHellosAt(moved.host(), moved.port(), tokensOfA, a.certSha256());

         // Another machine at the address the wall left, naming its id.
         TestWallApi other({.freshCertificate = true, .pin = kPinOfOther, .ipv4 = "127.0.0.1", .port = oldPort});
         sessions_.clear();
         visitRefused(other);
         controller_->superviseWallSession();
         waitForWorkers();
         expectNothingOf(other, tokensOfA, {lobby});
         EXPECT_TRUE(other.requests("/api/reserve-slot").empty());
         for (const test::MadeSession& m : made())
           EXPECT_FALSE(m.port == oldPort) << "a session for the machine at the old address";
         const auto kept = keptEntries();
         EXPECT_EQ(kept.count("127.0.0.1:" + std::to_string(oldPort)) ? kept.at("127.0.0.1:" + std::to_string(oldPort)) : "",
                   a.certSha256())
             << "the old address keeps the certificate kept for it";
         for (const auto& [where, cert] : kept) EXPECT_NE(cert, other.certSha256()) << where;
         // Still the moved wall's, signed in.
         visit(moved);
         EXPECT_TRUE(signedIn());
         const auto signIns = keptSignIns();
         EXPECT_EQ(signIns.count(at(moved)) ? signIns.at(at(moved)) : "", tokensOfA.back());
         const auto lists = listsHolding(lobby);
         ASSERT_EQ(lists.size(), 1u) << "one list holds the display";
         EXPECT_EQ(lists[0].first, addressScope(moved.host(), moved.port()));
       }},
      {"the same wall under a second name, then another machine at its first",
       [this] {
         TestWallApi a;
         connect(a);
         signInWith(kPinOfA);
         const std::string lobby = shareDisplay(a);
         const std::vector<std::string> tokensOfA = a.issuedTokens();
         const std::size_t reservations = a.requests("/api/reserve-slot").size();
         visit(a, "localhost");
         EXPECT_TRUE(signedIn()) << "the same wall under another name asked for a PIN";
         EXPECT_TRUE(said("showed the certificate kept for it at 127.0.0.1:" + std::to_string(a.port())))
             << ::testing::PrintToString(ui_.logs());
         EXPECT_GT(a.requests("/api/reserve-slot").size(), reservations) << "its list came with it";
         if (!signedIn()) signInWith(kPinOfA);
         EXPECT_EQ(a.requests("/api/source-auth").size(), tokensOfA.size() + (signedIn() ? 0 : 1));
         expectHellosAt("localhost", a.port(), a.issuedTokens(), a.certSha256());
         // Back under its first name: the same wall again, nothing asked.
         visit(a);
         EXPECT_TRUE(signedIn());
         const auto kept = keptEntries();
         EXPECT_EQ(kept.count(at(a)) ? kept.at(at(a)) : "", a.certSha256());
         EXPECT_EQ(kept.count(at(a, "localhost")) ? kept.at(at(a, "localhost")) : "", a.certSha256());
         const std::vector<std::string> allOfA = a.issuedTokens();
         const int port = a.port();
         a.stop();
         TestWallApi other({.freshCertificate = true, .pin = kPinOfOther, .ipv4 = "127.0.0.1", .port = port});
         visitRefused(other);
         expectNothingOf(other, allOfA, {lobby});
         for (const auto& [where, cert] : keptEntries()) EXPECT_NE(cert, other.certSha256()) << where;
       }},
      {"the wall changes its system id at the same address and certificate", [this] {
         TestWallApi a;
         connect(a);
         signInWith(kPinOfA);
         const std::string lobby = shareDisplay(a);
         const std::string token = a.issuedTokens().back();
         a.patchSourceConfig({{"systemId", "test-wall-0009"}});
         // The next start of the program.
         controller_.reset();
         sessions_.clear();
         ui_.clear();
         make(recordingServices(), a.host(), a.port()).attachUi(ui_.sender());
         controller_->stopSessionSupervisor();
         visit(a);
         EXPECT_TRUE(signedIn()) << "the sign-in kept for its address and certificate was dropped";
         EXPECT_EQ(checkedToken(a), token);
         sendJson({{"cmd", "getState"}});
         waitForWorkers();
         EXPECT_TRUE(test::waitUntil([&] {
           const std::vector<test::MadeSession> sessions = made();
           return std::any_of(sessions.begin(), sessions.end(), [&](const test::MadeSession& m) { return m.streamId == lobby; });
         }, 30s)) << "its display was not started again: " << ::testing::PrintToString(ui_.logs())
                  << " reserved: " << ::testing::PrintToString(reservedAt(a));
         expectHellosAt(a.host(), a.port(), {token}, a.certSha256());
         EXPECT_EQ(keptIdAt(a), "test-wall-0009");
         EXPECT_EQ(keptEntries()[at(a)], a.certSha256());
         EXPECT_EQ(keptSignIns()[at(a)], token);
         EXPECT_EQ(a.requests("/api/source-auth").size(), 1u);
       }},
      {"another machine naming the wall's id is met first", [this] {
         TestWallApi other({.freshCertificate = true, .pin = kPinOfOther, .ipv4 = "127.0.0.2"});
         TestWallApi a;
         connect(other);
         signInWith(kPinOfOther);
         visit(a);
         signInWith(kPinOfA);
         const std::string lobby = shareDisplay(a);
         // Each visit from now on: neither is told it is not the wall it signed in to.
         ui_.clear();
         for (int round = 0; round < 2; ++round) {
           visit(other);
           EXPECT_TRUE(signedIn()) << "round " << round;
           EXPECT_EQ(checkedToken(other), other.issuedTokens().back());
           visit(a);
           EXPECT_TRUE(signedIn()) << "round " << round;
           EXPECT_EQ(checkedToken(a), a.issuedTokens().back());
         }
         for (const std::string& words : {"kept with another certificate", "presented a different identity key",
                                          "showed a different certificate", "did not show the certificate"})
           EXPECT_FALSE(said(words)) << words << ": " << ::testing::PrintToString(ui_.logs());
         expectNothingOf(other, a.issuedTokens(), {lobby});
         expectNothingOf(a, other.issuedTokens(), {});
         expectHellosAt(a.host(), a.port(), a.issuedTokens(), a.certSha256());
         const auto kept = keptEntries();
         EXPECT_EQ(kept.count(at(a)) ? kept.at(at(a)) : "", a.certSha256());
         EXPECT_EQ(kept.count(at(other)) ? kept.at(at(other)) : "", other.certSha256());
         EXPECT_EQ(keptSignIns().size(), 2u);
         EXPECT_EQ(a.requests("/api/source-auth").size(), 1u);
         EXPECT_EQ(other.requests("/api/source-auth").size(), 1u);
       }},
      {"another machine naming the wall's id at another address, met after it", [this] {
         TestWallApi a;
         connect(a);
         signInWith(kPinOfA);
         const std::string lobby = shareDisplay(a);
         TestWallApi other({.freshCertificate = true, .pin = kPinOfOther, .ipv4 = "127.0.0.2"});
         visit(other);
         EXPECT_FALSE(signedIn()) << "the other machine took the wall's sign-in";
         EXPECT_TRUE(said("but it did not show the certificate kept for it at 127.0.0.1:" + std::to_string(a.port())))
             << ::testing::PrintToString(ui_.logs());
         signInWith(kPinOfOther);
         expectNothingOf(other, a.issuedTokens(), {lobby});
         EXPECT_TRUE(other.requests("/api/reserve-slot").empty());
         visit(a);
         EXPECT_TRUE(signedIn());
         EXPECT_EQ(checkedToken(a), a.issuedTokens().back());
         const auto lists = listsHolding(lobby);
         ASSERT_EQ(lists.size(), 1u);
         EXPECT_EQ(lists[0].first, addressScope(a.host(), a.port()));
         const auto kept = keptEntries();
         EXPECT_EQ(kept.count(at(a)) ? kept.at(at(a)) : "", a.certSha256());
       }},
      {"an earlier version moved the wall's certificate away, and another machine has its address",
       [this] {
         TestWallApi other({.freshCertificate = true, .pin = kPinOfOther});
         const std::string certificateOfA = TestWallApi().certSha256();  // the process's certificate
         // As that version left the files: the wall's entry at the address it
         // moved to, its sign-in and its list at the address it left.
         ClientSettings settings;
         settings.lastHost = other.host();
         settings.controlPort = other.port();
         settings.knownSystems.push_back({"test-wall-0001", "", "", "127.0.0.2", 47000, "", certificateOfA, 1});
         ASSERT_TRUE(saveClientSettings(settings));
         ASSERT_TRUE(writeProtectedFile(
             kSignInsFileName, json{{"walls", json::array({{{"host", other.host()}, {"port", other.port()},
                                                            {"systemId", "test-wall-0001"}, {"token", "token-of-a"}}})}}
                                   .dump()));
         SavedSource display;
         display.streamId = kStreamA;
         display.label = "Lobby";
         SavedSystem list;
         list.entries = {display};
         list.hostHint = at(other);
         ASSERT_TRUE(saveSavedSystem(addressScope(other.host(), other.port()), list));

         controller_.reset();
         make(recordingServices(), other.host(), other.port()).attachUi(ui_.sender());
         controller_->stopSessionSupervisor();
         visit(other);
         controller_->superviseWallSession();
         sendJson({{"cmd", "getState"}});
         waitForWorkers();
         expectNothingOf(other, {"token-of-a"}, {kStreamA});
         EXPECT_TRUE(other.requests("/api/reserve-slot").empty());
         for (const test::MadeSession& m : made()) EXPECT_NE(m.token, "token-of-a");
         EXPECT_FALSE(signedIn());
         for (const auto& [where, cert] : keptEntries()) EXPECT_NE(cert, other.certSha256()) << where;
         EXPECT_EQ(keptSignIns()[at(other)], "token-of-a") << "the wall's sign-in is kept for it";
         EXPECT_EQ(listsHolding(kStreamA).size(), 1u);
         EXPECT_TRUE(said("showed a certificate other than the one its sign-in was kept with"))
             << ::testing::PrintToString(ui_.logs());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    forgetEverything();
    make(recordingServices(), "", 8443).attachUi(ui_.sender());
    controller_->stopSessionSupervisor();
    row.drive();
    waitForWorkers();
  }
  forgetEverything();
}

}  // namespace
}  // namespace halvit
