/*
 * Turns stream settings and measurements into a target bitrate, a floor, a start rate, a frame
 * rate cap and a downscale factor, and watches the link for reasons to change them. The free
 * functions calculate from their arguments alone. The watches keep streaks, histories or latches
 * between calls, so their limits hold only if observe runs once per tick, in order. Nothing here
 * touches the sender: the caller has to apply what is returned.
 */
#include "stream/rate_policy.h"

#include <algorithm>
#include <bit>

namespace halvit {

namespace {

// Must stay in descending order: stepping down takes the first rung below the current rate,
// stepping up searches from the other end.
constexpr int kLadder[] = {50, 40, 30, 25, 20, 15, 12, 10};
constexpr int kLiveTicksBeforeWatching = 10;
constexpr int kStepDownTicks = 3;
constexpr int kStepUpTicks = 8;
constexpr unsigned kLossWindowMask = 0x7FFF;  // the last 15 ticks
constexpr int kBadTicksToFallBack = 6;
// What a LAN that carries its rate never shows.
constexpr double kFloorLossFraction = 0.05;
constexpr int kFloorRoundTripMs = 150;

// A collapse: the estimate under a quarter of its recent highest, two ticks
// running; seeded back to this share of the highest, at most once in so many
// ticks.
constexpr int kDropDivisor = 4;
constexpr int kDropTicksBeforeSeed = 2;
constexpr double kDropSeedShare = 0.85;
constexpr int kDropTicksBetweenSeeds = 30;

// The congestion controller counts every packet whole (RTP, SRTP, UDP and IP
// headers: some 80 bytes on each of at most 1200) and the sound beside the
// picture, and paces screen content at its estimate: a floor of the file's
// own bit rate alone sends the file slower than it plays.
constexpr std::int64_t kPassthroughOverheadPercent = 10;
constexpr std::int64_t kPassthroughSoundBps = 128000;

// Zero or less counts as unset, so a set limit wins over an unset one and 0 means neither is set.
int smallerPositive(int a, int b) {
  if (a > 0 && b > 0) return std::min(a, b);
  return a > 0 ? a : (b > 0 ? b : 0);
}

}  // namespace

int targetBitrateBps(const RateInputs& in) {
  if (in.passthrough) {
    // Doubled in 64 bits, since a large int rate would overflow before the clamp.
    const std::int64_t base =
        in.passthroughBitrateBps > 0 ? 2LL * in.passthroughBitrateBps : 20LL * kMbps;
    return static_cast<int>(std::clamp<std::int64_t>(base, 4LL * kMbps, 140LL * kMbps));
  }
  // The user's maximum is taken as it is, outside the clamp that bounds the estimate below.
  if (in.userMaxBitrateBps > 0) return in.userMaxBitrateBps;

  int w = 0, h = 0;
  const bool frameKnown = in.lastFrameWidth > 0 && in.lastFrameHeight > 0;
  // A frame smaller than the target keeps its own size. Without a target the result is 0 even for
  // a known frame, which leads to the fallback below.
  auto axis = [](int frame, int target) {
    if (frame > 0 && target > 0) return std::min(frame, target);
    return target > 0 ? target : 0;
  };
  w = axis(in.lastFrameWidth, in.captureTargetWidth);
  h = axis(in.lastFrameHeight, in.captureTargetHeight);
  // One missing axis replaces both, so width and height come from the same place.
  if (w <= 0 || h <= 0) {
    w = frameKnown ? in.lastFrameWidth : 1920;
    h = frameKnown ? in.lastFrameHeight : 1080;
  }
  int fps = smallerPositive(in.userMaxFps, in.captureTargetFps);
  if (fps <= 0) fps = std::max(30, in.acceptedFps);
  // 1920x1080 at 30 fps gives 9,331,200 bps; 3840x2160 at 60 fps gives about 74.6 Mbps and is cut
  // to the upper bound.
  const double bits = static_cast<double>(w) * h * fps * 0.15;
  return static_cast<int>(std::clamp(bits, 2.0 * kMbps, 60.0 * kMbps));
}

int bitrateFloorBps(const RateInputs& in) {
  if (in.passthrough) {
    if (in.passthroughBitrateBps <= 0) return 0;
    // A file of 8,000,000 bps needs 8,800,000 with headers and 8,928,000 with sound. The product
    // is 64-bit because 20,000,000 * 110 no longer fits an int.
    const std::int64_t carried =
        std::int64_t{in.passthroughBitrateBps} * (100 + kPassthroughOverheadPercent) / 100 +
        kPassthroughSoundBps;
    return static_cast<int>(std::min<std::int64_t>(targetBitrateBps(in), carried));
  }
  // A link fallback gives up the floor even on a direct path that has carried the target.
  if (in.linkFallback) return 0;
  return in.pathDirect && in.pathCarriesTarget ? targetBitrateBps(in) : 0;
}

int startBitrateBps(int targetBps) { return std::min(targetBps / 4, 4 * kMbps); }

int fpsCapFor(bool passthrough, int userMaxFps, int captureTargetFps, int linkFpsCap) {
  if (passthrough) return 0;
  int cap = smallerPositive(userMaxFps, captureTargetFps);
  // The link's cap can only lower the limit; 0 stands for no cap on either side.
  if (linkFpsCap > 0 && (cap == 0 || linkFpsCap < cap)) cap = linkFpsCap;
  return cap;
}

double scaleDownFor(const ScaleInputs& in, int targetHeight) {
  if (in.passthrough || in.settled) return 1.0;
  int sourceHeight = in.hasSource ? in.sourceHeight : 0;
  if (sourceHeight <= 0) sourceHeight = in.lastFrameHeight;
  if (sourceHeight <= 0 || targetHeight <= 0 || targetHeight >= sourceHeight) return 1.0;
  double s = static_cast<double>(sourceHeight) / targetHeight;
  if (!in.hasSource) return std::max(s, 1.0);
  int sourceWidth = in.sourceWidth > 0 ? in.sourceWidth : in.lastFrameWidth;
  // The minimum size limits the shrinking: 3840x2160 to a height of 720 asks for 3.0, but a
  // minimum width of 1920 allows only 2.0.
  if (in.minWidth > 0 && sourceWidth > 0) {
    s = std::min(s, static_cast<double>(sourceWidth) / in.minWidth);
  }
  if (in.minHeight > 0) s = std::min(s, static_cast<double>(sourceHeight) / in.minHeight);
  // A minimum larger than the source would give a factor below 1, which would enlarge the picture.
  return std::max(s, 1.0);
}

bool capsStillFit(bool scaleChanged, int floorBps, int appliedFloorBps, int targetBps,
                  int appliedTargetBps) {
  if (scaleChanged || appliedTargetBps == 0) return false;
  // Within 20% either way counts as unchanged: with 10,000,000 applied, 8,000,000 to 12,000,000
  // stays.
  auto near = [](int now, int applied) {
    return std::int64_t{now} >= std::int64_t{applied} * 4 / 5 &&
           std::int64_t{now} <= std::int64_t{applied} * 6 / 5;
  };
  // A floor taken or given up always applies; one that only follows the
  // target's wobble does not.
  if ((floorBps > 0) != (appliedFloorBps > 0)) return false;
  if (floorBps > 0 && !near(floorBps, appliedFloorBps)) return false;
  return near(targetBps, appliedTargetBps);
}

LinkLimitWatch::Change LinkLimitWatch::observe(int liveTicks, std::uint64_t sendBps,
                                               std::uint64_t targetBps, int capturedFps) {
  Change change;
  if (liveTicks <= kLiveTicksBeforeWatching || sendBps == 0 || targetBps == 0 ||
      capturedFps <= 0) {
    return change;
  }
  const int cap = cap_.load();
  const int current = cap > 0 ? cap : capturedFps;
  const std::uint64_t ninety = (targetBps / 10) * 9;
  const std::uint64_t sixty = (targetBps / 10) * 6;
  int proposal = 0;
  bool down = false;
  // An encoder using nine tenths of its target is held back by the bitrate, so fewer frames leave
  // more bits for each. Uncapped at 60 fps, three such ticks propose and set 50.
  if (sendBps >= ninety) {
    const int* rung = std::find_if(std::begin(kLadder), std::end(kLadder),
                                   [&](int r) { return r < current; });
    if (rung == std::end(kLadder)) {
      streak_ = 0;
      return change;
    }
    proposal = *rung;
    down = true;
  } else if (sendBps < sixty && cap > 0) {
    proposal = 0;
    for (auto it = std::rbegin(kLadder); it != std::rend(kLadder); ++it) {
      if (*it > current) {
        // A rung that reaches the captured rate lifts the cap: from 25 with 30 captured, the next
        // rung is 30, so the proposal is 0. A cap of 50 has no rung above it and also ends at 0.
        proposal = *it >= capturedFps ? 0 : *it;
        break;
      }
    }
  } else {
    // Between the two thresholds the streak is broken, which keeps the cap from swinging back and
    // forth.
    streak_ = 0;
    return change;
  }
  // Ticks count only towards one and the same proposal; a different one starts again from zero.
  if (proposal != candidate_) {
    candidate_ = proposal;
    streak_ = 0;
  }
  ++streak_;
  if (streak_ < (down ? kStepDownTicks : kStepUpTicks)) return change;
  cap_.store(proposal);
  streak_ = 0;
  change.changed = true;
  change.cap = proposal;
  return change;
}

int PassthroughLinkWatch::observe(int liveTicks, std::uint64_t keyframeRequestDelta,
                                  bool lossOrNack) {
  if (fired_ || liveTicks <= kLiveTicksBeforeWatching) return 0;
  const unsigned bad = keyframeRequestDelta != 0 && lossOrNack ? 1u : 0u;
  // The newest tick enters as the lowest bit and the mask drops the oldest. Bad ticks needn't be
  // consecutive: six set bits anywhere in the window are enough.
  history_ = ((history_ * 2) + bad) & kLossWindowMask;
  const int count = std::popcount(history_);
  if (count < kBadTicksToFallBack) return 0;
  // Latched, so the fallback is reported once and later calls return 0.
  fired_ = true;
  return count;
}

LanFloorWatch::Change LanFloorWatch::observe(int estimateBps, int targetBps,
                                             double fractionLost, int roundTripMs) {
  if (lost_.load()) return Change::none;
  // Checked before earning, so a bad tick on a path that has earned nothing yet also bars the
  // floor until reset, but reports no change.
  if (fractionLost >= kFloorLossFraction || roundTripMs >= kFloorRoundTripMs) {
    lost_ = true;
    return earned_.load() ? Change::lost : Change::none;
  }
  if (!earned_.load() && targetBps > 0 && estimateBps >= targetBps) {
    earned_ = true;
    return Change::earned;
  }
  return Change::none;
}

void LanFloorWatch::reset() {
  earned_ = false;
  lost_ = false;
}

EstimateDropWatch::Seed EstimateDropWatch::observe(int estimateBps, double fractionLost) {
  // Counts before the estimate is checked, so ticks without one still bring the next seed closer.
  if (ticksSinceSeed_ < kDropTicksBetweenSeeds) ++ticksSinceSeed_;
  Seed seed;
  if (estimateBps <= 0) return seed;
  int highest = 0;
  // The current estimate isn't in the window yet, so it is measured against earlier ones only.
  for (int i = 0; i < filled_; ++i) highest = std::max(highest, recent_[i]);
  if (highest > 0 && estimateBps < highest / kDropDivisor) {
    ++lowTicks_;
    // With a highest of 20,000,000, a second tick below 5,000,000 seeds 17,000,000. Real loss
    // holds the seed back, since the low estimate is then deserved, but the low ticks keep
    // counting.
    if (lowTicks_ >= kDropTicksBeforeSeed && fractionLost < kFloorLossFraction &&
        ticksSinceSeed_ >= kDropTicksBetweenSeeds) {
      seed.seedBps = static_cast<int>(highest * kDropSeedShare);
      seed.fromBps = highest;
      ticksSinceSeed_ = 0;
      // The seeded estimate starts a new history.
      lowTicks_ = 0;
      filled_ = 0;
      next_ = 0;
      return seed;
    }
  } else {
    lowTicks_ = 0;
  }
  recent_[next_] = estimateBps;
  // A ring: once full, each new estimate overwrites the oldest, so an old peak stops counting.
  next_ = (next_ + 1) % kWindow;
  filled_ = std::min(filled_ + 1, kWindow);
  return seed;
}

void EstimateDropWatch::reset() { *this = EstimateDropWatch(); }

std::string lanFloorText(LanFloorWatch::Change change, int estimateBps, double fractionLost,
                         int roundTripMs) {
  if (change == LanFloorWatch::Change::earned) {
    return "the direct path carried " + std::to_string(estimateBps / 1000) +
           " kbps - LAN bitrate floor on";
  }
  // Rounded to the nearest percent: 0.056 reads as 6%.
  const int lostPercent = fractionLost > 0 ? static_cast<int>(fractionLost * 100 + 0.5) : 0;
  return "the direct path lost " + std::to_string(lostPercent) + "% with a round trip of " +
         std::to_string(std::max(roundTripMs, 0)) +
         " ms - LAN bitrate floor off, the congestion controller decides";
}

std::string linkLimitedText(std::uint64_t sendBps, std::uint64_t targetBps, int cap) {
  return "link-limited: encoder spent " + std::to_string(sendBps / 1000) + " of " +
         std::to_string(targetBps / 1000) + " kbps target -> " +
         (cap > 0 ? std::to_string(cap) + " fps cap, keeping the picture" : "full rate");
}

}  // namespace halvit
