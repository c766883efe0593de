// The folder the program keeps its files in, as two local users leave it:
// links, chains of links, sticky and open folders, folders a group can
// write (the user's own group, and one with another user in it), another
// user's folder named as the settings home, names planted where a save
// makes its temporary file, a folder moved away between runs, a link
// flipped while runs start, a folder replaced while a run holds a path in
// it. For each layout: which folder the run trusts (or refuses, saying
// where and why), which file it reads, and which file its save writes.
// Nothing outside the folder it trusts is ever read or written.
#include "diagnostics/app_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <csignal>
#include <functional>
#include <optional>
#include <map>
#include <vector>

#include "diagnostics/atomic_file.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/other_user.h"

#include <pwd.h>

namespace halvit {
namespace {

namespace fs = std::filesystem;
using testing::fileBytes;
using testing::writeFileBytes;

constexpr const char* kWritten = "written by the run";

// Every entry under `root` as it is: kind, owner, and the bytes of a file or
// the target of a link (a folder found open may be closed, so no modes).
std::map<std::string, std::string> treeAsItIs(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) what += " " + fileBytes(it->path());
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path(), ec).string();
    tree[it->path().string()] = what;
  }
  return tree;
}

// The regular files under `root` that hold `bytes`.
std::vector<std::string> filesHolding(const fs::path& root, const std::string& bytes) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && fileBytes(it->path()) == bytes)
      found.push_back(it->path().string());
  return found;
}

// Made by the other user: a symbolic link, a folder, a file.
bool otherLinks(const fs::path& target, const fs::path& link) {
  return testing::asOtherUser([&] { return ::symlink(target.c_str(), link.c_str()) == 0; });
}

void mode(const fs::path& p, int bits) { fs::permissions(p, fs::perms(bits)); }

void group(const fs::path& p, const std::string& name, int bits) {
  EXPECT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), testing::LocalAccounts::gidOf(name)), 0) << p;
  mode(p, bits);
}

// The accounts a team machine has: the user's own group (nobody else in
// it), another user with a group of their own, and a group the two share.
struct Accounts {
  std::string own;     // the user alone is listed in it
  std::string theirs;  // the other user's own group: it holds them, unlisted
  std::string shared;  // the user and the other user listed
  std::string other;   // the other user
  bool asOther(const std::function<bool()>& work) const {
    return testing::asUser(testing::LocalAccounts::uidOf(other), testing::LocalAccounts::gidOf(theirs),
                           {testing::LocalAccounts::gidOf(shared)}, work);
  }
};

// Made where the test runs as root; nothing otherwise.
Accounts makeAccounts(testing::LocalAccounts& accounts) {
  Accounts a;
  if (!testing::canActAsOtherUser()) return a;
  const passwd* me = ::getpwuid(::geteuid());
  a.own = accounts.group({me->pw_name});
  a.theirs = accounts.group();
  a.other = accounts.user(a.theirs);
  a.shared = accounts.group({me->pw_name, a.other});
  EXPECT_FALSE(a.own.empty() || a.theirs.empty() || a.other.empty() || a.shared.empty())
      << "the accounts could not be made";
  return a;
}

// A kept file's marker: which folder it was read from.
void marker(const fs::path& folder, const std::string& name) {
  writeFileBytes(folder / "source-client" / "kept.json", name);
  mode(folder, 0700);
  mode(folder / "source-client", 0700);
}

struct Layout {
  std::string name;
  // Makes the layout under the test's root; returns the roaming folder (XDG_CONFIG_HOME).
  std::function<fs::path(const fs::path& root)> make;
  std::string read;     // the marker read; empty: the folder is refused
  std::string written;  // where the save lands, under the root; empty: refused
  std::string refused;  // with a refusal: the path it names, under the root, and why
  bool other = false;   // needs the second user
  bool leftovers = false;  // the other user left names in the folder: said once
};

