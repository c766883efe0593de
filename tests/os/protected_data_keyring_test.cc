// Sealed secrets with an unlocked Secret Service on a bus of the test's own:
// the key lives there, no key file is made, and blobs sealed under either
// key stay readable.
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/private_session_bus.h"
#include "os/protected_data.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

TEST(ProtectedDataKeyringTest, KeyHeldByTheSecretService) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.running());
  ASSERT_TRUE(bus.startUnlockedKeyring("test-password"));
  const fs::path root = fs::temp_directory_path() / ("halvit-keyring-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path keyFile = root / "key";

  const SealedData sealed = protectData("session-token", keyFile);
  ASSERT_EQ(sealed.source, ProtectionKeySource::secretService);
  EXPECT_FALSE(fs::exists(keyFile));
  EXPECT_EQ(unprotectData(sealed.blob, keyFile).value_or(""), "session-token");
  // One key for every seal.
  EXPECT_EQ(protectData("again", keyFile).source, ProtectionKeySource::secretService);

  // Sealed while the Secret Service is not asked: the key file holds that key,
  // and blobs of both keys stay readable.
  setSecretServiceEnabledForTest(false);
  const SealedData fallback = protectData("fallback", keyFile);
  ASSERT_EQ(fallback.source, ProtectionKeySource::keyFile);
  setSecretServiceEnabledForTest(true);
  EXPECT_EQ(unprotectData(fallback.blob, keyFile).value_or(""), "fallback");
  EXPECT_EQ(unprotectData(sealed.blob, keyFile).value_or(""), "session-token");
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvit::os
