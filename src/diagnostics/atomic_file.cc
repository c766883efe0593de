#include "diagnostics/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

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
  AtomicWriteFailure why;
  const bool written = writeFileAtomic(path, bytes, why);
  failure = std::move(why.text);
  return written;
}

bool writeFileAtomic(const std::string& path, std::string_view bytes, AtomicWriteFailure& failure) {
  failure = {};
  failure.file = path;
  if (path.empty()) {
    failure.text = "no path";
    return false;
  }
  const auto failed = [&](const std::string& step, const std::string& file, int error) {
    failure.error = error;
    failure.text = step + " " + file + " (" + std::strerror(error) + ")";
  };
  // Process id plus a counter: two threads writing one file never share a temporary.
  static std::atomic<unsigned long> counter{0};
  const std::string tmp = path + "." + std::to_string(os::processId()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    failed("cannot create", tmp, errno);
    return false;
  }
  errno = 0;
  bool written = writeAll(fd, bytes);
  if (!written) failed("cannot write", tmp, errno ? errno : EIO);
  if (written && ::fsync(fd) != 0) {
    written = false;
    failed("cannot flush", tmp, errno);
  }
  if (::close(fd) != 0 && written) {
    written = false;
    failed("cannot close", tmp, errno);
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return false;
  }
  // rename(2) replaces the target atomically; the target is never deleted first.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    failed("cannot replace", path, errno);
    ::unlink(tmp.c_str());
    return false;
  }
  syncFolder(fs::path(path));
  return true;
}

}  // namespace halvit
