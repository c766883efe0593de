/*
 * Keeps a per-thread count of owned locks, raised on acquiring and lowered once, by unlock() or
 * else the destructor.
 */
#include "app/sessions_lock.h"

namespace halvit {
namespace {

thread_local int tHeld = 0;

}  // namespace

SessionsLock::SessionsLock(std::mutex& mutex) : lock_(mutex) { ++tHeld; }

SessionsLock::~SessionsLock() {
  if (lock_.owns_lock()) --tHeld;
}

void SessionsLock::unlock() {
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  --tHeld;
}

bool SessionsLock::heldHere() { return tHeld > 0; }

}  // namespace halvit
