#pragma once
// The retry schedule entry of a missing source: how often its start was
// tried and when the next try is due. A fresh entry is due at once.
#include <chrono>
#include <string>

namespace halvit {

struct RecoveryRetry {
  int attempts = 0;
  std::chrono::steady_clock::time_point nextAttempt{};
};

// Why the last start of a source failed, as its record keeps it:
// "offline" (the wall answered nothing), "unanswered" (the wall answers,
// but its slot request got no answer in time, or a server error), "noslot"
// (the wall is full), "error" (any other refusal, or the session did not
// start).
//
// A source refused at the wall (offline, unanswered, noslot) has its
// capture and waits for a slot: it is tried again whatever started it,
// also with the recovery of missing sources switched off.
bool waitsForSlot(const std::string& reason);
// ... and its wall answers: it is tried every 10 s, as a start the user
// asked for.
bool waitsForSlotOfAWallThatAnswers(const std::string& reason);

// The entry after an unsuccessful try at `now`. A window that is not open at
// all (`windowNotOpen`) is looked for on every pass; anything else backs off
// 30, 60, 120, 240, then every 300 s, except a reconnect the user asked for
// (`pendingConnect`, or a slot its answering wall did not give yet), tried
// every 10 s.
void scheduleNextAttempt(RecoveryRetry& retry, bool windowNotOpen, bool pendingConnect,
                         std::chrono::steady_clock::time_point now);

}  // namespace halvit
