#pragma once
// How many times the main window rebuilds its page after web process
// failures: at most kRecoveryBudget recoveries in a period of
// kRecoveryPeriod, the period starting at the first failure after the last
// one ended. Past the budget the window is only brought to the front.
#include <chrono>

namespace halvit {

inline constexpr int kRecoveryBudget = 5;
inline constexpr std::chrono::milliseconds kRecoveryPeriod{600000};

class RecoveryBudget {
 public:
  struct Decision {
    int before = 0;        // recoveries counted in the period before this failure
    bool recover = false;  // within the budget: recover (and count it)
  };
  // A failure at `now`; `counts` is false for failures the engine recovers
  // from itself, which are never counted.
  Decision onFailure(std::chrono::steady_clock::time_point now, bool counts = true) {
    if (!started_ || now - periodStart_ > kRecoveryPeriod) {
      started_ = true;
      periodStart_ = now;
      recoveries_ = 0;
    }
    Decision d{recoveries_, counts && recoveries_ < kRecoveryBudget};
    if (d.recover) ++recoveries_;
    return d;
  }

 private:
  bool started_ = false;
  std::chrono::steady_clock::time_point periodStart_{};
  int recoveries_ = 0;
};

}  // namespace halvit
