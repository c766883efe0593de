#include "os/kept_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include "os/environment.h"
#include "os/kept_folder.h"

namespace halvit::os {
namespace {

// The folder a path names a file of, as the run holds it, and the file's
// name in it.
class InFolder {
 public:
  explicit InFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    KeptFolderAt kept = keptFolderAt(folder_);
    if (kept.kept) {
      // A folder the run keeps is never opened by its path: one it refused
      // or lost has no files.
      fd_ = kept.fd;
      error_ = kept.error;
      holder_ = std::move(kept.holder);
      return;
    }
    // Not a folder this run keeps: as it is now.
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error_ = fd_ < 0 ? errno : 0;
    owned_ = fd_ >= 0;
  }
  ~InFolder() {
    if (owned_) ::close(fd_);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& folder() const { return folder_; }
  const char* name() const { return name_.c_str(); }
  bool plainName() const { return !name_.empty() && name_ != "." && name_ != ".."; }

 private:
  std::string folder_;
  std::string name_;
  int fd_ = -1;
  int error_ = 0;
  bool owned_ = false;
  std::shared_ptr<const void> holder_;
};

// What keeps a file, as found, from being read as a kept file.
KeptFileRefusal judge(const struct stat& st) {
  KeptFileRefusal why;
  if (S_ISLNK(st.st_mode)) {
    why.why = KeptFileRefusal::Why::link;
  } else if (!S_ISREG(st.st_mode)) {
    why.why = KeptFileRefusal::Why::notFile;
    why.kind = st.st_mode & S_IFMT;
  } else if (st.st_uid != ::geteuid()) {
    why.why = KeptFileRefusal::Why::otherUser;
    why.number = st.st_uid;
  } else if (st.st_nlink != 1) {
    why.why = KeptFileRefusal::Why::hardLink;
  } else if (static_cast<std::uintmax_t>(st.st_size) > kMaxKeptFileBytes) {
    why.why = KeptFileRefusal::Why::tooLarge;
    why.number = static_cast<std::uint64_t>(st.st_size);
  }
  return why;
}

KeptBytes refused(KeptFileRefusal why) {
  KeptBytes read;
  read.state = KeptBytes::State::refused;
  read.refusal = why;
  return read;
}

KeptBytes cannot(KeptFileRefusal::Why step, int error) {
  KeptFileRefusal why;
  why.why = step;
  why.error = error;
  return refused(why);
}

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "<name>.<pid>.<n>.tmp": the process id and a number, so two threads or
// processes never share one.
std::string temporaryName(const std::string& name, std::uint64_t n) {
  return name + "." + std::to_string(processId()) + "." + std::to_string(n) + ".tmp";
}

bool isTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string prefix = name + ".";
  if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) return false;
  const std::string_view middle = std::string_view(entry).substr(prefix.size(), entry.size() - prefix.size() - 4);
  const auto dot = middle.find('.');
  return dot != std::string_view::npos && digits(middle.substr(0, dot)) && digits(middle.substr(dot + 1));
}

// A temporary file made new beside the file, written whole and flushed;
// -1 with `failure` when a step failed (nothing is left behind then).
int writeTemporary(const InFolder& in, std::string_view bytes, std::string& tmp, KeptWriteFailure& failure) {
  static std::atomic<std::uint64_t> counter{0};
  int fd = -1;
  int openError = 0;
  // A name found taken (a name someone planted in a folder open to them)
  // is never opened: another is tried, drawn at random past the first.
  std::random_device random;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    const std::uint64_t n = attempt == 0 ? counter.fetch_add(1) : (std::uint64_t{random()} << 32 | random());
    tmp = temporaryName(in.name(), n);
    fd = ::openat(in.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    openError = fd < 0 ? errno : 0;
    if (fd < 0 && openError != EEXIST) break;
  }
  const auto failed = [&](KeptWriteFailure::Step step, int error) {
    failure.step = step;
    failure.error = error;
    failure.file = in.folder() + "/" + tmp;
  };
  if (fd < 0) {
    failed(KeptWriteFailure::Step::create, openError);
    return -1;
  }
  errno = 0;
  bool written = writeAll(fd, bytes);
  if (!written) failed(KeptWriteFailure::Step::write, errno ? errno : EIO);
  if (written && ::fsync(fd) != 0) {
    written = false;
    failed(KeptWriteFailure::Step::flush, errno);
  }
  if (::close(fd) != 0 && written) {
    written = false;
    failed(KeptWriteFailure::Step::close, errno);
  }
  if (!written) {
    ::unlinkat(in.fd(), tmp.c_str(), 0);
    return -1;
  }
  return 0;
}

// Checks that hold before a write starts; false with `failure` set.
bool writable(const std::string& path, std::string_view bytes, const InFolder& in, KeptWriteFailure& failure) {
  failure = {};
  failure.file = path;
  if (path.empty() || !in.plainName()) {
    failure.step = KeptWriteFailure::Step::noPath;
    return false;
  }
  if (bytes.size() > kMaxKeptFileBytes) {
    failure.step = KeptWriteFailure::Step::tooLarge;
    failure.error = EFBIG;
    return false;
  }
  if (in.fd() < 0) {
    failure.step = KeptWriteFailure::Step::folder;
    failure.error = in.error();
    failure.file = in.folder();
    return false;
  }
  return true;
}

std::atomic<bool> gNoReplaceUnsupported{false};

