// A wall's identity pinned with the KnownSystem entry of its address: the
// certificate pin holds across a restart; a different discovery key at the
// address replaces the pinned one only over the pinned certificate; nothing
// replaces the certificate kept for an address, and a wall naming the same
// system id at another address is kept beside it, moving nothing.
#include "wall/wall_identity.h"

#include <gtest/gtest.h>

#include "diagnostics/cert_pin_store.h"
#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "support/test_https_server.h"
#include "wall/app_folder.h"
#include "wall/client_settings.h"
#include "wall/known_system_pins.h"
#include "wall/test_wall_api.h"
#include "wall/wall_api_client.h"

namespace halvit {
namespace {

using test::TestWallApi;

// A process start as far as pins go: a new store over the same settings file.
void restart() { setCertPinStore(std::make_shared<KnownSystemPinStore>()); }

std::unique_ptr<WallApiClient> clientFor(const std::string& host, const TestWallApi& wall) {
  auto c = std::make_unique<WallApiClient>("client-1", "Calm Otter 00");
  c->setEndpoint(host, wall.port());
  return c;
}

class WallIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override { setCertPinStore(nullptr); }

  // Signs in and records the wall the way a connect does.
  WallIdentityPin connect(const std::string& host, const TestWallApi& wall) {
    auto c = clientFor(host, wall);
    EXPECT_TRUE(c->authWithPin("4321").ok);
    const SourceConfig config = c->fetchSourceConfig();
    EXPECT_TRUE(config.ok);
    return pinWallIdentity(config, host, wall.port(), 1700000000000);
  }

