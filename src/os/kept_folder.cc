#include "os/kept_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel's own walk of a path follows.
constexpr int kMaxLinks = 40;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int openFolderAt(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }
bool othersCanWrite(const struct stat& st) { return (st.st_mode & 022) != 0; }

// The system's account databases, read each time they are asked: an
// account added to a group since the last run counts at the next. getpwent
// keeps one cursor per process.
std::mutex& accountsMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// An account database entry by a reentrant `lookup` (getpwnam_r, ...), its
// buffer grown while too small for the entry: null when there is none.
template <class Entry, class Lookup>
const Entry* lookUp(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  Entry* found = nullptr;
  int rc;
  while ((rc = lookup(&entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 22))
    buffer.resize(buffer.size() * 2);
  return rc == 0 ? found : nullptr;
}

// The user (or root) by account name; an unknown name is somebody else.
bool userOrRoot(const char* name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  const passwd* found = lookUp(entry, buffer, [name](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwnam_r(name, e, b, n, f);
  });
  return found && trustedOwner(found->pw_uid);
}

// Whether anybody but the user (or root) is in group `gid`: named among its
// members, or holding it as an account's own group. A group the database
// does not know is taken to hold others. `name` is what the group is called.
bool othersInGroup(gid_t gid, std::string& name) {
  name = std::to_string(gid);
  std::vector<char> buffer(16384);
  group entry{};
  const group* found = lookUp(entry, buffer, [gid](group* e, char* b, std::size_t n, group** f) {
    return ::getgrgid_r(gid, e, b, n, f);
  });
  if (!found) return true;
  name = found->gr_name;
  for (char** member = found->gr_mem; member && *member; ++member)
    if (!userOrRoot(*member)) return true;
  std::lock_guard<std::mutex> lock(accountsMutex());
  bool others = false;
  ::setpwent();
  while (const passwd* account = ::getpwent())
    if (account->pw_gid == gid && !trustedOwner(account->pw_uid)) {
      others = true;
      break;
    }
  ::endpwent();
  return others;
}

// The one rule for every folder on the way to a kept file, the program's
// own included: nobody but the user (or root) can change what it holds.
// The program's own must be the user's. `group` names a group refused.
FolderRefusal::Why judgeFolder(const struct stat& st, bool own, std::string& group) {
  if (own ? st.st_uid != ::geteuid() : !trustedOwner(st.st_uid)) return FolderRefusal::Why::otherUser;
  // Sticky: nobody else can move, replace or remove what another owns in it.
  if ((st.st_mode & S_ISVTX) != 0) return FolderRefusal::Why::none;
  if ((st.st_mode & S_IWOTH) != 0) return FolderRefusal::Why::openToOthers;
  if ((st.st_mode & S_IWGRP) != 0 && othersInGroup(st.st_gid, group)) return FolderRefusal::Why::openToGroup;
  return FolderRefusal::Why::none;
}

struct Name {
  std::string name;
  bool fromLink = false;  // a name of a link's text: never made
  bool own = false;       // the name of a folder the program owns, itself
};

// One walk from "/" to a kept folder; stops at the first name it may not pass.
class Walk {
 public:
  explicit Walk(const fs::path& base) {
    if (base.is_absolute())
      enterRoot();
    else
      unreachable(base, EINVAL);
  }

  bool stopped() const { return state != KeptFolder::State::usable; }

  // Walks `names` on from the folder at hand, making what is missing when `make`.
  void walk(std::deque<Name> names, bool make) {
    while (!names.empty() && !stopped()) {
      Name next = std::move(names.front());
      names.pop_front();
      step(next, names, make);
    }
  }

  // The folder the program owns named `name`, inside the folder at hand:
  // judged on the way as every folder is, and closed to others' reads.
  void own(const std::string& name, bool make) {
    walk({Name{name, false, true}}, make);
    if (stopped()) return;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return unreachable(shown_, errno);
    // Where a link led, too: the folder reached must be the user's own.
    if (!passable(st, shown_, true)) return;
    if ((st.st_mode & 077) == 0) return;
    ::fchmod(fd_.get(), st.st_mode & 0700);
    // Only a sticky folder can hold what others made and still be used.
    if (othersCanWrite(st)) foundOpen = true;
  }

  // The folder at hand; the walk lets it go.
  int release() { return fd_.release(); }
  int folder() const { return fd_.get(); }
  const fs::path& shown() const { return shown_; }

  KeptFolder::State state = KeptFolder::State::usable;
  FolderRefusal refusal;
  std::string unmade;
  int error = 0;
  bool foundOpen = false;  // the last own folder was open to others' writes until now

 private:
  void refuse(FolderRefusal::Why why, const fs::path& at, int error = 0, uid_t uid = 0, std::string group = {}) {
    state = KeptFolder::State::refused;
    refusal.why = why;
    refusal.at = at.string();
    refusal.link = firstLink_;
    refusal.error = error;
    refusal.uid = uid;
    refusal.group = std::move(group);
  }
  void unreachable(const fs::path& at, int error) { refuse(FolderRefusal::Why::unreachable, at, error); }

  bool passable(const struct stat& st, const fs::path& at, bool own) {
    std::string group;
    const FolderRefusal::Why why = judgeFolder(st, own, group);
    if (why == FolderRefusal::Why::none) return true;
    refuse(why, at, 0, st.st_uid, std::move(group));
    return false;
  }

  void enterRoot() {
    shown_ = "/";
    fd_.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat root {};
    if (fd_.get() < 0 || ::fstat(fd_.get(), &root) != 0) return unreachable(shown_, errno);
    passable(root, shown_, false);
  }

  void step(const Name& next, std::deque<Name>& names, bool make) {
    if (next.name.empty() || next.name == ".") return;
    if (next.name == "..") {
      Descriptor up(::openat(fd_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const fs::path at = shown_.has_parent_path() ? shown_.parent_path() : shown_;
      struct stat st {};
      if (up.get() < 0 || ::fstat(up.get(), &st) != 0) return unreachable(at, errno);
      if (!passable(st, at, false)) return;
      fd_ = std::move(up);
      shown_ = at;
      return;
    }
    const fs::path at = shown_ / next.name;
    // Taken again from the start when the name changes kind between the look and the open.
    for (int tries = 0; tries < 8; ++tries) {
      struct stat st {};
      if (::fstatat(fd_.get(), next.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int lookError = errno;
        if (lookError != ENOENT) return unreachable(at, lookError);
        if (next.fromLink) return refuse(FolderRefusal::Why::linkNowhere, at, ENOENT);
        if (!make) {
          state = KeptFolder::State::missing;
          return;
        }
        if (::mkdirat(fd_.get(), next.name.c_str(), 0700) != 0 && errno != EEXIST) {
          state = KeptFolder::State::unavailable;
          unmade = at.string();
          error = errno;
          return;
        }
        continue;
      }
      if (S_ISLNK(st.st_mode)) return followLink(next, at, names);
      if (!S_ISDIR(st.st_mode)) return refuse(FolderRefusal::Why::notFolder, at);
      // Another user's folder (one mounted there too) is said as theirs,
      // not as one this user may not enter.
      if (next.own ? st.st_uid != ::geteuid() : !trustedOwner(st.st_uid))
        return refuse(FolderRefusal::Why::otherUser, at, 0, st.st_uid);
      Descriptor inside(openFolderAt(fd_.get(), next.name.c_str()));
      if (inside.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
        return unreachable(at, errno);
      }
      // What was opened is what is judged.
      struct stat opened {};
      if (::fstat(inside.get(), &opened) != 0) return unreachable(at, errno);
      if (!passable(opened, at, next.own)) return;
      fd_ = std::move(inside);
      shown_ = at;
      return;
    }
    unreachable(at, EAGAIN);
  }

  void followLink(const Name& next, const fs::path& at, std::deque<Name>& names) {
    // The link itself, held: what is checked is what is read. The folder
    // holding it was judged as it was entered.
    Descriptor link(::openat(fd_.get(), next.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (link.get() < 0 || ::fstat(link.get(), &st) != 0) return unreachable(at, errno);
    if (firstLink_.empty()) firstLink_ = at.string();
    if (!S_ISLNK(st.st_mode)) return refuse(FolderRefusal::Why::unreachable, at, EAGAIN);
    if (!trustedOwner(st.st_uid)) return refuse(FolderRefusal::Why::otherUser, at, 0, st.st_uid);
    if (++links_ > kMaxLinks) return refuse(FolderRefusal::Why::tooManyLinks, at);
    char text[PATH_MAX];
    const ssize_t n = ::readlinkat(link.get(), "", text, sizeof text);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return unreachable(at, n < 0 ? errno : ENAMETOOLONG);
    const fs::path target(std::string(text, static_cast<std::size_t>(n)));
    if (target.is_absolute()) {
      enterRoot();
      if (stopped()) return;
    }
    std::deque<Name> parts;
    for (const fs::path& part : target.relative_path()) parts.push_back({part.string(), true, false});
    names.insert(names.begin(), parts.begin(), parts.end());
  }

  Descriptor fd_;
  fs::path shown_;
  std::string firstLink_;
  int links_ = 0;
};

// What other users left in a folder found open: named, never used.
std::vector<std::string> othersEntries(int folder, const fs::path& shown) {
  std::vector<std::string> found;
  for (const std::string& name : folderEntries(folder)) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid())
      found.push_back((shown / name).string());
  }
  return found;
}

// The files of the application folder are the user's alone (0600), and its
// folders too (0700). Another name's file (a hard link) keeps its mode: it
// is that name's too. Called once the folder is closed, so nothing in it
// changes between the look and the change.
void closeEntries(int folder) {
  for (const std::string& name : folderEntries(folder)) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    const mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode) && (mode & 077) != 0)
      ::fchmodat(folder, name.c_str(), mode & 0700, 0);
    else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && (mode & ~mode_t{0600}) != 0)
      ::fchmodat(folder, name.c_str(), mode & 0600, 0);
  }
}

