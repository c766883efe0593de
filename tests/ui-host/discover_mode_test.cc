// The "discover" mode as the real program, against loopback discovery walls:
// its network is confined to 127.x through the environment's test network
// (read by the program's test build alone), so no probe leaves the machine. Also the print-out's texts for results no
// loopback run can produce.
#include "ui-host/discover_mode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_capture.h"
#include "ui-host/child_process.h"
#include "wall/app_folder.h"
#include "wall/client_settings.h"
#include "wall/discovery_merge.h"
#include "wall/discovery_network.h"
#include "wall/discovery_wire.h"
#include "wall/protected_files.h"
#include "wall/test_discovery_wall.h"
#include "wall/test_wall_api.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kDiscoveryTestNetworkVariable[] = "HALVIT_DISCOVERY_TEST_NETWORK";

class Discover : public testing::ChildProcess {
 public:
  explicit Discover(std::string network)
      : ChildProcess(HALVIT_CLIENT_EXE, {"discover"}, "discover",
                     {.beforeSpawn = [network](const fs::path& dir) {
                       ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
                       ::setenv(kDiscoveryTestNetworkVariable, network.c_str(), 1);
                     }}) {}
};

// A wall that answers only probes proving `siteKey`, as a "quiet" wall does.
test::TestDiscoveryWall::Answer quietly(const std::string& siteKey, bool sign) {
  return [siteKey, sign](const json& probe, const json& offer) {
    const std::string nonce = probe["nonce"];
    if (!probe.contains("siteAuth") || probe["siteAuth"] != siteAuthProof(siteKey, nonce))
      return std::vector<std::string>{};
    json answer = offer;
    if (!sign) answer.erase("sig");
    return std::vector<std::string>{answer.dump()};
  };
}

class DiscoverMode : public ::testing::Test {
 protected:
  DiscoverMode() {
    test::TestDiscoveryWall::Options a;  // at the group, 127.0.0.2
    a.systemId = "lobby-0001";
    a.hostname = "wall-a";
    a.apiPort = lobbyApi_.port();
    a.signer = &lobbyApi_;
    lobby_ = std::make_unique<test::TestDiscoveryWall>(a);
    test::TestDiscoveryWall::Options b;  // at the limited broadcast's stand-in
    b.address = "127.0.0.3";
    b.port = lobby_->port();
    b.systemId = "annex-0002";
    b.hostname = "wall-b";
    b.host = "10.1.2.3";  // outside the interface's subnet
    b.apiPort = 9443;
    impostor_ = std::make_unique<test::TestDiscoveryWall>(b);
    lobby_->setAnswer(quietly(kSiteKey, true));
    impostor_->setAnswer(quietly(kSiteKey, false));
    network_ = "interface=127.0.0.1/255.255.255.0;group=127.0.0.2;broadcast=127.0.0.3;port=" +
               std::to_string(lobby_->port());
    // Both walls are paired; the second answers without a signature.
    pin("lobby-0001", lobbyApi_.discoveryPubKey(true));
    pin("annex-0002", otherApi_.discoveryPubKey());
  }

  static void pin(const std::string& systemId, const std::string& key) {
    KnownSystem k;
    k.systemId = systemId;
    k.signPubKey = key;
    rememberKnownSystem(k);
  }

  static constexpr char kSiteKey[] = "lobby-site-key";
  test::ScopedAppFolders folders_{"discover-mode"};
  test::TestWallApi lobbyApi_;
  test::TestWallApi otherApi_;
  std::unique_ptr<test::TestDiscoveryWall> lobby_;
  std::unique_ptr<test::TestDiscoveryWall> impostor_;
  std::string network_;
};

