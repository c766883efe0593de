/*
 * Turns the encoder's counters into log lines, using times passed in by the caller and no timer of
 * its own. A window therefore closes only when a call arrives after its second is up. Counts
 * gathered until then wait in the object for that call.
 */
#include "encode/mf_encoder_stats.h"

#include "diagnostics/log.h"

namespace halvit {
namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

}  // namespace

void MfEncoderStats::logMftStats(std::int64_t nowNs) {
  // Counts held back here are not lost: they stay in the fields and go out with a later call.
  if (statsLogged_ && nowNs - lastStatsLog_ < kSecondNs) return;
  statsLogged_ = true;
  lastStatsLog_ = nowNs;
  std::string line = codec_ + " VA-API encoder:";
  if (reorderedCount != 0) line += " reordered output x" + std::to_string(reorderedCount);
  if (unmatchedCount != 0) line += " unmatched output x" + std::to_string(unmatchedCount);
  if (inputStallCount != 0) line += " input stalls x" + std::to_string(inputStallCount);
  if (droppedCount != 0) line += " frames dropped (no input slot) x" + std::to_string(droppedCount);
  if (worstInputWaitMs != 0)
    line += " (worst input wait " + std::to_string(worstInputWaitMs) + " ms)";
  reorderedCount = unmatchedCount = inputStallCount = droppedCount = 0;
  worstInputWaitMs = 0;
  logLine("codec", line);
}

void MfEncoderStats::countEncodeCall(std::int64_t nowNs, int fps) {
  ++encodeCalls_;
  if (!callWindowStarted_) {
    callWindowStarted_ = true;
    callWindowStart_ = nowNs;
    // This call marks the start of the window and is not counted in it.
    encodeCalls_ = 0;
    return;
  }
  if (nowNs - callWindowStart_ < kSecondNs) return;
  const std::int64_t n = encodeCalls_;
  callWindowStart_ = nowNs;
  encodeCalls_ = 0;
  const int f = fps == 0 ? 30 : fps;
  // Warns below three quarters of the rate: at 30 fps 22 calls warn (88 < 90) and 23 do not (92).
  if (n * 4 < static_cast<std::int64_t>(f) * 3)
    logLine("codec", codec_ + " encode calls: " + std::to_string(n) + "/s vs " +
                         std::to_string(f) +
                         " configured - libwebrtc is dropping before the VA-API encoder");
}

void MfEncoderStats::checkThroughput(std::int64_t nowNs) {
  if (!throughputStarted_) {
    throughputStarted_ = true;
    throughputWindowStart_ = nowNs;
    return;
  }
  if (nowNs - throughputWindowStart_ < kSecondNs) return;
  const std::int64_t i = inputsAccepted;
  const std::int64_t o = outputsDelivered;
  inputsAccepted = outputsDelivered = 0;
  throughputWindowStart_ = nowNs;
  // Two frames may still be inside the transform: 30 in and 28 out is quiet, 27 out is logged.
  if (o < i - 2)
    logLine("codec", codec_ + " VA-API encoder throughput: " + std::to_string(i) + " in, " +
                         std::to_string(o) + " out (" + std::to_string(i - o) + " unaccounted)");
}

}  // namespace halvit
