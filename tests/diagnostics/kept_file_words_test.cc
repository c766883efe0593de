// What a refused kept file is said as: what is wrong with it in the words
// that tell the user what to mend, whoever the user is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "diagnostics/atomic_file.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

// Another user's file in the user's own folder, closed to the user: the
// open is denied, and what is said is whose it is, not "Permission denied".
// Needs root to make a second user's view; skipped otherwise.
TEST(KeptFileWords, AnotherUsersFileClosedToTheUserIsSaidAsAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as a second user (uid 65534)";
  const fs::path dir = testing::freshFolder("kept-file-owner") / "source-client";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.parent_path().c_str(), 0755), 0);
  const fs::path file = dir / "config.json";
  std::ofstream(file) << "{}";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);  // root's, closed to everyone else
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(2);
    const KeptFileRead read = readKeptFile(file.string());
    const std::string problem = read.state == KeptFileRead::State::refused ? read.problem : "read";
    (void)!::write(said[1], problem.data(), problem.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string problem;
  char buffer[512];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) problem.append(buffer, static_cast<std::size_t>(n));
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(problem, "it belongs to another user (uid 0)");
}

// A file with a second name is refused with how to give it one of its own.
TEST(KeptFileWords, AHardLinkIsSaidWithHowToMendIt) {
  const fs::path dir = testing::freshFolder("kept-file-link");
  std::ofstream(dir / "elsewhere.json") << "{}";
  fs::create_hard_link(dir / "elsewhere.json", dir / "config.json");
  const KeptFileRead read = readKeptFile((dir / "config.json").string());
  ASSERT_EQ(read.state, KeptFileRead::State::refused);
  EXPECT_EQ(read.problem,
            "it has another name elsewhere (a hard link): a file the program keeps has one name only - to mend it, "
            "copy the file and move the copy over it");
  EXPECT_EQ(read.reason.key,
            "{path} has another name elsewhere (a hard link): a file the program keeps has one name only. To mend "
            "it, copy the file and move the copy over it.");
  // Mended as said, it reads.
  fs::copy_file(dir / "config.json", dir / "config.json.copy");
  fs::rename(dir / "config.json.copy", dir / "config.json");
  EXPECT_EQ(readKeptFile((dir / "config.json").string()).state, KeptFileRead::State::read);
}

}  // namespace
}  // namespace halvit