// root/dot/halvit is the user's own folder a dotfile manager links to;
// root/empty another of the user's folders, empty; root/notes.txt a file
// of the user's no save may touch.
std::vector<Layout> layouts(const Accounts& a) {
  const auto product = [](const fs::path& root) { return root / "config" / "HalvitDeck"; };
  const auto plain = [](const fs::path& root) {
    marker(root / "config" / "HalvitDeck", "plain");
    return root / "config";
  };
  return {
      {"plain folders", plain, "plain", "config/HalvitDeck/source-client/kept.json", ""},
      {"the user's link to the user's own folder",
       [=](const fs::path& root) {
         fs::create_directory_symlink(root / "dot" / "halvit", product(root));
         return root / "config";
       },
       "dot", "dot/halvit/source-client/kept.json", ""},
      {"a chain of the user's links through closed folders",
       [=](const fs::path& root) {
         fs::create_directory_symlink("l2", root / "l1");
         fs::create_directory_symlink("dot/halvit", root / "l2");
         fs::create_directory_symlink(root / "l1", product(root));
         return root / "config";
       },
       "dot", "dot/halvit/source-client/kept.json", ""},
      {"another user's link on the way, in a sticky folder",
       [=](const fs::path& root) {
         fs::create_directory(root / "sticky");
         mode(root / "sticky", 01777);
         EXPECT_TRUE(otherLinks(root / "dot" / "halvit", root / "sticky" / "hd"));
         fs::create_directory_symlink(root / "sticky" / "hd", product(root));
         return root / "config";
       },
       "", "", "sticky/hd belongs to another user", true},
      {"another user's link on the way, in an open folder, to an empty folder of the user's",
       [=](const fs::path& root) {
         fs::create_directory(root / "open");
         mode(root / "open", 0777);
         EXPECT_TRUE(otherLinks(root / "empty", root / "open" / "hd"));
         fs::create_directory_symlink(root / "open" / "hd", product(root));
         return root / "config";
       },
       // Stopped at the open folder, before the other user's link in it.
       "", "", "open can be written by other users", true},
      {"the user's own link in an open folder",
       [=](const fs::path& root) {
         fs::create_directory(root / "open");
         mode(root / "open", 0777);
         fs::create_directory_symlink(root / "dot" / "halvit", root / "open" / "hd");
         fs::create_directory_symlink(root / "open" / "hd", product(root));
         return root / "config";
       },
       "", "", "open can be written by other users"},
      {"the user's own link in a sticky folder",
       [=](const fs::path& root) {
         fs::create_directory(root / "sticky");
         mode(root / "sticky", 01777);
         fs::create_directory_symlink(root / "dot" / "halvit", root / "sticky" / "hd");
         fs::create_directory_symlink(root / "sticky" / "hd", product(root));
         return root / "config";
       },
       "dot", "dot/halvit/source-client/kept.json", ""},
      {"the roaming folder linked into an open folder, another user's HalvitDeck in it",
       [=](const fs::path& root) {
         fs::create_directory(root / "open");
         mode(root / "open", 0777);
         EXPECT_TRUE(otherLinks(root / "dot" / "halvit", root / "open" / "HalvitDeck"));
         fs::create_directory_symlink(root / "open", root / "cfg");
         return root / "cfg";
       },
       "", "", "open can be written by other users", true},
      {"the roaming folder linked to a closed folder of the user's",
       [=](const fs::path& root) {
         marker(root / "dot" / "config" / "HalvitDeck", "cfg");
         mode(root / "dot" / "config", 0700);
         fs::create_directory_symlink(root / "dot" / "config", root / "cfg");
         return root / "cfg";
       },
       "cfg", "dot/config/HalvitDeck/source-client/kept.json", ""},
      {"links that lead in a loop",
       [=](const fs::path& root) {
         fs::create_directory_symlink(root / "loop2", root / "loop1");
         fs::create_directory_symlink(root / "loop1", root / "loop2");
         fs::create_directory_symlink(root / "loop1", product(root));
         return root / "config";
       },
       "", "", "config/HalvitDeck is a symbolic link"},
      {"the application folder: another user's link in the user's open product folder",
       [=](const fs::path& root) {
         fs::create_directories(product(root));
         mode(root / "config", 0755);
         mode(product(root), 0777);
         EXPECT_TRUE(otherLinks(root / "dot" / "halvit" / "source-client", product(root) / "source-client"));
         return root / "config";
       },
       // Stopped at the open folder, before the other user's link in it.
       "", "", "config/HalvitDeck can be written by other users", true},
      {"temporary names planted in a sticky folder, each a link to the user's notes",
       [=](const fs::path& root) {
         plain(root);
         const fs::path app = product(root) / "source-client";
         mode(root / "config", 0755);
         mode(product(root), 0755);
         mode(app, 01777);
         const std::string pid = std::to_string(::getpid());
         EXPECT_TRUE(testing::asOtherUser([&] {
           for (int n = 0; n < 200; ++n)
             if (::symlink((root / "notes.txt").c_str(), (app / ("kept.json." + pid + "." + std::to_string(n) + ".tmp")).c_str()) != 0)
               return false;
           return true;
         }));
         return root / "config";
       },
       "plain", "config/HalvitDeck/source-client/kept.json", "", true, true},
      // Whoever can write a folder on the way can move or replace what
      // follows: every folder is judged alike, reached through a link or not.
      {"the roaming folder open to others", [=](const fs::path& root) {
         const fs::path roaming = plain(root);
         mode(roaming, 0777);
         return roaming;
       },
       "", "", "config can be written by other users"},
      {"the product folder open to others", [=](const fs::path& root) {
         const fs::path roaming = plain(root);
         mode(product(root), 0777);
         return roaming;
       },
       "", "", "config/HalvitDeck can be written by other users"},
      {"the roaming folder in a sticky folder", [=](const fs::path& root) {
         fs::create_directory(root / "sticky");
         mode(root / "sticky", 01777);
         marker(root / "sticky" / "config" / "HalvitDeck", "sticky");
         mode(root / "sticky" / "config", 0700);
         return root / "sticky" / "config";
       },
       "sticky", "sticky/config/HalvitDeck/source-client/kept.json", ""},
      {"the roaming folder writable by the user's own group", [=](const fs::path& root) {
         const fs::path roaming = plain(root);
         group(roaming, a.own, 0770);
         return roaming;
       },
       "plain", "config/HalvitDeck/source-client/kept.json", "", true},
      {"the user's link in a folder the user's own group can write", [=](const fs::path& root) {
         fs::create_directory_symlink(root / "dot" / "halvit", product(root));
         group(root / "config", a.own, 0775);
         group(root / "dot", a.own, 0775);
         return root / "config";
       },
       "dot", "dot/halvit/source-client/kept.json", "", true},
      {"the roaming folder writable by a group with another user in it", [=](const fs::path& root) {
         const fs::path roaming = plain(root);
         group(roaming, a.shared, 0770);
         return roaming;
       },
       "", "", "config can be written by other users of the group " + a.shared, true},
      {"the user's link in a folder a group with another user can write", [=](const fs::path& root) {
         fs::create_directory_symlink(root / "dot" / "halvit", product(root));
         group(root / "config", a.shared, 0775);
         return root / "config";
       },
       "", "", "config can be written by other users of the group " + a.shared, true},
      {"a folder above the roaming folder writable by another user's own group", [=](const fs::path& root) {
         fs::create_directory(root / "team");
         marker(root / "team" / "config" / "HalvitDeck", "team");
         mode(root / "team" / "config", 0700);
         group(root / "team", a.theirs, 0775);
         return root / "team" / "config";
       },
       "", "", "team can be written by other users of the group " + a.theirs, true},
      {"a folder of another user's named as the roaming folder", [=](const fs::path& root) {
         marker(root / "theirs" / "HalvitDeck", "theirs");
         mode(root / "theirs", 0755);
         EXPECT_EQ(::chown((root / "theirs").c_str(), testing::LocalAccounts::uidOf(a.other),
                           testing::LocalAccounts::gidOf(a.theirs)),
                   0);
         return root / "theirs";
       },
       "", "", "theirs belongs to another user", true},
      {"the product folder moved away by a user of the roaming folder's group", [=](const fs::path& root) {
         const fs::path roaming = plain(root);
         group(roaming, a.shared, 0770);
         EXPECT_TRUE(a.asOther([&] {
           return ::rename((roaming / "HalvitDeck").c_str(), (roaming / "HalvitDeck.old").c_str()) == 0;
         }));
         return roaming;
       },
       "", "", "config can be written by other users of the group " + a.shared, true},
  };
}

