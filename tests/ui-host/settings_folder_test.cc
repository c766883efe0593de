// The settings folder as a second local user leaves it, and as the user's
// own link flips while runs start, through the real program: a `stream`
// run dials a wall that shows a certificate other than the one the user's
// settings pin. Whatever folder the run finds, it trusts that certificate
// never, and writes nowhere but the folder it decided on.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/other_user.h"
#include "ui-host/child_process.h"
#include "wall/test_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::fileBytes;
using testing::writeFileBytes;

class Client : public testing::ClientProcess {
 public:
  Client(const test::TestWall& wall, const fs::path& configHome)
      : ClientProcess(HALVIT_CLIENT_EXE,
                      {"stream", "--signal", "wss://127.0.0.1:" + std::to_string(wall.port()), "--no-audio", "--fps",
                       "5"},
                      "settings-folder", configHome) {}
};

const std::string kOtherPin(64, 'a');

// Settings that pin another certificate for the wall: read, the wall's
// own is refused as a changed one.
void pinnedSettings(const fs::path& folder) {
  writeFileBytes(folder / "config.json",
                 R"({"pinnedCertificates": [{"host": "127.0.0.1", "certSha256": ")" + kOtherPin + R"("}]})");
}

fs::path freshRoot(const std::string& name) {
  const fs::path root = fs::temp_directory_path() / ("halvit-settings-folder-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755));
  return root;
}

// What a run may say and do, whatever it found: it never takes the wall's
// certificate, and the folders it may not use stay as they are.
void trustedNothing(const Client& run, int exitCode) {
  const std::string err = run.err();
  EXPECT_EQ(exitCode, 2) << err;
  EXPECT_EQ(err.find("pinned on first contact"), std::string::npos) << err;
  EXPECT_EQ(err.find("holds for this run only"), std::string::npos) << err;
}

struct Layout {
  std::string name;
  // Makes the layout under the root; returns the roaming folder.
  std::function<fs::path(const fs::path& root)> make;
  std::string said;  // the refusal, "{root}" standing for the root
};

// Another user's link on the way to the settings, or another user's
// folder the way passes through, re-pointed at an empty folder of the
// user's: the run refuses the folder, says where and why, trusts no
// certificate and writes nothing there.
TEST(SettingsFolder, AnotherUsersLinkOnTheWayIsRefusedAndTrustsNothing) {
  if (!testing::canActAsOtherUser()) GTEST_SKIP() << testing::kNoOtherUser;
  test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
  // A team machine: the user and another user in one group.
  testing::LocalAccounts accounts;
  const std::string theirs = accounts.group();
  const std::string other = accounts.user(theirs);
  const std::string shared = accounts.group({::getpwuid(::geteuid())->pw_name, other});
  ASSERT_FALSE(theirs.empty() || other.empty() || shared.empty()) << "the accounts could not be made";
  const Layout layouts[] = {
      {"the roaming folder writable by a group with another user in it, who moved the pinned settings away",
       [&](const fs::path& root) {
         fs::create_directories(root / "config" / "HalvitDeck" / "source-client");
         pinnedSettings(root / "config" / "HalvitDeck" / "source-client");
         EXPECT_EQ(::chown((root / "config").c_str(), static_cast<uid_t>(-1), testing::LocalAccounts::gidOf(shared)), 0);
         fs::permissions(root / "config", fs::perms(0770));
         EXPECT_TRUE(testing::asUser(testing::LocalAccounts::uidOf(other), testing::LocalAccounts::gidOf(theirs),
                                     {testing::LocalAccounts::gidOf(shared)}, [&] {
                                       return ::rename((root / "config" / "HalvitDeck").c_str(),
                                                       (root / "config" / "HalvitDeck.old").c_str()) == 0;
                                     }));
         return root / "config";
       },
       "{root}/config can be written by other users of the group " + shared},
      {"the product folder linked through another user's link in a sticky folder",
       [](const fs::path& root) {
         fs::create_directory(root / "sticky");
         fs::permissions(root / "sticky", fs::perms(01777));
         EXPECT_TRUE(testing::asOtherUser(
             [&] { return ::symlink((root / "empty").c_str(), (root / "sticky" / "hd").c_str()) == 0; }));
         fs::create_directories(root / "config");
         fs::create_directory_symlink(root / "sticky" / "hd", root / "config" / "HalvitDeck");
         return root / "config";
       },
       "{root}/config/HalvitDeck is a symbolic link: {root}/sticky/hd belongs to another user"},
      {"the roaming folder linked into an open folder where another user made HalvitDeck",
       [](const fs::path& root) {
         fs::create_directory(root / "open");
         fs::permissions(root / "open", fs::perms(0777));
         EXPECT_TRUE(testing::asOtherUser(
             [&] { return ::symlink((root / "empty").c_str(), (root / "open" / "HalvitDeck").c_str()) == 0; }));
         fs::create_directory_symlink(root / "open", root / "cfg");
         return root / "cfg";
       },
       "{root}/cfg is a symbolic link: {root}/open can be written by other users"},
  };
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path root = freshRoot("other-" + std::to_string(n++));
    fs::create_directory(root / "empty");
    fs::permissions(root / "empty", fs::perms(0700));
    const fs::path roaming = layout.make(root);
    const std::size_t hellos = wall.messagesOfType("hello").size();
    Client run(wall, roaming);
    ASSERT_TRUE(run.spawned());
    const int exitCode = run.wait(30s);
    trustedNothing(run, exitCode);
    std::string said = layout.said;
    for (auto at = said.find("{root}"); at != std::string::npos; at = said.find("{root}")) said.replace(at, 6, root.string());
    EXPECT_NE(run.err().find(said), std::string::npos) << said << "\n" << run.err();
    EXPECT_TRUE(fs::is_empty(root / "empty")) << "written into the folder another user pointed at";
    EXPECT_EQ(wall.messagesOfType("hello").size(), hellos);
    fs::remove_all(root);
  }
}

