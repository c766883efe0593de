// Settings and identity files: defaults, the address rules, damaged files
// that must never stop the program, and load-modify-save under one lock.
#include "wall/client_settings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "support/log_capture.h"
#include "diagnostics/atomic_file.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/json_file.h"
#include "wall/app_folder.h"
#include "wall/client_identity.h"
#include "wall/known_system_pins.h"
#include "wall/discovery_results.h"
#include "wall/host_port.h"
#include "wall/wall_api_client.h"

namespace halvit {
namespace {

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

KnownSystem wall(const std::string& id, const std::string& key = {}) {
  KnownSystem k;
  k.systemId = id;
  k.systemName = "Wall " + id;
  k.host = "10.0.0." + std::to_string(id.size());
  k.signPubKey = key;
  return k;
}

class ClientSettingsTest : public ::testing::Test {
 protected:
  test::ScopedAppFolders folders_{"settings"};
};

// Every URL to a wall is built from a host kept without brackets; an IPv6
// literal left bare would read its last group as the port.
TEST(UrlHostTest, Ipv6LiteralsAreBracketedOnce) {
  const struct {
    const char* host;
    const char* url;
  } cases[] = {
      {"fd00::5", "[fd00::5]"}, {"::1", "[::1]"},         {"[::1]", "[::1]"},
      {"10.0.0.5", "10.0.0.5"}, {"wall.local", "wall.local"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.host), c.url) << c.host;

  DiscoveredSystem s;
  s.endpoints = {{"fd00::5", 9443, "https", true, false, 0}};
  EXPECT_EQ(s.baseUrl(), "https://[fd00::5]:9443");
  WallApiClient client("id", "label");
  client.setEndpoint("fd00::5", 9443);
  EXPECT_EQ(client.baseUrl(), "https://[fd00::5]:9443");
}

TEST_F(ClientSettingsTest, DefaultsWithoutAFile) {
  const ClientSettings s = loadClientSettings();
  EXPECT_EQ(s.lastHost, "");
  EXPECT_EQ(s.controlPort, 8443);
  EXPECT_TRUE(s.knownSystems.empty());
  EXPECT_TRUE(s.autoRecoverMissing);
  EXPECT_EQ(s.autoRecoveryMatchMode, "strict");
  EXPECT_FALSE(s.developerMode);
  EXPECT_EQ(settingsFilePath(), (folders_.appFolder() / "config.json").string());
}

TEST_F(ClientSettingsTest, SaveLoadRoundTripAndFileLayout) {
  ClientSettings s;
  s.lastHost = "10.0.0.5";
  s.controlPort = 9443;
  s.autoRecoverMissing = false;
  s.autoRecoveryMatchMode = "loose";
  s.developerMode = true;
  KnownSystem k = wall("sys-1", "key");
  k.site = "Lab";
  k.port = 7000;
  k.certSha256 = std::string(64, 'a');
  k.lastSeenMs = 1700000000123;
  s.knownSystems = {k};
  saveClientSettings(s);

  const ClientSettings back = loadClientSettings();
  EXPECT_EQ(back.lastHost, "10.0.0.5");
  EXPECT_EQ(back.controlPort, 9443);
  EXPECT_FALSE(back.autoRecoverMissing);
  EXPECT_EQ(back.autoRecoveryMatchMode, "loose");
  EXPECT_TRUE(back.developerMode);
  ASSERT_EQ(back.knownSystems.size(), 1u);
  const KnownSystem& b = back.knownSystems[0];
  EXPECT_EQ(b.systemId, "sys-1");
  EXPECT_EQ(b.systemName, "Wall sys-1");
  EXPECT_EQ(b.site, "Lab");
  EXPECT_EQ(b.host, k.host);
  EXPECT_EQ(b.port, 7000);
  EXPECT_EQ(b.signPubKey, "key");
  EXPECT_EQ(b.certSha256, std::string(64, 'a'));
  EXPECT_EQ(b.lastSeenMs, 1700000000123);

  // Every member written, keys in order, integers as integers.
  const auto doc = nlohmann::json::parse(readText(settingsFilePath()));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"autoRecoverMissing", "autoRecoveryMatchMode",
                                            "controlPort", "developerMode", "knownSystems",
                                            "lastHost", "pinnedCertificates"}));
  EXPECT_EQ(doc["knownSystems"][0].size(), 8u);
  EXPECT_TRUE(doc["knownSystems"][0]["lastSeenMs"].is_number_integer());
}

TEST_F(ClientSettingsTest, PortsWrittenWithHostsMoveToThePortFields) {
  writeText(settingsFilePath(),
            R"({"lastHost":"10.0.0.5:9443","controlPort":8443,"knownSystems":[
                {"systemId":"a","host":"10.0.0.7:7000","port":8443},
                {"systemId":"b","host":"10.0.0.8"}]})");
  const ClientSettings s = loadClientSettings();
  EXPECT_EQ(s.lastHost, "10.0.0.5");
  EXPECT_EQ(s.controlPort, 9443);
  ASSERT_EQ(s.knownSystems.size(), 2u);
  EXPECT_EQ(s.knownSystems[0].host, "10.0.0.7");
  EXPECT_EQ(s.knownSystems[0].port, 7000);
  EXPECT_EQ(s.knownSystems[1].port, 8443);
}