// Renames the temporary `tmp` to the file's name unless that name is
// taken: 0, or the errno (EEXIST where it is). A file system that takes no
// RENAME_NOREPLACE (NFS, some FUSE ones) gets the same from a lock every
// maker of the file takes ("<name>.lock" beside it): under it, a name not
// there yet is renamed onto, which only another maker could race.
int renameNoReplace(const InFolder& in, const std::string& tmp) {
  if (!gNoReplaceUnsupported.load()) {
    if (::renameat2(in.fd(), tmp.c_str(), in.fd(), in.name(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
  }
  const std::string lockName = std::string(in.name()) + ".lock";
  const int lock = openPrivateFileAt(in.fd(), lockName.c_str(), PrivateOpen::append);
  if (lock < 0) return -lock;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int error = 0;
  // An open file description's lock: two threads of one process exclude each other too.
  while (::fcntl(lock, F_OFD_SETLKW, &whole) != 0)
    if (errno != EINTR) {
      error = errno;
      break;
    }
  struct stat st {};
  if (error == 0) {
    if (::fstatat(in.fd(), in.name(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      error = EEXIST;
    else if (errno != ENOENT)
      error = errno;
    else if (::renameat(in.fd(), tmp.c_str(), in.fd(), in.name()) != 0)
      error = errno;
  }
  ::close(lock);
  return error;
}

}  // namespace

KeptBytes readKeptBytes(const std::string& path) {
  KeptBytes read;
  if (path.empty()) return read;
  const InFolder in(path);
  if (!in.plainName()) return read;
  if (in.fd() < 0) return in.error() == ENOENT ? read : cannot(KeptFileRefusal::Why::cannotOpen, in.error());
  // Looked at before it is opened: a FIFO or a device is never opened at all.
  struct stat st {};
  if (::fstatat(in.fd(), in.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? read : cannot(KeptFileRefusal::Why::cannotOpen, errno);
  if (const KeptFileRefusal why = judge(st); why.why != KeptFileRefusal::Why::none) return refused(why);
  const int fd = ::openat(in.fd(), in.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return read;
    if (error == ELOOP) return refused({KeptFileRefusal::Why::link});
    return cannot(KeptFileRefusal::Why::cannotOpen, error);
  }
  // What was opened is what is judged: the name may have changed since the look.
  KeptFileRefusal why;
  if (::fstat(fd, &st) != 0) why = {KeptFileRefusal::Why::cannotRead, errno};
  else why = judge(st);
  char buffer[16384];
  while (why.why == KeptFileRefusal::Why::none) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = {KeptFileRefusal::Why::cannotRead, errno};
    if (n <= 0) break;
    read.bytes.append(buffer, static_cast<std::size_t>(n));
    // Still growing past its size: read no further than the bound.
    if (read.bytes.size() > kMaxKeptFileBytes) why = {KeptFileRefusal::Why::tooLarge};
  }
  ::close(fd);
  if (why.why != KeptFileRefusal::Why::none) return refused(why);
  read.state = KeptBytes::State::read;
  read.mode = st.st_mode & 07777;
  return read;
}

bool replaceKeptFile(const std::string& path, std::string_view bytes, KeptWriteFailure& failure) {
  const InFolder in(path);
  if (!writable(path, bytes, in, failure)) return false;
  std::string tmp;
  if (writeTemporary(in, bytes, tmp, failure) != 0) return false;
  // rename(2) replaces the file atomically; it is never removed first.
  if (::renameat(in.fd(), tmp.c_str(), in.fd(), in.name()) != 0) {
    failure.step = KeptWriteFailure::Step::replace;
    failure.error = errno;
    ::unlinkat(in.fd(), tmp.c_str(), 0);
    return false;
  }
  ::fsync(in.fd());
  return true;
}

bool createKeptFile(const std::string& path, std::string_view bytes, KeptWriteFailure& failure) {
  const InFolder in(path);
  if (!writable(path, bytes, in, failure)) return false;
  std::string tmp;
  if (writeTemporary(in, bytes, tmp, failure) != 0) return false;
  // Moved into place whole, under one name from the first instant: a
  // reader never sees the file with its temporary name beside it (as a
  // hard link), and where the name is taken the file there wins.
  const int error = renameNoReplace(in, tmp);
  if (error != 0) {
    ::unlinkat(in.fd(), tmp.c_str(), 0);
    failure.step = KeptWriteFailure::Step::create;
    failure.error = error;
    return false;
  }
  ::fsync(in.fd());
  return true;
}

int openKeptFile(const std::string& path, PrivateOpen how) {
  const InFolder in(path);
  if (!in.plainName()) return -ENOENT;
  if (in.fd() < 0) return -in.error();
  return openPrivateFileAt(in.fd(), in.name(), how);
}

void renameWithoutNoReplaceForTest(bool on) { gNoReplaceUnsupported = on; }

bool removeKeptFile(const std::string& path) {
  const InFolder in(path);
  if (!in.plainName() || in.fd() < 0) return false;
  return ::unlinkat(in.fd(), in.name(), 0) == 0 || errno == ENOENT;
}

void removeLeftoverTemporaries(const std::string& path) {
  const InFolder in(path);
  if (!in.plainName() || in.fd() < 0) return;
  for (const std::string& name : folderEntries(in.fd())) {
    if (!isTemporaryOf(name, in.name())) continue;
    struct stat st {};
    if (::fstatat(in.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid())
      ::unlinkat(in.fd(), name.c_str(), 0);
  }
}

}  // namespace halvit::os
