// The session-display cache and watcher, and logind's session records.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "capture/session_display_watcher.h"
#include "capture/x11_fixture.h"
#include "support/log_capture.h"
#include "os/session_state.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;

// Writes small session records and reads them back. A record without REMOTE counts as local, and
// STATE=closing makes a session inactive even with ACTIVE=1, as in c4. A missing file or an empty
// session name gives an unknown state.
TEST(LoginSession, RecordsMapToSessionStates) {
  const auto dir = testing::freshFolder("logind-sessions");
  struct Case {
    const char* name;
    const char* body;
    bool known, active, remote;
  } cases[] = {
      {"c1", "UID=1000\nACTIVE=1\nREMOTE=0\nSTATE=active\n", true, true, false},
      {"c2", "ACTIVE=0\nSTATE=online\n", true, false, false},
      {"c3", "ACTIVE=1\nREMOTE=1\nSTATE=active\n", true, true, true},
      {"c4", "ACTIVE=1\nSTATE=closing\n", true, false, false},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the record is complete on disk
    // before it is read.
    std::ofstream(dir / c.name) << c.body;
    const auto state = os::readLoginSession(dir, c.name);
    EXPECT_EQ(state.known, c.known) << c.name;
    EXPECT_EQ(state.active, c.active) << c.name;
    EXPECT_EQ(state.remote, c.remote) << c.name;
  }
  EXPECT_FALSE(os::readLoginSession(dir, "missing").known);
  EXPECT_FALSE(os::readLoginSession(dir, "").known);
}

TEST(SessionDisplayNames, EveryValueHasItsName) {
  EXPECT_STREQ(sessionDisplayName(SessionDisplay::Unknown), "unknown");
  EXPECT_STREQ(sessionDisplayName(SessionDisplay::Console), "console");
  EXPECT_STREQ(sessionDisplayName(SessionDisplay::Remote), "remote");
  EXPECT_STREQ(sessionDisplayName(SessionDisplay::Detached), "detached");
  // A value outside the enumeration falls back to "unknown".
  EXPECT_STREQ(sessionDisplayName(static_cast<SessionDisplay>(9)), "unknown");
}

// Swaps the real query for a source the test controls, then follows the cache before, during and
// after a watch. The callback must hear each change once, whether the watch thread or an explicit
// refresh notices it first.
TEST(SessionDisplayWatcher, CallbackHearsOnlyRealChanges) {
  std::mutex mutex;
  SessionDisplay source = SessionDisplay::Console;
  int reads = 0;
  setSessionDisplaySourceForTest([&] {
    // The watch thread calls this source too, so the value and the counter are guarded.
    std::lock_guard<std::mutex> lock(mutex);
    ++reads;
    return source;
  });
  // Before any watch: one read, then the cache.
  EXPECT_EQ(currentSessionDisplay(), SessionDisplay::Console);
  EXPECT_EQ(currentSessionDisplay(), SessionDisplay::Console);
  EXPECT_EQ(reads, 1);

  std::mutex heardMutex;
  std::vector<SessionDisplay> heard;
  startSessionDisplayWatch([&](SessionDisplay d) {
    std::lock_guard<std::mutex> lock(heardMutex);
    heard.push_back(d);
  });
  refreshSessionDisplay();  // same value: no call
  {
    std::lock_guard<std::mutex> lock(mutex);
    source = SessionDisplay::Detached;
  }
  // The watch thread re-reads on its own.
  ASSERT_TRUE(testing::waitFor([&] { return currentSessionDisplay() == SessionDisplay::Detached; }));
  // Detached is already in the cache, so this refresh must not report it a second time.
  refreshSessionDisplay();
  {
    std::lock_guard<std::mutex> lock(mutex);
    source = SessionDisplay::Remote;
  }
  refreshSessionDisplay();
  // Stopping before the list is checked means no later callback can add to it.
  stopSessionDisplayWatch();
  {
    std::lock_guard<std::mutex> lock(heardMutex);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], SessionDisplay::Detached);
    EXPECT_EQ(heard[1], SessionDisplay::Remote);
  }
  // After the stop the cache still answers, and nobody is called.
  {
    std::lock_guard<std::mutex> lock(mutex);
    source = SessionDisplay::Console;
  }
  refreshSessionDisplay();
  EXPECT_EQ(currentSessionDisplay(), SessionDisplay::Console);
  // Taken only after the refresh, because the callback locks this same mutex.
  std::lock_guard<std::mutex> lock(heardMutex);
  EXPECT_EQ(heard.size(), 2u);
  // The source refers to locals of this test, so it is removed before they go out of scope.
  setSessionDisplaySourceForTest(nullptr);
}

TEST(SessionDisplayWatcher, WithoutLogindTheSessionIsTheConsole) {
  // The test machine runs no logind: the fallback answer.
  if (os::currentLoginSession().known) GTEST_SKIP() << "logind runs here";
  EXPECT_EQ(querySessionDisplay(), SessionDisplay::Console);
}

}  // namespace
}  // namespace halvit