// A host with an empty port names no host, as --host says of it: it holds
// its host and stays as written through a save, never read as another.
TEST_F(ClientSettingsTest, HostWithAnEmptyPortIsStableAcrossASave) {
  const std::string text = R"({"lastHost":"a:80:","controlPort":8443,"knownSystems":[
                {"systemId":"s","host":"b:81:","port":8443}]})";
  writeText(settingsFilePath(), text);
  const ClientSettings first = loadClientSettings();
  EXPECT_EQ(first.lastHost, "");
  EXPECT_EQ(first.controlPort, 8443);
  EXPECT_TRUE(first.knownSystems.empty());
  ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
  const std::string saved = readText(settingsFilePath());
  EXPECT_NE(saved.find(R"("lastHost": "a:80:")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"({"systemId":"s","host":"b:81:","port":8443})"), std::string::npos) << saved;
  EXPECT_EQ(loadClientSettings().lastHost, "");
}

// Every host the program writes (the one form of a host: an IPv4 address,
// an IPv6 address of any shape, a name) reads back as the same host, in
// every member it writes hosts to, and none holds another wall's first contact.
TEST_F(ClientSettingsTest, EveryHostTheProgramWritesReadsBackAsTheSameHost) {
  std::mt19937 random(4);
  std::vector<std::string> hosts = {"::1", "::1:2", "2001:db8::5:1", "fd00::a:1", "fe80::1:8443", "::127.0.0.1",
                                    "64:ff9b::102:304", "1::", "10.0.0.5", "0.0.0.0", "wall", "wall-2.lan",
                                    "a_b.example", "localhost"};
  for (int i = 0; i < 150; ++i) {
    in6_addr address{};
    for (int g = 0; g < 8; ++g) {
      const unsigned value = random() % 3 == 0 ? 0 : random() % 2 ? 1 + random() % 9999 : random() % 65536;
      address.s6_addr[2 * g] = static_cast<unsigned char>(value >> 8);
      address.s6_addr[2 * g + 1] = static_cast<unsigned char>(value);
    }
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(::inet_ntop(AF_INET6, &address, text, sizeof text), nullptr);
    hosts.push_back(canonicalHost(text));
    hosts.push_back(std::to_string(random() % 256) + "." + std::to_string(random() % 256) + "." +
                    std::to_string(random() % 256) + "." + std::to_string(random() % 256));
  }
  // In the form the program writes them ("::1:2" is written "::0.1.0.2").
  for (std::string& host : hosts) host = canonicalHost(host);
  const std::string pin(64, 'c');
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    std::filesystem::remove(settingsFilePath());
    // Written the ways the program writes a host: a first contact's pin, a
    // known wall, the last wall used.
    KnownSystemPinStore pins(KnownSystemPinStore::FirstContact::kept);
    ASSERT_TRUE(pins.confirmWall(host, pin).kept);
    KnownSystem known = wall("sys-" + host);
    known.host = host;
    known.port = 9443;
    known.certSha256 = pin;
    rememberKnownSystem(known);
    ASSERT_TRUE(updateClientSettings([&](ClientSettings& s) { s.lastHost = host; }).saved);
    const ClientSettings read = loadClientSettings();
    EXPECT_EQ(read.lastHost, host);
    EXPECT_EQ(read.controlPort, 8443);
    ASSERT_EQ(read.pinnedCertificates.size(), 1u);
    EXPECT_EQ(read.pinnedCertificates[0].host, host);
    ASSERT_EQ(read.knownSystems.size(), 1u);
    EXPECT_EQ(read.knownSystems[0].host, host);
    EXPECT_EQ(read.knownSystems[0].port, 9443);
    EXPECT_EQ(pins.find(host).value_or(""), pin);
    EXPECT_EQ(settingsPinProblem(host), "");
    // Another wall's first contact is its own.
    EXPECT_EQ(settingsPinProblem("10.200.0.1"), "");
    EXPECT_TRUE(checkServerCertificate(pins, "10.200.0.1", std::string(64, 'd')).firstContact);
  }
}

// A damaged file must never stop the program: wrong types read as absent.
TEST_F(ClientSettingsTest, DamagedFilesGiveDefaults) {
  struct Case {
    const char* text;
    const char* what;
  } cases[] = {
      {"", "empty"},
      {"{\"lastHost\":", "cut short"},
      {"[1,2]", "not an object"},
      {"\xff\xfe", "not text"},
      {R"({"lastHost":5,"controlPort":"9443","autoRecoverMissing":"no",
          "autoRecoveryMatchMode":null,"developerMode":1,"knownSystems":{"a":1}})",
       "every member of the wrong type"},
      {R"({"controlPort":99999999999,"knownSystems":[1,"x",null,{"systemId":""},{"host":"h"},
          {"systemId":7},{"systemId":"ok","port":"7000","lastSeenMs":"1","signPubKey":false}]})",
       "damaged list entries"},
      {R"({"controlPort":9443.5})", "a fractional port"},
  };
  for (const auto& c : cases) {
    writeText(settingsFilePath(), c.text);
    ClientSettings s;
    ASSERT_NO_THROW(s = loadClientSettings()) << c.what;
    EXPECT_EQ(s.lastHost, "") << c.what;
    EXPECT_EQ(s.controlPort, 8443) << c.what;
    EXPECT_TRUE(s.autoRecoverMissing) << c.what;
    EXPECT_EQ(s.autoRecoveryMatchMode, "strict") << c.what;
    EXPECT_FALSE(s.developerMode) << c.what;
    for (const auto& k : s.knownSystems) {
      EXPECT_EQ(k.systemId, "ok") << c.what;
      EXPECT_EQ(k.port, 8443) << c.what;
      EXPECT_EQ(k.lastSeenMs, 0) << c.what;
      EXPECT_EQ(k.signPubKey, "") << c.what;
    }
  }
}

// A pin read back from a hand-edited file is a host and a whole
// fingerprint, one per host, in any form the usual tools print; an entry
// that is not is kept as written and pins nothing.
TEST_F(ClientSettingsTest, PinnedCertificatesReadBackWholeOrAreKeptAsWritten) {
  const std::string a(64, 'a');
  const std::string b = "BB:" + std::string(62, 'B');
  writeText(settingsFilePath(), R"({"pinnedCertificates":[1,null,{"host":"h1","certSha256":")" + a +
                                    R"("},{"host":"h2","certSha256":")" + b +
                                    R"("},{"host":"h1","certSha256":")" + std::string(64, 'c') +
                                    R"("},{"host":"","certSha256":")" + a +
                                    R"("},{"host":"h3","certSha256":"abc"},{"host":"h4"}]})");
  const ClientSettings s = loadClientSettings();
  ASSERT_EQ(s.pinnedCertificates.size(), 2u);
  EXPECT_EQ(s.pinnedCertificates[0].host, "h1");
  EXPECT_EQ(s.pinnedCertificates[0].certSha256, a);
  EXPECT_EQ(s.pinnedCertificates[1].host, "h2");
  EXPECT_EQ(s.pinnedCertificates[1].certSha256, std::string(64, 'b'));
  ASSERT_TRUE(saveClientSettings(s).saved);
  const ClientSettings back = loadClientSettings();
  ASSERT_EQ(back.pinnedCertificates.size(), 2u);
  EXPECT_EQ(back.pinnedCertificates[1].certSha256, std::string(64, 'b'));
  const auto doc = nlohmann::json::parse(readText(settingsFilePath()));
  EXPECT_EQ(doc["pinnedCertificates"].size(), 8u) << doc.dump();
}

TEST(CertFingerprintTest, TheFormsToolsPrintReadAsOne) {
  const std::string hex = "5f85" + std::string(60, 'a');
  std::string colons;
  for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  std::string upper = colons;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string spaced = hex;
  for (std::size_t i = 62; i > 0; i -= 2) spaced.insert(i, " ");
  for (const std::string& form :
       {hex, colons, upper, spaced, "sha256 Fingerprint=" + upper, "SHA256 Fingerprint=" + upper,
        "  SHA256 Fingerprint=" + upper + "\n", "\t" + hex + "\r\n"})
    EXPECT_EQ(normalizeCertFingerprint(form), hex) << form;
  for (const std::string& wrong :
       {hex.substr(1), hex + "0", "sha1 Fingerprint=" + upper, "Fingerprint=" + upper, hex.substr(2) + "zz",
        "=" + hex, std::string()})
    EXPECT_EQ(normalizeCertFingerprint(wrong), "") << wrong;
}