// Each layout as a run finds it: the folder it trusts (or the refusal,
// with the path and why), the file it reads there and the file its save
// writes; every other file and link under the root stays as it was.
TEST(KeptFolder, EveryLayoutTwoUsersMakeIsTrustedOnlyWhereNobodyElseCanChangeWhatIsFound) {
  testing::LocalAccounts made;
  const Accounts accounts = makeAccounts(made);
  int n = 0;
  for (const Layout& layout : layouts(accounts)) {
    SCOPED_TRACE(layout.name);
    if (layout.other && !testing::canActAsOtherUser()) {
      std::printf("[ SKIPPED  ] %s: %s\n", layout.name.c_str(), testing::kNoOtherUser);
      continue;
    }
    testing::LogCapture logs("kept-folder-log");
    const fs::path root = testing::freshFolder("kept-folder-" + std::to_string(n++));
    mode(root, 0755);
    fs::create_directories(root / "config");
    mode(root / "config", 0700);
    marker(root / "dot" / "halvit", "dot");
    mode(root / "dot", 0755);
    fs::create_directory(root / "empty");
    mode(root / "empty", 0700);
    writeFileBytes(root / "notes.txt", "the user's notes");
    const fs::path roaming = layout.make(root);
    ::setenv("XDG_CONFIG_HOME", roaming.c_str(), 1);
    auto before = treeAsItIs(root);

    const std::string dir = appDataDir();
    if (layout.read.empty()) {
      EXPECT_EQ(dir, "");
      // "<path under the root> <why>"
      const std::string problem = appDataDirProblem();
      const auto space = layout.refused.find(' ');
      EXPECT_NE(problem.find((root / layout.refused.substr(0, space)).string()), std::string::npos) << problem;
      EXPECT_NE(problem.find(layout.refused.substr(space + 1)), std::string::npos) << problem;
      EXPECT_TRUE(treeAsItIs(root) == before) << "something was made or changed under a refused folder";
      continue;
    }
    if (dir.empty()) {
      ADD_FAILURE() << "refused: " << appDataDirProblem();
      continue;
    }
    const KeptFileRead read = readKeptFile(dir + "/kept.json");
    EXPECT_EQ(read.bytes, layout.read);
    EXPECT_TRUE(writeFileAtomic(dir + "/kept.json", kWritten));
    EXPECT_EQ(filesHolding(root, kWritten), std::vector<std::string>{(root / layout.written).string()});
    EXPECT_EQ(fileBytes(root / "notes.txt"), "the user's notes");
    // Every link stays as it was, and so does every file but the one saved.
    auto after = treeAsItIs(root);
    before.erase((root / layout.written).string());
    after.erase((root / layout.written).string());
    for (const auto& [path, what] : before) EXPECT_EQ(after[path], what) << path;
    if (layout.leftovers) {
      // What the other user left in the folder while it was open is said.
      EXPECT_EQ(logs.count(".tmp"), 1) << "one line names them";
    }
  }
}

