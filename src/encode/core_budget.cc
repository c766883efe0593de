/*
 * Wraps a software encoder and moves it between one core and many by the CPU time its frames take.
 * CoreBudgetEncoder reads a clock around each Encode and gives the cost and the frame interval to
 * CoreBudget, which holds the rule and says when to change; the wrapper then works the switch and
 * reports a refusal back. InitEncode restarts the budget, and until SetRates gives a frame rate no
 * frame is weighed.
 */
#include "encode/core_budget.h"

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "diagnostics/log.h"
#include "encode/forwarding_encoder.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace halvit {

namespace {

// The value below which `share` of the sorted values lie.
double quantile(const std::deque<double>& values, double share) {
  // `values` must not be empty, as size() - 1 would wrap. For 150 values and a share of 0.9, 0.9 *
  // 149 + 0.5 = 134.6 picks index 134.
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

std::int64_t cpuMicroseconds(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

class CoreBudgetEncoder final : public ForwardingEncoder {
 public:
  CoreBudgetEncoder(SwitchableEncoder wrapped, CpuClock clock)
      : ForwardingEncoder(std::move(wrapped.encoder)),
        cores_(wrapped.cores),
        budget_(wrapped.cores != nullptr),
        clock_(std::move(clock)) {}

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    if (!codec) return ForwardingEncoder::InitEncode(codec, settings);
    width_ = codec->width;
    height_ = codec->height;
    offeredCores_ = settings.number_of_cores;
    rates_.reset();
    budget_.start(codec->width, codec->height);
    Settings started = settings;
    // The switch is set before the start, so the encoder begins on the right count while its
    // settings still name the offered cores it may widen to. Without a switch no later change is
    // possible, so one core is named.
    if (cores_)
      cores_->codeOnOneCore(!budget_.manyCores());
    else
      started.number_of_cores = 1;
    return ForwardingEncoder::InitEncode(codec, started);
  }
  void SetRates(const RateControlParameters& parameters) override {
    rates_ = parameters;
    ForwardingEncoder::SetRates(parameters);
  }
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frameTypes) override {
    if (frameTypes && std::find(frameTypes->begin(), frameTypes->end(),
                                webrtc::VideoFrameType::kVideoFrameKey) != frameTypes->end())
      budget_.keyframe();
    // On many cores the threads' work is counted with everything else the
    // process did meanwhile: never less than the frame's.
    const auto& cpuUs = budget_.manyCores() ? clock_.processUs : clock_.threadUs;
    // `cpuUs` is chosen before coding and change() runs after the second reading, so both readings
    // come from the same clock.
    const std::int64_t began = cpuUs();
    const int32_t result = ForwardingEncoder::Encode(frame, frameTypes);
    const double cpuMs = static_cast<double>(cpuUs() - began) / 1000.0;
    const double intervalMs =
        rates_ && rates_->framerate_fps > 0 ? 1000.0 / rates_->framerate_fps : 0;
    if (result == WEBRTC_VIDEO_CODEC_OK && cores_ && budget_.observe(cpuMs, intervalMs)) change();
    return result;
  }

 private:
  // observe() has already flipped the budget, so `many` is the side to move to; refused() flips it
  // back.
  void change() {
    const bool many = budget_.manyCores();
    const std::string size = std::to_string(width_) + "x" + std::to_string(height_);
    const std::string cores = std::to_string(offeredCores_) + " cores";
    if (cores_->codeOnOneCore(!many)) {
      logLine("codec", size + (many ? " frames take most of the frame interval on one core - "
                                      "coding on " + cores
                                    : " frames are quick again - coding on one core"));
      return;
    }
    budget_.refused();
    logLine("warn", "codec: " + size +
                        (many ? " frames take most of the frame interval on one core, but the "
                                "encoder refused " + cores + " - staying on one core"
                              : " frames are quick again, but the encoder refused one core - "
                                "staying on " + cores));
  }

  CoreSwitch* cores_;
  CoreBudget budget_;
  CpuClock clock_;
  int width_ = 0;
  int height_ = 0;
  int offeredCores_ = 1;
  absl::optional<RateControlParameters> rates_;
};

}  // namespace

bool oneCoreKeepsUp(int width, int height) {
  // The area counts, not the sides: 1200x1920 passes, while 2560x1440 = 3686400 is over the limit
  // of 2304000. Widening before the multiplication keeps large sizes from overflowing int.
  return static_cast<long long>(std::max(width, 0)) * std::max(height, 0) <= 1920LL * 1200;
}

void CoreBudget::start(int width, int height) {
  // A picture too large for one core stays on many for the whole stream: observe() weighs nothing
  // while sizeNeedsMore_ is set.
  many_ = mayUseMore_ && !oneCoreKeepsUp(width, height);
  sizeNeedsMore_ = many_;
  held_ = false;
  settling_ = kFramesSettling;
  shares_.clear();
}

bool CoreBudget::observe(double cpuMs, double intervalMs) {
  if (!mayUseMore_ || sizeNeedsMore_ || held_ || cpuMs < 0 || intervalMs <= 0) return false;
  if (settling_ > 0) {
    --settling_;
    return false;
  }
  // At 30 frames a second the interval is 33.3 ms, so 10 ms of CPU is a share of 0.3.
  shares_.push_back(cpuMs / intervalMs);
  const std::size_t weighed = many_ ? kFramesBeforeOne : kFramesBeforeMore;
  while (shares_.size() > weighed) shares_.pop_front();
  // Each decision is made on a frame of the picture it is for: the move to
  // more on a dear frame, the median of its window being dear already; the
  // move back once the newest frames are all cheap, so the tail of a still
  // screen's window never moves a picture that has just begun to move.
  const auto dear = [](double share) { return share > kBusyShare; };
  // The full-window test comes first, so that quantile() has values and end() - 15 is in range.
  // The move to many needs more than 15 / 2 = 7 dear frames, so it can come once 8 are weighed.
  const bool change =
      many_ ? shares_.size() == weighed && quantile(shares_, 0.9) < kIdleShare &&
                  std::all_of(shares_.end() - kFramesBeforeMore, shares_.end(),
                              [](double share) { return share < kIdleShare; })
            : dear(shares_.back()) &&
                  std::count_if(shares_.begin(), shares_.end(), dear) > kFramesBeforeMore / 2;
  if (!change) return false;
  many_ = !many_;
  // Thread time and process time do not compare, so the new side starts with an empty window.
  shares_.clear();
  return true;
}

void CoreBudget::refused() {
  many_ = !many_;
  held_ = true;
  shares_.clear();
}

CpuClock systemCpuClock() {
  // The clock is read when the function is called, so threadUs measures whichever thread calls it.
  return {[] { return cpuMicroseconds(CLOCK_THREAD_CPUTIME_ID); },
          [] { return cpuMicroseconds(CLOCK_PROCESS_CPUTIME_ID); }};
}

std::unique_ptr<webrtc::VideoEncoder> makeCoreBudgetEncoder(SwitchableEncoder wrapped,
                                                            CpuClock clock) {
  return std::make_unique<CoreBudgetEncoder>(std::move(wrapped), std::move(clock));
}

}  // namespace halvit
