#pragma once
// One send-only WebRTC peer connection for one streamed source, negotiated
// with the wall over the source's own signaling connection. The wall decides
// when an offer is made ("request_reoffer"); the transport builds the peer
// connection on the first request, offers its video (and audio) with the
// codec order of the configuration, applies the wall's answer and
// candidates, forces a fresh signaling connection when the stream does not
// come alive, and keeps the sender's bitrate and frame rate within what the
// link and the wall accept.
//
// Threads: start, stop and the destructor on the owner's thread. Signaling
// callbacks on the signaling client's reader thread; library observers,
// completions and posted tasks on the WebRTC signaling thread; the push
// entries on the capture's thread; tick on one statistics thread at a time.
// `pcMutex` guards the peer connection, its observer, the video sender and
// the queue of early remote candidates; it is never held across a call that
// waits for the WebRTC signaling thread, so nothing that runs there can
// deadlock against it.
//
// The libwebrtc types are only declared here; the header stays cheap.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "capture/capture.h"
#include "encode/encoder_selection.h"
#include "stream/rate_policy.h"
#include "stream/signaling_client.h"
#include "stream/source_options.h"

namespace webrtc {
class PeerConnectionFactoryInterface;
class PeerConnectionInterface;
class RtpSenderInterface;
class VideoTrackInterface;
class AudioSourceInterface;
class AudioTrackInterface;
class AudioDeviceModule;
class RTCError;
}  // namespace webrtc

namespace halvit {

class EncoderSelection;
class IAudioSource;
class INativeFrame;
struct EncodedAccessUnit;
class VideoFrameSource;
class PeerConnectionThreads;
class OffererObserver;
struct SenderStatsState;

// Timers of the negotiation; tests shorten them.
struct TransportTimings {
  std::int64_t livenessUs = 20000000;       // an offer not connected after this: reconnect
  std::int64_t reofferGapNs = 750000000;    // requests closer than this are ignored
  SignalingTimings signaling;
};

// The video codecs this build can encode, each name once, without the
// retransmission, redundancy and error-correction entries.
std::vector<std::string> listEncodableCodecs();

class WebRtcTransport {
 public:
  WebRtcTransport();
  explicit WebRtcTransport(TransportTimings timings);
  ~WebRtcTransport();
  WebRtcTransport(const WebRtcTransport&) = delete;
  WebRtcTransport& operator=(const WebRtcTransport&) = delete;

  // Builds the library's threads, factory and tracks and connects the
  // signaling client; blocks until connected (true) or failed. Once.
  bool start(const TransportConfig& config);
  // From any thread: a start() still reaching the wall (or to come) gives up
  // and returns false, quietly. stop() still follows.
  void abortStart();
  // Idempotent. Afterwards no signaling callback runs and the library's
  // threads are stopped.
  void stop();

  // Set by the owner before start. Not owned; started and stopped here.
  IAudioSource* audioSource = nullptr;
  std::function<void()> onStopStream;
  std::function<void(const std::string& reason)> onAuthError;
  std::function<void(const std::string& reason, const std::string& message)> onProtocolError;
  std::function<void(bool onCanvas)> onCanvasStatus;
  std::function<void(bool connected)> onMediaConnected;
  std::function<void(int kbps)> onLinkFallback;
  std::function<void(int width, int height, int fps, bool settled)> onPassthroughCaptureTarget;
  // A passthrough source whose answer negotiated another codec: its frames
  // could not be decoded, so none are sent on that negotiation.
  std::function<void(const std::string& negotiatedCodec)> onNegotiationFailed;

  // Frame push (capture thread): no lock, no allocation of our own.
  void pushBgraFrame(const std::uint8_t* bgra, int width, int height, int strideBytes,
                     std::int64_t timestampUs);
  void pushNv12Frame(const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride,
                     int width, int height, std::int64_t timestampUs,
                     const VideoColour& colour = {}, const PictureArea& picture = {});
  void pushNativeFrame(std::shared_ptr<INativeFrame> frame);
  void pushEncodedAccessUnit(std::shared_ptr<const EncodedAccessUnit> unit,
                             std::int64_t timestampUs);

