#pragma once
// Whether this login session has a desktop that is being shown, cached for
// the frame paths (one atomic read), and kept fresh by a watch thread that
// re-reads it on X screen changes and now and then (logind's record is a
// file, not a notification, here).
#include <functional>

namespace halvit {

enum class SessionDisplay : int {
  Unknown = 0,   // not read yet
  Console = 1,   // active, local
  Remote = 2,    // active, over the network
  Detached = 3,  // not active: nothing can be captured
};

// Reads afresh; never Unknown.
SessionDisplay querySessionDisplay();
// The cached value; the first call reads and caches. Any thread.
SessionDisplay currentSessionDisplay();
// "unknown", "console", "remote", "detached"; anything else "unknown".
const char* sessionDisplayName(SessionDisplay display);
// Re-reads and calls the registered callback when the value changed.
void refreshSessionDisplay();
// Registers the callback (replacing any) and starts the watch thread once.
void startSessionDisplayWatch(std::function<void(SessionDisplay)> callback);
// Stops the thread and drops the callback; the cache is kept.
void stopSessionDisplayWatch();

// Test seam: where the session state is read from. Null restores logind.
void setSessionDisplaySourceForTest(std::function<SessionDisplay()> source);

}  // namespace halvit
