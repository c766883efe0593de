// Protected files of the session token and the site key: sealed on disk,
// read back whole, and an old file that survives a write that failed.
#include "wall/protected_files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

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

}  // namespace
}  // namespace halvit
