#include "diagnostics/app_data.h"

#include <sys/stat.h>
#include <unistd.h>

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

// Why the folders the program owns cannot hold its files: one is a
// symbolic link (its target is someone else's choice) or belongs to another
// user; empty when both are this user's own folders.
FolderProblem ownFoldersProblem(const fs::path& product, const fs::path& app) {
  for (const fs::path& folder : {product, app}) {
    const nlohmann::json path = {{"path", printableText(folder.string())}};
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
      return {"cannot reach " + folder.string(), UiText(pageText("{path} cannot be reached"), path)};
    if (S_ISLNK(st.st_mode))
      return {folder.string() + " is a symbolic link", UiText(pageText("{path} is a symbolic link"), path)};
    if (!S_ISDIR(st.st_mode))
      return {folder.string() + " is not a folder", UiText(pageText("{path} is not a folder"), path)};
    if (st.st_uid != ::geteuid())
      return {folder.string() + " belongs to another user", UiText(pageText("{path} belongs to another user"), path)};
  }
  return {};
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
  closeToOthers(product, false);
  closeToOthers(product / appFolderName(), true);
}

std::string appDataDir() {
  const auto roaming = os::roamingAppDataFolder();
  if (!roaming) return {};
  const fs::path product = *roaming / "HalvitDeck";
  const fs::path app = product / appFolderName();
  const fs::path older = *roaming / "Halvit" / appFolderName();
  // The settings and the protected token are the user's alone, and so is
  // the product folder that holds them.
  os::createPrivateFolders(app);
  if (FolderProblem problem = ownFoldersProblem(product, app); !problem.text.empty()) {
    problem.text += ": nothing is kept in it for this run (certificate pins hold for this run only; "
                    "the sign-in token and the site key are not stored)";
    std::lock_guard lock(problemMutex());
    if (lastProblem().text != problem.text) logLine("error", "settings: " + printableText(problem.text));
    lastProblem() = std::move(problem);
    return {};
  }
  {
    std::lock_guard lock(problemMutex());
    lastProblem() = {};
  }
  closeToOthers(product, false);
  closeToOthers(app, true);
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