  // About once a second from one statistics thread.
  void tick();
  void renameStream(const std::string& label, const std::string& sourceType);
  void setStreamStatus(const std::string& content, std::int64_t since);
  void resendStreamStatus();
  void setAudioPrivate(bool isPrivate);
  // After a signaling reconnect: forget the peer connection and the negotiation.
  void resetPeerConnection();

  void setMaxBitrateKbps(int kbps);
  void setMaxFps(int fps);
  void onCaptureResolution(int width, int height, int fps, bool settled);

  int capturedFps() const { return capturedFps_.load(); }
  int acceptedFps() const { return acceptedFps_.load(); }
  int sentKbps() const { return sentKbps_.load(); }
  bool mediaConnected() const { return mediaConnected_.load(); }
  bool stopRequested() const { return stopRequested_.load(); }
  int offerCount() const { return offerCount_.load(); }
  bool negotiationFailed() const { return negotiationFailed_.load(); }
  int linkFpsCap() const { return linkWatch_.cap(); }
  // The caps last set by the owner: kbit/s and frames per second, 0 = none.
  int maxBitrateKbps() const { return userMaxBitrateBps_.load() / 1000; }
  int maxFps() const { return userMaxFps_.load(); }
  // Size of the frame the video source last handed to the encoder; 0 before
  // the first.
  int encodeWidth() const;
  int encodeHeight() const;
  // A consistent copy of which encoder encodes this stream.
  EncoderSelection::Snapshot encoderSelection() const;
  int appliedTargetBps() const { return appliedTargetBps_.load(); }
  double scaleDownBy() const { return scaleDownBy_.load(); }
  std::size_t pendingRemoteCandidateCount();

  // The rules of the rate policy over this transport's current state.
  int targetBitrateBps() const;
  int bitrateFloorBps() const;
  int fpsCap() const;
  double scaleDownFor(int targetHeight) const;

 private:
  // Negotiation.
  void onReofferRequest();
  void createAndSendOffer();
  void onLocalDescriptionSet(const std::string& sdp, const webrtc::RTCError& error);
  void onAnswer(const std::string& sdp);
  void onRemoteDescriptionSet(const webrtc::RTCError& error);
  void onRemoteCandidate(const IceCandidate& candidate);
  void onLocalCandidate(const IceCandidate& candidate);
  void onConnectedChanged(bool connected);
  void onPeerConnectionFailed();
  void checkLiveness(std::int64_t generation);
  SignalingCallbacks makeSignalingCallbacks();

  // Rate policy.
  RateInputs rateInputs() const;
  void applySenderCaps();
  // Sets the congestion controller's estimate, never under the floor
  // applied, which it keeps; the estimate set, or 0 when there is no
  // connection to take it.
  int seedEstimate(int startBps);
  void reseedStartEstimate(int targetBps);
  void refreshSenderCaps();
  void watchLinkLimit(std::uint64_t sendBps, std::uint64_t targetBps);
  void watchLanFloor();
  void watchEstimateDrop();
  void watchPassthroughLink(std::uint64_t keyframeRequestDelta, bool lossOrNack,
                            int estimateBps);
  void reportPipeline();
  void reportMediaPath();
  void setLastFrameSize(int width, int height);

  const TransportTimings timings_;
  TransportConfig config_;
  std::shared_ptr<EncoderSelection> encoderSelection_;
  std::unique_ptr<PeerConnectionThreads> threads_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection_;  // pcMutex
  std::unique_ptr<OffererObserver> observer_;                           // pcMutex
  rtc::scoped_refptr<VideoFrameSource> videoSource_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender_;  // pcMutex
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice_;
  rtc::scoped_refptr<webrtc::AudioSourceInterface> audioTrackSource_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack_;
  SignalingClient signaling_;