// A folder's descriptor, closed once neither the run's record nor any call
// under way holds it.
std::shared_ptr<const void> holding(int fd) {
  return std::shared_ptr<const void>(new int(fd), [](const void* p) {
    const int* held = static_cast<const int*>(p);
    ::close(*held);
    delete held;
  });
}

struct Record {
  KeptFolder answer;
  fs::path base;
  std::vector<std::string> own;
  bool said = false;  // the answer was given to openKeptFolder, which says it
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Record> folders;  // by path; guarded by mutex
};
Registry& registry() {
  static auto* r = new Registry;  // never destroyed: files are kept until the very end
  return *r;
}

// Whether the answer must be found again: a folder not there when asked,
// or removed since.
bool lost(const KeptFolder& answer) {
  if (answer.state == KeptFolder::State::missing) return true;
  if (answer.state != KeptFolder::State::usable) return false;
  struct stat st {};
  return ::fstat(answer.fd, &st) != 0 || st.st_nlink == 0;
}

KeptFolder openNow(const fs::path& base, const std::vector<std::string>& own, bool make) {
  KeptFolder answer;
  Walk walk(base);
  std::deque<Name> names;
  for (const fs::path& part : base.relative_path()) names.push_back({part.string(), false, false});
  walk.walk(std::move(names), make);
  for (std::size_t i = 0; i < own.size() && !walk.stopped(); ++i) {
    walk.own(own[i], make);
    if (walk.stopped()) break;
    if (walk.foundOpen) {
      const auto left = othersEntries(walk.folder(), walk.shown());
      answer.othersLeft.insert(answer.othersLeft.end(), left.begin(), left.end());
      walk.foundOpen = false;
    }
    if (i + 1 == own.size()) closeEntries(walk.folder());
  }
  answer.state = walk.state;
  answer.refusal = walk.refusal;
  answer.unmade = walk.unmade;
  answer.error = walk.error;
  if (answer.state == KeptFolder::State::usable) {
    answer.fd = walk.release();
    answer.holder = holding(answer.fd);
  }
  return answer;
}

