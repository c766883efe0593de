#pragma once
// The peak memory of this process over a stretch of a test. The kernel's
// peak (VmHWM) is reset at the start, so the figure covers the stretch
// alone. A run-away (a regression of a size limit) is stopped at `ceiling`
// before it takes a shared machine's memory: the process aborts with a
// message naming the figure.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace halvit::testing {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
inline std::size_t processStatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return static_cast<std::size_t>(std::strtoull(line.c_str() + field.size() + 1, nullptr, 10)) * 1024;
  }
  return 0;
}

class PeakMemoryWatch {
 public:
  explicit PeakMemoryWatch(std::size_t ceiling) : ceiling_(ceiling) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current size
    watcher_ = std::thread([this] {
      while (!done_.load()) {
        const std::size_t rss = processStatusBytes("VmRSS");
        if (rss > ceiling_) {
          std::fprintf(stderr, "memory ran away: %zu bytes resident, ceiling %zu\n", rss, ceiling_);
          std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~PeakMemoryWatch() { stop(); }
  PeakMemoryWatch(const PeakMemoryWatch&) = delete;
  PeakMemoryWatch& operator=(const PeakMemoryWatch&) = delete;

  // The peak resident size since the start, in bytes.
  std::size_t peakBytes() {
    stop();
    return processStatusBytes("VmHWM");
  }

 private:
  void stop() {
    done_.store(true);
    if (watcher_.joinable()) watcher_.join();
  }
  std::size_t ceiling_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace halvit::testing