  std::mutex statusMutex_;
  std::string lastStreamStatus_;  // statusMutex_
  std::int64_t lastStreamStatusSince_ = 0;

  std::mutex pcMutex_;
  // Serialises offer building on the reader thread; never taken on the
  // WebRTC signaling thread.
  std::mutex offerMutex_;
  std::vector<IceCandidate> pendingRemoteCandidates_;  // pcMutex
  std::size_t remoteCandidatesTaken_ = 0;              // pcMutex: this negotiation's
  bool remoteCandidatesCapped_ = false;                // pcMutex: the drop was logged
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> startAborted_{false};
  std::atomic<bool> audioPrivate_{false};
  std::atomic<bool> mediaConnected_{false};
  std::atomic<bool> answerApplied_{false};
  std::atomic<bool> offerOutstanding_{false};
  std::atomic<bool> negotiationFailed_{false};
  std::atomic<bool> answerRefused_{false};  // the next offer needs a fresh peer connection
  std::atomic<int> offerCount_{0};
  std::int64_t lastReofferAt_ = 0;  // reader thread only
  std::atomic<std::int64_t> offerGeneration_{0};
  std::atomic<int> pcEpoch_{0};  // bumped by every reset

  // Frame counters and rates.
  std::atomic<std::uint64_t> capturedFrames_{0};
  std::atomic<std::uint64_t> lastFrameSize_{0};  // width << 32 | height, read together
  std::atomic<int> capturedFps_{0};
  std::atomic<int> acceptedFps_{0};
  std::atomic<int> sentKbps_{0};
  std::int64_t lastTickAt_ = 0;
  std::uint64_t lastTickCapturedFrames_ = 0;
  std::uint64_t lastTickAcceptedFrames_ = 0;
  int loggedCapturedFps_ = -1;
  int loggedAcceptedFps_ = -1;
  std::shared_ptr<SenderStatsState> senderStats_;  // made at construction
  std::atomic<bool> statsStarted_{false};           // a statistics request was made
  std::string lastMediaPathKey_;
  std::uint64_t lastKeyframeRequests_ = 0;
  std::uint64_t lastNackCount_ = 0;
  std::int64_t lastPacketsLost_ = 0;
  int liveTicks_ = 0;

  // Policy state.
  std::atomic<int> userMaxBitrateBps_{0};
  std::atomic<int> userMaxFps_{0};
  std::atomic<int> captureTargetWidth_{0};
  std::atomic<int> captureTargetHeight_{0};
  std::atomic<int> captureTargetFps_{0};
  std::atomic<bool> captureTargetSettled_{false};
  std::atomic<double> scaleDownBy_{1.0};
  std::atomic<int> appliedTargetBps_{0};
  std::atomic<int> appliedFloorBps_{-1};
  std::atomic<int> startTargetBps_{0};
  std::atomic<std::int64_t> startEstimateAt_{0};
  std::atomic<bool> startReseeded_{false};
  std::atomic<bool> floorSeeded_{false};
  LinkLimitWatch linkWatch_;
  LanFloorWatch lanFloor_;
  EstimateDropWatch estimateDrop_;  // the tick's thread alone
  std::atomic<bool> estimateDropStale_{false};  // a new connection: start it again
  PassthroughLinkWatch passthroughWatch_;
  std::atomic<bool> linkFallbackFired_{false};
  // What the sender and the bitrate floor were last asked to be, taken to the
  // library's signaling thread by at most one queued task: a wall asking for
  // sizes faster than they apply costs one reconfiguration per turn of that
  // thread, and a stop finds no queue of them ahead of its Close.
  struct PendingSenderCaps;
  std::shared_ptr<PendingSenderCaps> pendingCaps_;  // made at construction
};

}  // namespace halvit
