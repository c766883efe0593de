#include "diagnostics/app_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "os/known_folders.h"
#include "os/private_files.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

bool isPlainDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

void moveOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // A rename across file systems fails; copy and leave the older file.
  fs::copy_file(from, to, fs::copy_options::skip_existing, ec);
}

// A folder the program owns, made open by hand or by an older version (0777,
// files 0666), is closed as the log folder is: the settings, the site key
// and the protected token are nobody else's. Links are not followed: a
// link's target is not ours to change. Once per folder and run.
void closeToOthers(const fs::path& folder, bool withFiles) {
  static std::mutex mutex;
  static std::set<fs::path> closed;
  std::lock_guard lock(mutex);
  if (closed.count(folder)) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return;  // closed once it is there
  closed.insert(folder);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
  if (!withFiles) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0 || entry.st_uid != ::geteuid()) continue;
    // Folders lose group and other access; files are read and written by the user alone.
    const mode_t mode = entry.st_mode & 07777;
    // A file with another name elsewhere (a hard link) is that name's too:
    // its mode is not ours to change. A save replaces ours with a file of its own.
    if (S_ISDIR(entry.st_mode) && (mode & 077) != 0)
      ::chmod(it->path().c_str(), mode & 0700);
    else if (S_ISREG(entry.st_mode) && entry.st_nlink == 1 && (mode & ~mode_t{0600}) != 0)
      ::chmod(it->path().c_str(), mode & 0600);
  }
}

struct FolderProblem {
  std::string text;  // for the log
  UiText reason;     // the same, as the page words it
};

FolderProblem folderProblem(std::string text, const char* page, const fs::path& folder) {
  return {std::move(text), UiText(page, {{"path", printableText(folder.string())}})};
}

// Why the symbolic link `link` may not be followed, or empty when it may:
// it must lead to a folder of the user's that nobody else can write, whose
// folders up to the user's home (or the root, outside it) are the user's or
// the system's and closed to other users' writes, so that nobody else can
// change where it leads or what is found there. A dotfile manager's link
// into the user's own folders is followed; one into a place others share is not.
FolderProblem linkProblem(const fs::path& link) {
  const std::string named = link.string() + " is a symbolic link";
  const auto refused = [&](std::string text, const char* page, const fs::path& folder) {
    FolderProblem why = folderProblem(std::move(text), page, folder);
    why.reason = UiText(pageText("{path} is a symbolic link: {reason}"),
                        {{"path", printableText(link.string())}, {"reason", why.reason.toJson()}});
    return why;
  };
  char* resolved = ::realpath(link.c_str(), nullptr);
  if (!resolved)
    return folderProblem(named + " that leads to no folder (" + std::strerror(errno) + ")",
                         pageText("{path} cannot be reached"), link);
  const fs::path target(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refused(named + " to " + target.string() + ", which is not a folder", pageText("{path} is not a folder"),
                   target);
  if (st.st_uid != ::geteuid())
    return refused(named + " to " + target.string() + ", which belongs to another user",
                   pageText("{path} belongs to another user"), target);
  if ((st.st_mode & 022) != 0)
    return refused(named + " to " + target.string() + ", which other users can write",
                   pageText("{path} can be written by other users"), target);
  std::error_code ec;
  const auto home = os::homeFolder();
  const fs::path homeFolder = home ? fs::weakly_canonical(*home, ec) : fs::path();
  for (fs::path at = target.parent_path();; at = at.parent_path()) {
    if (::stat(at.c_str(), &st) != 0)
      return refused(named + " into " + at.string() + ", which cannot be read", pageText("{path} cannot be reached"),
                     at);
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      return refused(named + " into " + at.string() + ", which belongs to another user",
                     pageText("{path} belongs to another user"), at);
    // A sticky folder (/tmp) lets nobody else move or remove what is ours.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
      return refused(named + " into " + at.string() + ", which other users can write",
                     pageText("{path} can be written by other users"), at);
    if (at == homeFolder || at == at.parent_path()) break;
  }
  return {};
}

// Why a folder the program owns cannot hold its files: it belongs to
// another user, or is a symbolic link that may not be followed; empty when
// it is this user's own folder.
FolderProblem ownFolderProblem(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return folderProblem("cannot reach " + folder.string(), pageText("{path} cannot be reached"), folder);
  if (S_ISLNK(st.st_mode)) return linkProblem(folder);
  if (!S_ISDIR(st.st_mode))
    return folderProblem(folder.string() + " is not a folder", pageText("{path} is not a folder"), folder);
  if (st.st_uid != ::geteuid())
    return folderProblem(folder.string() + " belongs to another user", pageText("{path} belongs to another user"),
                         folder);
  return {};
}

// Where `folder` is, links followed: a followed link's target is the
// folder, closed to others as a folder of its own would be.
fs::path realFolder(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  return ec ? folder : real;
}

std::mutex& problemMutex() {
  static std::mutex mu;
  return mu;
}
FolderProblem& lastProblem() {
  static FolderProblem problem;  // guarded by problemMutex()
  return problem;
}

}  // namespace

