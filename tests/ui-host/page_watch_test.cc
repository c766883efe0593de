// When the window gives up on its page: only after a stall limit without any
// sign of life, counted from the last one; never while the load moves on;
// longer after each fresh load that did not bring the page back.
#include "ui-host/page_watch.h"

#include <gtest/gtest.h>

namespace halvit {
namespace {

using namespace std::chrono_literals;

TEST(PageWatch, APageIsGivenUpOnOnlyAfterTheStallLimitWithoutASignOfLife) {
  const auto t0 = std::chrono::steady_clock::now();
  enum Step { load, progress, spoke, unanswered, answered };
  const struct {
    const char* name;
    std::vector<std::pair<Step, std::chrono::milliseconds>> steps;
    std::chrono::milliseconds at;  // asked at
    bool stalled;
  } cases[] = {
      {"a load still short of the limit", {{load, 0ms}}, kPageStallLimit - 1ms, false},
      {"a load silent for the limit", {{load, 0ms}}, kPageStallLimit, true},
      {"a slow load that keeps moving", {{load, 0ms}, {progress, 15s}, {progress, 30s}}, 45s, false},
      {"a slow load that stopped moving", {{load, 0ms}, {progress, 15s}}, 15s + kPageStallLimit, true},
      {"a page heard from, long quiet", {{load, 0ms}, {spoke, 1s}}, 10min, false},
      // Missing one answer is no failure: silence counts from there.
      {"a process that just stopped answering", {{load, 0ms}, {spoke, 1s}, {unanswered, 5min}}, 5min + 10s, false},
      {"a process silent for the limit", {{load, 0ms}, {spoke, 1s}, {unanswered, 5min}}, 5min + kPageStallLimit, true},
      {"a process that answers again",
       {{load, 0ms}, {spoke, 1s}, {unanswered, 5min}, {answered, 5min + 5s}},
       6min,
       false},
      {"a busy process still loading",
       {{load, 0ms}, {unanswered, 3s}, {progress, 10s}, {progress, 20s}},
       20s + kPageStallLimit - 1ms,
       false},
  };
  for (const auto& c : cases) {
    PageWatch watch;
    for (const auto& [step, at] : c.steps) {
      switch (step) {
        case load: watch.loadStarted(t0 + at); break;
        case progress: watch.progress(t0 + at); break;
        case spoke: watch.pageSpoke(t0 + at); break;
        case unanswered: watch.responsive(false, t0 + at); break;
        case answered: watch.responsive(true, t0 + at); break;
      }
    }
    EXPECT_EQ(watch.stalled(t0 + c.at), c.stalled) << c.name;
  }
}

TEST(PageWatch, FreshLoadsThatStaySilentWaitLongerUntilThePageIsLost) {
  const auto t0 = std::chrono::steady_clock::now();
  PageWatch watch;
  watch.loadStarted(t0);
  std::chrono::milliseconds limit = watch.limit();
  EXPECT_EQ(limit, kPageStallLimit);
  std::chrono::milliseconds lastDelay{-1};
  for (int attempt = 0; attempt < kPageAttempts; ++attempt) {
    EXPECT_FALSE(watch.lost()) << attempt;
    const auto delay = watch.recovering();
    EXPECT_GT(delay, lastDelay) << attempt;
    lastDelay = delay;
    EXPECT_GT(watch.limit(), limit) << attempt;
    limit = watch.limit();
    // The fresh load is awaited as the first was: stalled only after the new limit.
    watch.loadStarted(t0);
    EXPECT_FALSE(watch.stalled(t0 + limit - 1ms));
    EXPECT_TRUE(watch.stalled(t0 + limit));
  }
  EXPECT_TRUE(watch.lost());
  // Once the page speaks, the next failure starts over.
  watch.pageSpoke(t0);
  EXPECT_FALSE(watch.lost());
  EXPECT_EQ(watch.limit(), kPageStallLimit);
  EXPECT_EQ(watch.recovering(), 0ms);
}

}  // namespace
}  // namespace halvit
