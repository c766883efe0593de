// libsecret is mapped only once a protection key is looked for, and a secret
// store module that does not load is as no Secret Service: even with an
// unlocked keyring on the bus, no key comes from it.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/private_session_bus.h"
#include "os/protection_keys.h"
#include "os/secret_store_loader.h"
#include "support/mapped_files.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

using testing::mappedFiles;

TEST(SecretStoreModule, LibsecretIsMappedOnlyOnceAKeyIsLookedFor) {
  for (const char* library : {"libsecret", "halvit-secret-store"})
    EXPECT_EQ(mappedFiles().find(library), std::string::npos) << library << " mapped before any key";
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.running());
  ASSERT_TRUE(bus.startUnlockedKeyring("test-password"));

  const fs::path bad = fs::temp_directory_path() / ("halvit-secret-store-" + std::to_string(::getpid()) + ".so");
  std::ofstream(bad) << "not a shared object\n";
  ::setenv("HALVIT_SECRET_STORE_MODULE", bad.c_str(), 1);
  std::string reason;
  EXPECT_EQ(loadSecretStoreModule(&reason), nullptr);
  EXPECT_NE(reason.find(bad.filename().string()), std::string::npos) << reason;
  EXPECT_TRUE(secretServiceKeys(true).empty());
  EXPECT_EQ(mappedFiles().find("libsecret"), std::string::npos);
  fs::remove(bad);

  // Tried again at the next look: the keyring then makes the key and holds it.
  ::unsetenv("HALVIT_SECRET_STORE_MODULE");
  const std::vector<ProtectionKey> made = secretServiceKeys(true);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(secretServiceKeys(false), made);
  EXPECT_NE(mappedFiles().find("/halvit-secret-store.so"), std::string::npos);
  EXPECT_NE(mappedFiles().find("/libsecret"), std::string::npos);
}

}  // namespace
}  // namespace halvit::os
