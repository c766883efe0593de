#include "diagnostics/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>

#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "diagnostics/system_error_text.h"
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

KeptFileRead readKeptFile(const std::string& path) {
  KeptFileRead read;
  if (path.empty()) return read;
  const auto refuse = [&](std::string why, UiText reason) {
    read.state = KeptFileRead::State::refused;
    read.problem = std::move(why);
    read.reason = std::move(reason);
    read.reason.vars["path"] = printableText(path);
    read.bytes.clear();
    return read;
  };
  const auto unreadable = [](const char* step, int error) {
    return std::pair<std::string, UiText>(
        std::string(step) + " (" + std::strerror(error) + ")",
        UiText(pageText("{path} cannot be read: {error}"), {{"error", systemErrorText(error).toJson()}}));
  };
  const auto anotherUsers = [](uid_t owner) {
    return std::pair<std::string, UiText>("it belongs to another user (uid " + std::to_string(owner) + ")",
                                          pageText("{path} belongs to another user"));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return read;
    if (error == ELOOP) return refuse("it is a symbolic link", pageText("{path} is a symbolic link"));
    // Another user's file closed to this one ("Permission denied") is said
    // as another user's, which is what to mend.
    if (struct stat st {}; error == EACCES && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      auto [why, reason] = anotherUsers(st.st_uid);
      return refuse(std::move(why), std::move(reason));
    }
    auto [why, reason] = unreadable("it cannot be opened", error);
    return refuse(std::move(why), std::move(reason));
  }
  const UiText tooLarge(pageText("{path} holds more than the {bytes} bytes any file the program keeps may"),
                        {{"bytes", std::to_string(kMaxKeptFileBytes)}});
  struct stat st {};
  std::pair<std::string, UiText> why;
  if (::fstat(fd, &st) != 0) why = unreadable("it cannot be read", errno);
  else if (!S_ISREG(st.st_mode)) why = {"it is not a file", pageText("{path} is not a file")};
  else if (st.st_uid != ::geteuid())
    why = anotherUsers(st.st_uid);
  else if (st.st_nlink != 1)
    why = {"it has another name elsewhere (a hard link): a file the program keeps has one name only - to mend it, "
           "copy the file and move the copy over it",
           pageText("{path} has another name elsewhere (a hard link): a file the program keeps has one name only. "
                    "To mend it, copy the file and move the copy over it.")};
  else if (static_cast<std::uintmax_t>(st.st_size) > kMaxKeptFileBytes)
    why = {"it holds " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(kMaxKeptFileBytes) +
               " any file the program keeps may",
           tooLarge};
  char buffer[16384];
  while (why.first.empty()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = unreadable("it cannot be read", errno);
    if (n <= 0) break;
    read.bytes.append(buffer, static_cast<std::size_t>(n));
    // Still growing past its size: read no further than the bound.
    if (read.bytes.size() > kMaxKeptFileBytes)
      why = {"it holds more than the " + std::to_string(kMaxKeptFileBytes) + " bytes any file the program keeps may",
             tooLarge};
  }
  ::close(fd);
  if (!why.first.empty()) return refuse(std::move(why.first), std::move(why.second));
  read.state = KeptFileRead::State::read;
  return read;
}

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
  if (bytes.size() > kMaxKeptFileBytes) {
    failure.error = EFBIG;
    failure.text = "it would hold " + std::to_string(bytes.size()) + " bytes, more than the " +
                   std::to_string(kMaxKeptFileBytes) + " a file the program keeps may";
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
