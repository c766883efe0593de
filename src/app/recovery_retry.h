#pragma once
// The retry schedule entry of a missing source: how often its start was
// tried and when the next try is due. A fresh entry is due at once.
#include <chrono>

namespace halvit {

struct RecoveryRetry {
  int attempts = 0;
  std::chrono::steady_clock::time_point nextAttempt{};
};

// The entry after an unsuccessful try at `now`. A window that is not open at
// all (`windowNotOpen`) is looked for on every pass; anything else backs off
// 30, 60, 120, 240, then every 300 s, except a reconnect the user asked for
// (`pendingConnect`), tried every 10 s.
void scheduleNextAttempt(RecoveryRetry& retry, bool windowNotOpen, bool pendingConnect,
                         std::chrono::steady_clock::time_point now);

}  // namespace halvit
