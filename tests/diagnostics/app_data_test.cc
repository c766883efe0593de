#include "diagnostics/app_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "support/log_capture.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each case gets its own roaming folder: the migration runs once per folder.
fs::path roaming(const std::string& name) {
  const auto r = testing::freshFolder("appdata-" + name);
  ::setenv("XDG_CONFIG_HOME", r.c_str(), 1);
  return r;
}

TEST(AppData, CreatesTheFolderAndReturnsTheSameTextEachTime) {
  const auto r = roaming("plain");
  const std::string dir = appDataDir();
  EXPECT_EQ(dir, (r / "HalvitDeck" / "source-client").string());
  EXPECT_TRUE(fs::is_directory(dir));
  // Settings and the protected token live here: the user's alone.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(r / "HalvitDeck").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(appDataDir(), dir);
  EXPECT_EQ(appFolderName(), "source-client");
}

// A folder left open (by hand, or by an older version) is closed at the
// first call; a link in it keeps its target as it is.
TEST(AppData, AnOpenFolderAndItsFilesAreClosed) {
  const auto r = roaming("open");
  const auto app = r / "HalvitDeck" / "source-client";
  write(app / "config.json", "{}");
  write(app / "cache" / "x", "x");
  write(r / "elsewhere", "y");
  fs::create_symlink(r / "elsewhere", app / "link");
  const auto open = fs::perms::all;
  fs::permissions(app, open);
  fs::permissions(app / "config.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::group_write | fs::perms::others_read |
                                           fs::perms::others_write);
  fs::permissions(app / "cache", open);
  fs::permissions(r / "elsewhere", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(appDataDir(), app.string());
  EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(app / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(app / "cache").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(r / "elsewhere").permissions() & fs::perms::others_read, fs::perms::others_read);
}

// A folder the program owns that is a link, or another user's, holds
// nothing of ours: no folder is given, the reason is said with the path,
// and the folder it leads to is left as it was.
TEST(AppData, AFolderThatIsALinkOrAnotherUsersIsRefused) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& roaming, const fs::path& other)> make;  // the refused folder
    std::string why;
  };
  const Case cases[] = {
      {"app-link",
       [](const fs::path& r, const fs::path& other) {
         fs::create_directories(r / "HalvitDeck");
         fs::create_directory_symlink(other, r / "HalvitDeck" / "source-client");
         return r / "HalvitDeck" / "source-client";
       },
       "is a symbolic link"},
      {"product-link",
       [](const fs::path& r, const fs::path& other) {
         fs::create_directories(other / "source-client");
         fs::create_directory_symlink(other, r / "HalvitDeck");
         return r / "HalvitDeck";
       },
       "is a symbolic link"},
      {"another-user",
       [](const fs::path& r, const fs::path&) {
         const fs::path app = r / "HalvitDeck" / "source-client";
         fs::create_directories(app);
         fs::permissions(app, fs::perms::all);
         if (::geteuid() == 0 && ::chown(app.c_str(), 65534, 65534) != 0) return fs::path();
         return app;
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another-user" && ::geteuid() != 0) continue;  // only root can give a folder away
    testing::LogCapture logs("appdata-log-" + c.name);
    const auto r = roaming("refused-" + c.name);
    const auto other = r / "other";
    fs::create_directories(other);
    fs::permissions(other, fs::perms::all);
    const fs::path refused = c.make(r, other);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(appDataDir(), "");
    EXPECT_EQ(appDataDirProblem().rfind(refused.string() + " " + c.why + ": nothing is kept in it", 0), 0u)
        << appDataDirProblem();
    EXPECT_EQ(logs.settledLines(refused.string() + " " + c.why).size(), 1u);
    EXPECT_EQ(fs::status(other).permissions() & fs::perms::all, fs::perms::all);
    EXPECT_FALSE(fs::exists(other / "source-client" / "config.json"));
    if (c.name == "another-user") EXPECT_EQ(fs::status(refused).permissions() & fs::perms::all, fs::perms::all);
  }
  // Mended: the folder is given again.
  const auto r = roaming("refused-mended");
  EXPECT_EQ(appDataDir(), (r / "HalvitDeck" / "source-client").string());
  EXPECT_EQ(appDataDirProblem(), "");
}

// A file of the folder with another name elsewhere (a hard link) keeps the
// other name's mode: closing ours would open or close theirs.
TEST(AppData, AHardLinkedFileKeepsTheOtherNamesMode) {
  const auto r = roaming("hardlink");
  const auto app = r / "HalvitDeck" / "source-client";
  write(r / "shared.json", "{}");
  fs::create_directories(app);
  fs::create_hard_link(r / "shared.json", app / "config.json");
  const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(r / "shared.json", shared);
  EXPECT_EQ(appDataDir(), app.string());
  EXPECT_EQ(fs::status(r / "shared.json").permissions() & fs::perms::all, shared);
}

TEST(AppData, NewerFilesWinAndOlderFolderStaysWhenNotEmpty) {
  const auto r = roaming("conflict");
  write(r / "Halvit/source-client/config.json", "old");
  write(r / "Halvit/source-client/token.bin", "tok");
  write(r / "HalvitDeck/source-client/config.json", "new");
  const fs::path app = appDataDir();
  EXPECT_EQ(read(app / "config.json"), "new");
  EXPECT_EQ(read(app / "token.bin"), "tok");
  EXPECT_FALSE(fs::exists(r / "Halvit/source-client/token.bin"));
  EXPECT_EQ(read(r / "Halvit/source-client/config.json"), "old");
}

TEST(AppData, OlderFolderOfFilesIsMovedAndRemovedWithItsParent) {
  const auto r = roaming("all");
  write(r / "Halvit/source-client/identity.json", "id");
  write(r / "Halvit/source-client/sessions.json", "s");
  const fs::path app = appDataDir();
  EXPECT_EQ(read(app / "identity.json"), "id");
  EXPECT_EQ(read(app / "sessions.json"), "s");
  EXPECT_FALSE(fs::exists(r / "Halvit"));
}

TEST(AppData, SubFoldersStayAndKeepTheOlderFolder) {
  const auto r = roaming("sub");
  write(r / "Halvit/source-client/videos/a.mp4", "v");
  write(r / "Halvit/source-client/config.json", "c");
  const fs::path app = appDataDir();
  EXPECT_EQ(read(app / "config.json"), "c");
  EXPECT_TRUE(fs::exists(r / "Halvit/source-client/videos/a.mp4"));
  EXPECT_FALSE(fs::exists(app / "videos"));
}

TEST(AppData, MigrationRunsOncePerRun) {
  const auto r = roaming("once");
  write(r / "Halvit/source-client/a.json", "a");
  write(r / "Halvit/source-client/videos/keep", "k");  // keeps the folder alive
  const fs::path app = appDataDir();
  write(r / "Halvit/source-client/late.json", "late");
  EXPECT_EQ(appDataDir(), app.string());
  EXPECT_TRUE(fs::exists(app / "a.json"));
  EXPECT_FALSE(fs::exists(app / "late.json"));
}

TEST(AppData, ConcurrentFirstCallsMigrateOnce) {
  const auto r = roaming("concurrent");
  for (int i = 0; i < 50; ++i) write(r / "Halvit/source-client" / ("f" + std::to_string(i)), "x");
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { results[t] = appDataDir(); });
  for (auto& t : threads) t.join();
  for (const auto& res : results) EXPECT_EQ(res, results[0]);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(fs::exists(fs::path(results[0]) / ("f" + std::to_string(i))));
  EXPECT_FALSE(fs::exists(r / "Halvit"));
}

}  // namespace
}  // namespace halvit
