// A Secret Service whose login keyring is locked (a desktop whose keyring was
// not unlocked at login): nothing asks the user to unlock it, and the key
// falls back to the user-only key file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "os/private_session_bus.h"
#include "os/protected_data.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

TEST(ProtectedDataLockedKeyringTest, FallsBackWithoutPrompting) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.running());
  ASSERT_TRUE(bus.startUnlockedKeyring("test-password"));
  ASSERT_TRUE(bus.lockKeyring());
  const fs::path root = fs::temp_directory_path() / ("halvit-locked-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto started = std::chrono::steady_clock::now();
  const SealedData sealed = protectData("session-token", root / "key");
  // Well inside the limit after which a call that waits for an unlock is cut.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(sealed.source, ProtectionKeySource::keyFile);
  EXPECT_EQ(unprotectData(sealed.blob, root / "key").value_or(""), "session-token");
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvit::os
