#include "app/thread_record.h"

#include <utility>

namespace halvit {

bool ThreadRecord::start(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (running) return false;
    running = true;
  }
  // A thread left over from an earlier stop has been joined by it; a body
  // that returned on its own is joined here before the new one starts.
  if (thread.joinable()) thread.join();
  thread = std::thread(std::move(body));
  return true;
}

void ThreadRecord::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) return;
    running = false;
  }
  wake.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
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
