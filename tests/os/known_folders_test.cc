#include "os/known_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace halvit::os {
namespace {

TEST(KnownFolders, XdgVariablesWinOverHome) {
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(roamingAppDataFolder(), std::filesystem::path("/cfg"));
  EXPECT_EQ(localAppDataFolder(), std::filesystem::path("/home/someone/.local/share"));
  // Relative XDG values are invalid and ignored.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(roamingAppDataFolder(), std::filesystem::path("/home/someone/.config"));
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(localStateFolder(), std::filesystem::path("/home/someone/.local/state"));
  setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(localStateFolder(), std::filesystem::path("/state"));
  setenv("XDG_STATE_HOME", "state", 1);
  EXPECT_EQ(localStateFolder(), std::filesystem::path("/home/someone/.local/state"));
}

}  // namespace
}  // namespace halvit::os
