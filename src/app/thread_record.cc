#include "app/thread_record.h"

#include <utility>

namespace halvit {

bool ThreadRecord::start(std::function<void()> body) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (running) return false;
    running = true;
    // Made under the lock, so a stop racing this start always finds the
    // thread it has to join (the body waits on this lock to begin with).
    finished = std::move(thread);
    thread = std::thread(std::move(body));
  }
  // A body that returned on its own before a stop.
  if (finished.joinable()) finished.join();
  return true;
}

void ThreadRecord::stop() {
  std::thread stopping;
  {
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
    stopping = std::move(thread);
  }
  wake.notify_all();
  if (!stopping.joinable()) return;
  if (stopping.get_id() == std::this_thread::get_id())
    stopping.detach();  // the body stops itself and ends on return
  else
    stopping.join();
}

bool ThreadRecord::isRunning() {
  std::lock_guard<std::mutex> lock(mutex);
  return running;
}

bool ThreadRecord::waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds period) {
  wake.wait_for(lock, period, [this] { return !running || requested; });
  return running;
}

}  // namespace halvit