// Once a run has its folder, a link flipped on the way changes nothing it
// reads or writes: the folder checked is the folder used.
TEST(KeptFolder, ALinkFlippedAfterTheFolderIsOpenedChangesNothingTheRunUses) {
  const fs::path root = testing::freshFolder("kept-folder-flipped");
  mode(root, 0755);
  marker(root / "a", "a");
  marker(root / "b", "b");
  fs::create_directories(root / "config");
  fs::create_directory_symlink(root / "a", root / "config" / "HalvitDeck");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  const std::string dir = appDataDir();
  ASSERT_NE(dir, "") << appDataDirProblem();
  fs::remove(root / "config" / "HalvitDeck");
  fs::create_directory_symlink(root / "b", root / "config" / "HalvitDeck");
  EXPECT_EQ(appDataDir(), dir);
  EXPECT_EQ(readKeptFile(dir + "/kept.json").bytes, "a");
  EXPECT_TRUE(writeFileAtomic(dir + "/kept.json", kWritten));
  EXPECT_EQ(fileBytes(root / "a" / "source-client" / "kept.json"), kWritten);
  EXPECT_EQ(fileBytes(root / "b" / "source-client" / "kept.json"), "b");
}

// Runs start while the user's own link is flipped between a folder that
// may be used and one that may not (others can write the folder holding
// it): each run decides once, and reads and writes in the folder it decided
// on, or in none. Each run is a child process, as each program run is.
TEST(KeptFolder, ALinkFlippedWhileRunsStartIsDecidedOncePerRun) {
  const fs::path root = testing::freshFolder("kept-folder-flipping");
  mode(root, 0755);
  marker(root / "good", "good");
  fs::create_directory(root / "open");
  mode(root / "open", 0777);
  marker(root / "open" / "bad", "bad");
  fs::create_directories(root / "config");
  const fs::path link = root / "config" / "HalvitDeck";
  fs::create_directory_symlink(root / "good", link);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // The flipper is a process of its own: the runs are forked from this one,
  // and a fork taken while another thread holds an allocator lock can leave
  // the run waiting on it for ever (as under AddressSanitizer).
  const pid_t flipper = ::fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    const fs::path next = root / "config" / "next";
    for (bool good = false;; good = !good) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_directory_symlink(good ? root / "good" : root / "open" / "bad", next, ec);
      fs::rename(next, link, ec);  // a link replaced at once, as a dotfile manager does
    }
  }
  struct Stop {
    explicit Stop(pid_t p) : pid(p) {}
    Stop(const Stop&) = delete;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid_t pid;
  };
  std::optional<Stop> stop(std::in_place, flipper);
  // 0: refused throughout; 1: one folder read and written; 2: refused and used, or two folders.
  int mixed = 0, refused = 0, used = 0;
  for (int run = 0; run < 60; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // What each run says of the folder is not this test's to show.
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, 2);
      const std::string first = appDataDir();
      std::string read;
      if (!first.empty()) read = readKeptFile(first + "/kept.json").bytes;
      const std::string second = appDataDir();
      if (first.empty() && second.empty()) ::_exit(0);
      if (first.empty() != second.empty()) ::_exit(2);
      if (!writeFileAtomic(second + "/kept.json", kWritten)) ::_exit(2);
      ::_exit(read == "good" || read == kWritten ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    mixed += code == 2;
    refused += code == 0;
    used += code == 1;
  }
  stop.reset();
  EXPECT_EQ(mixed, 0) << refused << " refused throughout, " << used << " used one folder";
  // The refused folder was never written.
  EXPECT_EQ(fileBytes(root / "open" / "bad" / "source-client" / "kept.json"), "bad");
}

