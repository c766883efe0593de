/*
 * Paces encoders by the standard steady clock and a real thread sleep, through one shared
 * instance.
 */
#include "encode/encoder_clock.h"

#include <chrono>
#include <thread>

namespace halvit {
namespace {

class SteadyEncoderClock final : public EncoderClock {
 public:
  std::int64_t nowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void waitUs(int microseconds) override {
    // sleep_for can overrun the request, so elapsed time must come from nowNs, not from added-up
    // waits.
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
  }
};

}  // namespace

std::shared_ptr<EncoderClock> steadyEncoderClock() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same
  // clock.
  static const auto clock = std::make_shared<SteadyEncoderClock>();
  return clock;
}

}  // namespace halvit
