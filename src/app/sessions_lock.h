#pragma once
// A lock of the controller's sessions mutex that the thread holding it can
// be asked about. Session callbacks run inside such a lock (an operation
// through withSource, a session being filed); whatever they call must not
// take the mutex again on this thread.
#include <mutex>

namespace halvit {

class SessionsLock {
 public:
  explicit SessionsLock(std::mutex& mutex);
  ~SessionsLock();
  SessionsLock(const SessionsLock&) = delete;
  SessionsLock& operator=(const SessionsLock&) = delete;

  void unlock();
  // True while this thread holds a SessionsLock.
  static bool heldHere();

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace halvit
