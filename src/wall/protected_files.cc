#include "wall/protected_files.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "diagnostics/app_data.h"
#include "diagnostics/atomic_file.h"
#include "diagnostics/log.h"
#include "diagnostics/printable_text.h"
#include "os/known_folders.h"
#include "os/protected_data.h"

namespace halvit {
namespace {

// The fallback key, and a file that cannot be opened, are worth one warning
// per process and file.
bool firstUse(const std::string& file) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(mu);
  return warned.insert(file).second;
}

}  // namespace

std::string protectedFilePath(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return {};
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/" + name + ".bin";
}

std::string protectionKeyFilePath() {
  const auto local = os::localAppDataFolder();
  if (!local) return {};
  return (*local / "HalvitDeck" / appFolderName() / "protected-data.key").string();
}

std::string readProtectedFile(const std::string& name) {
  const std::string path = protectedFilePath(name);
  if (path.empty()) return {};
  // A secret planted by someone else (another user's file, a hard link,
  // a symbolic link) is none of ours.
  const KeptFileRead read = readKeptFile(path);
  const std::string& blob = read.bytes;
  if (blob.empty()) return {};
  auto data = os::unprotectData(blob, protectionKeyFilePath());
  // Said once: the secret is gone for the program, and the user's next
  // sign-in (or site key) takes its place.
  if (!data && firstUse(path))
    logLine("warn", "protected files: " + printableText(path) +
                        " cannot be opened (damaged, or sealed with a key that is not available now) - it is "
                        "not used, and the next sign-in or site key replaces it");
  return data.value_or(std::string());
}

bool writeProtectedFile(const std::string& name, const std::string& data) {
  const std::string path = protectedFilePath(name);
  if (path.empty()) return false;
  const std::string keyFile = protectionKeyFilePath();
  const os::SealedData sealed = os::protectData(data, keyFile);
  if (sealed.blob.empty()) return false;
  if (sealed.source == os::ProtectionKeySource::keyFile && firstUse(keyFile)) {
    logLine("warn", "protected files: no unlocked Secret Service collection answered; the key "
                      "that seals them is kept in the user-only file " + keyFile);
  }
  return writeFileAtomic(path, sealed.blob);
}

void deleteProtectedFile(const std::string& name) {
  const std::string path = protectedFilePath(name);
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace halvit
