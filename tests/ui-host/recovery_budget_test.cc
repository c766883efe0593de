// The recovery budget: five recoveries per ten-minute period, the count
// before each failure, and a new period after the old one ended.
#include "ui-host/recovery_budget.h"

#include <gtest/gtest.h>

namespace halvit {
namespace {

using namespace std::chrono_literals;

TEST(RecoveryBudget, FiveRecoveriesPerPeriodThenANewPeriod) {
  const auto t0 = std::chrono::steady_clock::now();
  const struct {
    std::chrono::milliseconds at;
    bool counts;
    int before;
    bool recover;
  } cases[] = {
      {0ms, true, 0, true},          {1s, false, 1, false},  // the engine's own: never counted
      {2s, true, 1, true},           {3s, true, 2, true},           {4s, true, 3, true},
      {5s, true, 4, true},           {6s, true, 5, false},          {600000ms, true, 5, false},
      {600001ms, true, 0, true},  // more than a period after its start: a new period
      {600002ms, true, 1, true},
  };
  RecoveryBudget budget;
  for (const auto& c : cases) {
    const auto d = budget.onFailure(t0 + c.at, c.counts);
    EXPECT_EQ(d.before, c.before) << c.at.count();
    EXPECT_EQ(d.recover, c.recover) << c.at.count();
  }
}

}  // namespace
}  // namespace halvit
