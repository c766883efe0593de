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

// A folder left open to others' reads (by hand, or by an older version) is
// closed at the first call, and so are the folders and files in it; a link
// in it keeps its target as it is.
TEST(AppData, AnOpenFolderAndItsFilesAreClosed) {
  const auto r = roaming("open");
  const auto app = r / "HalvitDeck" / "source-client";
  write(app / "config.json", "{}");
  write(app / "cache" / "x", "x");
  write(r / "elsewhere", "y");
  fs::create_symlink(r / "elsewhere", app / "link");
  const auto open = fs::perms::all;
  fs::permissions(app, fs::perms(0755));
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

// A folder of the program's that is a symbolic link is followed where only
// the user (or the system) can change where it leads and what is found
// there, as a dotfile manager's link into the user's own folders is; any
// other link, and another user's folder, is refused: no folder is given,
// the path and why are said, and nothing is made or changed where it leads.
TEST(AppData, ALinkIsFollowedOnlyIntoFoldersNobodyElseCanChange) {
  struct Case {
    std::string name;
    bool productLink;  // else the application folder is the link
    std::function<void(const fs::path& target)> make;  // the target's state
    std::string why;  // after the link's path; empty: followed
    bool root = false;  // only root can give a folder away
  };
  const auto mode = [](int bits) { return [bits](const fs::path& t) { fs::permissions(t, fs::perms(bits)); }; };
  const Case cases[] = {
      {"own folder", false, mode(0700), ""},
      {"own folder, product link", true, mode(0700), ""},
      {"own folder others may read", false, mode(0755), ""},
      {"in a sticky folder", false,
       [](const fs::path& t) { fs::permissions(t.parent_path(), fs::perms(01777)); }, ""},
      {"others can write it", false, mode(0777), " is a symbolic link: {target} can be written by other users"},
      // The group is root's, which holds nobody else: it is the user's.
      {"its group, the user's alone, can write it", true, mode(0770), "", true},
      {"others can write its folder", false,
       [](const fs::path& t) { fs::permissions(t.parent_path(), fs::perms(0777)); },
       " is a symbolic link: {parent} can be written by other users"},
      {"it leads nowhere", false, [](const fs::path& t) { fs::remove(t); },
       " is a symbolic link: {target} cannot be reached (No such file or directory)"},
      {"it leads to a file", false,
       [](const fs::path& t) {
         fs::remove(t);
         std::ofstream(t) << "{}";
       },
       " is a symbolic link: {target} is not a folder"},
      {"another user's target", false, [](const fs::path& t) { ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0); },
       " is a symbolic link: {target} belongs to another user", true},
      {"another user's folder above it", true,
       [](const fs::path& t) { ASSERT_EQ(::chown(t.parent_path().c_str(), 65534, 65534), 0); },
       " is a symbolic link: {parent} belongs to another user", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && ::geteuid() != 0) continue;
    testing::LogCapture logs("appdata-log-link");
    // A roaming folder of its own: folders are closed once per run.
    const auto r = roaming("link-" + std::to_string(n++));
    fs::permissions(r, fs::perms(0755));
    const fs::path target = r / "dotfiles" / "halvit";
    fs::create_directories(target);
    fs::permissions(r / "dotfiles", fs::perms(0755));
    fs::create_directories(r / "HalvitDeck");
    const fs::path link = c.productLink ? r / "HalvitDeck" : r / "HalvitDeck" / "source-client";
    if (c.productLink) fs::remove(link);
    fs::create_directory_symlink(target, link);
    c.make(target);
    const fs::path app = r / "HalvitDeck" / "source-client";
    const fs::path inside = c.productLink ? target / "source-client" : target;
    if (c.why.empty()) {
      EXPECT_EQ(appDataDir(), app.string()) << appDataDirProblem();
      EXPECT_EQ(appDataDirProblem(), "");
      EXPECT_TRUE(fs::is_directory(inside));
      // Closed as the folder would be.
      EXPECT_EQ(fs::status(inside).permissions() & fs::perms::all, fs::perms::owner_all);
      continue;
    }
    const bool wasThere = fs::exists(inside);
    const auto before = fs::exists(target) ? fs::status(target).permissions() : fs::perms::none;
    std::string why = c.why;
    if (const auto at = why.find("{target}"); at != std::string::npos) why.replace(at, 8, target.string());
    if (const auto at = why.find("{parent}"); at != std::string::npos) why.replace(at, 8, target.parent_path().string());
    EXPECT_EQ(appDataDir(), "");
    EXPECT_EQ(appDataDirProblem(), link.string() + why);
    EXPECT_EQ(logs.settledLines(link.string() + why + ": nothing is read from it or kept in it").size(), 1u);
    EXPECT_EQ(fs::exists(inside), wasThere);
    if (fs::exists(target)) {
      EXPECT_EQ(fs::status(target).permissions(), before);
    }
  }
}

// Another user's folder is refused as an untrusted link is.
TEST(AppData, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  testing::LogCapture logs("appdata-log-another-user");
  const auto r = roaming("another-user");
  const fs::path app = r / "HalvitDeck" / "source-client";
  fs::create_directories(app);
  fs::permissions(app, fs::perms::all);
  ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
  EXPECT_EQ(appDataDir(), "");
  EXPECT_EQ(appDataDirProblem(), app.string() + " belongs to another user");
  EXPECT_EQ(logs.settledLines(app.string() + " belongs to another user: nothing is read").size(), 1u);
  EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms::all);
  EXPECT_FALSE(fs::exists(app / "config.json"));
  // Mended: the folder is given again.
  const auto mended = roaming("refused-mended");
  EXPECT_EQ(appDataDir(), (mended / "HalvitDeck" / "source-client").string());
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