const std::string& appFolderName() {
  static const std::string name = "source-client";
  return name;
}

void migrateLegacyAppData(const fs::path& olderFolder, const fs::path& appFolder) {
  // Guarded: headless modes and workers may make their first call concurrently.
  static std::mutex mutex;
  static std::set<fs::path> migrated;
  std::lock_guard lock(mutex);
  if (!migrated.insert(appFolder).second) return;
  if (!isPlainDirectory(olderFolder)) return;

  std::error_code ec;
  fs::directory_iterator it(olderFolder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    const fs::path target = appFolder / it->path().filename();
    std::error_code tec;
    const auto tst = fs::symlink_status(target, tec);
    if (!tec && fs::exists(tst)) continue;  // the newer folder's file wins
    moveOrCopy(it->path(), target);
  }
  // Only empty folders go.
  fs::remove(olderFolder, ec);
  fs::remove(olderFolder.parent_path(), ec);
}

void closeAppDataFolders() {
  const auto roaming = os::roamingAppDataFolder();
  if (!roaming) return;
  const fs::path product = *roaming / "HalvitDeck";
  // Folders that are not there, or not to be used, are left as they are.
  if (!ownFolderProblem(product).text.empty()) return;
  closeToOthers(realFolder(product), false);
  if (ownFolderProblem(product / appFolderName()).text.empty()) closeToOthers(realFolder(product / appFolderName()), true);
}

std::string appDataDir() {
  const auto roaming = os::roamingAppDataFolder();
  if (!roaming) return {};
  const fs::path product = *roaming / "HalvitDeck";
  const fs::path app = product / appFolderName();
  const fs::path older = *roaming / "Halvit" / appFolderName();
  // The settings and the protected token are the user's alone, and so is
  // the product folder that holds them; nothing is made inside a product
  // folder that may not be used.
  os::createPrivateFolders(product);
  FolderProblem problem = ownFolderProblem(product);
  if (problem.text.empty()) {
    os::createPrivateFolders(app);
    problem = ownFolderProblem(app);
  }
  if (!problem.text.empty()) {
    std::lock_guard lock(problemMutex());
    if (lastProblem().text != problem.text)
      logLine("error", "settings: " + printableText(problem.text) +
                           ": nothing is read from it or kept in it until it is mended (no certificate is "
                           "trusted on first contact; the sign-in token and the site key are not stored)");
    lastProblem() = std::move(problem);
    return {};
  }
  {
    std::lock_guard lock(problemMutex());
    lastProblem() = {};
  }
  closeToOthers(realFolder(product), false);
  closeToOthers(realFolder(app), true);
  migrateLegacyAppData(older, app);
  return app.string();
}

std::string appDataDirProblem() {
  std::lock_guard lock(problemMutex());
  return lastProblem().text;
}

UiText appDataDirReason() {
  std::lock_guard lock(problemMutex());
  return lastProblem().reason;
}

}  // namespace halvit
