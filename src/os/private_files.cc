/*
 * Makes folders and opens files for one user, judging success by what is found afterwards. Folder
 * creation ignores each mkdir result and tests the finished path; opening a file checks the open
 * descriptor before handing it out. The work is done with a stack buffer and plain system calls,
 * without allocating.
 */
#include "os/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace halvit::os {

bool createPrivateFolders(const char* path) {
  if (!path || !*path) return false;
  char buf[PATH_MAX];
  const size_t n = std::strlen(path);
  if (n >= sizeof buf) return false;
  std::memcpy(buf, path, n + 1);
  // Existing parts (and errors such as a file in the way) show in the final test.
  for (size_t i = 1; i < n; ++i) {
    // Starting at the second character keeps a leading slash from being cut to an empty path:
    // /a/b/c makes /a, then /a/b, and the whole path after the loop.
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    ::mkdir(buf, 0700);
    buf[i] = '/';
  }
  ::mkdir(buf, 0700);
  struct stat st {};
  return ::stat(buf, &st) == 0 && S_ISDIR(st.st_mode);
}

bool createPrivateFolders(const std::filesystem::path& path) { return createPrivateFolders(path.c_str()); }

bool ensurePrivateFolder(const std::filesystem::path& path, FolderLink links) {
  if (!createPrivateFolders(path)) return false;
  struct stat st {};
  const int found = links == FolderLink::refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (found != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Owner bits are kept and none are added: 0750 becomes 0700, 0500 stays.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) return false;
  return true;
}

int openPrivateFile(const char* path, PrivateOpen how) { return openPrivateFileAt(AT_FDCWD, path, how); }

int openPrivateFileAt(int folder, const char* name, PrivateOpen how) {
  if (!name || !*name) return -ENOENT;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (how == PrivateOpen::append) flags |= O_APPEND;
  if (how == PrivateOpen::createNew) flags |= O_EXCL;
  const int fd = ::openat(folder, name, flags, 0600);
  if (fd < 0) return -errno;
  struct stat st {};
  int error = 0;
  // Asking the descriptor, not the name, ties the checks to the file that will be written.
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    error = EPERM;
  // Truncating only now: a planted hard link must not cost its target its contents.
  else if (how == PrivateOpen::truncate && ::ftruncate(fd, 0) != 0)
    error = errno;
  else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    error = errno;
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    error = errno;
  if (error != 0) {
    ::close(fd);
    // The error was saved before close, which may change errno.
    return -error;
  }
  return fd;
}

}  // namespace halvit::os