  test::ScopedAppFolders folders_{"identity-pins"};
  testing::LogCapture log_{"identity-pins"};
};

TEST(SignPubKeyTest, EitherAlphabetWithOrWithoutPadding) {
  const std::string standard = "u+8/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";
  const struct {
    std::string text;
    std::string normal;
  } cases[] = {
      {standard, standard},
      {"u+8/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw", standard},
      {"u-8_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw", standard},
      {"u-8_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=", standard},
      {"u+8/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==", ""},  // 31 bytes
      {"u+8/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", ""},  // 33 characters of key
      {"u+8/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaG!w=", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSignPubKey(c.text), c.normal) << c.text;
}

TEST_F(WallIdentityTest, PinsAreStoredWithTheWallAndHoldAcrossARestart) {
  TestWallApi wall;
  const WallIdentityPin pin = connect("127.0.0.1", wall);
  EXPECT_TRUE(pin.recorded);
  KnownSystem k;
  ASSERT_TRUE(findKnownSystem("test-wall-0001", k));
  EXPECT_EQ(k.host, "127.0.0.1");
  EXPECT_EQ(k.port, wall.port());
  EXPECT_EQ(k.certSha256, wall.certSha256());
  EXPECT_EQ(k.signPubKey, wall.discoveryPubKey());
  EXPECT_EQ(k.lastSeenMs, 1700000000000);

  restart();
  // Another certificate at the pinned host is refused before any answer is read.
  TestWallApi::Options fresh;
  fresh.freshCertificate = true;
  TestWallApi impostor(fresh);
  auto toImpostor = clientFor("127.0.0.1", impostor);
  EXPECT_EQ(toImpostor->authWithPin("4321").httpStatus, 0);
  EXPECT_FALSE(toImpostor->fetchSourceConfig().ok);
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_GE(log_.count("does not match the one pinned for 127.0.0.1"), 1);

  // The pinned wall is still trusted after the restart.
  EXPECT_TRUE(clientFor("127.0.0.1", wall)->fetchSourceConfig().ok);
}

TEST_F(WallIdentityTest, AnotherDiscoveryKeyAtThePinnedAddressIsReportedAndKept) {
  int port;
  {
    TestWallApi first;
    port = first.port();
    ASSERT_TRUE(connect("127.0.0.1", first).recorded);
  }
  KnownSystem before;
  ASSERT_TRUE(findKnownSystem("test-wall-0001", before));

  TestWallApi rekeyed({.port = port});  // same address, id and certificate, a new identity key
  ASSERT_NE(rekeyed.discoveryPubKey(), before.signPubKey);
  const WallIdentityPin pin = connect("127.0.0.1", rekeyed);
  EXPECT_TRUE(pin.keyConflict);
  EXPECT_FALSE(pin.recorded);
  KnownSystem after;
  ASSERT_TRUE(findKnownSystem("test-wall-0001", after));
  EXPECT_EQ(after.signPubKey, before.signPubKey);
  EXPECT_EQ(log_.count("served a discovery key other than the pinned one"), 1);
}

TEST_F(WallIdentityTest, ASignedInWallBringsANewKeyOnlyOverItsPinnedCertificate) {
  int port;
  {
    TestWallApi first;
    port = first.port();
    const WallIdentityPin pin = connect("127.0.0.1", first);
    ASSERT_TRUE(pin.recorded);
    EXPECT_TRUE(pin.firstPairing);
  }
  TestWallApi rekeyed({.port = port});  // reinstalled: same address, id and certificate, a new identity key
  const SourceConfig config = clientFor("127.0.0.1", rekeyed)->fetchSourceConfig();
  ASSERT_TRUE(config.ok);

  // No certificate held for the host: nothing vouches for the new key.
  setCertPinStore(std::make_shared<MemoryCertPinStore>());
  WallIdentityPin pin =
      pinWallIdentity(config, "127.0.0.1", rekeyed.port(), 2, DifferentKey::replaceOverPinnedCertificate);
  EXPECT_TRUE(pin.keyConflict);
  EXPECT_FALSE(pin.recorded);

  // Reached over the certificate pinned for it: the new key is taken.
  restart();
  pin = pinWallIdentity(config, "127.0.0.1", rekeyed.port(), 3, DifferentKey::replaceOverPinnedCertificate);
  EXPECT_TRUE(pin.keyReplaced);
  EXPECT_TRUE(pin.recorded);
  EXPECT_FALSE(pin.keyConflict);
  EXPECT_FALSE(pin.firstPairing);
  KnownSystem after;
  ASSERT_TRUE(findKnownSystem("test-wall-0001", after));
  EXPECT_EQ(after.signPubKey, normalizeSignPubKey(rekeyed.discoveryPubKey()));
  EXPECT_EQ(after.certSha256, rekeyed.certSha256());
}

TEST_F(WallIdentityTest, TheSameKeyInTheOtherAlphabetIsNoConflict) {
  TestWallApi::Options o;
  o.urlSafeDiscoveryKey = true;
  TestWallApi wall(o);
  ASSERT_TRUE(connect("127.0.0.1", wall).recorded);
  KnownSystem k;
  ASSERT_TRUE(findKnownSystem("test-wall-0001", k));
  EXPECT_EQ(k.signPubKey, wall.discoveryPubKey(false));  // kept in the standard form

  wall.patchSourceConfig({{"discoveryPubKey", wall.discoveryPubKey(false)}});
  const WallIdentityPin again = connect("127.0.0.1", wall);
  EXPECT_TRUE(again.recorded);
  EXPECT_FALSE(again.keyConflict);
}

// The same system id behind another address with another certificate: a
// wall of its own, kept beside the first, which keeps its address and
// certificate. Another certificate at the first's address (nothing pinned in
// memory, as in a new run that lost its pins) replaces nothing.
TEST_F(WallIdentityTest, AnIdNamedElsewhereMovesNoCertificate) {
  TestWallApi wall;
  ASSERT_TRUE(connect("127.0.0.1", wall).recorded);

  TestWallApi::Options fresh;
  fresh.freshCertificate = true;
  TestWallApi other(fresh);
  other.patchSourceConfig({{"discoveryPubKey", wall.discoveryPubKey()}});
  const WallIdentityPin pin = connect("localhost", other);
  EXPECT_TRUE(pin.recorded);
  EXPECT_TRUE(pin.firstPairing);
  EXPECT_FALSE(pin.certificateConflict);
  const ClientSettings settings = loadClientSettings();
  ASSERT_EQ(settings.knownSystems.size(), 2u);
  for (const KnownSystem& k : settings.knownSystems) {
    EXPECT_EQ(k.systemId, "test-wall-0001");
    EXPECT_EQ(k.certSha256, k.host == "localhost" ? other.certSha256() : wall.certSha256()) << k.host;
    EXPECT_EQ(k.port, k.host == "localhost" ? other.port() : wall.port()) << k.host;
  }

  const int port = wall.port();
  wall.stop();
  TestWallApi stranger({.freshCertificate = true, .port = port});
  setCertPinStore(std::make_shared<MemoryCertPinStore>());
  const SourceConfig config = clientFor("127.0.0.1", stranger)->fetchSourceConfig();
  ASSERT_TRUE(config.ok);
  const WallIdentityPin replaced = pinWallIdentity(config, "127.0.0.1", port, 5);
  EXPECT_TRUE(replaced.certificateConflict);
  EXPECT_FALSE(replaced.recorded);
  for (const KnownSystem& k : loadClientSettings().knownSystems)
    if (k.host == "127.0.0.1") EXPECT_EQ(k.certSha256, wall.certSha256());
}

// The one test of the same wall: the id kept at another address and the
// very certificate kept there.
TEST_F(WallIdentityTest, OnlyTheIdAndTheCertificateKeptElsewhereProveTheSameWall) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  std::string spelt;  // "AA:AA:…", as openssl prints it
  for (int i = 0; i < 32; ++i) spelt += std::string(i ? ":" : "") + "AA";
  ClientSettings settings;
  settings.knownSystems = {{"wall-1", "", "", "127.0.0.1", 8443, "", a, 3},
                           {"wall-1", "", "", "127.0.0.3", 8443, "", b, 2},
                           {"wall-2", "", "", "127.0.0.4", 8443, "", a, 1}};
  const struct {
    const char* what;
    std::string host;
    int port;
    std::string id;
    std::string certificate;
    std::vector<std::string> same;
    std::vector<std::string> notSame;
  } rows[] = {
      {"moved, same id and certificate", "127.0.0.2", 8443, "wall-1", a, {"127.0.0.1"}, {"127.0.0.3"}},
      {"another port of the same host", "127.0.0.1", 9443, "wall-1", a, {"127.0.0.1"}, {"127.0.0.3"}},
      {"its own address is not another", "127.0.0.1", 8443, "wall-1", a, {}, {"127.0.0.3"}},
      {"the certificate of another id", "127.0.0.2", 8443, "wall-2", b, {}, {"127.0.0.4"}},
      {"an id with no certificate shown", "127.0.0.2", 8443, "wall-1", "", {}, {"127.0.0.1", "127.0.0.3"}},
      {"no id", "127.0.0.2", 8443, "", a, {}, {}},
      {"the certificate in another spelling", "127.0.0.2", 8443, "wall-1", spelt, {"127.0.0.1"}, {"127.0.0.3"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> same;
    for (const KnownSystem& k : wallsProvenSame(settings, row.host, row.port, row.id, row.certificate))
      same.push_back(k.host);
    EXPECT_EQ(same, row.same);
    std::vector<std::string> notSame;
    for (const KnownSystem& k : wallsNotProvenSame(settings, row.host, row.port, row.id, row.certificate))
      notSame.push_back(k.host);
    EXPECT_EQ(notSame, row.notSame);
  }
}

TEST_F(WallIdentityTest, RePairingReplacesTheStoredPin) {
  TestWallApi wall;
  ASSERT_TRUE(connect("127.0.0.1", wall).recorded);
  TestWallApi::Options fresh;
  fresh.freshCertificate = true;
  TestWallApi replaced(fresh);
  certPinStore()->set("127.0.0.1", replaced.certSha256());
  restart();
  EXPECT_TRUE(clientFor("127.0.0.1", replaced)->fetchSourceConfig().ok);
  KnownSystem k;
  ASSERT_TRUE(findKnownSystem("test-wall-0001", k));
  EXPECT_EQ(k.certSha256, replaced.certSha256());
}

// First contacts the stream mode keeps hold across a restart, in the
// window's store too; the window's own stay with the run until a sign-in
// records the wall. Re-pairing drops a kept pin.
TEST_F(WallIdentityTest, KeptFirstContactsHoldAcrossARestart) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  KnownSystemPinStore stream(KnownSystemPinStore::FirstContact::kept);
  EXPECT_EQ(stream.pinIfAbsent("10.0.0.9", a), a);
  EXPECT_EQ(stream.pinIfAbsent("10.0.0.9", b), a);
  KnownSystemPinStore window;
  EXPECT_EQ(window.pinIfAbsent("10.0.0.8", c), c);

  KnownSystemPinStore later;  // a new process over the same settings
  EXPECT_EQ(later.find("10.0.0.9").value_or(""), a);
  EXPECT_EQ(later.pinIfAbsent("10.0.0.9", b), a);
  EXPECT_FALSE(later.find("10.0.0.8").has_value());

  later.erase("10.0.0.9");
  EXPECT_FALSE(KnownSystemPinStore().find("10.0.0.9").has_value());
  EXPECT_TRUE(loadClientSettings().pinnedCertificates.empty());
}

TEST_F(WallIdentityTest, NothingIsRecordedWithoutASystemId) {
  SourceConfig config;
  config.ok = true;
  EXPECT_FALSE(pinWallIdentity(config, "127.0.0.1", 8443, 1).recorded);
  EXPECT_TRUE(loadClientSettings().knownSystems.empty());
}

// A TLS service at a mistyped port of the wall's host answers, but not as a
// wall: nothing is pinned for the host, and the wall itself is then signed
// in to and recorded with its own certificate.
TEST_F(WallIdentityTest, AnotherServiceAtAMistypedPortPinsNothing) {
  test::TestHttpsServer other(test::TestHttpsServer::Options{.freshCertificate = true});
  other.on("/api/auth/pin", test::reply(404, "not here"));
  auto mistyped = std::make_unique<WallApiClient>("client-1", "Calm Otter 00");
  mistyped->setEndpoint("127.0.0.1", other.port());
  EXPECT_FALSE(mistyped->authWithPin("4321").ok);
  EXPECT_FALSE(certPinStore()->find("127.0.0.1"));

  TestWallApi wall;
  ASSERT_NE(wall.certSha256(), other.certSha256());
  EXPECT_TRUE(connect("127.0.0.1", wall).recorded);
  KnownSystem k;
  ASSERT_TRUE(findKnownSystem("test-wall-0001", k));
  EXPECT_EQ(k.certSha256, wall.certSha256());
  EXPECT_EQ(certPinStore()->find("127.0.0.1").value_or(""), wall.certSha256());
}

// The stream mode's pins: one per host in one form, in the order of use; a
// full list drops the pin used least recently and says which.
TEST_F(WallIdentityTest, KeptPinsAreKeyedInOneFormAndTheLeastRecentlyUsedGoes) {
  const std::string a(64, 'a'), b(64, 'b');
  KnownSystemPinStore stream(KnownSystemPinStore::FirstContact::kept);
  const PinConfirmation first = stream.confirmWall("[::1]", a);
  EXPECT_TRUE(first.firstContact);
  EXPECT_TRUE(first.kept);
  EXPECT_EQ(KnownSystemPinStore().find("::1").value_or(""), a);
  EXPECT_EQ(stream.confirmWall("0:0::1", b).pin, a);
  EXPECT_FALSE(checkServerCertificate(stream, "::1", b).accepted);
  stream.confirmWall("LOCALHOST", a);
  KnownSystemPinStore later;
  EXPECT_FALSE(checkServerCertificate(later, "localhost", b).accepted);

  // 32 pins: "::1" is the oldest but in use; "localhost" is now the least recently used.
  for (int i = 0; i < 30; ++i) stream.confirmWall("10.0.2." + std::to_string(i), a);
  ASSERT_EQ(loadClientSettings().pinnedCertificates.size(), kMaxPinnedCertificates);
  EXPECT_FALSE(stream.confirmWall("::1", a).firstContact);
  const PinConfirmation full = stream.confirmWall("10.0.3.1", b);
  EXPECT_TRUE(full.firstContact);
  EXPECT_EQ(full.evictedHost, "localhost");
  const ClientSettings s = loadClientSettings();
  ASSERT_EQ(s.pinnedCertificates.size(), kMaxPinnedCertificates);
  EXPECT_EQ(s.pinnedCertificates[0].host, "10.0.3.1");
  EXPECT_EQ(s.pinnedCertificates[1].host, "::1");
  EXPECT_FALSE(log_.waitForLines("the pin of localhost, used least recently, was dropped").empty());
  // The run that dropped it still holds the host.
  EXPECT_EQ(stream.find("localhost").value_or(""), a);
  EXPECT_FALSE(KnownSystemPinStore().find("localhost").has_value());
}

// A pin another process kept since this one's handshake wins, and a pin
// that cannot be saved is said and holds for the rest of the run.
TEST_F(WallIdentityTest, APinIsKeptOnlyWhereItWasSaved) {
  const std::string a(64, 'a'), b(64, 'b');
  KnownSystemPinStore stream(KnownSystemPinStore::FirstContact::kept);
  KnownSystemPinStore other(KnownSystemPinStore::FirstContact::kept);
  ASSERT_TRUE(other.confirmWall("10.0.0.9", a).kept);
  const PinConfirmation late = stream.confirmWall("10.0.0.9", b);
  EXPECT_FALSE(late.firstContact);
  EXPECT_EQ(late.pin, a);

  // The lock file cannot be opened: nothing can be saved.
  std::filesystem::create_directory(settingsFilePath() + ".lock.blocked");
  std::filesystem::remove(settingsFilePath() + ".lock");
  std::filesystem::rename(settingsFilePath() + ".lock.blocked", settingsFilePath() + ".lock");
  const PinConfirmation unsaved = stream.confirmWall("10.0.0.10", a);
  EXPECT_TRUE(unsaved.firstContact);
  EXPECT_FALSE(unsaved.kept);
  EXPECT_NE(unsaved.problem.find("cannot save " + settingsFilePath() + ": cannot lock " + settingsFilePath() +
                                 ".lock (Is a directory)"),
            std::string::npos)
      << unsaved.problem;
  EXPECT_FALSE(KnownSystemPinStore().find("10.0.0.10").has_value());
  EXPECT_FALSE(checkServerCertificate(stream, "10.0.0.10", b).accepted);
  EXPECT_TRUE(checkServerCertificate(stream, "10.0.0.10", a).accepted);
}

// Pins that cannot be read trust nothing new.
TEST_F(WallIdentityTest, NoFirstContactWhileThePinsCannotBeRead) {
  const std::string a(64, 'a');
  std::ofstream(settingsFilePath()) << R"({"pinnedCertificates":[{"host":"10.0.0.9","certSha256":")" << a
                                    << R"("},]})";
  KnownSystemPinStore stream(KnownSystemPinStore::FirstContact::kept);
  for (const char* host : {"10.0.0.9", "10.0.0.8"}) {
    const auto check = checkServerCertificate(stream, host, std::string(64, 'b'));
    EXPECT_FALSE(check.accepted) << host;
    EXPECT_NE(check.reason.find("the kept certificate pins cannot be read: " + settingsFilePath() +
                                " cannot be read: it is not valid JSON"),
              std::string::npos)
        << check.reason;
    EXPECT_NE(check.reason.find("no certificate is trusted on first contact until it is mended or moved away"),
              std::string::npos)
        << check.reason;
  }
}

