#pragma once
// The timer and power knobs a streaming process turns: the timer slack of its
// threads (prctl) and the process power-throttling setting, which this
// platform does not have and which is simulated here with test knobs.
#include <cstdint>

namespace halvit::os {

// Sets the timer slack of the calling thread and of every other thread of the
// process (through /proc/self/task); 0 gives each thread its default back.
// Returns false when the calling thread's own setting was refused.
bool setProcessTimerSlack(std::uint64_t nanoseconds);
// The calling thread's current timer slack in nanoseconds.
std::uint64_t currentTimerSlack();

// Process power-throttling control, in the documented layout: version 1, a
// control mask and a state mask.
constexpr std::uint32_t kPowerThrottlingExecutionSpeed = 0x1;
constexpr std::uint32_t kPowerThrottlingIgnoreTimerResolution = 0x4;

// Applies the record; false with `error` (a system error number) when it is
// refused. Simulated: every record is accepted unless a knob refuses it.
bool setProcessPowerThrottling(std::uint32_t controlMask, std::uint32_t stateMask,
                               std::uint32_t* error);
// The last accepted control mask.
std::uint32_t currentPowerThrottlingControl();

namespace powerknobs {
// Records whose control mask equals `controlMask` are refused with `error`;
// 0 clears all refusals.
void refuseControlMask(std::uint32_t controlMask, std::uint32_t error);
void reset();
}  // namespace powerknobs

}  // namespace halvit::os
