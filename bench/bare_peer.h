#pragma once
// The offering side of a bare sender: one stream on the test wall's
// signaling, a send-only peer connection made on the wall's first re-offer
// request (its tracks and settings added by the caller), an offer per
// request, the answer, and the wall's candidates held until the answer is
// set. Nothing of the program's transport: only the library and our
// signaling client, so a benchmark can put the program beside the least the
// library needs for the same stream.
//
// Threads: `connect` and `close` from the owner's thread; everything else on
// the signaling client's reader thread and the library's threads.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "stream/signaling_client.h"

namespace halvit::bench {

// `track` on a send-only transceiver of one encoding capped at `maxBps`, and
// the congestion controller started at `startBps`; a `minBps` above 0 floors
// both. Null when the library refuses the transceiver.
inline rtc::scoped_refptr<webrtc::RtpTransceiverInterface> addSendOnlyVideo(
    webrtc::PeerConnectionInterface& pc, rtc::scoped_refptr<webrtc::VideoTrackInterface> track,
    const std::string& streamId, int startBps, int minBps, int maxBps) {
  webrtc::BitrateSettings start;
  start.start_bitrate_bps = startBps;
  if (minBps > 0) start.min_bitrate_bps = minBps;
  pc.SetBitrate(start);
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {streamId};
  webrtc::RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = maxBps;
  if (minBps > 0) encoding.min_bitrate_bps = minBps;
  init.send_encodings = {encoding};
  auto added = pc.AddTransceiver(track, init);
  return added.ok() ? added.MoveValue() : nullptr;
}

class BarePeer {
 public:
  // Adds the tracks to a new peer connection; false abandons it.
  using Prepare = std::function<bool(webrtc::PeerConnectionInterface&)>;

  BarePeer() = default;
  BarePeer(const BarePeer&) = delete;
  BarePeer& operator=(const BarePeer&) = delete;
  ~BarePeer() { close(); }

  // Connects to the test wall's signaling at 127.0.0.1:`port` as one stream.
  bool connect(rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory, int port,
               const std::string& streamId, const std::string& label, const std::string& kind,
               Prepare prepare) {
    factory_ = std::move(factory);
    streamId_ = streamId;
    prepare_ = std::move(prepare);
    observer_.onCandidate = [this](const webrtc::IceCandidateInterface* c) {
      IceCandidate candidate;
      c->ToString(&candidate.candidate);
      candidate.sdpMid = c->sdp_mid();
      candidate.sdpMLineIndex = c->sdp_mline_index();
      signaling_.sendIceCandidate(candidate);
    };
    SignalingCallbacks callbacks;
    callbacks.onReofferRequest = [this] { offer(); };
    callbacks.onAnswerSdp = [this](const std::string& sdp) { answer(sdp); };
    callbacks.onRemoteCandidate = [this](const IceCandidate& c) {
      std::lock_guard<std::mutex> lock(candidateMutex_);
      if (answered_) {
        addCandidate(c);
      } else {
        early_.push_back(c);
      }
    };
    return signaling_.connect("127.0.0.1", port, "/signal", false, "bare-client", "Bare", "",
                              {SignalingStream{streamId, label, kind}}, callbacks);
  }

  // The signaling first, so no callback reaches a closed connection.
  void close() {
    signaling_.close();
    if (pc_) pc_->Close();
    pc_ = nullptr;
    factory_ = nullptr;
  }

 private:
  class Observer : public webrtc::PeerConnectionObserver {
   public:
    std::function<void(const webrtc::IceCandidateInterface*)> onCandidate;
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
      if (onCandidate) onCandidate(candidate);
    }
  };

  class OfferMade : public webrtc::CreateSessionDescriptionObserver {
   public:
    explicit OfferMade(std::function<void(webrtc::SessionDescriptionInterface*)> done)
        : done_(std::move(done)) {}
    void OnSuccess(webrtc::SessionDescriptionInterface* desc) override { done_(desc); }
    void OnFailure(webrtc::RTCError) override {}

   private:
    std::function<void(webrtc::SessionDescriptionInterface*)> done_;
  };

  class DescriptionSet : public webrtc::SetLocalDescriptionObserverInterface,
                         public webrtc::SetRemoteDescriptionObserverInterface {
   public:
    explicit DescriptionSet(std::function<void()> done) : done_(std::move(done)) {}
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
      if (error.ok() && done_) done_();
    }
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
      if (error.ok() && done_) done_();
    }

   private:
    std::function<void()> done_;
  };

  void offer() {
    if (!pc_) {
      webrtc::PeerConnectionInterface::RTCConfiguration config;
      config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
      auto made = factory_->CreatePeerConnectionOrError(
          config, webrtc::PeerConnectionDependencies(&observer_));
      if (!made.ok()) return;
      pc_ = made.MoveValue();
      if (!prepare_(*pc_)) return;
    }
    auto peer = pc_;
    pc_->CreateOffer(
        rtc::make_ref_counted<OfferMade>([this, peer](webrtc::SessionDescriptionInterface* d) {
          std::string sdp;
          d->ToString(&sdp);
          peer->SetLocalDescription(
              std::unique_ptr<webrtc::SessionDescriptionInterface>(d),
              rtc::make_ref_counted<DescriptionSet>(
                  [this, sdp] { signaling_.sendOffer(streamId_, sdp); }));
        }).get(),
        webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  void answer(const std::string& sdp) {
    auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp);
    if (!pc_ || !answer) return;
    pc_->SetRemoteDescription(std::move(answer), rtc::make_ref_counted<DescriptionSet>([this] {
                                std::lock_guard<std::mutex> lock(candidateMutex_);
                                answered_ = true;
                                for (const auto& c : early_) addCandidate(c);
                                early_.clear();
                              }));
  }

  void addCandidate(const IceCandidate& c) {
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(c.sdpMid, c.sdpMLineIndex, c.candidate, nullptr));
    if (pc_ && candidate) pc_->AddIceCandidate(candidate.get());
  }

  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::string streamId_;
  Prepare prepare_;
  Observer observer_;
  SignalingClient signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;  // the reader thread's
  // The wall's candidates may overtake its answer: they wait for it.
  std::mutex candidateMutex_;
  bool answered_ = false;
  std::vector<IceCandidate> early_;
};

}  // namespace halvit::bench