TEST_F(ClientSettingsTest, RememberKeepsThePinnedKeyAndMovesTheEntryToTheFront) {
  for (int i = 0; i < 3; ++i) rememberKnownSystem(wall("sys-" + std::to_string(i), "key-" + std::to_string(i)));
  KnownSystem again = wall("sys-0");
  again.systemName.clear();
  again.host = "10.9.9.9";
  rememberKnownSystem(again);

  const auto list = loadClientSettings().knownSystems;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].systemId, "sys-0");
  EXPECT_EQ(list[0].signPubKey, "key-0");
  EXPECT_EQ(list[0].systemName, "Wall sys-0");
  EXPECT_EQ(list[0].host, "10.9.9.9");
  EXPECT_EQ(list[1].systemId, "sys-2");

  KnownSystem found;
  ASSERT_TRUE(findKnownSystem("sys-1", found));
  EXPECT_EQ(found.signPubKey, "key-1");
  found.systemId = "untouched";
  EXPECT_FALSE(findKnownSystem("nope", found));
  EXPECT_FALSE(findKnownSystem("", found));
  EXPECT_EQ(found.systemId, "untouched");
}

TEST_F(ClientSettingsTest, RememberCapsTheListButLoadTakesEveryEntry) {
  ClientSettings s;
  for (int i = 0; i < 40; ++i) s.knownSystems.push_back(wall("old-" + std::to_string(i)));
  saveClientSettings(s);
  EXPECT_EQ(loadClientSettings().knownSystems.size(), 40u);
  rememberKnownSystem(wall("new"));
  const auto list = loadClientSettings().knownSystems;
  ASSERT_EQ(list.size(), kMaxKnownSystems);
  EXPECT_EQ(list.front().systemId, "new");
  EXPECT_EQ(list.back().systemId, "old-30");
}

TEST_F(ClientSettingsTest, RememberWithoutAnIdWritesNothing) {
  rememberKnownSystem(wall(""));
  EXPECT_FALSE(std::filesystem::exists(settingsFilePath()));
}

// Concurrent load-modify-save sequences of one process lose nothing.
TEST_F(ClientSettingsTest, ConcurrentUpdatesKeepEveryChange) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 8; ++i) rememberKnownSystem(wall("t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  for (int i = 0; i < 8; ++i) updateClientSettings([](ClientSettings& s) { ++s.controlPort; });
  for (auto& th : threads) th.join();
  const ClientSettings s = loadClientSettings();
  EXPECT_EQ(s.knownSystems.size(), 32u);
  EXPECT_EQ(s.controlPort, 8443 + 8);
}

// The usual slip of a hand edit (a comma before "]") must not cost the user
// every pin and known wall: the file is said once, kept byte for byte, and
// no change is written over it until it is mended.
TEST_F(ClientSettingsTest, AFileThatDoesNotReadIsNeverWrittenOver) {
  testing::LogCapture logs("settings-damaged");
  const std::string damaged = R"({
  "lastHost": "10.0.0.5",
  "knownSystems": [{"systemId": "wall-1", "host": "10.0.0.5", "certSha256": ")" +
                              std::string(64, 'a') + R"("}],
  "pinnedCertificates": [
    {"host": "10.0.0.6", "certSha256": ")" + std::string(64, 'b') + R"("},
  ]
})";
  writeText(settingsFilePath(), damaged);
  std::string problem;
  const ClientSettings loaded = loadClientSettings(problem);
  EXPECT_TRUE(loaded.knownSystems.empty());
  EXPECT_NE(problem.find(settingsFilePath() + " cannot be read: it is not valid JSON: parse error at line 6"),
            std::string::npos)
      << problem;
  EXPECT_EQ(settingsFileProblem(), problem);

  bool changed = false;
  const SettingsWrite update = updateClientSettings([&](ClientSettings&) { changed = true; });
  EXPECT_FALSE(update.saved);
  EXPECT_FALSE(changed);
  EXPECT_EQ(update.problem, problem);
  EXPECT_FALSE(saveClientSettings(ClientSettings{}).saved);
  rememberKnownSystem(wall("wall-2"));
  EXPECT_EQ(readText(settingsFilePath()), damaged);
  for (const auto& e : std::filesystem::directory_iterator(folders_.appFolder()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  const auto said = logs.settledLines(problem);
  EXPECT_EQ(said.size(), 1u);
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said[0].find("nothing is saved to it until it is mended or moved away"), std::string::npos) << said[0];

  // Mended: the stored walls are there again and changes are saved.
  std::string mended = damaged;
  mended.erase(mended.rfind("},") + 1, 1);
  writeText(settingsFilePath(), mended);
  EXPECT_TRUE(settingsFileProblem().empty());
  EXPECT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
  const ClientSettings back = loadClientSettings();
  ASSERT_EQ(back.knownSystems.size(), 1u);
  ASSERT_EQ(back.pinnedCertificates.size(), 1u);
  EXPECT_EQ(back.lastHost, "10.0.0.5");
  EXPECT_TRUE(back.developerMode);
}

// The parser ends a text at a NUL byte: a file with one after its object
// (and more text, or none) is damage, never the object alone with the rest
// dropped at the next save.
TEST_F(ClientSettingsTest, ANulByteAfterTheObjectIsDamageAndTheFileStaysAsWritten) {
  const std::string object = R"({"pinnedCertificates": [{"host": "10.0.0.6", "certSha256": ")" +
                             std::string(64, 'b') + R"("}]})";
  const std::string cases[] = {object + std::string("\0", 1) + R"({"pinnedCertificates": []})",
                               object + std::string("\0", 1), object + "\n" + std::string("\0", 1) + "trailing",
                               std::string("\0", 1) + object};
  for (const std::string& text : cases) {
    SCOPED_TRACE(nlohmann::json(text).dump());
    writeText(settingsFilePath(), text);
    std::string problem;
    EXPECT_TRUE(loadClientSettings(problem).pinnedCertificates.empty());
    EXPECT_NE(problem.find("cannot be read: it is not valid JSON: a NUL byte at line "), std::string::npos) << problem;
    EXPECT_NE(settingsPinProblem("10.0.0.7"), "");
    EXPECT_FALSE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
    EXPECT_EQ(readText(settingsFilePath()), text);
  }
}

