#include "encode/core_budget.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "diagnostics/log.h"
#include "encode/forwarding_encoder.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/time_utils.h"

namespace halvit {

namespace {

// The value below which `share` of the sorted values lie.
double quantile(const std::deque<double>& values, double share) {
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

class CoreBudgetEncoder final : public ForwardingEncoder {
 public:
  CoreBudgetEncoder(std::unique_ptr<webrtc::VideoEncoder> wrapped, bool mayUseMore,
                    MicrosecondClock nowUs)
      : ForwardingEncoder(std::move(wrapped)), budget_(mayUseMore), nowUs_(std::move(nowUs)) {}

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    if (!codec) return ForwardingEncoder::InitEncode(codec, settings);
    codec_ = *codec;
    settings_ = settings;
    rates_.reset();
    budget_.start(codec->width, codec->height);
    return start();
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return ForwardingEncoder::RegisterEncodeCompleteCallback(callback);
  }
  int32_t Release() override {
    codec_.reset();
    return ForwardingEncoder::Release();
  }
  void SetRates(const RateControlParameters& parameters) override {
    rates_ = parameters;
    ForwardingEncoder::SetRates(parameters);
  }
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frameTypes) override {
    const std::int64_t began = nowUs_();
    const int32_t result = ForwardingEncoder::Encode(frame, frameTypes);
    const double encodeMs = static_cast<double>(nowUs_() - began) / 1000.0;
    const double intervalMs =
        rates_ && rates_->framerate_fps > 0 ? 1000.0 / rates_->framerate_fps : 0;
    if (result == WEBRTC_VIDEO_CODEC_OK && codec_ && budget_.observe(encodeMs, intervalMs)) {
      restart();
      logLine("codec", std::to_string(codec_->width) + "x" + std::to_string(codec_->height) +
                           (budget_.manyCores()
                                ? " frames take most of the frame interval on one core - coding "
                                  "on " + std::to_string(settings_.number_of_cores) + " cores"
                                : " frames are quick again - coding on one core"));
    }
    return result;
  }

 private:
  int start() {
    Settings budget = settings_;
    if (!budget_.manyCores()) budget.number_of_cores = 1;
    return ForwardingEncoder::InitEncode(&*codec_, budget);
  }

  // On the new budget; should the encoder refuse it, on the old one again.
  void restart() {
    ForwardingEncoder::Release();
    if (start() != WEBRTC_VIDEO_CODEC_OK) {
      budget_.start(codec_->width, codec_->height);
      if (start() != WEBRTC_VIDEO_CODEC_OK) return;
    }
    if (callback_) ForwardingEncoder::RegisterEncodeCompleteCallback(callback_);
    if (rates_) ForwardingEncoder::SetRates(*rates_);
  }

  CoreBudget budget_;
  MicrosecondClock nowUs_;
  absl::optional<webrtc::VideoCodec> codec_;  // while started
  Settings settings_{webrtc::VideoEncoder::Capabilities(false), 1, 0};
  absl::optional<RateControlParameters> rates_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
};

}  // namespace

bool oneCoreKeepsUp(int width, int height) {
  return static_cast<long long>(std::max(width, 0)) * std::max(height, 0) <= 1920LL * 1200;
}

void CoreBudget::start(int width, int height) {
  many_ = mayUseMore_ && !oneCoreKeepsUp(width, height);
  sizeNeedsMore_ = many_;
  settling_ = kFramesSettling;
  shares_.clear();
}

bool CoreBudget::observe(double encodeMs, double intervalMs) {
  if (!mayUseMore_ || sizeNeedsMore_ || encodeMs < 0 || intervalMs <= 0) return false;
  if (settling_ > 0) {
    --settling_;
    return false;
  }
  shares_.push_back(encodeMs / intervalMs);
  const std::size_t weighed = many_ ? kFramesBeforeOne : kFramesBeforeMore;
  while (shares_.size() > weighed) shares_.pop_front();
  if (shares_.size() < weighed) return false;
  const bool change = many_ ? quantile(shares_, 0.9) < kIdleShare : quantile(shares_, 0.5) > kBusyShare;
  if (!change) return false;
  many_ = !many_;
  shares_.clear();
  return true;
}

std::unique_ptr<webrtc::VideoEncoder> makeCoreBudgetEncoder(
    std::unique_ptr<webrtc::VideoEncoder> wrapped, bool mayUseMore, MicrosecondClock nowUs) {
  if (!nowUs) nowUs = [] { return rtc::TimeMicros(); };
  return std::make_unique<CoreBudgetEncoder>(std::move(wrapped), mayUseMore, std::move(nowUs));
}

}  // namespace halvit
