/*
 * Opens the user's settings folder and local data folder and turns what the opening found into log
 * lines and page texts. The settings functions go through settingsFolder, which holds a lock while
 * it opens the folder, reports trouble and moves the older product's files; they then pick a path
 * or a wording from the result. localDataDir follows the same pattern without the move. A refused
 * or unmade folder reaches callers as an empty path, with the reason to be asked for separately.
 */
#include "diagnostics/app_data.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "diagnostics/system_error_text.h"
#include "os/kept_files.h"
#include "os/kept_folder.h"
#include "os/known_folders.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

// Path pieces from the outer folder to the inner one, shared by both data folders. Built at first
// use, so it does not depend on the order in which static objects of other files are set up.
const std::vector<std::string>& ownFolders() {
  static const std::vector<std::string> own = {"HalvitDeck", appFolderName()};
  return own;
}

// Both wordings are built from one refusal or failure, so the log and the page cannot give
// different causes.
struct Words {
  std::string text;  // for the log
  UiText reason;     // the same, as the page words it
};

Words refusalWords(const os::FolderRefusal& refusal) {
  using Why = os::FolderRefusal::Why;
  // Paths go through printableText before they enter any wording, since a file name may hold bytes
  // that would break a log line or the JSON.
  const nlohmann::json at = printableText(refusal.at);
  UiText said;
  std::string detail;
  switch (refusal.why) {
    case Why::notFolder: said = UiText(pageText("{path} is not a folder"), {{"path", at}}); break;
    case Why::otherUser: said = UiText(pageText("{path} belongs to another user"), {{"path", at}}); break;
    case Why::openToOthers: said = UiText(pageText("{path} can be written by other users"), {{"path", at}}); break;
    case Why::openToGroup:
      said = UiText(pageText("{path} can be written by other users of the group {group}"),
                    {{"path", at}, {"group", printableText(refusal.group)}});
      break;
    case Why::tooManyLinks:
      said = UiText(pageText("{path} cannot be reached"), {{"path", at}});
      detail = "it leads through too many symbolic links";
      break;
    // These cases share the system's own error text, which is why `error` has to be set for them;
    // the link-count case above has fixed words instead.
    case Why::unreachable:
    case Why::linkNowhere:
    case Why::none:
      said = UiText(pageText("{path} cannot be reached"), {{"path", at}});
      detail = std::strerror(refusal.error);
      break;
  }
  // Runs after the switch because it wraps the reason found there as a nested text. With a link /a
  // that leads to /b, a folder of another user, the result reads "/a is a symbolic link: /b
  // belongs to another user".
  if (!refusal.link.empty())
    said = UiText(pageText("{path} is a symbolic link: {reason}"),
                  {{"path", printableText(refusal.link)}, {"reason", said.toJson()}});
  // The detail is added to the log text alone, behind the link wording; the page gets the sentence
  // without it.
  return {said.english() + (detail.empty() ? "" : " (" + detail + ")"), said};
}

// The log gets the strerror text, while the page gets a nested text for the error, so that it can
// be worded there like the sentence around it.
Words unmadeWords(const os::KeptFolder& folder) {
  return {"cannot make " + printableText(folder.unmade) + " (" + std::strerror(folder.error) + ")",
          UiText(pageText("{path} cannot be written: {error}"),
                 {{"path", printableText(folder.unmade)}, {"error", systemErrorText(folder.error).toJson()}})};
}

// A folder that cannot be made for as long as the home stays as it is.
bool lastingly(int error) { return error == EROFS || error == EACCES || error == EPERM; }

// What a settings folder that cannot be made means for the walls met.
std::string pinWords(const os::KeptFolder& folder) {
  // EROFS picks the first wording. ENOSPC picks the second, as a full disk may have room again at
  // the next start, so nothing is said about later runs.
  return lastingly(folder.error) ? "no run on this home can keep a pin, so each one trusts the certificate it meets"
                                 : "this run cannot keep a pin, so it trusts the certificate it meets";
}

// A folder variable that is not an absolute path is not used: said once a run.
void sayIgnoredVariables() {
  // One flag serves the settings folder and the local data folder: whichever is opened first says
  // it, and the other stays silent.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const os::IgnoredFolderVariable& v : os::ignoredFolderVariables())
      logLine("warn", "folders: " + v.name + " is " + quotedArgument(v.value) +
                          ", not an absolute path: it is not used (the program's files would move with the "
                          "folder it is started in)");
  });
}

// What other users left in a folder of ours found open: at most this many named.
constexpr std::size_t kNamedLeftovers = 8;

// The count in the message is the full one, even when the names are cut short. With 11 leftovers
// it says 11 things, names eight and ends in "and 3 more".
void sayOthersLeft(const char* prefix, const os::KeptFolder& folder) {
  const std::vector<std::string>& left = folder.othersLeft;
  if (left.empty()) return;
  std::string named;
  for (std::size_t i = 0; i < left.size() && i < kNamedLeftovers; ++i)
    named += (i ? ", " : "") + printableText(left[i]);
  if (left.size() > kNamedLeftovers) named += " and " + std::to_string(left.size() - kNamedLeftovers) + " more";
  logLine("warn", std::string(prefix) + printableText(folder.path) +
                      " was open to other users' writes until now, and " + std::to_string(left.size()) +
                      " thing(s) in it belong to another user: they are not used (" + named + ")");
}

