// Sealed secrets under the fallback key file (no Secret Service asked): the
// blob round-trips, any damage or another key reads as nothing, and the key
// file is the user's alone.
#include "os/protected_data.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "os/protection_keys.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

class ProtectedDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSecretServiceEnabledForTest(false);
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path keyFile(const std::string& name = "key") const { return root_ / "deep" / "folder" / name; }

  fs::path root_ = fs::temp_directory_path() / ("halvit-protected-" + std::to_string(::getpid()));
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(ProtectedDataTest, RoundTripUnderAUserOnlyKeyFile) {
  for (const std::string secret : {std::string("session-token-123"), std::string(),
                                   std::string("bin\0ary\xff", 8), std::string(5000, 'x')}) {
    const SealedData sealed = protectData(secret, keyFile());
    ASSERT_FALSE(sealed.blob.empty());
    EXPECT_EQ(sealed.source, ProtectionKeySource::keyFile);
    if (secret.size() > 4) EXPECT_EQ(sealed.blob.find(secret), std::string::npos);
    EXPECT_EQ(unprotectData(sealed.blob, keyFile()).value_or("<none>"), secret);
  }
  EXPECT_EQ(fs::file_size(keyFile()), 32u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(modeOf(keyFile().parent_path()), 0700u);
  // Each seal draws a fresh nonce.
  EXPECT_NE(protectData("same", keyFile()).blob, protectData("same", keyFile()).blob);
}

TEST_F(ProtectedDataTest, DamagedOrForeignBlobsReadAsNothing) {
  const std::string blob = protectData("the secret", keyFile()).blob;
  ASSERT_FALSE(blob.empty());
  EXPECT_FALSE(unprotectData("", keyFile()));
  EXPECT_FALSE(unprotectData("not a blob at all, just text", keyFile()));
  EXPECT_FALSE(unprotectData(blob.substr(0, blob.size() - 1), keyFile()));
  EXPECT_FALSE(unprotectData(blob.substr(0, 20), keyFile()));
  // Every byte is covered: magic, key source, key id, nonce, ciphertext, tag.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(unprotectData(bad, keyFile())) << "byte " << i;
  }
  // Another user's (or machine's) key cannot open it, and a missing key
  // file is not made by a read.
  EXPECT_TRUE(protectData("other", keyFile("other")).source == ProtectionKeySource::keyFile);
  EXPECT_FALSE(unprotectData(blob, keyFile("other")));
  EXPECT_FALSE(unprotectData(blob, keyFile("never-made")));
  EXPECT_FALSE(fs::exists(keyFile("never-made")));
}

// A key file others could read, or one that is not a key, is never used.
TEST_F(ProtectedDataTest, UnsafeKeyFilesAreRefused) {
  fs::create_directories(keyFile().parent_path());
  struct Case {
    const char* name;
    std::string content;
    fs::perms perms;
  } cases[] = {
      {"group-readable", std::string(32, 'k'), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"world-readable", std::string(32, 'k'), fs::perms::owner_read | fs::perms::others_read},
      {"short", std::string(31, 'k'), fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& c : cases) {
    const fs::path p = keyFile(c.name);
    std::ofstream(p, std::ios::binary) << c.content;
    fs::permissions(p, c.perms);
    const SealedData sealed = protectData("x", p);
    EXPECT_TRUE(sealed.blob.empty()) << c.name;
    EXPECT_EQ(sealed.source, ProtectionKeySource::none) << c.name;
    EXPECT_EQ(fs::file_size(p), c.content.size()) << c.name << " must be left alone";
  }
  fs::create_symlink(keyFile("target"), keyFile("link"));
  EXPECT_TRUE(protectData("x", keyFile("link")).blob.empty());
  EXPECT_FALSE(fs::exists(keyFile("target")));
}

// One process of a round: waits for the start, then runs `work`, which
// writes the key it ended with (32 bytes) to `out`; its exit code is its
// answer.
pid_t startProcess(int start, int out, const std::function<int(int out)>& work) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  char go = 0;
  ::_exit(::read(start, &go, 1) == 1 ? work(out) : 9);
}

int exitCode(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two processes make the key while a third reads it, many rounds, as the
// window and `discover` may start together: one key wins and all three
// have it, and the reader never finds it under two names (a hard link it
// must refuse) or part-written. On a file system without an atomic
// no-replace rename too.
TEST_F(ProtectedDataTest, AKeyMadeWhileReadIsOneKeyUnderOneName) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "without RENAME_NOREPLACE" : "with RENAME_NOREPLACE");
    renameWithoutNoReplaceForTest(fallback);
    for (int round = 0; round < 20; ++round) {
      fs::remove_all(root_);
      fs::create_directories(keyFile().parent_path());
      int start[2], keys[2];
      ASSERT_EQ(::pipe(start), 0);
      ASSERT_EQ(::pipe(keys), 0);
      const auto maker = [this](int out) {
        KeyFileProblem problem;
        const auto key = keyFileKey(keyFile(), true, problem);
        return key && ::write(out, key->data(), key->size()) == 32 ? 0 : 1;
      };
      const auto reader = [this](int out) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
          KeyFileProblem problem;
          if (const auto key = keyFileKey(keyFile(), false, problem))
            return ::write(out, key->data(), key->size()) == 32 ? 0 : 1;
          if (problem.why == KeyFileProblem::Why::refused && problem.refusal.why == KeptFileRefusal::Why::hardLink)
            return 2;
          if (problem.why != KeyFileProblem::Why::none) return 3;
        }
        return 4;
      };
      const pid_t children[] = {startProcess(start[0], keys[1], reader), startProcess(start[0], keys[1], maker),
                                startProcess(start[0], keys[1], maker)};
      ASSERT_EQ(::write(start[1], "xxx", 3), 3);
      ::close(start[0]);
      ::close(start[1]);
      ::close(keys[1]);
      // 0: read the key; 2: refused it as a hard link; 3: refused it else; 4: never found it.
      EXPECT_EQ(exitCode(children[0]), 0) << "round " << round;
      EXPECT_EQ(exitCode(children[1]), 0) << "round " << round;
      EXPECT_EQ(exitCode(children[2]), 0) << "round " << round;
      std::string got(96, '\0');
      std::size_t read = 0;
      for (ssize_t n; read < got.size() && (n = ::read(keys[0], got.data() + read, got.size() - read)) > 0;)
        read += static_cast<std::size_t>(n);
      ::close(keys[0]);
      ASSERT_EQ(read, 96u) << "round " << round;
      EXPECT_EQ(got.substr(0, 32), got.substr(32, 32)) << "round " << round;
      EXPECT_EQ(got.substr(0, 32), got.substr(64, 32)) << "round " << round;
      if (HasFailure()) break;
    }
  }
  renameWithoutNoReplaceForTest(false);
}

}  // namespace
}  // namespace halvit::os