// The record of `key` found again: a walk from "/" as at the first call.
void walkAgain(Record& record, const std::string& key, bool make) {
  record.answer = openNow(record.base, record.own, make);
  record.answer.path = key;
  record.said = false;
}

// `at` as a folder inside the open folder `fd`, one name at a time, never
// through a link; -errno when it cannot be.
int openInside(int fd, const std::string& at) {
  Descriptor folder(::dup(fd));
  std::size_t from = 0;
  while (folder.get() >= 0 && from <= at.size()) {
    const std::size_t slash = std::min(at.find('/', from), at.size());
    const std::string name = at.substr(from, slash - from);
    from = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return -EACCES;
    folder.reset(openFolderAt(folder.get(), name.c_str()));
    struct stat st {};
    std::string group;
    if (folder.get() >= 0 && (::fstat(folder.get(), &st) != 0 || judgeFolder(st, true, group) != FolderRefusal::Why::none))
      return -EACCES;
  }
  return folder.get() >= 0 ? folder.release() : -errno;
}

}  // namespace

std::vector<std::string> folderEntries(int folder) {
  std::vector<std::string> names;
  // A descriptor of its own: the listing moves its offset.
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0) ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

KeptFolder openKeptFolder(const fs::path& base, const std::vector<std::string>& own, bool make) {
  fs::path full = base;
  for (const std::string& name : own) full /= name;
  const std::string key = full.string();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto [found, fresh] = r.folders.try_emplace(key, Record{{}, base, own, false});
  Record& record = found->second;
  // Walked to at the first call, and anew when the folder was not there or
  // was removed while the run held it: the calls still holding the old
  // descriptor keep it until they are done.
  if (fresh || lost(record.answer)) walkAgain(record, key, make);
  KeptFolder answer = record.answer;
  if (answer.state == KeptFolder::State::missing) return answer;
  answer.first = !record.said;
  record.said = true;
  return answer;
}

