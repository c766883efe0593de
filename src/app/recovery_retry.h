#pragma once
// The retry schedule entry of a missing source: how often its start was
// tried and when the next try is due. A fresh entry is due at once.
#include <chrono>

namespace halvit {

struct RecoveryRetry {
  int attempts = 0;
  std::chrono::steady_clock::time_point nextAttempt{};
};

}  // namespace halvit
