// Sealed secrets under the fallback key file (no Secret Service asked): the
// blob round-trips, any damage or another key reads as nothing, and the key
// file is the user's alone.
#include "os/protected_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace halvit::os
