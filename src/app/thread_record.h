#pragma once
// One long-lived controller thread: the thread, its lock, its wake-up and
// whether it should go on running. Starting and stopping are idempotent, so
// shutdown and the destructor may both stop every thread.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace halvit {

struct ThreadRecord {
  ThreadRecord() = default;
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;
  // Stops a thread still running, so a late start never ends in terminate.
  ~ThreadRecord() { stop(); }

  std::thread thread;  // guarded by mutex
  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;  // started and no stop asked for; guarded by mutex
  bool requested = false;  // the record's own request flag (push, kick); guarded by mutex

  // Starts `body` unless the thread already runs; true when it started it.
  bool start(std::function<void()> body);
  // Clears `running`, wakes the thread and joins it; nothing when not running.
  void stop();
  bool isRunning();
  // The body's wait: until `period` passes, a request or a stop. False once
  // stopped. Called with `lock` held on `mutex`.
  bool waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds period);
};

}  // namespace halvit
