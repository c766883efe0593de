/*
 * Runs a body on a thread and signals its end through a promise, so that a join can wait on the
 * future for a limited time instead of blocking.
 */
#include "media/bounded_thread.h"

#include <memory>
#include <system_error>

namespace halvit {

BoundedThread::~BoundedThread() {
  // An owner that forgot to join must not terminate the process.
  if (thread_.joinable()) thread_.detach();
}

bool BoundedThread::start(std::function<void()> body) {
  if (thread_.joinable()) return false;
  // Shared with the thread, so setting it stays valid after a detach and this object's end.
  auto done = std::make_shared<std::promise<void>>();
  finished_ = done->get_future();
  try {
    thread_ = std::thread([body = std::move(body), done] {
      body();
      done->set_value();
    });
  } catch (const std::system_error&) {
    finished_ = {};
    return false;
  }
  return true;
}

bool BoundedThread::joinWithin(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (finished_.wait_for(limit) == std::future_status::ready) {
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

}  // namespace halvit