// Another user's folder where the settings folder is (made there, or
// mounted there), as the user meets it, who cannot look inside: said as
// another user's, not as a folder the user may not enter.
TEST(KeptFolder, AnotherUsersFolderInPlaceOfTheSettingsFolderIsSaidAsTheirs) {
  if (!testing::canActAsOtherUser()) GTEST_SKIP() << testing::kNoOtherUser;
  const fs::path root = testing::freshFolder("kept-folder-theirs-inside");
  mode(root, 0755);
  const fs::path config = root / "config";
  fs::create_directories(config / "HalvitDeck" / "source-client");
  mode(config / "HalvitDeck" / "source-client", 0700);  // root's: another user's to nobody
  for (const fs::path& own : {config, config / "HalvitDeck"})
    ASSERT_EQ(::chown(own.c_str(), testing::otherUid(), testing::otherGid()), 0);
  mode(config / "HalvitDeck", 0700);
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  EXPECT_TRUE(testing::asOtherUser([&] {
    if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) ::dup2(quiet, 2);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string problem = appDataDirProblem();
    return ::write(said[1], problem.data(), problem.size()) == static_cast<ssize_t>(problem.size());
  }));
  ::close(said[1]);
  std::string problem;
  char buffer[4096];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) problem.append(buffer, static_cast<std::size_t>(n));
  ::close(said[0]);
  EXPECT_EQ(problem, (config / "HalvitDeck" / "source-client").string() + " belongs to another user");
}