// One key per address: every spelling a resolver dials to the pinned
// address is held to its pin, whichever spelling pinned it, in the stream
// mode's pins and a known wall's alike; a token's wall is that wall too.
TEST_F(WallIdentityTest, EverySpellingOfAnAddressIsHeldToItsPin) {
  const std::string a(64, 'a'), b(64, 'b');
  const char* spellings[] = {"127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1",
                             "127.000.000.001", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "::FFFF:127.0.0.1"};
  for (const char* pinnedAs : {"127.1", "[::ffff:7f00:1]"}) {
    SCOPED_TRACE(pinnedAs);
    std::filesystem::remove(settingsFilePath());
    KnownSystemPinStore stream(KnownSystemPinStore::FirstContact::kept);
    ASSERT_TRUE(stream.confirmWall(pinnedAs, a).kept);
    KnownSystemPinStore later;
    for (const char* host : spellings) {
      EXPECT_EQ(later.find(host).value_or(""), a) << host;
      const auto check = checkServerCertificate(later, host, b);
      EXPECT_FALSE(check.accepted) << host;
      EXPECT_NE(check.reason.find("does not match the one pinned for 127.0.0.1"), std::string::npos) << check.reason;
    }
    EXPECT_EQ(loadClientSettings().pinnedCertificates.at(0).host, "127.0.0.1");
  }
  // Written by hand in another spelling, a known wall's pin holds the address as well.
  std::ofstream(settingsFilePath(), std::ios::trunc)
      << R"({"knownSystems":[{"systemId":"w","host":"0x7f.1","port":8443,"certSha256":")" << a << R"("}]})";
  for (const char* host : spellings) EXPECT_EQ(KnownSystemPinStore().find(host).value_or(""), a) << host;
  // A name is the name with its final dot.
  std::filesystem::remove(settingsFilePath());
  ASSERT_TRUE(KnownSystemPinStore(KnownSystemPinStore::FirstContact::kept).confirmWall("Wall.LAN.", a).kept);
  EXPECT_EQ(loadClientSettings().pinnedCertificates.at(0).host, "wall.lan");
  KnownSystemPinStore named;
  for (const char* host : {"wall.lan", "WALL.lan.", "wall.lan."}) {
    const auto check = checkServerCertificate(named, host, b);
    EXPECT_TRUE(check.changed) << host << ": " << check.reason;
  }
}

}  // namespace
}  // namespace halvit
