/*
 * Passes each call and its arguments unchanged to one owned encoder and returns that encoder's
 * answer, so a subclass overrides what it changes and calls the base version to go on to the
 * wrapped encoder.
 */
#pragma once
// An encoder that hands every call to the encoder it wraps: the base of the
// wrappers that change one or two of them.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "api/video/video_frame.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"

namespace halvit {

class ForwardingEncoder : public webrtc::VideoEncoder {
 public:
  // Takes ownership. The encoder must not be null, since the methods below dereference it without
  // a check.
  explicit ForwardingEncoder(std::unique_ptr<webrtc::VideoEncoder> wrapped)
      : wrapped_(std::move(wrapped)) {}

  void SetFecControllerOverride(webrtc::FecControllerOverride* o) override {
    wrapped_->SetFecControllerOverride(o);
  }
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    return wrapped_->InitEncode(codec, settings);
  }
  // The wrapped encoder gets the callback itself, so encoded images do not pass through this
  // object. A wrapper that has to see them must register its own callback here.
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    return wrapped_->RegisterEncodeCompleteCallback(callback);
  }
  int32_t Release() override { return wrapped_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frameTypes) override {
    return wrapped_->Encode(frame, frameTypes);
  }
  void SetRates(const RateControlParameters& parameters) override { wrapped_->SetRates(parameters); }
  void OnPacketLossRateUpdate(float rate) override { wrapped_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rttMs) override { wrapped_->OnRttUpdate(rttMs); }
  void OnLossNotification(const LossNotification& n) override { wrapped_->OnLossNotification(n); }
  EncoderInfo GetEncoderInfo() const override { return wrapped_->GetEncoderInfo(); }

 private:
  // Private, so subclasses reach it through the forwarding methods alone.
  std::unique_ptr<webrtc::VideoEncoder> wrapped_;
};

}  // namespace halvit