// The user's own link, flipped back and forth between the user's dotfile
// folder (which pins another certificate) and a folder others can write
// (refused), while runs start: each run reads the pin and refuses the
// wall's certificate, or refuses the folder; none takes the certificate,
// and none writes into the refused folder or over the pin.
TEST(SettingsFolder, ALinkFlippedWhileRunsStartNeverTrustsTheWall) {
  test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
  const fs::path root = freshRoot("flipped");
  const fs::path good = root / "dot" / "halvit";
  fs::create_directories(good / "source-client");
  pinnedSettings(good / "source-client");
  fs::permissions(root / "dot", fs::perms(0755));
  fs::create_directories(root / "open" / "bad" / "source-client");
  fs::permissions(root / "open", fs::perms(0777));
  fs::create_directories(root / "config");
  const fs::path link = root / "config" / "HalvitDeck";
  fs::create_directory_symlink(good, link);
  const std::string pin = fileBytes(good / "source-client" / "config.json");

  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    const fs::path next = root / "config" / "next";
    for (bool toGood = false; flipping.load(); toGood = !toGood) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_directory_symlink(toGood ? good : root / "open" / "bad", next, ec);
      fs::rename(next, link, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr int kRuns = 24, kAtOnce = 4;
  int refusedFolder = 0, refusedCertificate = 0;
  for (int started = 0; started < kRuns; started += kAtOnce) {
    std::vector<std::unique_ptr<Client>> runs;
    for (int i = 0; i < kAtOnce; ++i) runs.push_back(std::make_unique<Client>(wall, root / "config"));
    for (auto& run : runs) {
      ASSERT_TRUE(run->spawned());
      const int exitCode = run->wait(30s);
      trustedNothing(*run, exitCode);
      const std::string err = run->err();
      refusedFolder += err.find("can be written by other users") != std::string::npos;
      refusedCertificate += err.find("does not match the one pinned for 127.0.0.1") != std::string::npos;
    }
  }
  flipping = false;
  flipper.join();
  std::printf("[          ] %d runs refused the folder, %d refused the certificate\n", refusedFolder,
              refusedCertificate);
  EXPECT_EQ(refusedFolder + refusedCertificate, kRuns);
  EXPECT_TRUE(fs::is_empty(root / "open" / "bad" / "source-client")) << "written into the refused folder";
  EXPECT_EQ(fileBytes(good / "source-client" / "config.json"), pin);
  EXPECT_TRUE(wall.messagesOfType("hello").empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvit
