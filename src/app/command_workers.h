#pragma once
// The detached threads that run blocking UI commands. Each is counted while
// it runs, so the controller can wait for them before it is destroyed: a
// worker never touches a controller that is gone. Once closed, no new
// worker starts.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace halvit {

class CommandWorkers {
 public:
  // Runs `work` on a new detached thread; false (and nothing runs) once closed.
  bool run(std::function<void()> work);
  // Refuses every later run.
  void close();
  // Waits until no worker runs or `limit` passes; the number still running.
  std::size_t waitIdle(std::chrono::milliseconds limit);
  // Waits until no worker runs.
  void waitIdle();
  std::size_t running();

 private:
  void finished();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // guarded by mutex_
  bool closed_ = false;      // guarded by mutex_
};

}  // namespace halvit
