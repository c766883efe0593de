#pragma once
// What one peer can make the program log: lines of one kind are written
// the first few times in a window, and after that only counted; the count
// goes out with the next line of that kind written, or when the owner
// drains it. A wall that repeats a message a million times costs a handful
// of lines, not the log history.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvit {

// Any thread may call any member.
class LogRepeatLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogRepeatLimit(int linesPerWindow = 10,
                          std::chrono::milliseconds window = std::chrono::seconds(60));

  // The line to write for one of `kind`: `text`, followed by how many of
  // its kind were not written before it; nothing when this one is only
  // counted. Kinds are the caller's own names, never a peer's text.
  std::optional<std::string> admit(const std::string& kind, const std::string& text,
                                   Clock::time_point now = Clock::now());
  // One line per kind with lines not written since its last written one,
  // and those counts forgotten.
  std::vector<std::string> drain();

 private:
  struct Kind {
    Clock::time_point windowStart;
    int written = 0;
    std::uint64_t held = 0;
  };

  const int linesPerWindow_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;  // guarded by mutex_
};

}  // namespace halvit