// The older product folder's files move over once, when the run first
// opens its folder: regular files of the user's alone, never over a file
// the newer folder holds.
void migrateLegacyAppData(const fs::path& roaming, const os::KeptFolder& folder) {
  // Opened with `make` false, so that looking for an older folder does not create one. One that is
  // refused is left alone, files and all.
  const os::KeptFolder older = os::openKeptFolder(roaming, {"Halvit", appFolderName()}, false);
  if (older.state != os::KeptFolder::State::usable) return;
  const std::string& app = folder.path;
  const int appFd = folder.fd;
  for (const std::string& name : os::folderEntries(older.fd)) {
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link is examined itself and fails the regular-file test. A link
    // count other than 1 is skipped too, because the file could still be changed through its other
    // name after the move.
    if (::fstatat(older.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1)
      continue;
    // RENAME_NOREPLACE makes the check for an existing name and the move one step. A name already
    // taken gives EEXIST and the older file stays; EXDEV alone goes on to the copy below.
    if (::renameat2(older.fd, name.c_str(), appFd, name.c_str(), RENAME_NOREPLACE) == 0 || errno != EXDEV) continue;
    // Across file systems: copied, the older file left.
    const os::KeptBytes bytes = os::readKeptBytes(older.path + "/" + name);
    os::KeptWriteFailure failure;
    // A file that could not be read is not created empty in the new folder. As a copied file stays
    // in the older folder, the rmdir below then fails and leaves that folder in place.
    if (bytes.state == os::KeptBytes::State::read) os::createKeptFile(app + "/" + name, bytes.bytes, failure);
  }
  // Only empty folders go.
  ::rmdir(older.path.c_str());
  ::rmdir(fs::path(older.path).parent_path().c_str());
}

// The settings folder as the run found it; what it found is said (and the
// older folder moved over) at the first call.
os::KeptFolder settingsFolder(bool make) {
  const auto roaming = os::roamingAppDataFolder();
  if (!roaming) return {};
  // Held through the first call's moving of the older folder: no caller
  // reads the folder before it is done.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const os::KeptFolder folder = os::openKeptFolder(*roaming, ownFolders(), make);
  // Later calls stop here, so the log lines and the move are not repeated.
  if (!folder.first) return folder;
  sayIgnoredVariables();
  sayOthersLeft("settings: ", folder);
  switch (folder.state) {
    case os::KeptFolder::State::refused:
      logLine("error", "settings: " + refusalWords(folder.refusal).text +
                           ": nothing is read from it or kept in it by this run (no certificate is trusted on first "
                           "contact; the sign-in token and the site key are not stored) - mend it and start the "
                           "program again");
      break;
    case os::KeptFolder::State::unavailable:
      logLine("error", "settings: " + unmadeWords(folder).text + ": nothing is kept by this run, and " +
                           pinWords(folder) + " (the sign-in token and the site key are not stored either)");
      break;
    // Files move into a usable folder only; in the other states the older ones stay where they
    // are.
    case os::KeptFolder::State::usable: migrateLegacyAppData(*roaming, folder); break;
    // Possible when the caller did not ask for the folder to be made. That is no failure, so
    // nothing is logged.
    case os::KeptFolder::State::missing: break;
  }
  return folder;
}

}  // namespace

// Names the inner folder under the older product folder too: changing it also changes where
// migrateLegacyAppData looks.
const std::string& appFolderName() {
  static const std::string name = "source-client";
  return name;
}

// Callers must test for the empty string before they append a name, or "" + "/name" would point
// into the root folder.
std::string appDataDir() {
  const os::KeptFolder folder = settingsFolder(true);
  return folder.state == os::KeptFolder::State::usable ? folder.path : std::string();
}

// The result is dropped; the call is made for what the first opening does.
void closeAppDataFolders() { settingsFolder(false); }

// Passes `make` false, as the three functions below do, so asking for a reason does not create the
// folder.
std::string appDataDirProblem() {
  const os::KeptFolder folder = settingsFolder(false);
  return folder.state == os::KeptFolder::State::refused ? refusalWords(folder.refusal).text : std::string();
}

UiText appDataDirReason() {
  const os::KeptFolder folder = settingsFolder(false);
  return folder.state == os::KeptFolder::State::refused ? refusalWords(folder.refusal).reason : UiText();
}

// Adds what the failure means for pins, which the page's version below leaves out.
std::string appDataDirUnmade() {
  const os::KeptFolder folder = settingsFolder(false);
  return folder.state == os::KeptFolder::State::unavailable ? unmadeWords(folder).text + ": " + pinWords(folder)
                                                             : std::string();
}

UiText appDataDirUnmadeReason() {
  const os::KeptFolder folder = settingsFolder(false);
  return folder.state == os::KeptFolder::State::unavailable ? unmadeWords(folder).reason : UiText();
}

std::string localDataDir() {
  const auto local = os::localAppDataFolder();
  if (!local) return {};
  const os::KeptFolder folder = os::openKeptFolder(*local, ownFolders(), true);
  // No lock is needed for a move here, as nothing is carried over from an older local folder. A
  // folder that cannot be made is a warning, where the settings folder makes it an error.
  if (folder.first) {
    sayIgnoredVariables();
    sayOthersLeft("kept files: ", folder);
    if (folder.state == os::KeptFolder::State::refused)
      logLine("error", "kept files: " + refusalWords(folder.refusal).text +
                           ": nothing is read from it or kept in it by this run (the window's size and place, the "
                           "key of the protected files)");
    else if (folder.state == os::KeptFolder::State::unavailable)
      logLine("warn", "kept files: " + unmadeWords(folder).text + ": nothing is kept there by this run");
  }
  return folder.state == os::KeptFolder::State::usable ? folder.path : std::string();
}

// The flag in sayIgnoredVariables is not reset, so its warning does not come again within the
// process.
void forgetAppDataFoldersForTest() { os::forgetKeptFoldersForTest(); }

}  // namespace halvit
