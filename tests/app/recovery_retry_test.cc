// The retry schedule of a missing source after each unsuccessful try.
#include "app/recovery_retry.h"

#include <gtest/gtest.h>

namespace halvit {
namespace {

using std::chrono::seconds;

TEST(RecoveryRetry, BacksOffFrom30SecondsToFiveMinutes) {
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Case {
    bool windowNotOpen;
    bool pendingConnect;
    int attemptsBefore;
    seconds delay;
    int attemptsAfter;
  };
  const Case cases[] = {
      {false, false, 0, seconds(30), 1},  {false, false, 1, seconds(60), 2},
      {false, false, 2, seconds(120), 3}, {false, false, 3, seconds(240), 4},
      {false, false, 4, seconds(300), 5}, {false, false, 5, seconds(300), 5},
      // A reconnect the user asked for keeps trying every 10 s.
      {false, true, 0, seconds(10), 1},   {false, true, 5, seconds(10), 5},
      // A window that is not open is looked for on every pass.
      {true, false, 0, seconds(0), 1},    {true, false, 4, seconds(0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.windowNotOpen << c.pendingConnect << " after "
                                      << c.attemptsBefore);
    RecoveryRetry retry{c.attemptsBefore, {}};
    scheduleNextAttempt(retry, c.windowNotOpen, c.pendingConnect, now);
    EXPECT_EQ(retry.nextAttempt - now, c.delay);
    EXPECT_EQ(retry.attempts, c.attemptsAfter);
  }
}

}  // namespace
}  // namespace halvit
