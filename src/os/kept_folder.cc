#include "os/kept_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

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
// A sticky folder lets nobody else move, replace or remove what another owns in it.
bool closedToOthers(const struct stat& st) { return !othersCanWrite(st) || (st.st_mode & S_ISVTX) != 0; }

struct Name {
  std::string name;
  bool fromLink = false;  // a name of a link's text: never made, and its folder checked
  bool own = false;       // the name of a folder the program owns, itself
};

// One walk from "/" to a kept folder; stops at the first name it may not pass.
class Walk {
 public:
  explicit Walk(const fs::path& base) {
    shown_ = base.is_absolute() ? fs::path("/") : fs::path(".");
    fd_.reset(::open(shown_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0) unreachable(shown_, errno);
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

  // The folder the program owns named `name`, inside the folder at hand.
  void own(const std::string& name, bool make) {
    const int linksBefore = links_;
    walk({Name{name, false, true}}, make);
    if (stopped()) return;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return unreachable(shown_, errno);
    if (st.st_uid != ::geteuid()) return refuse(FolderRefusal::Why::otherUser, shown_, 0, st.st_uid);
    if ((st.st_mode & 077) == 0) return;
    // A link's target is not ours to open up or close down: one others can
    // write is refused; one they can only read is closed as ours would be.
    const bool byLink = links_ > linksBefore;
    if (byLink && othersCanWrite(st)) return refuse(FolderRefusal::Why::openToOthers, shown_);
    ::fchmod(fd_.get(), st.st_mode & 0700);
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
  void refuse(FolderRefusal::Why why, const fs::path& at, int error = 0, uid_t uid = 0) {
    state = KeptFolder::State::refused;
    refusal.why = why;
    refusal.at = at.string();
    refusal.link = firstLink_;
    refusal.error = error;
    refusal.uid = uid;
  }
  void unreachable(const fs::path& at, int error) { refuse(FolderRefusal::Why::unreachable, at, error); }

  // From the first link on, nobody else may change what a folder passed through holds.
  bool passable(const struct stat& st, const fs::path& at) {
    if (!linked()) return true;
    if (!trustedOwner(st.st_uid)) {
      refuse(FolderRefusal::Why::otherUser, at, 0, st.st_uid);
      return false;
    }
    if (!closedToOthers(st)) {
      refuse(FolderRefusal::Why::openToOthers, at);
      return false;
    }
    return true;
  }
  bool linked() const { return !firstLink_.empty(); }

  void step(const Name& next, std::deque<Name>& names, bool make) {
    if (next.name.empty() || next.name == ".") return;
    if (next.name == "..") {
      Descriptor up(::openat(fd_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const fs::path at = shown_.has_parent_path() ? shown_.parent_path() : shown_;
      struct stat st {};
      if (up.get() < 0 || ::fstat(up.get(), &st) != 0) return unreachable(at, errno);
      if (!passable(st, at)) return;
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
      Descriptor inside(openFolderAt(fd_.get(), next.name.c_str()));
      if (inside.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
        return unreachable(at, errno);
      }
      struct stat opened {};
      if (::fstat(inside.get(), &opened) != 0) return unreachable(at, errno);
      // The folder the program owns is judged as its own (own()), the rest as a passage.
      if (!next.own && !passable(opened, at)) return;
      fd_ = std::move(inside);
      shown_ = at;
      return;
    }
    unreachable(at, EAGAIN);
  }

  void followLink(const Name& next, const fs::path& at, std::deque<Name>& names) {
    // The link itself, held: what is checked is what is read.
    Descriptor link(::openat(fd_.get(), next.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (link.get() < 0 || ::fstat(link.get(), &st) != 0) return unreachable(at, errno);
    if (firstLink_.empty()) firstLink_ = at.string();
    if (!S_ISLNK(st.st_mode)) return refuse(FolderRefusal::Why::unreachable, at, EAGAIN);
    if (!trustedOwner(st.st_uid)) return refuse(FolderRefusal::Why::otherUser, at, 0, st.st_uid);
    struct stat holder {};
    if (::fstat(fd_.get(), &holder) != 0) return unreachable(shown_, errno);
    if (!trustedOwner(holder.st_uid)) return refuse(FolderRefusal::Why::otherUser, shown_, 0, holder.st_uid);
    if (!closedToOthers(holder)) return refuse(FolderRefusal::Why::openToOthers, shown_);
    if (++links_ > kMaxLinks) return refuse(FolderRefusal::Why::tooManyLinks, at);
    char text[PATH_MAX];
    const ssize_t n = ::readlinkat(link.get(), "", text, sizeof text);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return unreachable(at, n < 0 ? errno : ENAMETOOLONG);
    const fs::path target(std::string(text, static_cast<std::size_t>(n)));
    if (target.is_absolute()) {
      fd_.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      shown_ = "/";
      struct stat root {};
      if (fd_.get() < 0 || ::fstat(fd_.get(), &root) != 0) return unreachable(shown_, errno);
      if (!passable(root, shown_)) return;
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

struct Registry {
  std::mutex mutex;
  std::map<std::string, KeptFolder> folders;  // by path; guarded by mutex
};
Registry& registry() {
  static auto* r = new Registry;  // never destroyed: files are kept until the very end
  return *r;
}

// Whether the folder held for `answer` is still there: one removed is made anew.
bool stillThere(const KeptFolder& answer) {
  if (answer.state != KeptFolder::State::usable) return true;
  struct stat st {};
  return ::fstat(answer.fd, &st) == 0 && st.st_nlink > 0;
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
  if (answer.state == KeptFolder::State::usable) answer.fd = walk.release();
  return answer;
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
  if (const auto found = r.folders.find(key); found != r.folders.end()) {
    if (stillThere(found->second)) {
      KeptFolder answer = found->second;
      answer.first = false;
      return answer;
    }
    // Its descriptor stays open: a call under way may still hold it.
    r.folders.erase(found);
  }
  KeptFolder answer = openNow(base, own, make);
  answer.path = key;
  if (answer.state == KeptFolder::State::missing) return answer;
  answer.first = true;
  r.folders[key] = answer;
  return answer;
}

int keptFolderDescriptor(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.folders.find(path);
  return found == r.folders.end() || found->second.state != KeptFolder::State::usable ? -1 : found->second.fd;
}

void forgetKeptFoldersForTest() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Not closed: a call under way may still hold one.
  r.folders.clear();
}

}  // namespace halvit::os
