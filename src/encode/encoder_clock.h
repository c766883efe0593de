#pragma once
// The time a hardware encoder paces its input by: a monotonic clock and a
// short wait. Tests give a manual clock whose waits advance it, so input
// budgets and once-a-second lines run without real time passing.
#include <cstdint>
#include <memory>

namespace halvit {

class EncoderClock {
 public:
  virtual ~EncoderClock() = default;
  virtual std::int64_t nowNs() = 0;
  virtual void waitUs(int microseconds) = 0;
};

// The steady clock and a real sleep; shared, stateless.
std::shared_ptr<EncoderClock> steadyEncoderClock();

}  // namespace halvit