// What a file holds beyond this version's members stays; hosts written by
// an older version read back in the one form pins and known walls use.
TEST_F(ClientSettingsTest, StoredEntriesReadBackAndUnknownMembersStay) {
  writeText(settingsFilePath(), R"({"futureSetting":{"x":[1,2]},"lastHost":"[fd00::5]",
      "knownSystems":[{"systemId":"w","host":"[::1]","port":9443,"certSha256":")" + std::string(64, 'A') + R"(","signPubKey":"k",
                       "systemName":"Wall","site":"S","lastSeenMs":5}],
      "pinnedCertificates":[{"host":"LOCALHOST","certSha256":")" + std::string(64, 'a') + R"("},
                            {"host":"localhost","certSha256":")" + std::string(64, 'b') + R"("},
                            {"host":"[::1]","certSha256":")" + std::string(64, 'c') + R"("}]})");
  const ClientSettings s = loadClientSettings();
  EXPECT_EQ(s.lastHost, "[fd00::5]");  // what the user typed, as typed
  ASSERT_EQ(s.knownSystems.size(), 1u);
  EXPECT_EQ(s.knownSystems[0].host, "::1");
  EXPECT_EQ(s.knownSystems[0].certSha256, std::string(64, 'a'));
  ASSERT_EQ(s.pinnedCertificates.size(), 2u);
  EXPECT_EQ(s.pinnedCertificates[0].host, "localhost");
  EXPECT_EQ(s.pinnedCertificates[0].certSha256, std::string(64, 'a'));
  EXPECT_EQ(s.pinnedCertificates[1].host, "::1");
  ASSERT_TRUE(updateClientSettings([](ClientSettings& c) { c.developerMode = true; }).saved);
  const auto doc = nlohmann::json::parse(readText(settingsFilePath()));
  EXPECT_EQ(doc["futureSetting"], nlohmann::json::parse(R"({"x":[1,2]})"));
  EXPECT_EQ(doc["knownSystems"][0].size(), 8u);
  EXPECT_EQ(doc["knownSystems"][0]["host"], "::1");
  EXPECT_EQ(doc["knownSystems"][0]["signPubKey"], "k");
  EXPECT_EQ(doc["pinnedCertificates"][0]["host"], "localhost");
}

// Several processes changing the file at once: each change is a locked
// load-modify-save across processes, so none is lost.
TEST_F(ClientSettingsTest, ProcessesChangingTheFileAtOnceLoseNothing) {
  ASSERT_TRUE(updateClientSettings([](ClientSettings&) {}).saved);
  constexpr int kProcesses = 4, kChanges = 7;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kChanges; ++i) {
        const std::string n = std::to_string(p) + "-" + std::to_string(i);
        updateClientSettings([&](ClientSettings& s) {
          s.pinnedCertificates.push_back({"10.1." + n, std::string(64, 'a')});
        });
        rememberKnownSystem(wall("p" + n));
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const ClientSettings s = loadClientSettings();
  EXPECT_EQ(s.pinnedCertificates.size(), std::size_t{kProcesses * kChanges});
  EXPECT_EQ(s.knownSystems.size(), std::size_t{kProcesses * kChanges});
  EXPECT_TRUE(std::filesystem::exists(settingsFilePath() + ".lock"));
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A pin entry that cannot be read is said once (file, member, host), holds
// its host (every host, when its host cannot be told) to no first contact,
// and stays in the file as written through later saves; a readable pin of
// another host holds as before.
TEST_F(ClientSettingsTest, AnUnreadablePinEntryIsSaidKeptAndTrustsNothing) {
  // A folder of its own: what is said once per run names the file.
  test::ScopedAppFolders own("settings-unreadable");
  const std::string good(64, 'a');
  struct Case {
    std::string name;
    std::string members;  // the file's members besides the readable pin
    std::string kept;     // text that must stay in the file as written
    std::string host;     // the host it holds to no first contact; "*" every host
    std::string said;     // the member and host as said
  };
  const std::string shortPin = std::string(63, 'b');
  const Case cases[] = {
      {"one digit short", R"("pinnedCertificates": [PIN, {"host": "10.0.9.1", "certSha256": ")" + shortPin + R"("}])",
       R"({"host": "10.0.9.1", "certSha256": ")" + shortPin + R"("})", "10.0.9.1",
       "pinnedCertificates[1] (host 10.0.9.1) cannot be read: certSha256 is not a SHA-256 fingerprint"},
      {"a number", R"("pinnedCertificates": [PIN, {"host": "10.0.9.2", "certSha256": 5}])",
       R"({"host": "10.0.9.2", "certSha256": 5})", "10.0.9.2", "pinnedCertificates[1] (host 10.0.9.2) cannot be read"},
      {"an entry that is a number", R"("pinnedCertificates": [PIN, 9876543])", "9876543", "*",
       "pinnedCertificates[1] cannot be read: it is not an object"},
      {"no fingerprint", R"("pinnedCertificates": [PIN, {"host": "10.0.9.3", "comment": "later"}])",
       R"({"host": "10.0.9.3", "comment": "later"})", "10.0.9.3", "pinnedCertificates[1] (host 10.0.9.3) cannot be read"},
      {"a second pin for a host", R"("pinnedCertificates": [PIN, {"host": "10.0.8.1", "certSha256": ")" + std::string(64, 'c') + R"("}])",
       std::string(64, 'c'), "10.0.8.1", "pinnedCertificates[1] (host 10.0.8.1) cannot be read: it is a second pin"},
      {"a known wall one digit short",
       R"("pinnedCertificates": [PIN], "knownSystems": [{"systemId": "w", "host": "10.0.9.4", "port": 8443, "certSha256": ")" + shortPin + R"("}])",
       R"({"systemId": "w", "host": "10.0.9.4", "port": 8443, "certSha256": ")" + shortPin + R"("})", "10.0.9.4",
       "knownSystems[0] (host 10.0.9.4) cannot be read: certSha256 is not a SHA-256 fingerprint"},
      {"a known wall of another form", R"("pinnedCertificates": [PIN], "knownSystems": [{"systemId": "w2", "host": "10.0.9.5", "port": "8443"}])",
       R"({"systemId": "w2", "host": "10.0.9.5", "port": "8443"})", "10.0.9.5", "knownSystems[0] (host 10.0.9.5) cannot be read: port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs("settings-pin-" + std::to_string(&c - cases));
    std::string members = c.members;
    members.replace(members.find("PIN"), 3, R"({"host": "10.0.8.1", "certSha256": ")" + good + R"("})");
    writeText(settingsFilePath(), "{\n  " + members + "\n}\n");
    ASSERT_FALSE(loadClientSettings().pinnedCertificates.empty());
    const std::string problem = settingsPinProblem(c.host == "*" ? "10.0.7.7" : c.host);
    EXPECT_NE(problem.find(settingsFilePath() + ": " + c.said), std::string::npos) << problem;
    // The readable pin holds; another host is held back only by an entry of no host.
    EXPECT_EQ(KnownSystemPinStore().find("10.0.8.1").value_or(""), good);
    EXPECT_EQ(settingsPinProblem("10.0.6.6").empty(), c.host != "*");
    KnownSystemPinStore pins;
    const auto check = checkServerCertificate(pins, c.host == "*" ? "10.0.7.7" : c.host, std::string(64, 'd'));
    EXPECT_FALSE(check.accepted);
    if (c.host != "10.0.8.1") {  // else its readable pin refuses another certificate
      EXPECT_NE(check.reason.find("no certificate is trusted on first contact"), std::string::npos) << check.reason;
    }

    // Saves keep it as written, and the host stays held.
    ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = !s.developerMode; }).saved);
    KnownSystemPinStore(KnownSystemPinStore::FirstContact::kept).confirmWall("10.0.5.5", std::string(64, 'e'));
    rememberKnownSystem(wall("another"));
    const std::string text = readText(settingsFilePath());
    EXPECT_EQ(count(text, c.kept), 1u) << text;
    EXPECT_NE(text.find(std::string(64, 'e')), std::string::npos) << text;
    EXPECT_FALSE(settingsPinProblem(c.host == "*" ? "10.0.7.7" : c.host).empty());
    EXPECT_EQ(logs.settledLines(c.said).size(), 1u);
  }
}

