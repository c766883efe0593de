#pragma once
// A clock that only moves when told to or when the encoder waits on it, so
// input budgets, pacing and once-a-second lines are exact in tests.
#include <atomic>
#include <cstdint>

#include "encode/encoder_clock.h"

namespace halvit::testing {

class ManualEncoderClock final : public EncoderClock {
 public:
  std::int64_t nowNs() override { return now_.load(); }
  void waitUs(int microseconds) override {
    now_ += static_cast<std::int64_t>(microseconds) * 1000;
    ++waits_;
  }
  void advanceMs(std::int64_t ms) { now_ += ms * 1'000'000; }
  int waits() const { return waits_.load(); }

 private:
  std::atomic<std::int64_t> now_{1'000'000'000};
  std::atomic<int> waits_{0};
};

}  // namespace halvit::testing