TEST_F(DiscoverMode, PrintsEveryWallWithItsTrustAndAddresses) {
  ASSERT_TRUE(lobby_->listening());
  ASSERT_TRUE(impostor_->listening());
  ASSERT_TRUE(writeProtectedFile(kSiteKeyFileName, kSiteKey));
  Discover run(network_);
  ASSERT_TRUE(run.spawned());
  EXPECT_EQ(run.wait(20s), 0) << run.err();
  const std::string port = std::to_string(lobbyApi_.port());
  EXPECT_EQ(run.out(),
            "probes sent: 9 across 1 interface(s)\n"
            "site key   : sent with every probe\n"
            "offers: 6 received, 0 rejected\n"
            "\n"
            "HQ \u00b7 Lobby (wall-a \u00b7 lobb)\n"
            "  systemId   : lobby-0001\n"
            "  connect to : https://127.0.0.1:" + port + "\n"
            "  status     : ok\n"
            "  trust      : paired, signature verified\n"
            "  address    : 127.0.0.1:" + port + "  [this machine]\n"
            "\n"
            "HQ \u00b7 Lobby (wall-b \u00b7 anne)\n"
            "  systemId   : annex-0002\n"
            "  connect to : https://10.1.2.3:9443\n"
            "  status     : ok\n"
            "  trust      : PAIRED BUT UNVERIFIED - do not enter a PIN\n"
            "  address    : 10.1.2.3:9443  [NOT ROUTABLE from here]\n");
  EXPECT_EQ(lobby_->probes().size(), 3u);
  EXPECT_EQ(impostor_->probes().size(), 3u);
}

