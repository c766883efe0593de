/*
 * Sorts the reasons a source start failed for, and works out from the tries so far when the next
 * one is due.
 */
#include "app/recovery_retry.h"

#include <algorithm>

namespace halvit {

bool waitsForSlot(const std::string& reason) {
  return reason == "offline" || waitsForSlotOfAWallThatAnswers(reason);
}

bool waitsForSlotOfAWallThatAnswers(const std::string& reason) {
  return reason == "unanswered" || reason == "noslot";
}

void scheduleNextAttempt(RecoveryRetry& retry, bool windowNotOpen, bool pendingConnect,
                         std::chrono::steady_clock::time_point now) {
  std::chrono::seconds delay{0};
  if (windowNotOpen) {
    // Counted as tried, so the "[no match]" line is not written again.
    retry.attempts = 1;
  } else {
    // The shift stops at 4: attempts 0 gives 30 s, 3 gives 240, and 4 gives 480, which the minimum
    // cuts to 300.
    delay = pendingConnect ? std::chrono::seconds(10)
                           : std::chrono::seconds(std::min(300, 30 << std::min(retry.attempts, 4)));
    retry.attempts = std::min(retry.attempts + 1, 5);
  }
  retry.nextAttempt = now + delay;
}

}  // namespace halvit
