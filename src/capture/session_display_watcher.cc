/*
 * Keeps one process-wide answer to whether the login session is shown, in an atomic that readers
 * load without a lock. A background thread waits for a screen change or a timeout, queries the
 * session again and swaps the result in; a changed value goes to the registered callback on the
 * thread that did the refresh. Starting and stopping are serialised by watchMutex, while
 * readyMutex covers the handover of the watch object between the thread and whoever stops it.
 */
#include "capture/session_display_watcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "os/session_state.h"

namespace halvit {
namespace {

// logind announces changes on D-Bus; its record is re-read this often.
constexpr int kRecheckMs = 2000;

// Holds a SessionDisplay as an int; 0 is Unknown and means nothing has been read yet.
std::atomic<int> cachedSessionDisplay{0};
std::mutex callbackMutex;
std::function<void(SessionDisplay)> sessionDisplayCallback;  // guarded by callbackMutex
std::mutex sourceMutex;
std::function<SessionDisplay()> sessionSource;  // guarded by sourceMutex

std::mutex watchMutex;  // start/stop
std::thread sessionWatchThread;
std::mutex readyMutex;
std::condition_variable readyCondition;
bool sessionWatchReady = false;  // guarded by readyMutex
std::atomic<bool> stopRequested{false};
std::shared_ptr<os::ScreenChangeWatch> sessionWatch;  // guarded by readyMutex

void runSessionWatch() {
  std::shared_ptr<os::ScreenChangeWatch> watch = os::ScreenChangeWatch::open();
  {
    std::lock_guard<std::mutex> lock(readyMutex);
    // Published so that stop can wake the wait below. The local copy keeps the object alive while
    // this thread waits without the lock.
    sessionWatch = watch;
    sessionWatchReady = true;
  }
  readyCondition.notify_all();
  while (!stopRequested) {
    if (watch) {
      watch->wait(kRecheckMs);
    } else {
      // Without a watch object the thread simply polls, and the condition variable lets stop cut
      // the wait short.
      std::unique_lock<std::mutex> lock(readyMutex);
      readyCondition.wait_for(lock, std::chrono::milliseconds(kRecheckMs),
                              [] { return stopRequested.load(); });
    }
    // Checked again after the wait so that a wake-up meant for stopping does not cause one more
    // query and callback.
    if (stopRequested) break;
    refreshSessionDisplay();
  }
  std::lock_guard<std::mutex> lock(readyMutex);
  sessionWatch.reset();
}

}  // namespace

SessionDisplay querySessionDisplay() {
  {
    // The lock is held while the test source runs, so the source must not call back into this
    // function or replace itself.
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (sessionSource) return sessionSource();
  }
  const os::LoginSessionState state = os::currentLoginSession();
  // An unreadable state counts as Console, so a failed query does not report the desktop as gone.
  if (!state.known) return SessionDisplay::Console;
  if (!state.active) return SessionDisplay::Detached;
  return state.remote ? SessionDisplay::Remote : SessionDisplay::Console;
}

SessionDisplay currentSessionDisplay() {
  const int cached = cachedSessionDisplay.load();
  if (cached != 0) return static_cast<SessionDisplay>(cached);
  const SessionDisplay fresh = querySessionDisplay();
  cachedSessionDisplay = static_cast<int>(fresh);
  return fresh;
}

const char* sessionDisplayName(SessionDisplay display) {
  switch (display) {
    case SessionDisplay::Console:
      return "console";
    case SessionDisplay::Remote:
      return "remote";
    case SessionDisplay::Detached:
      return "detached";
    default:
      return "unknown";
  }
}

void refreshSessionDisplay() {
  const SessionDisplay fresh = querySessionDisplay();
  // The exchange lets one of several concurrent refreshes report a change: on a move from 1 to 3
  // the first gets 1 back and calls, the second gets 3 and returns.
  const int old = cachedSessionDisplay.exchange(static_cast<int>(fresh));
  if (old == static_cast<int>(fresh)) return;
  // Copied out so that the callback runs without the lock and may register another one.
  std::function<void(SessionDisplay)> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    callback = sessionDisplayCallback;
  }
  if (callback) callback(fresh);
}

void startSessionDisplayWatch(std::function<void(SessionDisplay)> callback) {
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    sessionDisplayCallback = std::move(callback);
  }
  // Fills the cache without calling the callback, which therefore hears of later changes, not of
  // the starting value.
  cachedSessionDisplay = static_cast<int>(querySessionDisplay());
  std::lock_guard<std::mutex> lock(watchMutex);
  // Already running: the call has then only replaced the callback and refreshed the cache.
  if (sessionWatchThread.joinable()) return;
  {
    std::lock_guard<std::mutex> ready(readyMutex);
    // Cleared before the thread exists; a flag left from an earlier run would let stop go ahead
    // before the new watch is published.
    sessionWatchReady = false;
  }
  stopRequested = false;
  sessionWatchThread = std::thread(runSessionWatch);
}

// Not to be called from a callback on the watch thread, because a thread cannot join itself.
void stopSessionDisplayWatch() {
  {
    std::lock_guard<std::mutex> lock(watchMutex);
    if (sessionWatchThread.joinable()) {
      std::unique_lock<std::mutex> ready(readyMutex);
      const bool isReady = readyCondition.wait_for(ready, std::chrono::seconds(5),
                                                   [] { return sessionWatchReady; });
      // Set under readyMutex, so the polling wait cannot miss it between testing its condition and
      // going to sleep.
      stopRequested = true;
      if (isReady) {
        if (sessionWatch) sessionWatch->wake();
        // Released before the join, since the thread takes readyMutex once more on its way out.
        ready.unlock();
        readyCondition.notify_all();
        sessionWatchThread.join();
      } else {
        ready.unlock();
        sessionWatchThread.detach();
      }
      sessionWatchThread = std::thread();
    }
  }
  std::lock_guard<std::mutex> lock(callbackMutex);
  sessionDisplayCallback = nullptr;
}

void setSessionDisplaySourceForTest(std::function<SessionDisplay()> source) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  sessionSource = std::move(source);
}

}  // namespace halvit
