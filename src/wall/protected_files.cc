#include "wall/protected_files.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "diagnostics/app_data.h"
#include "diagnostics/atomic_file.h"
#include "diagnostics/log.h"
#include "os/known_folders.h"
#include "os/protected_data.h"

namespace halvit {
namespace {

// The fallback key is worth one warning per process and key file.
bool firstUseOfKeyFile(const std::string& keyFile) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(mu);
  return warned.insert(keyFile).second;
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
  return os::unprotectData(blob, protectionKeyFilePath()).value_or(std::string());
}

bool writeProtectedFile(const std::string& name, const std::string& data) {
  const std::string path = protectedFilePath(name);
  if (path.empty()) return false;
  const std::string keyFile = protectionKeyFilePath();
  const os::SealedData sealed = os::protectData(data, keyFile);
  if (sealed.blob.empty()) return false;
  if (sealed.source == os::ProtectionKeySource::keyFile && firstUseOfKeyFile(keyFile)) {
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
