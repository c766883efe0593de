// Protected files of the session token and the site key: sealed on disk,
// read back whole, and an old file that survives a write that failed.
#include "wall/protected_files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "os/protected_data.h"
#include "support/log_capture.h"
#include "wall/app_folder.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProtectedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { os::setSecretServiceEnabledForTest(false); }
  test::ScopedAppFolders folders_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  testing::LogCapture log_{"protected-files"};
};

TEST_F(ProtectedFilesTest, WriteReadDelete) {
  EXPECT_EQ(protectedFilePath(kTokenFileName), (folders_.appFolder() / "token.bin").string());
  EXPECT_EQ(protectedFilePath(kSiteKeyFileName), (folders_.appFolder() / "siteKey.bin").string());
  EXPECT_EQ(readProtectedFile(kTokenFileName), "");

  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "tok-5f2a9c"));
  ASSERT_TRUE(writeProtectedFile(kSiteKeyFileName, "site key with spaces"));
  EXPECT_EQ(readProtectedFile(kTokenFileName), "tok-5f2a9c");
  EXPECT_EQ(readProtectedFile(kSiteKeyFileName), "site key with spaces");
  const std::string onDisk = readBytes(protectedFilePath(kTokenFileName));
  EXPECT_EQ(onDisk.find("tok-5f2a9c"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(protectedFilePath(kTokenFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "tok-2"));
  EXPECT_EQ(readProtectedFile(kTokenFileName), "tok-2");
  deleteProtectedFile(kTokenFileName);
  EXPECT_EQ(readProtectedFile(kTokenFileName), "");
  deleteProtectedFile(kTokenFileName);  // nothing there: nothing happens
  EXPECT_EQ(readProtectedFile(kSiteKeyFileName), "site key with spaces");
}

TEST_F(ProtectedFilesTest, EmptyOrDamagedFilesReadAsNothing) {
  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "tok"));
  const std::string blob = readBytes(protectedFilePath(kTokenFileName));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "tok"},
      {"cut", blob.substr(0, blob.size() / 2)},
      {"flipped", std::string(blob).replace(blob.size() - 3, 1, 1, static_cast<char>(~blob[blob.size() - 3]))},
  };
  for (const auto& c : cases) {
    std::ofstream(protectedFilePath(kTokenFileName), std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(readProtectedFile(kTokenFileName), "") << c.what;
    EXPECT_EQ(readProtectedFile(kTokenFileName), "") << c.what;
  }
  // One that cannot be opened is said, once for the run, with its path.
  EXPECT_EQ(log_.count(protectedFilePath(kTokenFileName) + " cannot be opened"), 1);
  // An empty secret is stored but reads as none.
  ASSERT_TRUE(writeProtectedFile(kTokenFileName, ""));
  EXPECT_EQ(readProtectedFile(kTokenFileName), "");
}

// A write that cannot complete (here: the file size limit) is a false
// result, and the file still holds the old secret.
TEST_F(ProtectedFilesTest, FailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "old-token"));
  const std::string before = readBytes(protectedFilePath(kTokenFileName));

  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = 24;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const bool written = writeProtectedFile(kTokenFileName, "a-new-and-much-longer-session-token");
  ::setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_FALSE(written);
  EXPECT_EQ(readBytes(protectedFilePath(kTokenFileName)), before);
  EXPECT_EQ(readProtectedFile(kTokenFileName), "old-token");
  for (const auto& e : fs::directory_iterator(folders_.appFolder()))
    EXPECT_NE(e.path().extension(), ".tmp") << "left behind: " << e.path();
}