// A list member that is no list, or a member named twice, cannot be read:
// trust in every first contact waits, and the file keeps it as written.
TEST_F(ClientSettingsTest, AListThatIsNoListHoldsEveryHost) {
  const std::string pin(64, 'a');
  for (const std::string& list : {R"({"10.0.8.1": ")" + pin + R"("})", std::string("5"), std::string("\"none\"")}) {
    SCOPED_TRACE(list);
    const std::string text = "{\n  \"developerMode\": false,\n  \"pinnedCertificates\": " + list + "\n}\n";
    writeText(settingsFilePath(), text);
    EXPECT_NE(settingsPinProblem("10.0.6.6").find("pinnedCertificates cannot be read: it is not a list"),
              std::string::npos);
    ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
    EXPECT_NE(readText(settingsFilePath()).find("\"pinnedCertificates\": " + list), std::string::npos);
    // A pin cannot join a list kept as written: it holds for the run only.
    const PinConfirmation kept =
        KnownSystemPinStore(KnownSystemPinStore::FirstContact::kept).confirmWall("10.0.5.5", std::string(64, 'e'));
    EXPECT_FALSE(kept.kept);
    EXPECT_NE(kept.problem.find("pinnedCertificates in " + settingsFilePath() + " cannot be read"), std::string::npos)
        << kept.problem;
    EXPECT_NE(readText(settingsFilePath()).find("\"pinnedCertificates\": " + list), std::string::npos);
  }
  const std::string twice = "{\"pinnedCertificates\": [{\"host\": \"10.0.8.1\", \"certSha256\": \"" + pin +
                            "\"}],\n \"pinnedCertificates\": []}";
  writeText(settingsFilePath(), twice);
  EXPECT_NE(settingsPinProblem("10.0.8.1").find("the member \"pinnedCertificates\" is written twice"),
            std::string::npos)
      << settingsPinProblem("10.0.8.1");
  EXPECT_FALSE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
  EXPECT_EQ(readText(settingsFilePath()), twice);
}

// Numbers out of range and nesting past any use make the file unreadable as
// a parse error does; nesting within bounds is kept as written, so a save
// never multiplies the size of what it keeps.
TEST_F(ClientSettingsTest, HostileNumbersAndNestingNeitherCrashNorGrowTheFile) {
  const std::string deep(100000, '[');
  const std::string cases[] = {
      R"({"knownSystems": [{"systemId": "w", "host": "h", "lastSeenMs": 1e999}]})",
      R"({"controlPort": -1E400})",
      R"({"x": )" + deep + std::string(100000, ']') + "}",
      R"({"x": )" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    writeText(settingsFilePath(), text);
    std::string problem;
    loadClientSettings(problem);
    EXPECT_NE(problem.find(settingsFilePath() + " cannot be read: it "), std::string::npos) << problem;
    EXPECT_FALSE(settingsPinProblem("10.0.0.1").empty());
    EXPECT_FALSE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
    EXPECT_EQ(readText(settingsFilePath()), text);
  }
  // Nested as deep as a file may be, a hundred times over, hand-indented.
  std::string nest;
  for (int i = 1; i < kMaxJsonDepth - 1; ++i) nest += "[";
  nest += "1";
  for (int i = 1; i < kMaxJsonDepth - 1; ++i) nest += "]";
  std::string text = "{\"keep\": [";
  for (int i = 0; i < 100; ++i) text += (i ? ",\n " : "") + nest;
  text += "], \"note\": {\"a\": 1e5, \"b\": \"\\u00e9\"}}";
  writeText(settingsFilePath(), text);
  ASSERT_TRUE(settingsFileProblem().empty()) << settingsFileProblem();
  ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
  const std::string saved = readText(settingsFilePath());
  EXPECT_LT(saved.size(), text.size() + 400) << saved.substr(0, 400);
  EXPECT_NE(saved.find("[" + nest + ",\n " + nest), std::string::npos);
  EXPECT_NE(saved.find("{\"a\": 1e5, \"b\": \"\\u00e9\"}"), std::string::npos);
}

// Members this version does not know, in list entries too, are kept.
TEST_F(ClientSettingsTest, UnknownMembersOfListEntriesStay) {
  const std::string pin(64, 'a');
  writeText(settingsFilePath(),
            R"({"knownSystems": [{"systemId": "w", "host": "10.0.0.5", "port": 8443, "note": {"by": "me"}}],
                "pinnedCertificates": [{"host": "10.0.0.6", "certSha256": ")" + pin + R"(", "comment": "lab"}]})");
  rememberKnownSystem(wall("other"));
  ASSERT_TRUE(updateClientSettings([](ClientSettings& s) {
                s.pinnedCertificates.insert(s.pinnedCertificates.begin(), {"10.0.0.7", std::string(64, 'b')});
              }).saved);
  const auto doc = nlohmann::json::parse(readText(settingsFilePath()));
  ASSERT_EQ(doc["knownSystems"].size(), 2u);
  EXPECT_EQ(doc["knownSystems"][1]["systemId"], "w");
  EXPECT_EQ(doc["knownSystems"][1]["note"], nlohmann::json::parse(R"({"by": "me"})"));
  ASSERT_EQ(doc["pinnedCertificates"].size(), 2u);
  EXPECT_EQ(doc["pinnedCertificates"][1]["comment"], "lab");
  EXPECT_FALSE(doc["pinnedCertificates"][0].contains("comment"));
}

