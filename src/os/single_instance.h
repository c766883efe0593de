#pragma once
// One running instance per user and login session. The first start holds a
// lock in the user's private runtime folder for the life of the process and
// listens beside it; a later start finds the lock taken and knocks on the
// listener, which asks the first instance to come to the front.
#include <functional>
#include <memory>
#include <string>

namespace halvit::os {

class SingleInstance {
 public:
  enum class Outcome {
    first,      // this process holds the lock
    another,    // another process of this user and session holds it
    unguarded,  // no lock could be made; run without the guard
  };

  // `name` names the program; the user and the login session are added to it.
  // With Outcome::first the result holds the lock; otherwise it is null.
  // `error` says why on Outcome::unguarded (an errno text).
  static std::unique_ptr<SingleInstance> acquire(const std::string& name, Outcome* outcome,
                                                 std::string* error);
  // A later start asks the instance holding the lock to come to the front;
  // false when it does not listen (yet).
  static bool knock(const std::string& name);
  // The lock and listener files of `name` for this user and session.
  static std::string lockPath(const std::string& name);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Each knock runs `onKnock` on the GUI thread's loop (gui_loop.h).
  void watchKnocks(std::function<void()> onKnock);

 private:
  struct Listener;
  SingleInstance(int lockFd, std::unique_ptr<Listener> listener);

  int lockFd_ = -1;
  std::unique_ptr<Listener> listener_;  // null when the socket could not be made
};

}  // namespace halvit::os
