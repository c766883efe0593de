#include "diagnostics/app_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <system_error>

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

// A folder made open by hand or by an older version (0777, files 0666) is
// closed as the log folder is: the settings, the site key and the protected
// token are nobody else's. Once per folder and run.
void closeToOthers(const fs::path& app) {
  static std::mutex mutex;
  static std::set<fs::path> closed;
  std::lock_guard lock(mutex);
  if (!closed.insert(app).second) return;
  os::ensurePrivateFolder(app);
  std::error_code ec;
  fs::directory_iterator it(app, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // Links are not followed: their targets are not ours to change.
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) ::chmod(it->path().c_str(), st.st_mode & 07700);
  }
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

std::string appDataDir() {
  const auto roaming = os::roamingAppDataFolder();
  if (!roaming) return {};
  const fs::path product = *roaming / "HalvitDeck";
  const fs::path app = product / appFolderName();
  const fs::path older = *roaming / "Halvit" / appFolderName();
  // The settings and the protected token are the user's alone.
  os::createPrivateFolders(app);
  closeToOthers(app);
  migrateLegacyAppData(older, app);
  return app.string();
}

}  // namespace halvit
