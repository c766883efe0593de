#include "os/known_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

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

// A home named by a relative path would move with the folder a run starts
// in (and a run started elsewhere would pin afresh): it is not used, as a
// relative XDG variable is not, and both are there to be said.
TEST(KnownFolders, ARelativeHomeIsNotUsed) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/');
  const std::filesystem::path home = pw->pw_dir;
  for (const char* relative : {"home", "./home", "../home", "~"}) {
    SCOPED_TRACE(relative);
    setenv("HOME", relative, 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("XDG_DATA_HOME", "data", 1);
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(homeFolder(), home);
    EXPECT_EQ(roamingAppDataFolder(), home / ".config");
    EXPECT_EQ(localAppDataFolder(), home / ".local/share");
    const auto ignored = ignoredFolderVariables();
    ASSERT_EQ(ignored.size(), 2u);
    EXPECT_EQ(ignored[0].name, "HOME");
    EXPECT_EQ(ignored[0].value, relative);
    EXPECT_EQ(ignored[1].name, "XDG_DATA_HOME");
    EXPECT_EQ(ignored[1].value, "data");
  }
  setenv("HOME", "/home/someone", 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(ignoredFolderVariables().empty());
}

}  // namespace
}  // namespace halvit::os