// A list made by hand past the limit is brought to it at the next save,
// each dropped host named; reading it is linear in its length.
TEST_F(ClientSettingsTest, AHandMadeListPastTheLimitIsCutAtTheNextSave) {
  testing::LogCapture logs("settings-cut");
  std::string text = "{\"pinnedCertificates\": [";
  for (int i = 0; i < 40; ++i)
    text += std::string(i ? "," : "") + "{\"host\": \"10.2.0." + std::to_string(i) + "\", \"certSha256\": \"" +
            std::string(64, 'a') + "\"}";
  writeText(settingsFilePath(), text + "]}");
  EXPECT_EQ(loadClientSettings().pinnedCertificates.size(), 40u);
  ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
  const ClientSettings s = loadClientSettings();
  ASSERT_EQ(s.pinnedCertificates.size(), kMaxPinnedCertificates);
  EXPECT_EQ(s.pinnedCertificates.back().host, "10.2.0.31");
  const auto said = logs.settledLines("the pins used least recently were dropped");
  ASSERT_EQ(said.size(), 1u);
  for (int i = 32; i < 40; ++i) EXPECT_NE(said[0].find("10.2.0." + std::to_string(i)), std::string::npos) << i;
  EXPECT_EQ(said[0].find("10.2.0.31"), std::string::npos);
}

// A second pin of a host that the cut drops goes with it: left behind, it
// would read as that host's pin at the next load.
TEST_F(ClientSettingsTest, ASecondPinGoesWithItsHostsPin) {
  std::string text = "{\"pinnedCertificates\": [";
  for (int i = 0; i < 34; ++i)
    text += std::string(i ? "," : "") + "{\"host\": \"10.2.0." + std::to_string(i) + "\", \"certSha256\": \"" +
            std::string(64, 'a') + "\"}";
  for (const char* host : {"10.2.0.33", "10.2.0.5"})
    text += std::string(",{\"host\": \"") + host + "\", \"certSha256\": \"" + std::string(64, 'b') + "\"}";
  writeText(settingsFilePath(), text + "]}");
  EXPECT_FALSE(settingsPinProblem("10.2.0.33").empty());
  ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
  const ClientSettings s = loadClientSettings();
  ASSERT_EQ(s.pinnedCertificates.size(), kMaxPinnedCertificates);
  for (const auto& p : s.pinnedCertificates) EXPECT_NE(p.host, "10.2.0.33");
  // The host still pinned keeps its second entry as written, and held.
  EXPECT_FALSE(settingsPinProblem("10.2.0.5").empty());
  EXPECT_NE(readText(settingsFilePath()).find(std::string(64, 'b')), std::string::npos);
}

// A save killed before its rename leaves its temporary file; the next save
// removes such leftovers of the settings and nothing else.
TEST_F(ClientSettingsTest, KilledSavesLeaveNothingAfterTheNextSave) {
  ASSERT_TRUE(updateClientSettings([](ClientSettings&) {}).saved);
  const auto folder = folders_.appFolder();
  for (const char* name : {"config.json.4242.0.tmp", "config.json.1.17.tmp"}) writeText((folder / name).string(), "{");
  for (const char* name : {"config.json.notes.tmp", "identity.json.4242.0.tmp", "config.json.4242.0"})
    writeText((folder / name).string(), "mine");
  ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json.4242.0.tmp"));
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json.1.17.tmp"));
  for (const char* name : {"config.json.notes.tmp", "identity.json.4242.0.tmp", "config.json.4242.0"})
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
}

