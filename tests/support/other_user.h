#pragma once
// A second local user, for what another user of the machine can do to the
// program's folders: plant links and files in folders left open to them,
// write through a group they share with the user. Only root can act as
// another user: a test run as root does that user's part in a child process
// that takes that user's ids (nobody's, whose account every system has, or
// an account the test makes); elsewhere the tests that need one skip,
// saying so.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace halvit::testing {

inline bool canActAsOtherUser() { return ::geteuid() == 0; }

inline constexpr const char* kNoOtherUser = "only root can act as a second local user here";

// The second user's ids: nobody's, else 65534.
inline uid_t otherUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}
inline gid_t otherGid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_gid : 65534;
}

// Runs `work` as user `uid` with group `gid` and the supplementary `groups`
// (and none of ours), in a child process; true when it returned true there.
// `work` must only make system calls (no test assertions, no locks another
// thread may hold).
inline bool asUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<bool()>& work) {
  if (!canActAsOtherUser()) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const bool dropped = ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                         ::setresuid(uid, uid, uid) == 0;
    ::_exit(dropped && work() ? 0 : 1);
  }
  int status = 0;
  pid_t waited;
  do waited = ::waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `work` as the other user (nobody).
inline bool asOtherUser(const std::function<bool()>& work) { return asUser(otherUid(), otherGid(), {}, work); }

// Accounts made for one test in the system's databases, and removed with
// it: a group, and users in it. Names carry the process id and a number, so
// runs of the tests side by side never share one.
class LocalAccounts {
 public:
  LocalAccounts() = default;
  LocalAccounts(const LocalAccounts&) = delete;
  LocalAccounts& operator=(const LocalAccounts&) = delete;
  ~LocalAccounts() {
    for (auto user = users_.rbegin(); user != users_.rend(); ++user) run({"/usr/sbin/userdel", *user});
    for (auto group = groups_.rbegin(); group != groups_.rend(); ++group) run({"/usr/sbin/groupdel", *group});
  }

  // A new group with `members` (account names) listed in it; its name, or
  // empty when it could not be made.
  std::string group(const std::vector<std::string>& members = {}) {
    const std::string name = nextName("g");
    std::vector<std::string> args = {"/usr/sbin/groupadd"};
    if (!members.empty()) {
      std::string list;
      for (const std::string& m : members) list += (list.empty() ? "" : ",") + m;
      args.insert(args.end(), {"-U", list});
    }
    args.push_back(name);
    if (!run(args)) return {};
    groups_.push_back(name);
    return name;
  }

  // A new user whose own group is `group`, with no home; its name, or empty.
  std::string user(const std::string& group) {
    const std::string name = nextName("u");
    if (!run({"/usr/sbin/useradd", "-M", "-N", "-g", group, "-s", "/usr/sbin/nologin", name})) return {};
    users_.push_back(name);
    return name;
  }

  static gid_t gidOf(const std::string& group) {
    const ::group* g = ::getgrnam(group.c_str());
    return g ? g->gr_gid : static_cast<gid_t>(-1);
  }
  static uid_t uidOf(const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
  }

 private:
  std::string nextName(const char* kind) {
    return "hvt" + std::string(kind) + std::to_string(::getpid()) + "n" + std::to_string(count_++);
  }

  // The account tools lock the databases; another run holding the lock
  // makes them fail at once, so they are tried again a while.
  static bool run(const std::vector<std::string>& args) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const pid_t child = ::fork();
      if (child < 0) return false;
      if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) {
          ::dup2(quiet, 1);
          ::dup2(quiet, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
      // 10: the databases could not be locked (userdel, groupadd); others are final.
      if (!WIFEXITED(status) || (WEXITSTATUS(status) != 10 && WEXITSTATUS(status) != 1)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::vector<std::string> users_;
  std::vector<std::string> groups_;
  int count_ = 0;
};

}  // namespace halvit::testing
