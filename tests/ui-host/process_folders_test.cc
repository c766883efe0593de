// The folders a run of the real program writes to, as a user's machine may
// offer them: a log folder that is a link, a read-only home, a full disk.
// Each is said once, with the path and the reason, and nothing is written
// through a path the program refused.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/loopback.h"
#include "ui-host/child_process.h"
#include "wall/test_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kDiscoveryTestNetworkVariable[] = "HALVIT_DISCOVERY_TEST_NETWORK";

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// discover on a loopback test network where nothing answers: a short run
// that logs, whatever the machine's interfaces.
void quietNetwork() {
  const std::string network = "interface=127.0.0.1/255.255.255.0;group=127.0.0.2;port=" +
                              std::to_string(test::unusedLoopbackPort());
  ::setenv(kDiscoveryTestNetworkVariable, network.c_str(), 1);
}

bool mountNamespaces() { return std::system("unshare -m true 2>/dev/null") == 0; }

// The log folder is a link to another folder: the log refuses it, says so
// once, and a crash then writes no dump, there or anywhere.
TEST(ProcessFolders, ACrashWritesNoDumpThroughARefusedLogFolder) {
  test::TestWall wall;
  const fs::path base = testing::freshFolder("linked-log-folder");
  const fs::path target = base / "elsewhere";
  fs::create_directories(target);
  fs::create_directories(base / "root");
  fs::create_directory_symlink(target, base / "root" / "feedlink-client");
  testing::ChildProcess client(
      HALVIT_CLIENT_EXE, {"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio"},
      "linked-log", {.beforeSpawn = [&base](const fs::path&) {
        ::setenv("HALVIT_DECK_LOG_DIR", (base / "root").c_str(), 1);
      }});
  ::unsetenv("HALVIT_DECK_LOG_DIR");
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  client.signal(SIGSEGV);
  EXPECT_EQ(client.wait(20s), -1) << client.err();  // ended by the signal
  const std::string err = client.err();
  const std::string refused = "halvit::log::init failed: " + (base / "root" / "feedlink-client").string() +
                              " is not a folder of this user's alone: it is a symbolic link\n";
  EXPECT_EQ(occurrences(err, refused), 1u) << err;
  EXPECT_NE(err.find("[crash] handler installed (dumps -> )"), std::string::npos) << err;
  EXPECT_NE(err.find("[crash] unhandled signal SIGSEGV"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(target)) << "written through the refused link";
  EXPECT_EQ(err.find(".dmp"), std::string::npos) << err;
}

// A home the program cannot write: which folder, and why.
TEST(ProcessFolders, AReadOnlyHomeSaysWhichFolderAndWhy) {
  if (!mountNamespaces()) GTEST_SKIP() << "no mount namespaces here";
  const fs::path home = testing::freshFolder("read-only-home");
  testing::ChildProcess run(
      "/usr/bin/unshare",
      {"-m", "sh", "-c", "mount --bind -o ro \"$HOME\" \"$HOME\" && exec \"$0\" discover", HALVIT_CLIENT_EXE},
      "read-only-home", {.beforeSpawn = [&home](const fs::path&) {
        for (const char* v : {"HALVIT_DECK_LOG_DIR", "PUBLIC", "PROGRAMDATA", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
          ::unsetenv(v);
        ::setenv("HOME", home.c_str(), 1);
        quietNetwork();
      }});
  ASSERT_TRUE(run.spawned());
  EXPECT_EQ(run.wait(30s), 1) << run.err();
  const std::string err = run.err();
  const std::string said = "halvit::log::init failed: no folder for the log files: cannot create " +
                           (home / ".local").string() + " (Read-only file system)\n";
  EXPECT_EQ(occurrences(err, said), 1u) << err;
  EXPECT_TRUE(fs::is_empty(home));
}

// A full disk under the log folder: said once in the program's words, not a
// library line every second; the run goes on and ends as it would.
TEST(ProcessFolders, AFullDiskIsSaidOnce) {
  if (!mountNamespaces()) GTEST_SKIP() << "no mount namespaces here";
  const fs::path root = testing::freshFolder("full-disk");
  // A tiny file system, filled to the last block before the program starts.
  const std::string script =
      "mount -t tmpfs -o size=64k,mode=0700 none \"$HALVIT_DECK_LOG_DIR\" && "
      "dd if=/dev/zero of=\"$HALVIT_DECK_LOG_DIR/fill\" bs=4k 2>/dev/null; exec \"$0\" discover";
  testing::ChildProcess run("/usr/bin/unshare", {"-m", "sh", "-c", script, HALVIT_CLIENT_EXE}, "full-disk",
                            {.beforeSpawn = [&root](const fs::path&) {
                              ::setenv("HALVIT_DECK_LOG_DIR", root.c_str(), 1);
                              quietNetwork();
                            }});
  ::unsetenv("HALVIT_DECK_LOG_DIR");
  ASSERT_TRUE(run.spawned());
  EXPECT_EQ(run.wait(30s), 1) << run.err();
  const std::string err = run.err();
  EXPECT_EQ(occurrences(err, "halvit::log: the log files cannot be written ("), 1u) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  EXPECT_EQ(err.find("LOG ERROR"), std::string::npos) << err;
  EXPECT_NE(run.out().find("probes sent: "), std::string::npos) << run.out();
}

// A HOME that is not an absolute path would move the program's files with
// the folder a run starts in: it is said, and not used.
TEST(ProcessFolders, ARelativeHomeIsSaidAndNotUsed) {
  const fs::path base = testing::freshFolder("relative-home");
  const char* home = std::getenv("HOME");
  const std::string kept = home ? home : "";
  testing::ChildProcess run(HALVIT_CLIENT_EXE, {"discover"}, "relative-home", {.beforeSpawn = [&base](const fs::path& dir) {
                              ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
                              ::setenv("HOME", "rel-home", 1);
                              for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
                                ::setenv(v, (base / v).c_str(), 1);
                              quietNetwork();
                            }});
  ::setenv("HOME", kept.c_str(), 1);
  for (const char* v : {"HALVIT_DECK_LOG_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
  ASSERT_TRUE(run.spawned());
  EXPECT_EQ(run.wait(30s), 1) << run.err();
  const std::string err = run.err();
  EXPECT_EQ(occurrences(err, "folders: HOME is \"rel-home\", not an absolute path: it is not used"), 1u) << err;
  EXPECT_FALSE(fs::exists(fs::current_path() / "rel-home"));
}

}  // namespace
}  // namespace halvit
