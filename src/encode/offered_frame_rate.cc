/*
 * Estimates how fast frames are offered and picks the rate to budget bits by. sample feeds a
 * sliding window of counts, fps reads the slope between its two ends, and budgetFrameRate weighs a
 * rate like that against the measured one and the ceiling.
 */
#include "encode/offered_frame_rate.h"

#include <algorithm>

namespace halvit {

namespace {

constexpr std::int64_t kWindowMs = 500;
constexpr std::int64_t kShortestSpanMs = 200;

}  // namespace

// Measured 12, offered 60 and ceiling 30 give 30; measured 35 with the same ceiling stays 35.
double budgetFrameRate(double measuredFps, double offeredFps, double maxFps) {
  double offered = offeredFps > 0 ? offeredFps : maxFps;
  if (maxFps > 0) offered = std::min(offered, maxFps);
  return std::max(measuredFps, offered);
}

void OfferedFrameRate::sample(const OfferedFrames& offered) {
  const std::int64_t nowMs = offered.atMs;
  const std::int64_t count = offered.count;
  // A count that went back (a new source) starts afresh.
  if (!samples_.empty() && (count < samples_.back().second || nowMs < samples_.back().first))
    samples_.clear();
  samples_.emplace_back(nowMs, count);
  while (samples_.size() > 2 && nowMs - samples_[1].first >= kWindowMs) samples_.pop_front();
}

double OfferedFrameRate::fps() const {
  if (samples_.size() < 2) return 0;
  const auto& [firstMs, firstCount] = samples_.front();
  const auto& [lastMs, lastCount] = samples_.back();
  const std::int64_t span = lastMs - firstMs;
  if (span < kShortestSpanMs) return 0;
  // 15 frames over 500 ms give 30.
  return static_cast<double>(lastCount - firstCount) * 1000.0 / static_cast<double>(span);
}

}  // namespace halvit