TEST_F(ProtectedFilesTest, FallbackKeyIsLoggedOnceAndNoSecretIsLogged) {
  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "tok-secret-1"));
  ASSERT_TRUE(writeProtectedFile(kSiteKeyFileName, "site-secret-2"));
  EXPECT_EQ(log_.count("no unlocked Secret Service collection answered"), 1);
  EXPECT_EQ(log_.count(protectionKeyFilePath()), 1);
  EXPECT_EQ(log_.count("secret-"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(protectionKeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProtectedFilesTest, NamesThatAreNotPlainFileNamesAreRefused) {
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../token", "a/b", std::string("to\0ken", 6)}) {
    EXPECT_EQ(protectedFilePath(name), "") << name;
    EXPECT_FALSE(writeProtectedFile(name, "x")) << name;
    EXPECT_EQ(readProtectedFile(name), "") << name;
  }
}

// A sealed secret that is not this user's own file alone (a link, a hard
// link, another user's) is none of ours: it reads as nothing, even when it
// would unseal.
TEST_F(ProtectedFilesTest, ASecretThatIsNotTheUsersOwnFileReadsAsNothing) {
  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "planted"));
  const fs::path token = protectedFilePath(kTokenFileName);
  const fs::path elsewhere = folders_.appFolder().parent_path() / "elsewhere.bin";
  fs::copy_file(token, elsewhere);
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a symbolic link", [&] { fs::create_symlink(elsewhere, token); }},
      {"a hard link", [&] { fs::create_hard_link(elsewhere, token); }},
      {"another user's", [&] {
         fs::copy_file(elsewhere, token);
         ASSERT_EQ(::chown(token.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // only root can give a file away
    fs::remove(token);
    c.make();
    EXPECT_EQ(readProtectedFile(kTokenFileName), "");
  }
  fs::remove(token);
  fs::copy_file(elsewhere, token);
  EXPECT_EQ(readProtectedFile(kTokenFileName), "planted");
}

// Runs `work` in a child process; false when it has not ended within `limit`
// (it is then killed): a read that blocks shows as that.
bool endsWithin(std::chrono::seconds limit, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every file the protected secrets live in, and the key that seals them, is
// read as every kept file is: one that is no regular file (a FIFO, a
// folder) or larger than any the program writes is refused at once, without
// blocking, and said with its path and why; nothing is used from it.
TEST_F(ProtectedFilesTest, ASecretOrKeyThatIsNoFileOfOursIsSaidWithItsPathAndNeverBlocks) {
  ASSERT_TRUE(writeProtectedFile(kSiteKeyFileName, "site key"));
  const fs::path siteKey = protectedFilePath(kSiteKeyFileName);
  const fs::path keyFile = protectionKeyFilePath();
  ASSERT_TRUE(fs::exists(keyFile));
  const std::string sealed = readBytes(siteKey);
  const std::string key = readBytes(keyFile);
  const struct {
    const char* what;
    fs::path file;
    std::function<void(const fs::path&)> make;
    const char* said;
  } cases[] = {
      {"the site key, a FIFO", siteKey, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a file (a FIFO)"},
      {"the site key, a folder", siteKey, [](const fs::path& p) { fs::create_directory(p); }, "it is not a file (a folder)"},
      {"the site key, 8 GiB", siteKey,
       [](const fs::path& p) {
         std::ofstream(p) << "x";
         fs::resize_file(p, std::uintmax_t{8} << 30);
       },
       "it holds 8589934592 bytes"},
      {"the key, a FIFO", keyFile, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a file (a FIFO)"},
      {"the key, 8 GiB", keyFile,
       [](const fs::path& p) {
         std::ofstream(p) << "x";
         fs::resize_file(p, std::uintmax_t{8} << 30);
       },
       "it holds 8589934592 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(c.file);
    c.make(c.file);
    // In a child, as a run starting with the file so: a read that blocks is killed.
    const bool ended = endsWithin(std::chrono::seconds(10), [] { (void)readProtectedFile(kSiteKeyFileName); });
    EXPECT_TRUE(ended) << "blocked on " << c.file;
    if (ended) {
      EXPECT_EQ(readProtectedFile(kSiteKeyFileName), "");
    }
    std::size_t said = 0;
    for (const std::string& line : log_.settledLines(c.said)) said += line.find(c.file.string()) != std::string::npos;
    EXPECT_EQ(said, 1u) << c.file << " " << c.said;
    fs::remove_all(c.file);
    std::ofstream(siteKey, std::ios::binary) << sealed;
    std::ofstream(keyFile, std::ios::binary) << key;
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(readProtectedFile(kSiteKeyFileName), "site key");
}

}  // namespace
}  // namespace halvit
