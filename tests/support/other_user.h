#pragma once
// A second local user, for what another user of the machine can do to the
// program's folders: plant links and files in folders left open to them.
// Only root can act as another user: a test run as root does that user's
// part in a child process that takes that user's ids (nobody's, whose
// account every system has); elsewhere the tests that need one skip, saying so.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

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

// Runs `work` as the other user, with none of our groups, in a child
// process; true when it returned true there. `work` must only make system
// calls (no test assertions, no locks another thread may hold).
inline bool asOtherUser(const std::function<bool()>& work) {
  if (!canActAsOtherUser()) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const gid_t gid = otherGid();
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                         ::setresuid(otherUid(), otherUid(), otherUid()) == 0;
    ::_exit(dropped && work() ? 0 : 1);
  }
  int status = 0;
  pid_t waited;
  do waited = ::waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace halvit::testing
