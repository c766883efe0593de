/*
 * Checks that private files and folders end up open to their owner only, and that names leading
 * elsewhere are refused. Each test works on real files in its own scratch folder and reads modes
 * and contents back from the disk. Failures of openPrivateFile are negative errno values, while
 * the folder functions only return true or false.
 */
#include "os/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  auto p = fs::temp_directory_path() / ("halvit-private-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// lstat reads the name itself and does not follow a link. The mask keeps the set-id and sticky
// bits as well, so a stray one would fail the comparison.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Opens, writes "new" through the descriptor and closes; returns the result.
int openAndWrite(const fs::path& p, PrivateOpen how) {
  const int fd = openPrivateFile(p.c_str(), how);
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "new", 3), 3);
    // The descriptor must not pass to a program started with exec.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ::close(fd);
  }
  // Descriptor numbers vary, so success becomes 0 and can share one table column with the negative
  // errno values.
  return fd < 0 ? fd : 0;
}

// The victim is a readable file that the links point to. Whatever the open returns, its contents
// and mode must stay as they were, which catches code that truncates or changes the mode before it
// checks what it opened.
TEST(PrivateFiles, FilesAreOurOwnRegularFilesWithMode0600) {
  const auto dir = scratch("files");
  const auto victim = dir / "victim";
  struct Case {
    const char* what;
    PrivateOpen how;
    std::function<void(const fs::path&)> prepare;
    int result;            // 0 or -errno
    std::string contents;  // of the opened name afterwards
  };
  const Case cases[] = {
      {"new file", PrivateOpen::append, [](const fs::path&) {}, 0, "new"},
      {"existing file, append", PrivateOpen::append,
       [](const fs::path& p) {
         // Others may read the file at first, so the 0600 check further down shows that opening an
         // existing file also tightens its mode.
         writeText(p, "old");
         ::chmod(p.c_str(), 0644);
       },
       0, "oldnew"},
      {"existing file, truncate", PrivateOpen::truncate, [](const fs::path& p) { writeText(p, "old"); },
       0, "new"},
      {"existing file, create new", PrivateOpen::createNew,
       [](const fs::path& p) { writeText(p, "old"); }, -EEXIST, "old"},
      {"symbolic link", PrivateOpen::append,
       [&](const fs::path& p) { fs::create_symlink(victim, p); }, -ELOOP, "precious"},
      {"symbolic link, create new", PrivateOpen::createNew,
       [&](const fs::path& p) { fs::create_symlink(victim, p); }, -EEXIST, "precious"},
      {"dangling symbolic link", PrivateOpen::truncate,
       [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }, -ELOOP, ""},
      {"hard link", PrivateOpen::truncate,
       [&](const fs::path& p) { fs::create_hard_link(victim, p); }, -EPERM, "precious"},
  };
  for (const auto& c : cases) {
    // The victim is set up afresh for each row, so damage done in one row is not reported again in
    // the next.
    writeText(victim, "precious");
    ::chmod(victim.c_str(), 0644);
    const auto p = dir / "Log_x.log";
    // This removes the name from the row before. For a link only the link goes, not the victim.
    fs::remove(p);
    c.prepare(p);
    EXPECT_EQ(openAndWrite(p, c.how), c.result) << c.what;
    EXPECT_EQ(contents(victim), "precious") << c.what;
    EXPECT_EQ(modeOf(victim), 0644u) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(contents(p), c.contents) << c.what;
      EXPECT_EQ(modeOf(p), 0600u) << c.what;
    }
    // Opening a dangling link with plain create flags would make its target, so the target must
    // still be missing.
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << c.what;
  }
}

TEST(PrivateFiles, FifoOrFolderUnderTheNameFailsWithoutBlocking) {
  const auto dir = scratch("fifo");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // No reader: opening it for writing must neither block nor succeed.
  EXPECT_LT(openPrivateFile((dir / "pipe").c_str(), PrivateOpen::append), 0);
  fs::create_directory(dir / "folder");
  EXPECT_LT(openPrivateFile((dir / "folder").c_str(), PrivateOpen::append), 0);
  // An empty name is reported as not found.
  EXPECT_EQ(openPrivateFile("", PrivateOpen::append), -ENOENT);
}

TEST(PrivateFiles, FoldersAreCreated0700AndMadePrivate) {
  const auto dir = scratch("folders");
  ::chmod(dir.c_str(), 0755);
  // Both missing levels are created by one call, and the parent gets 0700 just as the last folder
  // does.
  EXPECT_TRUE(createPrivateFolders(dir / "a" / "b"));
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(dir), 0755u);  // folders that existed keep their mode

  ::chmod((dir / "a").c_str(), 0755);
  // Unlike the parent that createPrivateFolders passed through above, the folder named here is
  // tightened although it already existed: 0755 becomes 0700.
  EXPECT_TRUE(ensurePrivateFolder(dir / "a"));
  EXPECT_EQ(modeOf(dir / "a"), 0700u);

  writeText(dir / "file", "x");
  // A regular file under the name does not count as an existing folder, and nothing can be created
  // below one.
  EXPECT_FALSE(createPrivateFolders(dir / "file"));
  EXPECT_FALSE(ensurePrivateFolder(dir / "file" / "below"));
  EXPECT_FALSE(createPrivateFolders(fs::path()));
}

TEST(PrivateFiles, FolderOfAnotherUserIsNotPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const auto dir = scratch("owner");
  fs::create_directory(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ensurePrivateFolder(dir / "theirs"));
  writeText(dir / "their-file", "x");
  ASSERT_EQ(::chown((dir / "their-file").c_str(), 65534, 65534), 0);
  // Root may open this file whatever its mode, so the refusal comes from comparing owners and not
  // from the permission bits.
  EXPECT_EQ(openPrivateFile((dir / "their-file").c_str(), PrivateOpen::append), -EPERM);
}

}  // namespace
}  // namespace halvit::os
