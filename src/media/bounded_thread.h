#pragma once
// A thread whose join has a limit. Decoders and file reads can block beyond
// any interrupt; an owner that must not hang with them gives up after the
// limit and leaves the thread to end on its own. The body must therefore keep
// everything it touches alive itself (shared state, never its owner).
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace halvit {

class BoundedThread {
 public:
  BoundedThread() = default;
  ~BoundedThread();
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;

  // Starts `body` on a new thread; false when no thread could be made. Any
  // earlier thread must have been joined or let go first.
  bool start(std::function<void()> body);
  bool started() const { return thread_.joinable(); }
  // Joins when the body ends within `limit` (true); otherwise detaches the
  // thread and returns false. True at once when nothing runs.
  bool joinWithin(std::chrono::milliseconds limit);

 private:
  std::thread thread_;
  std::future<void> finished_;
};

}  // namespace halvit
