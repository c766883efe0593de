#include "diagnostics/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "os/environment.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void syncFolder(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool writeFileAtomic(const std::string& path, std::string_view bytes) {
  std::string failure;
  return writeFileAtomic(path, bytes, failure);
}

bool writeFileAtomic(const std::string& path, std::string_view bytes, std::string& failure) {
  failure.clear();
  if (path.empty()) {
    failure = "no path";
    return false;
  }
  // Process id plus a counter: two threads writing one file never share a temporary.
  static std::atomic<unsigned long> counter{0};
  const std::string tmp = path + "." + std::to_string(os::processId()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    failure = "cannot create " + tmp + " (" + std::strerror(errno) + ")";
    return false;
  }
  errno = 0;
  bool written = writeAll(fd, bytes);
  if (!written) failure = "cannot write " + tmp + " (" + std::strerror(errno ? errno : EIO) + ")";
  if (written && ::fsync(fd) != 0) {
    written = false;
    failure = "cannot flush " + tmp + " (" + std::strerror(errno) + ")";
  }
  if (::close(fd) != 0 && written) {
    written = false;
    failure = "cannot close " + tmp + " (" + std::strerror(errno) + ")";
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return false;
  }
  // rename(2) replaces the target atomically; the target is never deleted first.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    failure = "cannot replace " + path + " (" + std::strerror(errno) + ")";
    ::unlink(tmp.c_str());
    return false;
  }
  syncFolder(fs::path(path));
  return true;
}

}  // namespace halvit
