// The fallback home of the protection key: a file of 32 random bytes that
// only this user can read.
#include <sys/stat.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "os/kept_files.h"
#include "os/protection_keys.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

std::optional<ProtectionKey> readKeyFile(const fs::path& path, KeyFileProblem& problem) {
  problem = {};
  KeptBytes read = readKeptBytes(path.string());
  if (read.state == KeptBytes::State::missing) return std::nullopt;
  ProtectionKey key;
  if (read.state == KeptBytes::State::refused) {
    problem.why = KeyFileProblem::Why::refused;
    problem.refusal = read.refusal;
  } else if ((read.mode & 077) != 0) {
    problem.why = KeyFileProblem::Why::openToOthers;
  } else if (read.bytes.size() != key.size()) {
    problem.why = KeyFileProblem::Why::notAKey;
    problem.size = read.bytes.size();
  } else {
    std::memcpy(key.data(), read.bytes.data(), key.size());
    return key;
  }
  return std::nullopt;
}

// A folder the run keeps is there already; another (a test's) is made as it is now.
bool makeFolders(const fs::path& folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (!makeFolders(folder.parent_path())) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::optional<ProtectionKey> keyFileKey(const fs::path& path, bool create, KeyFileProblem& problem) {
  problem = {};
  if (path.empty()) return std::nullopt;
  if (auto key = readKeyFile(path, problem)) return key;
  if (!create || problem.why != KeyFileProblem::Why::none) return std::nullopt;
  // Made under a name of its own and linked into place: a reader in
  // another process never sees a short key, and of two makers one wins.
  ProtectionKey key;
  KeptWriteFailure failure;
  if (!makeFolders(path.parent_path()) || RAND_bytes(key.data(), key.size()) != 1) {
    problem.why = KeyFileProblem::Why::cannotMake;
    problem.error = errno ? errno : EIO;
    return std::nullopt;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (!createKeptFile(path.string(), bytes, failure) && failure.error != EEXIST) {
    problem.why = KeyFileProblem::Why::cannotMake;
    problem.error = failure.error;
    return std::nullopt;
  }
  return readKeyFile(path, problem);
}

}  // namespace halvit::os