// A change the file cannot take says which file and why in words the page
// translates (a template and its values, the path one of them), never the
// system's English: a damaged file, a folder in its place, a read-only file
// system (its lock cannot be taken), a read-only home with no settings
// folder yet (it cannot be made), a list kept as written. A folder that
// cannot be written holds no host back from its first contact: there is
// nothing unread in it.
// Each case runs in a child process of its own, where a mount is private,
// as a run that starts with the mount in place.
TEST_F(ClientSettingsTest, EveryRefusedSaveNamesItsFileAndWhyInThePagesWords) {
  ASSERT_TRUE(updateClientSettings([](ClientSettings&) {}).saved);
  const std::string file = settingsFilePath();
  const std::string folder = folders_.appFolder().string();
  const std::filesystem::path emptyHome = folders_.appFolder().parent_path().parent_path().parent_path() / "empty";
  std::filesystem::create_directories(emptyHome);
  const nlohmann::json readOnly = {{"key", "the file system is read-only"}, {"vars", nlohmann::json::object()}};
  const auto readOnlyMount = [](const std::string& at) {
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    forgetAppDataFoldersForTest();
    return mounted;
  };
  struct Case {
    std::string name;
    std::function<bool()> arrange;  // false: the case cannot be made here
    nlohmann::json reason;
    bool held = true;  // no first contact is trusted meanwhile
  } cases[] = {
      {"a stray comma", [&] { writeText(file, "{\"developerMode\": true,\n}"); return true; },
       {{"key", "{path} is not valid JSON (line {line}, column {column})"},
        {"vars", {{"path", file}, {"line", "2"}, {"column", "1"}}}}},
      {"a folder in its place",
       [&] { std::filesystem::remove(file); return std::filesystem::create_directory(file); },
       {{"key", "{path} is not a file"}, {"vars", {{"path", file}}}}},
      {"a read-only file system", [&] { return readOnlyMount(folder); },
       {{"key", "{path} cannot be locked: {error}"}, {"vars", {{"path", file + ".lock"}, {"error", readOnly}}}},
       false},
      {"a read-only home with no settings folder yet",
       [&] {
         ::setenv("XDG_CONFIG_HOME", emptyHome.c_str(), 1);
         return readOnlyMount(emptyHome.string());
       },
       {{"key", "{path} cannot be written: {error}"},
        {"vars", {{"path", (emptyHome / "HalvitDeck").string()}, {"error", readOnly}}}},
       false},
      {"a list kept as written",
       [&] { writeText(file, "{\"knownSystems\": {\"a\": 1}}"); return true; },
       {{"key", "{member} in {path} cannot be read and is kept as written until it is mended"},
        {"vars", {{"member", "knownSystems"}, {"path", file}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      std::string said = "cannot arrange";
      if (c.arrange()) {
        const SettingsWrite w = updateClientSettings([](ClientSettings& s) {
          s.developerMode = !s.developerMode;
          s.knownSystems.push_back(wall("wall-9"));
        });
        said = nlohmann::json{{"saved", w.saved}, {"problem", w.problem}, {"reason", w.reason.toJson()},
                              {"english", w.reason.english()}, {"held", settingsPinProblem("10.9.9.9")}}
                   .dump();
      }
      (void)!::write(out[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_NE(said, "cannot arrange") << "no mount namespace here";
    const nlohmann::json result = nlohmann::json::parse(said);
    EXPECT_FALSE(result["saved"].get<bool>());
    EXPECT_EQ(result["reason"], c.reason) << result["problem"];
    if (!c.held) {
      EXPECT_EQ(result["held"], "");
    }
    // The log and the page name the same file.
    const std::string path = c.reason["vars"]["path"];
    EXPECT_NE(result["english"].get<std::string>().find(path), std::string::npos) << result["english"];
    EXPECT_NE(result["problem"].get<std::string>().find(path), std::string::npos) << result["problem"];

    std::error_code ec;
    std::filesystem::remove_all(file, ec);
    writeText(file, "{}");
  }
}

// A lock another process holds is waited for a few seconds, said, and the
// change is not saved; a stop ends the wait at once.
TEST_F(ClientSettingsTest, AHeldLockIsWaitedForBrieflyAndAStopEndsTheWait) {
  ASSERT_TRUE(updateClientSettings([](ClientSettings&) {}).saved);
  const std::string lockPath = settingsFilePath() + ".lock";
  // flock belongs to the open file: this descriptor is another holder.
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const SettingsWrite waited = updateClientSettings([](ClientSettings& s) { s.developerMode = true; });
  EXPECT_FALSE(waited.saved);
  EXPECT_NE(waited.problem.find("the lock " + lockPath + " is held by another process (waited "), std::string::npos)
      << waited.problem;
  EXPECT_EQ(waited.reason.toJson(),
            (nlohmann::json{{"key", "another program holds the lock {path} (waited {seconds} s)"},
                            {"vars", {{"path", lockPath}, {"seconds", "5"}}}}));
  setSettingsLockStop([] { return true; });
  const SettingsWrite stopped = updateClientSettings([](ClientSettings& s) { s.developerMode = true; });
  setSettingsLockStop(nullptr);
  EXPECT_FALSE(stopped.saved);
  EXPECT_NE(stopped.problem.find("the wait for the lock " + lockPath + ", held by another process, was ended by the stop"),
            std::string::npos)
      << stopped.problem;
  ::close(held);
  EXPECT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
  EXPECT_TRUE(loadClientSettings().developerMode);
}

// Every host in the file is read as an address is: a port, a scheme, a
// path or one final dot make no other host, for pins and known walls alike;
// a host that is none is said, kept, and holds the host it can be told of
// (every host where it cannot).
TEST_F(ClientSettingsTest, EveryHostInTheFileIsReadAsAnAddressIs) {
  const std::string pin(64, 'a');
  struct Case {
    std::string written;
    std::string key;      // the host it is the pin of; with `problem`, the host it holds ("" every host)
    std::string problem;  // empty: it reads
  };
  const Case cases[] = {
      {"127.0.0.1:47443", "127.0.0.1", ""},
      {"wss://127.0.0.1", "127.0.0.1", ""},
      {"wss://127.0.0.1:47443/signal", "127.0.0.1", ""},
      {"localhost.", "localhost", ""},
      {"Wall.LAN.", "wall.lan", ""},
      {"https://[0:0::1]:8443/", "::1", ""},
      {"127.0.0.1:0", "127.0.0.1", "port \"0\" is not a number from 1 to 65535"},
      {"wall lan", "", "host \"wall lan\" holds a character no host name has"},
      {"wss://", "", "no host"},
      {"wall.lan..", "", "the host name has an empty label"},
      {"[::1", "", "the IPv6 address has no closing \"]\""},
      // A bare IPv6 address is the address the program wrote, its port beside it.
      {"::1:2", "::0.1.0.2", ""},
      {"2001:db8::5:1", "2001:db8::5:1", ""},
      {"fd00::a:1", "fd00::a:1", ""},
      // A scheme leads the text or is none: a mistyped one names no host "wss",
      // and one in a query names no host at all.
      {"wss:/127.0.0.1", "127.0.0.1", "a scheme is written with \"://\", as in \"wss://127.0.0.1\""},
      {"wss//127.0.0.1", "127.0.0.1", "a scheme is written with \"://\", as in \"wss://127.0.0.1\""},
      {"127.0.0.1/next?u=wss://localhost", "127.0.0.1", ""},
      {"fe80::1:99999", "", "an IPv6 address with a port is written in brackets"},
  };
  for (const bool known : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((known ? "knownSystems: " : "pinnedCertificates: ") + c.written);
      const std::string entry = known ? R"({"systemId": "w", "host": )" + nlohmann::json(c.written).dump() +
                                            R"(, "port": 8443, "certSha256": ")" + pin + R"("})"
                                      : R"({"host": )" + nlohmann::json(c.written).dump() +
                                            R"(, "certSha256": ")" + pin + R"("})";
      const std::string text =
          std::string("{\"") + (known ? "knownSystems" : "pinnedCertificates") + "\": [" + entry + "]}";
      writeText(settingsFilePath(), text);
      KnownSystemPinStore pins;
      for (const char* around : {"wss", "localhost"})
        if (c.key != around) EXPECT_FALSE(pins.find(around).has_value()) << around;
      const std::string held = c.key.empty() ? "10.0.7.7" : c.key;
      if (c.problem.empty()) {
        EXPECT_EQ(pins.find(c.key).value_or(""), pin);
        EXPECT_EQ(pins.find(c.key + ".").value_or(""), c.key.find(':') == std::string::npos ? pin : "");
        EXPECT_EQ(settingsPinProblem(c.key), "");
        const auto check = checkServerCertificate(pins, c.key, std::string(64, 'd'));
        EXPECT_TRUE(check.changed) << check.reason;
        continue;
      }
      const std::string problem = settingsPinProblem(held);
      EXPECT_NE(problem.find("host is not a host name or address: " + c.problem), std::string::npos) << problem;
      EXPECT_EQ(settingsPinProblem("10.0.6.6").empty(), !c.key.empty());
      EXPECT_FALSE(checkServerCertificate(pins, held, std::string(64, 'd')).accepted);
      ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
      EXPECT_NE(readText(settingsFilePath()).find(entry), std::string::npos);
    }
  }
  // The last wall used: read as an address, or kept as written and unused.
  writeText(settingsFilePath(), R"({"lastHost": "wss://Wall.LAN.:9443/signal"})");
  EXPECT_EQ(loadClientSettings().lastHost, "Wall.LAN.");
  EXPECT_EQ(loadClientSettings().controlPort, 9443);
  writeText(settingsFilePath(), R"({"lastHost": "wall lan"})");
  EXPECT_EQ(loadClientSettings().lastHost, "");
  ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.developerMode = true; }).saved);
  EXPECT_NE(readText(settingsFilePath()).find(R"("lastHost": "wall lan")"), std::string::npos);
}

// A file an editor saved with a UTF-8 byte order mark reads as the parser
// reads it: its pins hold, and a save keeps the mark and what it holds.
TEST_F(ClientSettingsTest, AFileWithAByteOrderMarkReadsWholeAndKeepsIt) {
  const std::string pin(64, 'a');
  const std::string text = "\xEF\xBB\xBF{\"pinnedCertificates\":[{\"host\":\"127.0.0.1\",\"certSha256\":\"" + pin +
                           "\"}],\"keepMe\":{\"note\":\"mine\"},\"developerMode\":true}";
  writeText(settingsFilePath(), text);
  EXPECT_EQ(KnownSystemPinStore().find("127.0.0.1").value_or(""), pin);
  EXPECT_TRUE(loadClientSettings().developerMode);
  ASSERT_TRUE(updateClientSettings([](ClientSettings& s) { s.autoRecoverMissing = false; }).saved);
  const std::string saved = readText(settingsFilePath());
  EXPECT_EQ(saved.rfind("\xEF\xBB\xBF{", 0), 0u) << saved;
  EXPECT_NE(saved.find(R"("keepMe": {"note":"mine"})"), std::string::npos) << saved;
  const ClientSettings s = loadClientSettings();
  ASSERT_EQ(s.pinnedCertificates.size(), 1u);
  EXPECT_EQ(s.pinnedCertificates[0].certSha256, pin);
  EXPECT_TRUE(s.developerMode);
  EXPECT_FALSE(s.autoRecoverMissing);
}

// What a file says of its entries is a few lines per kind of entry, the
// rest counted with the hosts they hold, however many there are.
TEST_F(ClientSettingsTest, WhatAFileSaysOfItsEntriesIsAFewLinesPerKind) {
  test::ScopedAppFolders own("settings-lines");
  testing::LogCapture logs("settings-lines");
  // As many second pins of two hosts as the largest file read holds.
  std::string text = "{\"pinnedCertificates\":[";
  for (int i = 0; i < 9000; ++i)
    text += std::string(i ? "," : "") + "{\"host\":\"10.3.0." + std::to_string(i % 2) + "\",\"certSha256\":\"" +
            std::string(64, i < 2 ? 'a' : 'b') + "\"}";
  text += "], \"knownSystems\": [";
  for (int i = 0; i < 10; ++i)
    text += std::string(i ? "," : "") + "{\"systemId\": \"w" + std::to_string(i) + "\", \"port\": \"x\"}";
  writeText(settingsFilePath(), text + "], \"controlPort\": \"x\"}");
  ASSERT_LT(text.size(), kMaxKeptFileBytes);
  EXPECT_FALSE(settingsPinProblem("10.3.0.1").empty());
  loadClientSettings();
  const auto said = logs.settledLines("settings: " + settingsFilePath());
  EXPECT_LE(said.size(), 9u);
  EXPECT_EQ(logs.settledLines("pinnedCertificates[").size(), 3u);
  EXPECT_EQ(logs.settledLines("knownSystems[").size(), 3u);
  const auto pins = logs.settledLines("8995 more part(s) of pinnedCertificates cannot be read");
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_NE(pins[0].find("2 host(s) trust no certificate on first contact until they are mended (10.3.0.1, 10.3.0.0)"),
            std::string::npos)
      << pins[0];
  const auto walls = logs.settledLines("7 more part(s) of knownSystems cannot be read");
  ASSERT_EQ(walls.size(), 1u);
  EXPECT_NE(walls[0].find("no certificate is trusted on first contact"), std::string::npos) << walls[0];
  EXPECT_EQ(logs.settledLines("controlPort cannot be read").size(), 1u);
}

class ClientIdentityTest : public ::testing::Test {
 protected:
  test::ScopedAppFolders folders_{"identity"};
};

TEST_F(ClientIdentityTest, NewIdsAndLabelsHaveTheirForm) {
  const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::regex label("(Calm|Bright|Swift|Quiet|Bold|Clever|Warm|Cool|Lucky|Brave|Keen|Merry) "
                         "(Otter|Falcon|Maple|River|Comet|Cedar|Harbor|Meadow|Summit|Willow|Ember|Lark) "
                         "[0-9A-F]{2}");
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string v = newClientId();
    EXPECT_TRUE(std::regex_match(v, id)) << v;
    ids.insert(v);
    const std::string l = randomClientLabel();
    EXPECT_TRUE(std::regex_match(l, label)) << l;
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST_F(ClientIdentityTest, MadeOnceThenKept) {
  const ClientIdentity first = loadClientIdentity();
  EXPECT_FALSE(first.clientId.empty());
  EXPECT_FALSE(first.clientLabel.empty());
  const ClientIdentity second = loadClientIdentity();
  EXPECT_EQ(second.clientId, first.clientId);
  EXPECT_EQ(second.clientLabel, first.clientLabel);

  saveClientIdentity({first.clientId, "My Label"});
  EXPECT_EQ(loadClientIdentity().clientLabel, "My Label");
  EXPECT_EQ(loadClientIdentity().clientId, first.clientId);
}

TEST_F(ClientIdentityTest, AnIdentityWithoutItsIdOrLabelIsReplacedAndSaved) {
  const char* partial[] = {
      R"({"clientId":"keep-me","clientLabel":""})",
      R"({"clientId":"keep-me"})",
      R"({"clientLabel":"Label"})",
      "{}",
  };
  for (const char* text : partial) {
    writeText(identityFilePath(), text);
    ClientIdentity id;
    ASSERT_NO_THROW(id = loadClientIdentity()) << text;
    EXPECT_NE(id.clientId, "keep-me") << text;
    EXPECT_EQ(id.clientId.size(), 36u) << text;
    EXPECT_FALSE(id.clientLabel.empty()) << text;
    // The new identity is what the next start finds.
    const nlohmann::json saved = nlohmann::json::parse(readText(identityFilePath()), nullptr, false);
    EXPECT_EQ(saved.value("clientId", ""), id.clientId) << text;
  }
}

// Not JSON, not an object, or an id or label that is not a text: the file is
// kept as written, the run gets an identity of its own, the same at every
// load of the run.
TEST_F(ClientIdentityTest, AnIdentityFileThatDoesNotReadIsKeptAsWritten) {
  const char* damaged[] = {
      R"({"clientId":42,"clientLabel":"Label"})",
      R"({"clientId":"keep-me","clientLabel":null})",
      "not json",
      "[]",
  };
  for (const char* text : damaged) {
    writeText(identityFilePath(), text);
    ClientIdentity id;
    ASSERT_NO_THROW(id = loadClientIdentity()) << text;
    EXPECT_EQ(id.clientId.size(), 36u) << text;
    EXPECT_FALSE(id.clientLabel.empty()) << text;
    EXPECT_EQ(loadClientIdentity().clientId, id.clientId) << text;
    EXPECT_EQ(readText(identityFilePath()), text) << "written over";
  }
}

}  // namespace
}  // namespace halvit
