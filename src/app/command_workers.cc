#include "app/command_workers.h"

#include <thread>
#include <utility>

#include "diagnostics/log.h"

namespace halvit {

bool CommandWorkers::run(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    ++running_;
  }
  try {
    std::thread([this, work = std::move(work)]() mutable {
      try {
        work();
      } catch (const std::exception& e) {
        logLine("error", std::string("command worker failed: ") + e.what());
      } catch (...) {
        logLine("error", "command worker failed");
      }
      work = nullptr;  // the request's copies go before the controller may
      finished();
    }).detach();
  } catch (...) {
    finished();
    throw;
  }
  return true;
}

void CommandWorkers::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

std::size_t CommandWorkers::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait_for(lock, limit, [this] { return running_ == 0; });
  return running_;
}

void CommandWorkers::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::size_t CommandWorkers::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void CommandWorkers::finished() {
  // Notified under the lock: the waiter may destroy this object as soon as
  // it sees zero, which it cannot do before the lock is released.
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  idle_.notify_all();
}

}  // namespace halvit
