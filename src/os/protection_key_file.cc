// The fallback home of the protection key: a file of 32 random bytes that
// only this user can read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "os/environment.h"
#include "os/protection_keys.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

std::optional<ProtectionKey> readKeyFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<ProtectionKey> result;
  struct stat st {};
  ProtectionKey key;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(key.size()) &&
      ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()))
    result = key;
  ::close(fd);
  return result;
}

bool makeFolders(const fs::path& folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (!makeFolders(folder.parent_path())) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Written under a private name and linked into place, so a reader in another
// process never sees a short key and two makers agree on the one that won.
bool createKeyFile(const fs::path& path) {
  if (!makeFolders(path.parent_path())) return false;
  ProtectionKey key;
  if (RAND_bytes(key.data(), key.size()) != 1) return false;
  const fs::path tmp = path.string() + "." + std::to_string(processId()) + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                       ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  const bool linked = written && closed && (::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(tmp.c_str());
  return linked;
}

}  // namespace

std::optional<ProtectionKey> keyFileKey(const fs::path& path, bool create) {
  if (path.empty()) return std::nullopt;
  if (auto key = readKeyFile(path)) return key;
  std::error_code ec;
  if (!create || fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  if (!createKeyFile(path)) return std::nullopt;
  return readKeyFile(path);
}

}  // namespace halvit::os
