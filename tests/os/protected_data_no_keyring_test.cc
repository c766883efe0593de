// A Secret Service that answers without an unlocked default collection (the
// keyring started on demand, never unlocked): nothing prompts or hangs, and
// the key falls back to the user-only key file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "os/private_session_bus.h"
#include "os/protected_data.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

TEST(ProtectedDataNoKeyringTest, FallsBackToTheKeyFile) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.running());
  const fs::path root = fs::temp_directory_path() / ("halvit-no-keyring-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto started = std::chrono::steady_clock::now();
  const SealedData sealed = protectData("session-token", root / "key");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(sealed.source, ProtectionKeySource::keyFile);
  EXPECT_TRUE(fs::exists(root / "key"));
  EXPECT_EQ(unprotectData(sealed.blob, root / "key").value_or(""), "session-token");
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvit::os