// A site key, or the key that seals it, that is no file the program may
// read (here a FIFO) is refused at once and said with its path: the run
// ends as one without a key does, never waiting on the FIFO.
TEST_F(DiscoverMode, ASiteKeyOrItsKeyThatIsNoFileIsSaidAndNeverWaitedOn) {
  ASSERT_TRUE(writeProtectedFile(kSiteKeyFileName, kSiteKey));
  for (const std::string& file : {protectionKeyFilePath(), protectedFilePath(kSiteKeyFileName)}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::is_regular_file(file));
    const std::string bytes = testing::readFile(file);
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    Discover run(network_);
    EXPECT_EQ(run.wait(20s), 1) << run.err();
    EXPECT_NE(run.out().find("site key   : none stored"), std::string::npos) << run.out();
    EXPECT_NE(run.err().find(file + " cannot be"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("it is not a file (a FIFO)"), std::string::npos) << run.err();
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(DiscoverMode, NoAnswerEndsWithTheAdviceForTheKeyState) {
  const std::string head = "probes sent: 9 across 1 interface(s)\n";
  const std::string none =
      "offers: 0 received, 0 rejected\n"
      "\n"
      "No Halvit Deck systems answered.\n"
      "Discovery only reaches the local subnet, and many corporate\n"
      "Wi-Fi networks drop it. Enter the wall's address by hand instead.\n";
  {
    SCOPED_TRACE("no key stored");
    Discover run(network_);
    EXPECT_EQ(run.wait(20s), 1) << run.err();
    EXPECT_EQ(run.out(), head + "site key   : none stored (a \"quiet\" system will not answer)\n" + none +
                             "If the wall's discovery is set to \"quiet\" it answers only\n"
                             "clients holding its site key - set one on the login screen.\n");
  }
  {
    SCOPED_TRACE("a wrong key stored");
    ASSERT_TRUE(writeProtectedFile(kSiteKeyFileName, "not-the-site-key"));
    Discover run(network_);
    EXPECT_EQ(run.wait(20s), 1) << run.err();
    EXPECT_EQ(run.out(), head + "site key   : sent with every probe\n" + none +
                             "A site key was sent. A wrong key looks exactly like this,\n"
                             "so it is worth re-checking with the wall's operator.\n");
  }
  {
    SCOPED_TRACE("a test network that is not loopback-only: nothing is sent");
    Discover run("interface=10.0.0.1/255.0.0.0;group=127.0.0.2;port=" + std::to_string(lobby_->port()));
    EXPECT_EQ(run.wait(20s), 1) << run.err();
    const std::string out = run.out();
    EXPECT_EQ(out.substr(0, out.find("site key")), "probes sent: 0 across 0 interface(s)\n");
    EXPECT_NE(out.find("offers: 0 received, 0 rejected\nerror: no usable network interface\n\nNo Halvit Deck"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(lobby_->probes().size(), 6u);
}

// A host on the LAN names itself with terminal controls: clear screen,
// bell, a C1 CSI and a right-to-left override. None reaches the terminal or
// the log as a control; each shows as an escape.
TEST(DiscoverModeHostile, ControlsInAnOfferArePrintedEscaped) {
  test::ScopedAppFolders folders("discover-hostile");
  test::TestDiscoveryWall::Options o;
  o.systemId = "evil-0001";
  o.systemName = "Lobby\x1b[2J\x07\xc2\x9b" "31m";
  o.site = "HQ\xe2\x80\xae" "gnp.exe";
  o.hostname = "wall\x1b]0;title\x07";
  test::TestDiscoveryWall wall(o);
  ASSERT_TRUE(wall.listening());
  Discover run("interface=127.0.0.1/255.255.255.0;group=127.0.0.2;broadcast=127.0.0.3;port=" +
               std::to_string(wall.port()));
  ASSERT_TRUE(run.spawned());
  EXPECT_EQ(run.wait(20s), 0) << run.err();
  const std::string out = run.out();
  EXPECT_NE(out.find("\nHQ\\u202Egnp.exe \u00b7 Lobby\\x1B[2J\\x07\\u009B31m\n  systemId   : evil-0001\n"),
            std::string::npos)
      << out;
  for (const std::string& text : {out, run.err()}) {
    for (const char* control : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"})
      EXPECT_EQ(text.find(control), std::string::npos) << ::testing::PrintToString(text);
  }
}

// A second host names itself as the real wall with characters that draw
// nothing in between, and spells an escape out in its host name: it still
// gets the note that tells the two apart, the invisible characters show as
// escapes, and its spelt-out escape reads as text, not as the control.
TEST(DiscoverModeHostile, ALookAlikeNameIsToldApartAndEveryEscapeReadsOneWay) {
  test::ScopedAppFolders folders("discover-lookalike");
  test::TestDiscoveryWall::Options real;
  real.systemId = "lobby-0001";
  real.hostname = "wall-a";
  test::TestDiscoveryWall lobby(real);
  test::TestDiscoveryWall::Options fake;
  fake.address = "127.0.0.3";
  fake.port = lobby.port();
  fake.systemId = "lobby-0002";
  fake.systemName = "Lo\xe2\x80\x8b" "bby\xef\xbb\xbf";
  fake.site = "H\xe2\x81\xa0Q";
  fake.hostname = "wall\\x1B[2J";
  test::TestDiscoveryWall impostor(fake);
  ASSERT_TRUE(lobby.listening());
  ASSERT_TRUE(impostor.listening());
  Discover run("interface=127.0.0.1/255.255.255.0;group=127.0.0.2;broadcast=127.0.0.3;port=" +
               std::to_string(lobby.port()));
  ASSERT_TRUE(run.spawned());
  EXPECT_EQ(run.wait(20s), 0) << run.err();
  const std::string out = run.out();
  EXPECT_NE(out.find("\nHQ \u00b7 Lobby (wall-a \u00b7 lobby-0001)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nH\\u2060Q \u00b7 Lo\\u200Bbby\\uFEFF (wall\\\\x1B[2J \u00b7 lobby-0002)\n"),
            std::string::npos)
      << out;
  for (const char* hidden : {"\xe2\x80\x8b", "\xef\xbb\xbf", "\xe2\x81\xa0"})
    EXPECT_EQ(out.find(hidden), std::string::npos) << out;
}

// Two walls whose lines a person would take for one another each get the
// note that tells them apart: a no-break space or an em space for a space,
// a Cyrillic letter for a Latin one, a site run into the name, a name that is
// the host name shown for an unnamed wall, a difference past the cut, a
// dotless i with a dot, a fullwidth letter. A name that mixes scripts gets it
// even alone; names that only resemble each other do not.
TEST(DiscoverModeHostile, NamesThatLookAlikeAreToldApart) {
  struct Wall {
    std::string name;
    std::string site;
    std::string hostname;
  };
  struct Case {
    Wall first;
    Wall second;
    bool alike;
  };
  const Wall lobby{"Lobby Wall", "HQ", "wall-a"};
  const std::string cut(300, 'n');
  const Case cases[] = {
      {lobby, {"Lobby\u00A0Wall", "HQ", "wall-b"}, true},
      {lobby, {"Lobby\u2003Wall", "HQ", "wall-b"}, true},
      {lobby, {"L\u043Ebby Wall", "HQ", "wall-b"}, true},   // a Cyrillic o
      {lobby, {"Lobby Wall", "\u041DQ", "wall-b"}, true},   // a Cyrillic H in the site
      {lobby, {"HQ \u00b7 Lobby Wall", "", "wall-b"}, true},  // the site in the name
      {{"", "", "lobby-wall"}, {"lobby-wall", "", "wall-b"}, true},  // the name an unnamed wall shows
      {{"", "", "wall-a"}, {"", "", "wall-a"}, true},  // one host name, no names
      {{cut + "A", "HQ", "wall-a"}, {cut + "B", "HQ", "wall-b"}, true},
      {{cut + "A", "HQ", "wall-a"}, {cut + "BB", "HQ", "wall-b"}, true},  // only the lengths differ
      {{"Lobby", cut + "1", "wall-a"}, {"Lobby", cut + "2", "wall-b"}, true},
      {{"Lift Lobby", "HQ", "wall-a"}, {"L\u0131\u0307ft Lobby", "HQ", "wall-b"}, true},  // dotless i, dot above
      {{"Lift Lobby", "HQ", "wall-a"}, {"Li\u0307ft Lobby", "HQ", "wall-b"}, true},        // i, dot above
      {lobby, {"\uFF2Cobby Wall", "HQ", "wall-b"}, true},  // a fullwidth L
      {lobby, {"Lobby Wall", "\uFF28\uFF31", "wall-b"}, true},  // a fullwidth site
      // ASCII spaces the eye passes over: leading, trailing, doubled, in the site too.
      {lobby, {" Lobby Wall", "HQ", "wall-b"}, true},
      {lobby, {"Lobby Wall ", "HQ", "wall-b"}, true},
      {lobby, {"Lobby  Wall", "HQ", "wall-b"}, true},
      {lobby, {"Lobby Wall", " HQ ", "wall-b"}, true},
      {{"", "", "lobby-wall"}, {"lobby-wall  ", "", "wall-b"}, true},
      {lobby, {"LobbyWall", "HQ", "wall-b"}, false},  // a space left out shows
      {lobby, {"\u0421\u043E\u0441\u043E", "HQ", "wall-b"}, false},  // all Cyrillic, "Coco" to the eye
      {lobby, {"Lobby Hall", "HQ", "wall-b"}, false},
      {lobby, {"Lobby Wall 2", "HQ", "wall-b"}, false},
      {lobby, {"Lobby Wall", "", "wall-b"}, false},  // the site is shown for one only
      {{"", "", "lobby-wall"}, {"lobby-wall-2", "", "wall-b"}, false},
      {{cut + "A", "HQ", "wall-a"}, {cut.substr(1) + "xA", "HQ", "wall-b"}, false},  // differs before the cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.first.name) + " / " + c.first.site + " against " +
                 ::testing::PrintToString(c.second.name) + " / " + c.second.site);
    test::ScopedAppFolders folders("discover-confusable");
    test::TestDiscoveryWall::Options first;
    first.systemId = "lobby-0001";
    first.systemName = c.first.name;
    first.site = c.first.site;
    first.hostname = c.first.hostname;
    test::TestDiscoveryWall one(first);
    test::TestDiscoveryWall::Options second;
    second.address = "127.0.0.3";
    second.port = one.port();
    second.systemId = "lobby-0002";
    second.systemName = c.second.name;
    second.site = c.second.site;
    second.hostname = c.second.hostname;
    test::TestDiscoveryWall other(second);
    ASSERT_TRUE(one.listening());
    ASSERT_TRUE(other.listening());
    Discover run("interface=127.0.0.1/255.255.255.0;group=127.0.0.2;broadcast=127.0.0.3;port=" +
                 std::to_string(one.port()));
    ASSERT_TRUE(run.spawned());
    EXPECT_EQ(run.wait(20s), 0) << run.err();
    const std::string out = run.out();
    ASSERT_NE(out.find("  systemId   : lobby-0001\n"), std::string::npos) << out;
    ASSERT_NE(out.find("  systemId   : lobby-0002\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(" (" + c.first.hostname + " \u00b7 lobby-0001)\n") != std::string::npos, c.alike) << out;
    EXPECT_EQ(out.find(" (" + c.second.hostname + " \u00b7 lobby-0002)\n") != std::string::npos, c.alike) << out;
  }

  // Alone: Latin and Cyrillic in one name, a thin space in a site.
  for (const auto& [name, site] : {std::pair<std::string, std::string>{"L\u043Ebby Wall", "HQ"},
                                   {"Lobby Wall", "H\u2009Q"}}) {
    SCOPED_TRACE(name + " / " + site);
    test::ScopedAppFolders folders("discover-mixed");
    test::TestDiscoveryWall::Options o;
    o.systemId = "lobby-0002";
    o.systemName = name;
    o.site = site;
    o.hostname = "wall-b";
    test::TestDiscoveryWall wall(o);
    ASSERT_TRUE(wall.listening());
    Discover run("interface=127.0.0.1/255.255.255.0;group=127.0.0.2;broadcast=127.0.0.3;port=" +
                 std::to_string(wall.port()));
    ASSERT_TRUE(run.spawned());
    EXPECT_EQ(run.wait(20s), 0) << run.err();
    EXPECT_NE(run.out().find(" (wall-b \u00b7 lobb)\n"), std::string::npos) << run.out();
  }
}

// Names and sites are cut to 300 characters with their length, as every
// text of a peer is: a 304-character name makes no 600-character line.
TEST(DiscoverModeHostile, LongNamesAndSitesAreCut) {
  test::ScopedAppFolders folders("discover-long");
  test::TestDiscoveryWall::Options o;
  o.systemId = "long-0001";
  o.systemName = std::string(303, 'n') + "\u00e9";
  o.site = std::string(400, 's');
  test::TestDiscoveryWall wall(o);
  ASSERT_TRUE(wall.listening());
  Discover run("interface=127.0.0.1/255.255.255.0;group=127.0.0.2;broadcast=127.0.0.3;port=" +
               std::to_string(wall.port()));
  ASSERT_TRUE(run.spawned());
  EXPECT_EQ(run.wait(20s), 0) << run.err();
  const std::string out = run.out();
  EXPECT_NE(out.find("\n" + std::string(300, 's') + "\u2026 (400 bytes) \u00b7 " + std::string(300, 'n') +
                     "\u2026 (305 bytes)\n"),
            std::string::npos)
      << out;
}

// A wall that announces an IPv6 address: printed in brackets, as --signal
// and --host take it, so a pasted address dials the same wall.
TEST(DiscoverModeAddresses, IPv6AddressesArePrintedInBrackets) {
  test::ScopedAppFolders folders("discover-ipv6");
  test::TestDiscoveryWall::Options o;
  o.systemId = "six-0001";
  o.host = "fd00::8";
  o.apiPort = 8443;
  test::TestDiscoveryWall wall(o);
  ASSERT_TRUE(wall.listening());
  Discover run("interface=127.0.0.1/255.255.255.0;group=127.0.0.2;broadcast=127.0.0.3;port=" +
               std::to_string(wall.port()));
  ASSERT_TRUE(run.spawned());
  EXPECT_EQ(run.wait(20s), 0) << run.err();
  const std::string out = run.out();
  EXPECT_NE(out.find("://[fd00::8]:8443\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  address    : [fd00::8]:8443"), std::string::npos) << out;
  EXPECT_EQ(out.find("fd00::8:8443"), std::string::npos) << out;
}

// Without the test network the program probes the machine's real interfaces
// and the default group and broadcasts: run it in a network namespace of its
// own where loopback is the only interface, so nothing can leave.
TEST(DiscoverModeIsolated, RunsOnLoopbackAloneWithoutTheTestNetwork) {
  if (std::system("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespaces here";
  test::ScopedAppFolders folders("discover-isolated");
  testing::ChildProcess run("/usr/bin/unshare",
                            {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" discover", HALVIT_CLIENT_EXE},
                            "discover-isolated", {.beforeSpawn = [](const fs::path& dir) {
                              ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
                              ::unsetenv(kDiscoveryTestNetworkVariable);
                            }});
  ASSERT_TRUE(run.spawned());
  EXPECT_EQ(run.wait(20s), 1) << run.err();
  const std::string out = run.out();
  EXPECT_TRUE(out.starts_with("probes sent: ")) << out;
  EXPECT_NE(out.find(" across 1 interface(s)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("offers: 0 received, 0 rejected\n\nNo Halvit Deck systems answered.\n"), std::string::npos)
      << out;
}

TEST(DiscoverReport, WarnsOfConflictsAndShowsAnUnsignedPublicAddress) {
  DiscoveryResult r;
  r.probesSent = 18;
  r.interfaces = 2;
  DiscoveredSystem s;
  s.systemId = "wall-9";
  s.systemName = "Stage";
  s.status = "busy";
  s.paired = true;
  s.signaturePresent = true;
  s.signatureValid = true;
  s.duplicateIdConflict = true;
  s.publicUrl = "https://stage.example.org/";
  s.endpoints.resize(2);
  s.endpoints[0].host = "wall.local";
  s.endpoints[0].routable = true;
  s.endpoints[1].host = "127.0.0.1";
  s.endpoints[1].loopback = true;
  DiscoveredSystem stranger;
  stranger.systemId = "x";
  stranger.status = "ok";
  stranger.signaturePresent = true;
  r.systems = {s, stranger};
  EXPECT_EQ(discoverReport(r, false),
            "probes sent: 18 across 2 interface(s)\n"
            "site key   : none stored (a \"quiet\" system will not answer)\n"
            "offers: 0 received, 0 rejected\n"
            "\n"
            "Stage\n"
            "  systemId   : wall-9\n"
            "  connect to : https://wall.local:8443\n"
            "  public URL : https://stage.example.org/ (unsigned, not used)\n"
            "  status     : busy\n"
            "  trust      : paired, signature verified\n"
            "  WARNING    : two machines are claiming this system ID\n"
            "  address    : wall.local:8443\n"
            "  address    : 127.0.0.1:8443  [this machine]  [NOT ROUTABLE from here]\n"
            "\n"
            "Halvit Deck System\n"
            "  systemId   : x\n"
            "  connect to : \n"
            "  status     : ok\n"
            "  trust      : not paired yet (offer is signed)\n");
}

// A flood of walls is cut to what a run lists, and the print-out says so.
TEST(DiscoverReport, SaysHowManyWallsWereLeftOut) {
  DiscoveryResult r;
  r.probesSent = 9;
  r.interfaces = 1;
  r.offersReceived = 12094;
  r.wallsLeftOut = 1936;
  r.systems.resize(1);
  r.systems[0].systemId = "w";
  EXPECT_NE(discoverReport(r, false).find("offers: 12094 received, 0 rejected\n"
                                          "left out   : 1936 more wall(s) answered; a run lists the first 64\n"),
            std::string::npos)
      << discoverReport(r, false);
  r.wallsLeftOut = static_cast<int>(kMaxDiscoveryWallsLeftOut);
  EXPECT_NE(discoverReport(r, false).find("left out   : at least 4096 more wall(s)"), std::string::npos);
  r.wallsLeftOut = 0;
  EXPECT_EQ(discoverReport(r, false).find("left out"), std::string::npos);
}

// Answers that were all rejected are not "nobody answered": the reasons are
// counted, and the advice is about the answers, not the network.
TEST(DiscoverReport, AnswersThatWereAllRejectedAreToldApartFromSilence) {
  DiscoveryResult r;
  r.probesSent = 9;
  r.interfaces = 1;
  r.offersReceived = 3;
  r.offersRejected = 9;
  r.rejectedMalformed = 2;
  r.rejectedOversized = 4;
  r.rejectedOtherRun = 3;
  EXPECT_EQ(discoverReport(r, true),
            "probes sent: 9 across 1 interface(s)\n"
            "site key   : sent with every probe\n"
            "offers: 3 received, 9 rejected\n"
            "rejected   : 2 not an offer, 4 too large, 3 for another probe\n"
            "\n"
            "Answers came back, but none was a usable offer for this probe.\n"
            "A wall whose discovery answers are broken or of another format, or a\n"
            "replayed old answer, looks like this: check the wall's version, or enter\n"
            "its address by hand.\n");
  r.offersReceived = r.offersRejected = r.rejectedMalformed = r.rejectedOversized =
      r.rejectedOtherRun = 0;
  EXPECT_NE(discoverReport(r, true).find("\nNo Halvit Deck systems answered.\n"), std::string::npos);
}

}  // namespace
}  // namespace halvit