KeptFolderAt keptFolderAt(const std::string& folder) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The folder itself, or the kept folder it lies in.
  auto found = r.folders.end();
  for (auto it = r.folders.begin(); it != r.folders.end(); ++it)
    if (folder == it->first || (folder.starts_with(it->first) && folder[it->first.size()] == '/'))
      if (found == r.folders.end() || it->first.size() > found->first.size()) found = it;
  KeptFolderAt at;
  if (found == r.folders.end()) return at;
  at.kept = true;
  Record& record = found->second;
  if (lost(record.answer)) walkAgain(record, found->first, false);
  const KeptFolder& answer = record.answer;
  switch (answer.state) {
    case KeptFolder::State::usable: break;
    case KeptFolder::State::missing: at.error = ENOENT; return at;
    case KeptFolder::State::unavailable: at.error = answer.error ? answer.error : ENOENT; return at;
    case KeptFolder::State::refused: at.error = EACCES; return at;
  }
  if (folder.size() == found->first.size()) {
    at.fd = answer.fd;
    at.holder = answer.holder;
    return at;
  }
  const int inside = openInside(answer.fd, folder.substr(found->first.size() + 1));
  if (inside < 0) {
    at.error = -inside;
    return at;
  }
  at.fd = inside;
  at.holder = holding(inside);
  return at;
}

void forgetKeptFoldersForTest() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A call under way keeps what it holds.
  r.folders.clear();
}

}  // namespace halvit::os
