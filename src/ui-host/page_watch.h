#pragma once
// When the main window gives up on its page and loads it afresh. A page is
// given up on only when it shows no sign of life for a while: it is awaited
// (loaded, not yet heard from) or its web process does not answer the view,
// and neither the load nor the process has moved on for the stall limit.
// A busy machine makes a page slow, not silent: every load step, progress
// report and answer of the process starts the limit again.
//
// Each fresh load that again ends without the page speaking doubles the
// limit and waits longer before it starts; after kPageAttempts of them the
// page is taken as lost (the window then offers to try again).
#include <algorithm>
#include <chrono>

namespace halvit {

inline constexpr std::chrono::milliseconds kPageStallLimit{20000};
inline constexpr int kPageAttempts = 3;

class PageWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A load of the start page began; its first message is awaited.
  void loadStarted(Clock::time_point now) {
    awaiting_ = true;
    lastSign_ = now;
  }
  // The load moved on, or the process answers again.
  void progress(Clock::time_point now) { lastSign_ = now; }
  // The page spoke: whatever came before worked.
  void pageSpoke(Clock::time_point now) {
    awaiting_ = false;
    attempts_ = 0;
    lastSign_ = now;
  }
  void responsive(bool answers, Clock::time_point now) {
    if (answers == !unresponsive_) return;
    unresponsive_ = !answers;
    // Silence counts from here: a page heard from long ago is not stalled
    // the moment its process misses one answer.
    lastSign_ = now;
  }
  bool unresponsive() const { return unresponsive_; }
  bool awaiting() const { return awaiting_; }

  // The page has shown no sign of life for the current limit.
  bool stalled(Clock::time_point now) const {
    return (awaiting_ || unresponsive_) && now - lastSign_ >= limit();
  }
  std::chrono::milliseconds limit() const { return kPageStallLimit * (1 << std::min(attempts_, 3)); }

  // A fresh load is made after a failure; the delay before it starts (none
  // the first time, then 1, 2, 4... s while the page stays silent).
  std::chrono::milliseconds recovering() {
    const int before = attempts_++;
    unresponsive_ = false;
    return before == 0 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000 << std::min(before - 1, 4));
  }
  // So many fresh loads in a row have not brought the page back.
  bool lost() const { return attempts_ >= kPageAttempts; }
  // The user asks to try again: a clean start.
  void reset() { *this = PageWatch{}; }

 private:
  bool awaiting_ = false;
  bool unresponsive_ = false;
  int attempts_ = 0;
  Clock::time_point lastSign_{};
};

}  // namespace halvit