// The descriptors this process holds open on folders removed since.
std::vector<std::string> removedFoldersHeld(const fs::path& under) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(under.string()) && target.ends_with(" (deleted)")) held.push_back(target);
  }
  return held;
}

// A path built while the folder was the run's (a file a save will write
// once it has its lock, the window's placement), used after the folder was
// removed and replaced by a link into a folder others can write: the run
// looks at the folder anew and refuses it, and the path is never opened by
// its name, whether or not anything asked for the folder in between.
TEST(KeptFolder, APathBuiltBeforeItsFolderWasReplacedIsNeverOpenedThroughTheReplacement) {
  for (const bool askedBetween : {false, true}) {
    SCOPED_TRACE(askedBetween ? "the folder asked for in between" : "nothing asked in between");
    const fs::path root = testing::freshFolder(std::string("kept-folder-replaced-") + (askedBetween ? "1" : "0"));
    mode(root, 0755);
    fs::create_directories(root / "config");
    marker(root / "config" / "HalvitDeck", "plain");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    const std::string dir = appDataDir();
    ASSERT_NE(dir, "") << appDataDirProblem();
    const std::string file = dir + "/kept.json";
    ASSERT_EQ(readKeptFile(file).bytes, "plain");

    fs::remove_all(dir);
    fs::create_directories(root / "open" / "app");
    mode(root / "open", 0777);
    writeFileBytes(root / "open" / "app" / "kept.json", "planted");
    fs::create_directory_symlink(root / "open" / "app", dir);
    if (askedBetween) {
      EXPECT_EQ(appDataDir(), "");
      EXPECT_NE(appDataDirProblem().find("can be written by other users"), std::string::npos) << appDataDirProblem();
    }
    EXPECT_NE(readKeptFile(file).bytes, "planted");
    EXPECT_FALSE(writeFileAtomic(file, kWritten));
    EXPECT_EQ(fileBytes(root / "open" / "app" / "kept.json"), "planted");
    EXPECT_TRUE(filesHolding(root, kWritten).empty());
  }
}

// A folder removed while the run holds it, again and again: each time it is
// made anew, and no descriptor of a removed one stays open.
TEST(KeptFolder, AFolderRemovedWhileHeldLeavesNoDescriptorBehind) {
  const fs::path root = testing::freshFolder("kept-folder-removed");
  mode(root, 0755);
  fs::create_directories(root / "config");
  mode(root / "config", 0700);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  for (int round = 0; round < 10; ++round) {
    const std::string dir = appDataDir();
    ASSERT_NE(dir, "") << appDataDirProblem();
    ASSERT_TRUE(writeFileAtomic(dir + "/kept.json", kWritten));
    EXPECT_EQ(readKeptFile(dir + "/kept.json").bytes, kWritten);
    fs::remove_all(dir);
  }
  EXPECT_NE(appDataDir(), "");
  EXPECT_EQ(removedFoldersHeld(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvit
