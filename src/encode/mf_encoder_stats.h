#pragma once
// The hardware encoder's diagnostic counters and their three lines: output
// matching and input pacing trouble (at most one line a second), Encode
// calls that arrive slower than the frame rate, and frames the transform
// took without giving them back. Times are a monotonic clock in ns.
//
// Threads: the encoder's queue only; plain integers.
#include <cstdint>
#include <string>

namespace halvit {

class MfEncoderStats {
 public:
  explicit MfEncoderStats(std::string codecName) : codec_(std::move(codecName)) {}

  int reorderedCount = 0;
  int unmatchedCount = 0;
  int inputStallCount = 0;
  int droppedCount = 0;
  std::int64_t worstInputWaitMs = 0;
  std::int64_t inputsAccepted = 0;
  std::int64_t outputsDelivered = 0;

  // Writes the counts that are not 0 and clears them, unless a line went
  // out less than a second ago.
  void logMftStats(std::int64_t nowNs);
  // Once per Encode call.
  void countEncodeCall(std::int64_t nowNs, int fps);
  // Once per submission to the transform.
  void checkThroughput(std::int64_t nowNs);

 private:
  std::string codec_;
  bool statsLogged_ = false;
  std::int64_t lastStatsLog_ = 0;
  bool callWindowStarted_ = false;
  std::int64_t encodeCalls_ = 0;
  std::int64_t callWindowStart_ = 0;
  bool throughputStarted_ = false;
  std::int64_t throughputWindowStart_ = 0;
};

}  // namespace halvit
