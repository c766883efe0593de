/*
 * Sends one video source, and its sound if there is any, to the wall over a WebRTC peer connection
 * negotiated through signaling_. start builds the threads, factory and tracks and connects; offers
 * are then made when the wall asks, and its answer and candidates return through the signaling
 * callbacks. Pushed frames go to videoSource_, while tick reads statistics and adjusts the rate
 * limits, which reach the sender as tasks on the library's signaling thread. pcMutex_ guards the
 * current connection, sender and observer, and pcEpoch_ tells late completions of a replaced
 * connection from current ones.
 */
#include "stream/webrtc_transport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_parameters.h"
#include "api/rtp_sender_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/units/time_delta.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "capture/capture.h"
#include "capture/frame_adapters.h"
#include "diagnostics/log.h"
#include "diagnostics/log_repeat_limit.h"
#include "diagnostics/printable_text.h"
#include "encode/encoder_selection.h"
#include "encode/hardware_inventory.h"
#include "encode/video_decoder_factory.h"
#include "encode/video_encoder_factory.h"
#include "os/heap_release.h"
#include "rtc_base/time_utils.h"
#include "stream/codec_preferences.h"
#include "stream/injectable_audio_device.h"
#include "stream/peer_connection_factory.h"
#include "stream/sender_stats.h"

namespace halvit {

namespace {

// What one negotiation takes from the wall, held before the answer and
// applied after it together: every remote candidate costs the network thread
// connectivity checks, so a flood must not reach the library.
constexpr std::size_t kMaxRemoteCandidates = 256;
// Five seconds from the first estimate of a connection: reseedStartEstimate leaves the estimate
// alone after that.
constexpr std::int64_t kReseedWindowNs = 5000000000LL;
// 50 ms. Rates are frame counts divided by elapsed time, so a tick following another more closely
// would give wild figures.
constexpr std::int64_t kMinTickGapNs = 50000000LL;

std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Width in the high half, height in the low one, so a single atomic holds both and a reader never
// pairs the width of one frame with the height of another. 1920x1080 becomes 0x0000078000000438.
// The casts through 32 bits keep a negative height from spilling into the width.
std::uint64_t packSize(int width, int height) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(width)) << 32) |
         static_cast<std::uint32_t>(height);
}

const char* peerConnectionStateText(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew: return "new";
    case S::kConnecting: return "connecting";
    case S::kConnected: return "connected";
    case S::kDisconnected: return "disconnected";
    case S::kFailed: return "failed";
    case S::kClosed: return "closed";
  }
  return "?";
}

const char* iceConnectionStateText(webrtc::PeerConnectionInterface::IceConnectionState s) {
  using P = webrtc::PeerConnectionInterface;
  switch (s) {
    case P::kIceConnectionNew: return "new";
    case P::kIceConnectionChecking: return "checking";
    case P::kIceConnectionConnected: return "connected";
    case P::kIceConnectionCompleted: return "completed";
    case P::kIceConnectionFailed: return "failed";
    case P::kIceConnectionDisconnected: return "disconnected";
    case P::kIceConnectionClosed: return "closed";
    default: return "?";
  }
}

const char* iceGatheringStateText(webrtc::PeerConnectionInterface::IceGatheringState s) {
  using P = webrtc::PeerConnectionInterface;
  switch (s) {
    case P::kIceGatheringNew: return "new";
    case P::kIceGatheringGathering: return "gathering";
    case P::kIceGatheringComplete: return "complete";
  }
  return "?";
}

// The library passes the description as a raw pointer that the receiver then owns, so the success
// handler must take it into a smart pointer.
class CreateOfferObs : public webrtc::CreateSessionDescriptionObserver {
 public:
  CreateOfferObs(std::function<void(webrtc::SessionDescriptionInterface*)> success,
                 std::function<void(webrtc::RTCError)> failure)
      : success_(std::move(success)), failure_(std::move(failure)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override { success_(desc); }
  void OnFailure(webrtc::RTCError error) override { failure_(std::move(error)); }

 private:
  std::function<void(webrtc::SessionDescriptionInterface*)> success_;
  std::function<void(webrtc::RTCError)> failure_;
};

// The handler is moved out before it is called, so it runs at most once and what it captured is
// released right after, even if the library keeps the observer longer.
class SldObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SldObserver(std::function<void(const webrtc::RTCError&)> done)
      : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (done_) std::exchange(done_, nullptr)(error);
  }

 private:
  std::function<void(const webrtc::RTCError&)> done_;
};

class SrdObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SrdObserver(std::function<void(const webrtc::RTCError&)> done)
      : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (done_) std::exchange(done_, nullptr)(error);
  }

 private:
  std::function<void(const webrtc::RTCError&)> done_;
};

// Adds "stereo=1;sprop-stereo=1" to the Opus format line: we send stereo
// and would take it.
std::string withStereoOpus(const std::string& sdp) {
  const std::string rtpmap = "a=rtpmap:";
  std::size_t at = sdp.find(" opus/48000/2");
  if (at == std::string::npos) return sdp;
  const std::size_t lineStart = sdp.rfind(rtpmap, at);
  if (lineStart == std::string::npos) return sdp;
  // The payload type links the two lines: "a=rtpmap:111 opus/48000/2" gives "111", and the
  // parameters are then looked for at "a=fmtp:111 ". When either line is missing the SDP goes back
  // unchanged.
  const std::string pt = sdp.substr(lineStart + rtpmap.size(), at - lineStart - rtpmap.size());
  const std::string fmtp = "a=fmtp:" + pt + " ";
  const std::size_t fmtpAt = sdp.find(fmtp);
  if (fmtpAt == std::string::npos) return sdp;
  const std::size_t lineEnd = sdp.find("\r\n", fmtpAt);
  const std::string params = sdp.substr(fmtpAt, lineEnd - fmtpAt);
  if (params.find("stereo=1") != std::string::npos) return sdp;
  std::string out = sdp;
  out.insert(lineEnd, ";stereo=1;sprop-stereo=1");
  return out;
}

// Writes the limits onto the sender. Zero or less clears a bitrate or frame-rate limit, and a
// scale of 1 or below clears the scaling. GetParameters has to come right before SetParameters,
// because the library matches the two by a transaction id and refuses parameters it did not just
// hand out. A sender without encodings is left as it is.
void applySenderParameters(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender,
                           int target, int floor, int fps, double scale) {
  webrtc::RtpParameters params = sender->GetParameters();
  if (params.encodings.empty()) return;
  // The library refuses a minimum above the maximum, so the floor gives way: a floor of 3000000
  // with a target of 2000000 is set as 2000000. Without a target the floor stands as given.
  const int floorUsed = floor > 0 && target > 0 ? std::min(floor, target) : floor;
  for (auto& encoding : params.encodings) {
    encoding.max_bitrate_bps = target > 0 ? absl::optional<int>(target) : absl::nullopt;
    encoding.min_bitrate_bps = floorUsed > 0 ? absl::optional<int>(floorUsed) : absl::nullopt;
    encoding.max_framerate = fps > 0 ? absl::optional<double>(fps) : absl::nullopt;
    encoding.scale_resolution_down_by =
        scale > 1.0 ? absl::optional<double>(scale) : absl::nullopt;
  }
  // Stops the library from trading resolution or frame rate for quality by itself; both are
  // steered from here through the scale and the frame-rate limit.
  params.degradation_preference = webrtc::DegradationPreference::DISABLED;
  const webrtc::RTCError error = sender->SetParameters(params);
  if (!error.ok()) {
    logLine("warn", std::string("SetParameters failed: ") + error.message());
    return;
  }
  char scaleText[32];
  std::snprintf(scaleText, sizeof scaleText, "%f", scale);
  logLine("qual", "caps: bitrate=" + std::to_string(target / 1000) +
                      "kbps floor=" + std::to_string(floorUsed / 1000) +
                      "kbps fps=" + std::to_string(fps) + " scaleDownBy=" + scaleText +
                      " (fps 0 = uncapped, floor 0 = none, scaleDownBy 1 = none)");
}

}  // namespace

// A mailbox between applySenderCaps, which overwrites the values, and one task on the signaling
// thread, which takes them. Tasks hold it by shared pointer, so one that runs after the transport
// is gone still finds valid memory, and `stopped` then makes it do nothing.
struct WebRtcTransport::PendingSenderCaps {
  std::mutex mutex;
  bool queued = false;   // a task is on its way to take what is below
  bool stopped = false;  // the transport stopped: nothing more is applied
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  int target = 0, floor = 0, fps = 0;
  double scale = 1.0;
  // A floor to apply first, with the connection it is for.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> floorConnection;
  bool seedFloor = false;

  // Runs on the library's signaling thread: the latest asked, once.
  void apply() {
    rtc::scoped_refptr<webrtc::RtpSenderInterface> to;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    int t, f, r;
    double s;
    bool seed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Cleared under the same lock that copies the values: a request that came before is part of
      // this copy, and one that comes later posts a new task. None falls between the two.
      queued = false;
      if (stopped) return;
      to = std::move(sender);
      pc = std::move(floorConnection);
      t = target, f = floor, r = fps, s = scale, seed = seedFloor;
      seedFloor = false;
    }
    // The connection's floor goes first, then the sender's own limits. Both calls run outside the
    // mutex, so applySenderCaps on another thread is never held up by the library.
    if (pc) {
      webrtc::BitrateSettings settings;
      settings.min_bitrate_bps = std::max(f, 0);
      // A start value resets the bandwidth estimate, so it is given only when a seed was asked
      // for; otherwise the minimum changes and the estimate carries on.
      if (seed) settings.start_bitrate_bps = f;
      const webrtc::RTCError error = pc->SetBitrate(settings);
      if (!error.ok()) {
        logLine("warn", "SetBitrate(min=" + std::to_string(f / 1000) + "kbps) failed: " + error.message());
      } else {
        logLine("qual", "GCC floor = " + std::to_string(f / 1000) + "kbps" + (seed ? " (estimate seeded to it)" : ""));
      }
    }
    if (to) applySenderParameters(to, t, f, r, s);
  }
};

// The observer of one peer connection; its handlers are bound to the transport.
class OffererObserver final : public webrtc::PeerConnectionObserver {
 public:
  // The handlers are bound before the connection is created, because the library may call the
  // observer from then on. Each one is checked before its call and may stay empty.
  std::function<void(const IceCandidate&)> onLocalCandidate;
  std::function<void(bool connected)> onConnectedChanged;
  std::function<void()> onFailed;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    logLine("ice", std::string("gathering = ") + iceGatheringStateText(state));
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    logLine("ice", std::string("connection = ") + iceConnectionStateText(state));
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    using S = webrtc::PeerConnectionInterface::PeerConnectionState;
    // Called for each state change, with false for all but connected. On a failure the connected
    // flag is therefore already down when onFailed runs.
    if (onConnectedChanged) onConnectedChanged(state == S::kConnected);
    logLine("pc", std::string("connection state = ") + peerConnectionStateText(state));
    if (state == S::kFailed && onFailed) onFailed();
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    if (!candidate) return;
    IceCandidate c;
    candidate->ToString(&c.candidate);
    c.sdpMid = candidate->sdp_mid();
    c.sdpMLineIndex = candidate->sdp_mline_index();
    logLine("ice", "local  candidate: " + c.candidate);
    if (onLocalCandidate) onLocalCandidate(c);
  }
};

// Asks an encoder factory made without any preference. The library lists a codec once per profile,
// so a name such as H264 can come up several times; the first one counts, which keeps the
// factory's order. Auxiliary formats are left out, and without a factory the list is empty.
std::vector<std::string> listEncodableCodecs() {
  auto factory = makeVideoEncoderFactory("", nullptr, "");
  std::vector<std::string> names;
  if (!factory) return names;
  for (const auto& format : factory->GetSupportedFormats()) {
    if (isAuxiliaryCodec(format.name)) continue;
    if (std::find(names.begin(), names.end(), format.name) != names.end()) continue;
    names.push_back(format.name);
  }
  return names;
}

WebRtcTransport::WebRtcTransport() : WebRtcTransport(TransportTimings{}) {}

// signaling_ reads from timings_, not from the moved-from parameter, so timings_ must stay
// declared ahead of signaling_ in the class: members are initialised in declaration order.
WebRtcTransport::WebRtcTransport(TransportTimings timings)
    : timings_(std::move(timings)),
      signaling_(timings_.signaling),
      senderStats_(std::make_shared<SenderStatsState>()),
      pendingCaps_(std::make_shared<PendingSenderCaps>()) {}

WebRtcTransport::~WebRtcTransport() { stop(); }

// Order matters: the threads carry the factory, the factory makes the tracks, and signaling
// connects last because its callbacks may ask for an offer at once, which needs all of them. On
// false, what was built stays in place until stop or the destructor releases it.
bool WebRtcTransport::start(const TransportConfig& config) {
  config_ = config;
  encoderSelection_ = std::make_shared<EncoderSelection>();
  encoderSelection_->setRequested(config_.encoderPreference);

  threads_ = std::make_unique<PeerConnectionThreads>();
  threads_->start("halvit-pc");

  // Sound is optional. When its source does not start, audioSource is dropped, audioDevice_ stays
  // null and no audio track is made below, so the stream goes on with video alone.
  if (audioSource) {
    if (audioSource->start()) {
      audioDevice_ = makeInjectableAudioDevice(audioSource);
    } else {
      std::fprintf(stderr, "Transport: audio source failed to start - continuing video-only\n");
      audioSource = nullptr;
    }
  }

  // Made before the encoders, which read how many frames it hands on.
  videoSource_ = VideoFrameSource::create();
  PeerConnectionFactoryOptions options;
  options.audioDevice = audioDevice_;
  // The callback holds its own reference to the source instead of `this`, so it stays valid for as
  // long as the encoders keep it. The codec name is given for passthrough only; a live encode
  // passes an empty one.
  options.videoEncoders = makeVideoEncoderFactory(
      config_.encoderPreference, encoderSelection_, config_.passthrough ? config_.codec : "",
      [source = videoSource_] {
        return OfferedFrames{source->framesAdapted.load(), rtc::TimeMillis()};
      });
  options.videoDecoders = makeVideoDecoderFactory();
  options.loopbackOnly = isLoopbackHost(config_.signalHost);
  options.threadPrefix = "halvit-pc";
  factory_ = makePeerConnectionFactory(*threads_, std::move(options));
  if (!factory_) {
    std::fprintf(stderr, "Transport: failed to create PeerConnectionFactory\n");
    return false;
  }

  videoTrack_ = factory_->CreateVideoTrack("video0", videoSource_.get());
  // Only the starting value: once an answer names the codec, onRemoteDescriptionSet sets the hint
  // again to suit it.
  videoTrack_->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kDetailed);
  videoTrack_->set_enabled(true);

  if (audioDevice_) {
    cricket::AudioOptions audioOptions;
    // With voice processing off, the library does not cancel, level or filter the sound that
    // audioSource delivers before it is encoded.
    audioOptions.echo_cancellation = false;
    audioOptions.auto_gain_control = false;
    audioOptions.noise_suppression = false;
    audioOptions.highpass_filter = false;
    audioTrackSource_ = factory_->CreateAudioSource(audioOptions);
    audioTrack_ = factory_->CreateAudioTrack("audio0", audioTrackSource_.get());
    // Privacy may have been switched on before there was a track; setAudioPrivate then only stored
    // the flag, and this is where it takes effect.
    audioTrack_->set_enabled(!audioPrivate_.load());
  }

  // Must come before connect, whose TLS handshake is where the certificate is compared.
  signaling_.holdToCertificate(config_.certSha256);
  const bool connected = signaling_.connect(
      config_.signalHost, config_.signalPort, config_.signalPath, config_.useTls,
      config_.clientId, config_.clientLabel, config_.token,
      {SignalingStream{config_.streamId, config_.streamLabel, config_.sourceType}},
      makeSignalingCallbacks());
  if (!connected) {
    // A connect that was given up on request is no error, so it returns false without the message.
    if (!startAborted_.load())
      std::fprintf(stderr, "Transport: cannot connect to halvit-signal at %s:%d%s\n",
                   config_.signalHost.c_str(), config_.signalPort, config_.signalPath.c_str());
    return false;
  }
  return true;
}

void WebRtcTransport::abortStart() {
  // Set before the connect is aborted, so that start, woken by the abort, already sees the flag
  // and stays quiet.
  startAborted_ = true;
  signaling_.abortConnect();
}

// The callbacks capture `this`, so the transport has to outlive the signaling connection's use of
// them; stop closes signaling before it takes anything else apart.
SignalingCallbacks WebRtcTransport::makeSignalingCallbacks() {
  SignalingCallbacks cb;
  cb.onConnected = [this](const std::string& peerId) {
    logLine("sig", "signaling connected, peerId=" + logExcerpt(peerId));
    resendStreamStatus();
  };
  cb.onReofferRequest = [this] { onReofferRequest(); };
  cb.onAnswerSdp = [this](const std::string& sdp) { onAnswer(sdp); };
  cb.onRemoteCandidate = [this](const IceCandidate& c) { onRemoteCandidate(c); };
  cb.onStopStream = [this] {
    logLine("sig", "stop_stream received");
    // Recorded before the owner is told: while the owner winds down, a failing connection or an
    // expired liveness check must not force a reconnect.
    stopRequested_ = true;
    if (!stopped_ && onStopStream) onStopStream();
  };
  cb.onAuthError = [this](const std::string& reason) {
    logLine("error", "auth_error: " + reason);
    if (onAuthError) onAuthError(reason);
  };
  cb.onProtocolError = [this](const std::string& reason, const std::string& message) {
    logLine("error", "protocol_error: " + reason + " - " + message);
    if (onProtocolError) onProtocolError(reason, message);
  };
  // The media counts as down as soon as signaling is lost, since the connection is rebuilt once
  // signaling returns.
  cb.onDisconnected = [this] { mediaConnected_ = false; };
  cb.onReconnected = [this] {
    logLine("sig", "reconnected - rebuilding peer connection");
    // The old peer connection was negotiated in a session the wall has left behind. Dropping it
    // makes the next request build a new one, and the status is sent again because this is a new
    // signaling session.
    resetPeerConnection();
    resendStreamStatus();
  };
  cb.onCanvasStatus = [this](bool onCanvas) {
    logLine("sig", std::string("canvas status: ") + (onCanvas ? "on canvas" : "off canvas"));
    if (onCanvasStatus) onCanvasStatus(onCanvas);
  };
  cb.onCaptureResolution = [this](int w, int h, int fps, bool settled) {
    onCaptureResolution(w, h, fps, settled);
  };
  return cb;
}

// Runs once; later calls, the destructor's included, return at the exchange. Signaling closes
// first, then the peer connection, then the tracks and the audio source, and the factory and its
// threads come last because closing a connection still needs them.
void WebRtcTransport::stop() {
  if (stopped_.exchange(true)) return;
  signaling_.close();
  {
    // A reconfiguration still queued finds nothing to apply.
    std::lock_guard<std::mutex> lock(pendingCaps_->mutex);
    pendingCaps_->stopped = true;
    pendingCaps_->sender = nullptr;
    pendingCaps_->floorConnection = nullptr;
  }

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  std::unique_ptr<OffererObserver> observer;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    pc = std::move(peerConnection_);
    sender = std::move(videoSender_);
    observer = std::move(observer_);
    // A description completion still chained on the library's signaling
    // thread must not reach the tracks released below; one already running
    // there finishes before Close runs.
    ++pcEpoch_;
  }
  // Close waits for the signaling thread: never under pcMutex.
  if (pc) pc->Close();
  sender = nullptr;
  pc = nullptr;
  // The connection holds only a raw pointer to its observer, so the observer goes after Close and
  // after the reference here is released.
  observer.reset();

  videoTrack_ = nullptr;
  audioTrack_ = nullptr;
  audioTrackSource_ = nullptr;
  audioDevice_ = nullptr;
  if (audioSource) audioSource->stop();
  // The factory is released while its threads still run, because the library tears its objects
  // down on them.
  factory_ = nullptr;
  if (threads_) threads_->stop();
  mediaConnected_ = false;
}

// ---- Offer ----

void WebRtcTransport::onReofferRequest() {
  // Repeated requests are dropped while an offer is waiting for its answer or when they come
  // within reofferGapNs of the last one. A lastReofferAt_ of 0 means no offer yet, or a reset
  // since, and lets the request through at once.
  const std::int64_t now = steadyNowNs();
  if (offerOutstanding_) return;
  if (lastReofferAt_ != 0 && now - lastReofferAt_ < timings_.reofferGapNs) return;
  if (answerRefused_) {
    logLine("sdp", "the last answer was refused - offering from a fresh peer connection");
    resetPeerConnection();
  }
  // Stored after the possible reset, which sets it to 0; the other way round the gap would not be
  // kept after a refused answer.
  lastReofferAt_ = now;
  createAndSendOffer();
}

// Offers on the existing peer connection if there is one, and otherwise builds and configures a
// new one first. offerMutex_ is held throughout and is also taken by resetPeerConnection, so a
// reset cannot pull the connection away half-built. The lock order is offerMutex_ before pcMutex_.
void WebRtcTransport::createAndSendOffer() {
  std::lock_guard<std::mutex> offerLock(offerMutex_);
  // Part of the key in reportMediaPath, so the path is reported again after each offer even when
  // it comes out the same.
  ++offerCount_;
  if (stopped_ || !factory_) return;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    pc = peerConnection_;
  }

  if (!pc) {
    webrtc::PeerConnectionInterface::RTCConfiguration rtcConfig;
    rtcConfig.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& server : config_.iceServers) {
      webrtc::PeerConnectionInterface::IceServer ice;
      ice.urls = {server.url};
      if (!server.username.empty()) ice.username = server.username;
      if (!server.credential.empty()) ice.password = server.credential;
      rtcConfig.servers.push_back(ice);
    }
    // Nothing public can be learnt from a wall on this machine: no default
    // STUN server there.
    if (config_.iceServers.empty() && !isLoopbackHost(config_.signalHost) &&
        !config_.defaultIceServerUrl.empty()) {
      webrtc::PeerConnectionInterface::IceServer ice;
      ice.urls = {config_.defaultIceServerUrl};
      rtcConfig.servers.push_back(ice);
    }

    // Made before the connection, which receives a raw pointer to it, and stored next to it in
    // observer_ so that both are replaced together.
    auto observer = std::make_unique<OffererObserver>();
    observer->onLocalCandidate = [this](const IceCandidate& c) { onLocalCandidate(c); };
    observer->onConnectedChanged = [this](bool connected) { onConnectedChanged(connected); };
    observer->onFailed = [this] { onPeerConnectionFailed(); };
    webrtc::PeerConnectionDependencies deps(observer.get());
    auto created = factory_->CreatePeerConnectionOrError(rtcConfig, std::move(deps));
    if (!created.ok()) {
      std::fprintf(stderr, "Transport: CreatePeerConnection failed: %s\n",
                   created.error().message());
      return;
    }
    pc = created.MoveValue();
    std::unique_ptr<OffererObserver> previous;
    {
      std::lock_guard<std::mutex> lock(pcMutex_);
      peerConnection_ = pc;
      previous = std::move(observer_);
      observer_ = std::move(observer);
    }
    previous.reset();

    const int target = targetBitrateBps();
    webrtc::BitrateSettings start;
    // Given before any media flows, so that bandwidth estimation begins at a value derived from
    // the target instead of the library's own default and need not climb all the way up.
    start.start_bitrate_bps = startBitrateBps(target);
    const webrtc::RTCError estimateError = pc->SetBitrate(start);
    if (estimateError.ok()) {
      logLine("qual", "GCC start estimate = " + std::to_string(*start.start_bitrate_bps / 1000) +
                          "kbps");
    } else {
      logLine("warn", std::string("SetBitrate(start) failed: ") + estimateError.message());
    }
    // The target and the time are kept for reseedStartEstimate, which compares later targets with
    // them.
    startTargetBps_ = target;
    startEstimateAt_ = steadyNowNs();

    auto added = pc->AddTrack(videoTrack_, {config_.streamId});
    if (!added.ok()) {
      std::fprintf(stderr, "Transport: AddTrack(video) failed: %s\n", added.error().message());
      return;
    }
    rtc::scoped_refptr<webrtc::RtpSenderInterface> sender = added.MoveValue();
    {
      std::lock_guard<std::mutex> lock(pcMutex_);
      videoSender_ = sender;
    }
    const int capsTarget = targetBitrateBps();
    applySenderParameters(sender, capsTarget, bitrateFloorBps(), fpsCap(), scaleDownBy_.load());
    // What the sender was last asked for; refreshSenderCaps compares the current target with it to
    // see whether the caps need setting again.
    appliedTargetBps_ = capsTarget;

    // Codec preferences: the requested codec first (or alone when locked).
    const webrtc::RtpCapabilities caps =
        factory_->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO);
    std::vector<std::string> names;
    // One name per capability, duplicates included, so that the indices orderVideoCodecs returns
    // also fit caps.codecs below.
    for (const auto& codec : caps.codecs) names.push_back(codec.name);
    const CodecOrder order = orderVideoCodecs(names, config_.codec, config_.codecLocked);
    if (config_.codecLocked && !order.available) {
      logLine("warn", "codec " + order.requested +
                          " was required but this build cannot encode it - offering the normal "
                          "fallback order");
    }
    std::vector<webrtc::RtpCodecCapability> preferences;
    for (std::size_t i : order.indices) preferences.push_back(caps.codecs[i]);

    for (const auto& transceiver : pc->GetTransceivers()) {
      // Just the first video transceiver is configured, the one the track was added to. AddTrack
      // makes it send and receive, while this side only sends. The preferences must be set before
      // CreateOffer, which writes the codec order into the SDP.
      if (transceiver->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
      const webrtc::RTCError direction =
          transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
      if (!direction.ok()) {
        logLine("sdp", std::string("SetDirection(sendonly) failed: ") + direction.message());
      }
      const webrtc::RTCError prefs = transceiver->SetCodecPreferences(preferences);
      if (!prefs.ok()) {
        logLine("sdp", "SetCodecPreferences(" + order.requested + ") failed: " + prefs.message());
      } else {
        logLine("sdp", std::string(order.locked ? "locked video codec = "
                                                : "preferred video codec = ") +
                           order.requested +
                           (order.available ? "" : " (unavailable - using default order)"));
      }
      break;
    }

    // A failure here is not fatal: the offer goes out with video only.
    if (audioTrack_) {
      auto audio = pc->AddTrack(audioTrack_, {config_.streamId});
      if (!audio.ok()) {
        std::fprintf(stderr, "Transport: AddTrack(audio) failed: %s\n", audio.error().message());
      } else {
        std::fprintf(stdout, "Transport: audio track added (Opus)\n");
        std::fflush(stdout);
      }
    }
  }

  // Raised before CreateOffer, whose completion runs on another thread and may clear it again on
  // an error. While it is up, onReofferRequest ignores further requests.
  offerOutstanding_ = true;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    // Candidates that arrived ahead of this offer are still queued and count towards its limit:
    // with 10 waiting, 246 more are taken out of 256.
    remoteCandidatesTaken_ = pendingRemoteCandidates_.size();
    remoteCandidatesCapped_ = false;
  }
  // Completions of a peer connection that a reset has since replaced must
  // not touch the negotiation of the new one.
  const int epoch = pcEpoch_.load();
  auto offerObserver = rtc::make_ref_counted<CreateOfferObs>(
      [this, pc, epoch](webrtc::SessionDescriptionInterface* desc) {
        // Takes ownership first, so the description is freed on each path, the early return for an
        // outdated epoch included.
        std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
        if (epoch != pcEpoch_.load()) return;
        std::string sdp;
        owned->ToString(&sdp);
        sdp = withStereoOpus(sdp);
        auto local = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp);
        if (!local) local = std::move(owned);
        // The lambda's own reference to `pc` keeps the connection alive up to this call even if a
        // reset has dropped the member meanwhile.
        pc->SetLocalDescription(std::move(local),
                                rtc::make_ref_counted<SldObserver>(
                                    [this, sdp, epoch](const webrtc::RTCError& error) {
                                      if (epoch == pcEpoch_.load()) {
                                        onLocalDescriptionSet(sdp, error);
                                      }
                                    }));
      },
      [this, epoch](webrtc::RTCError error) {
        if (epoch != pcEpoch_.load()) return;
        logLine("error", std::string("CreateOffer failed: ") + error.message());
        offerOutstanding_ = false;
      });
  pc->CreateOffer(offerObserver.get(),
                  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
}

// Runs on the library's signaling thread. The offer is sent only now, since an answer can be
// applied only to a connection that has its local description. On an error the outstanding flag is
// cleared, so that the wall's next request can try again.
void WebRtcTransport::onLocalDescriptionSet(const std::string& sdp,
                                            const webrtc::RTCError& error) {
  if (!error.ok()) {
    logLine("error", std::string("SetLocalDescription failed: ") + error.message());
    offerOutstanding_ = false;
    return;
  }
  // This library gives the sender its encoding only with the local
  // description: the caps set right after AddTrack found none, and the send
  // stream the answer makes would start without a ceiling.
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    sender = videoSender_;
  }
  if (sender) {
    const webrtc::RtpParameters params = sender->GetParameters();
    // A ceiling already present, as on a repeated offer over the same connection, is left alone.
    if (!params.encodings.empty() && !params.encodings.front().max_bitrate_bps) {
      const int target = targetBitrateBps();
      applySenderParameters(sender, target, bitrateFloorBps(), fpsCap(), scaleDownBy_.load());
      appliedTargetBps_ = target;
    }
  }
  signaling_.sendOffer(config_.streamId, sdp);
  logLine("sdp", "offer sent (" + std::to_string(sdp.size()) + " bytes)");
  if (threads_ && threads_->signaling) {
    // Each offer takes a new number and its delayed check carries it. Offer 4 schedules check 4; a
    // connection or a reset moves the counter to 5, and check 4 then does nothing. A connection
    // thus has livenessUs to come up before signaling is forced to reconnect.
    const std::int64_t generation = ++offerGeneration_;
    threads_->signaling->PostDelayedTask([this, generation] { checkLiveness(generation); },
                                         webrtc::TimeDelta::Micros(timings_.livenessUs));
  }
}

// ---- Answer, candidates, supervision ----

void WebRtcTransport::onAnswer(const std::string& sdp) {
  // The embedded candidates are counted for the log line only; the library takes them from the SDP
  // itself.
  std::size_t embedded = 0;
  for (std::size_t at = sdp.find("a=candidate"); at != std::string::npos;
       at = sdp.find("a=candidate", at + 1)) {
    ++embedded;
  }
  logLine("sdp", "answer received: " + std::to_string(embedded) + " embedded candidate(s)");
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    pc = peerConnection_;
  }
  if (!pc) {
    logLine("error", "answer before PC exists");
    return;
  }
  webrtc::SdpParseError parseError;
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &parseError);
  if (!answer) {
    if (std::string line = "Transport: answer parse error: " + printableText(logExcerpt(parseError.description));
        PeerCausedLines::admit(line))
      std::fprintf(stderr, "%s\n", line.c_str());
    // Text that does not parse never reaches the library, so the peer connection is still usable
    // and the next request may offer on it again. A description the library itself refuses is
    // handled differently, in onRemoteDescriptionSet.
    offerOutstanding_ = false;
    return;
  }
  const int epoch = pcEpoch_.load();
  // What the answer leads to on the library's thread counts against it too.
  pc->SetRemoteDescription(std::move(answer),
                           rtc::make_ref_counted<SrdObserver>(
                               [this, epoch, cause = PeerCausedLines::carried()](const webrtc::RTCError& e) {
                                 const PeerCausedLines scope(cause);
                                 if (epoch == pcEpoch_.load()) onRemoteDescriptionSet(e);
                               }));
}

// Completes the negotiation on the library's signaling thread: it releases the queued candidates
// and fits the capture side (content hint, size limits, pixel format) to the codec the wall chose.
// Without a codec in the sender's parameters, those settings stay as they are.
void WebRtcTransport::onRemoteDescriptionSet(const webrtc::RTCError& error) {
  if (!error.ok()) {
    logLine("error", std::string("SetRemoteDescription failed: ") + logExcerpt(error.message()));
    // The library may have taken part of a refused answer and can then make
    // no further offer: the next request starts on a fresh peer connection.
    answerRefused_ = true;
    offerOutstanding_ = false;
    return;
  }
  offerOutstanding_ = false;
  // Set before the queue is emptied. A candidate arriving after the swap then sees the flag and
  // goes straight to the connection, and one arriving earlier is in the queue being taken. Set
  // afterwards, a candidate could be queued once the swap was done and stay there.
  answerApplied_ = true;

  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::vector<IceCandidate> queued;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    sender = videoSender_;
    pc = peerConnection_;
    queued.swap(pendingRemoteCandidates_);
  }

  std::string codec;
  std::string profile;
  if (sender) {
    const webrtc::RtpParameters params = sender->GetParameters();
    // The first codec listed is the negotiated one. For the log, the H.264 profile key is tried
    // before the one VP9 uses, and the first with a value is taken.
    if (!params.codecs.empty()) {
      codec = params.codecs.front().name;
      for (const char* key : {"profile-level-id", "profile-id"}) {
        auto it = params.codecs.front().parameters.find(key);
        if (it != params.codecs.front().parameters.end() && !it->second.empty()) {
          profile = std::string(key) + "=" + it->second;
          break;
        }
      }
    }
  }
  if (codec.empty()) {
    logLine("sdp", "answer applied, negotiation complete");
  } else {
    logLine("sdp", "answer applied, negotiated video codec = " + codec +
                       (profile.empty() ? " (no profile fmtp)" : " " + profile) + " (requested " +
                       (config_.codec.empty() ? std::string("auto") : config_.codec) + ")");
    if (config_.passthrough && codec != config_.codec) {
      logLine("error", "passthrough source negotiated " + codec + " instead of " +
                           config_.codec + " - the file's frames cannot be sent");
      // The file's units would be undecodable at the wall: send none and
      // let the owner decide (a live encode, another codec).
      negotiationFailed_ = true;
      if (!stopped_ && onNegotiationFailed) onNegotiationFailed(codec);
    }
    // This library holds single-layer VP9 screen content to 5 fps (its
    // screen-sharing layer table); sent as fluid content VP9 keeps the
    // capture rate. Every other codec keeps the detailed hint.
    if (videoTrack_) {
      videoTrack_->set_content_hint(codec == "VP9"
                                        ? webrtc::VideoTrackInterface::ContentHint::kFluid
                                        : webrtc::VideoTrackInterface::ContentHint::kDetailed);
    }
    if (videoSource_) {
      // These four codecs may use sides up to kMaxCaptureTargetSide; others stop at 4096. H264
      // alone also gets a lower limit: an answer with H264 sets 4096 and 160x64, while one with
      // VP9 sets the wider ceiling and no lower limit.
      const bool wide = codec == "VP9" || codec == "AV1" || codec == "H265" || codec == "HEVC";
      const int ceiling = wide ? kMaxCaptureTargetSide : 4096;
      const bool h264 = codec == "H264";
      videoSource_->codecSizeLimit = ceiling;
      videoSource_->minOutputWidth = h264 ? 160 : 0;
      videoSource_->minOutputHeight = h264 ? 64 : 0;
      logLine("qual", "capture ceiling " + std::to_string(ceiling) + " px per axis for " + codec +
                          (h264 ? ", floor 160x64" : ""));
      const bool software = config_.encoderPreference == "software";
      // H264 takes NV12 whatever the encoder preference. VP9 and AV1 take it only when a hardware
      // encoder is present and software was not asked for, so AV1 with the preference "software"
      // gets I420, as do the remaining codecs.
      const bool nv12 = h264 || (!software && ((codec == "VP9" && isHardwareCodecAvailable(1)) ||
                                               (codec == "AV1" && isHardwareCodecAvailable(2))));
      videoSource_->nv12Output = nv12 ? 1 : 0;
      logLine("qual", "capture pixel format = " +
                          (nv12 ? "NV12 (hardware " + codec + ")" : std::string("I420")));
    }
  }

  // The queue was taken under the lock; adding waits for nothing here (this
  // is the signaling thread), but stays outside the lock all the same.
  for (const auto& c : queued) {
    webrtc::SdpParseError parseError;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(c.sdpMid, c.sdpMLineIndex, c.candidate, &parseError));
    // A queued candidate that does not parse is skipped, and the rest are still added.
    if (candidate && pc) pc->AddIceCandidate(candidate.get());
  }
}

// Either queues a candidate or hands it to the connection. The choice is made under pcMutex_, the
// same lock under which onRemoteDescriptionSet takes the queue, so a candidate is neither lost nor
// added twice.
void WebRtcTransport::onRemoteCandidate(const IceCandidate& c) {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    // Queued and directly added candidates share one count. The 257th of a negotiation writes the
    // single log line, and those after it are dropped without a trace, so a flood does not fill
    // the log either.
    if (remoteCandidatesTaken_ >= kMaxRemoteCandidates) {
      if (!remoteCandidatesCapped_) {
        remoteCandidatesCapped_ = true;
        logLine("ice", "remote candidates beyond " + std::to_string(kMaxRemoteCandidates) +
                           " in this negotiation are dropped");
      }
      return;
    }
    ++remoteCandidatesTaken_;
    logLine("ice", "remote candidate: " + logExcerpt(c.candidate));
    if (!peerConnection_ || !answerApplied_) {
      pendingRemoteCandidates_.push_back(c);
      return;
    }
    pc = peerConnection_;
  }
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(
      webrtc::CreateIceCandidate(c.sdpMid, c.sdpMLineIndex, c.candidate, &parseError));
  if (!candidate) {
    if (std::string line = "Transport: bad remote ICE: " + printableText(logExcerpt(parseError.description));
        PeerCausedLines::admit(line))
      std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  // Called with pcMutex_ released: the library carries the call over to its signaling thread,
  // where handlers such as onLocalDescriptionSet take that same mutex, so holding it here could
  // deadlock.
  pc->AddIceCandidate(candidate.get());
}

std::size_t WebRtcTransport::pendingRemoteCandidateCount() {
  std::lock_guard<std::mutex> lock(pcMutex_);
  return pendingRemoteCandidates_.size();
}

void WebRtcTransport::onLocalCandidate(const IceCandidate& candidate) {
  signaling_.sendIceCandidate(candidate);
}

// Called on each connection state change, and onMediaConnected passes each one on, repeated values
// included.
void WebRtcTransport::onConnectedChanged(bool connected) {
  mediaConnected_ = connected;
  if (connected) {
    // Outdates the liveness check of the offer that led here, which would otherwise still be
    // pending.
    ++offerGeneration_;
    if (!stopped_) resendStreamStatus();
  }
  if (!stopped_ && onMediaConnected) onMediaConnected(connected);
}

void WebRtcTransport::onPeerConnectionFailed() {
  // The connection is not repaired in place: reconnecting signaling leads to onReconnected, which
  // drops it, and the wall's next request builds another.
  if (!stopped_ && !stopRequested_) signaling_.forceReconnect();
}

// The posted check fires regardless, so all its conditions are tested here. It acts only if its
// offer is still the latest, no media is connected and neither the owner nor the wall has ended
// the stream.
void WebRtcTransport::checkLiveness(std::int64_t generation) {
  if (offerGeneration_ != generation || mediaConnected_ || stopped_ || stopRequested_) return;
  logLine("error", "not live " + std::to_string(timings_.livenessUs / 1000000) +
                       "s after the offer - forcing a fresh signaling connection");
  signaling_.forceReconnect();
}

// Drops the current peer connection and its negotiation state but keeps the factory, the tracks
// and the source, so the next offer can start over at once. It makes no offer itself.
void WebRtcTransport::resetPeerConnection() {
  std::lock_guard<std::mutex> offerLock(offerMutex_);
  ++offerGeneration_;
  {
    // Otherwise the next tick could report the path of the closed connection as that of its
    // successor.
    std::lock_guard<std::mutex> lock(senderStats_->mutex);
    senderStats_->localCandidateType.clear();
    senderStats_->relayProtocol.clear();
  }
  sentKbps_ = 0;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  std::unique_ptr<OffererObserver> observer;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    pc = std::move(peerConnection_);
    sender = std::move(videoSender_);
    observer = std::move(observer_);
    mediaConnected_ = false;
    answerApplied_ = false;
    offerOutstanding_ = false;
    // Queued candidates belong to the session being dropped and would mean nothing to the next
    // connection.
    pendingRemoteCandidates_.clear();
    remoteCandidatesTaken_ = 0;
    remoteCandidatesCapped_ = false;
    // Lets the first request after the reset through without waiting for the re-offer gap.
    lastReofferAt_ = 0;
    // Raised under the lock that takes the connection away, so completions still on their way for
    // it find another epoch and leave the new negotiation alone.
    ++pcEpoch_;
  }
  negotiationFailed_ = false;
  answerRefused_ = false;
  lanFloor_.reset();
  // Only marked here; watchEstimateDrop does the actual reset on its next run, so that object is
  // touched on the ticking thread alone.
  estimateDropStale_ = true;
  const bool released = pc != nullptr;
  if (pc) pc->Close();
  sender = nullptr;
  pc = nullptr;
  observer.reset();
  // The closed connection's encoder and buffers were freed on its own
  // threads: without this every rebuild leaves their arenas resident.
  if (released) os::releaseFreedHeap();
}

// ---- Frame push ----

void WebRtcTransport::setLastFrameSize(int width, int height) {
  // A size without area is ignored and the last usable one stays, since the rate and scale
  // calculations are built on it.
  if (width > 0 && height > 0) lastFrameSize_.store(packSize(width, height));
}

void WebRtcTransport::pushBgraFrame(const std::uint8_t* bgra, int width, int height,
                                    int strideBytes, std::int64_t timestampUs) {
  setLastFrameSize(width, height);
  // Counted even when the source then takes nothing, so the captured rate shows what the capture
  // delivers and can be compared with the accepted rate in tick.
  capturedFrames_.fetch_add(1);
  if (videoSource_ && !stopped_) videoSource_->pushBgra(bgra, width, height, strideBytes, timestampUs);
}

void WebRtcTransport::pushNv12Frame(const std::uint8_t* y, int yStride, const std::uint8_t* uv,
                                    int uvStride, int width, int height,
                                    std::int64_t timestampUs, const VideoColour& colour,
                                    const PictureArea& picture) {
  setLastFrameSize(width, height);
  capturedFrames_.fetch_add(1);
  if (videoSource_ && !stopped_) {
    videoSource_->pushNv12(y, yStride, uv, uvStride, width, height, timestampUs, colour, picture);
  }
}

void WebRtcTransport::pushNativeFrame(std::shared_ptr<INativeFrame> frame) {
  if (!frame) return;
  setLastFrameSize(frame->width(), frame->height());
  capturedFrames_.fetch_add(1);
  if (videoSource_ && !stopped_) videoSource_->pushNative(frame);
}

void WebRtcTransport::pushEncodedAccessUnit(std::shared_ptr<const EncodedAccessUnit> unit,
                                            std::int64_t timestampUs) {
  if (!unit) return;
  // What the wall shows: a unit it is told to turn a quarter is shown on its side.
  const bool quarterTurn = unit->rotation == 90 || unit->rotation == 270;
  // A 1920x1080 unit with rotation 90 is recorded as 1080x1920; a rotation of 0 or 180 keeps the
  // sides as they are.
  setLastFrameSize(quarterTurn ? unit->height : unit->width,
                   quarterTurn ? unit->width : unit->height);
  capturedFrames_.fetch_add(1);
  // The wall chose a codec the units are not in, so they stop here, already counted as captured.
  // resetPeerConnection clears the flag and the next negotiation gets a fresh try.
  if (negotiationFailed_) return;
  if (videoSource_ && !stopped_) videoSource_->pushEncoded(unit, timestampUs);
}

// ---- Status ----

void WebRtcTransport::renameStream(const std::string& label, const std::string& sourceType) {
  config_.streamLabel = label;
  if (!sourceType.empty()) config_.sourceType = sourceType;
  signaling_.sendRenameStream(config_.streamId, label, sourceType);
}

// Stored before it is sent, so a status set while signaling is down still reaches the wall through
// resendStreamStatus. The mutex is released before the send, which then cannot hold up other users
// of the status.
void WebRtcTransport::setStreamStatus(const std::string& content, std::int64_t since) {
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    lastStreamStatus_ = content;
    lastStreamStatusSince_ = since;
  }
  signaling_.sendStreamStatus(config_.streamId, content, since);
}

void WebRtcTransport::resendStreamStatus() {
  std::string content;
  std::int64_t since = 0;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    content = lastStreamStatus_;
    since = lastStreamStatusSince_;
  }
  // Empty means that no status has been set yet, so there is nothing to repeat.
  if (!content.empty()) signaling_.sendStreamStatus(config_.streamId, content, since);
}

// The flag is stored first, for a track that start may create later. With the transport running,
// the switch is posted to the signaling thread, so the caller does not wait for the library; the
// task holds its own reference to the track. Otherwise the track is switched directly.
void WebRtcTransport::setAudioPrivate(bool isPrivate) {
  audioPrivate_ = isPrivate;
  if (auto track = audioTrack_) {
    if (threads_ && threads_->signaling && !stopped_) {
      threads_->signaling->PostTask([track, isPrivate] { track->set_enabled(!isPrivate); });
    } else {
      track->set_enabled(!isPrivate);
    }
  }
  logLine("priv", std::string("audio ") + (isPrivate ? "muted (private)" : "live"));
}

// ---- Statistics tick ----

void WebRtcTransport::tick() {
  const std::int64_t now = steadyNowNs();
  const std::uint64_t captured = capturedFrames_.load();
  const std::uint64_t accepted =
      videoSource_ ? static_cast<std::uint64_t>(videoSource_->framesAdapted.load()) : 0;
  if (lastTickAt_ != 0 && now - lastTickAt_ >= kMinTickGapNs) {
    const double elapsed = static_cast<double>(now - lastTickAt_) / 1e9;
    // The added half rounds to the nearest whole number: 59 frames in 2 s are 29.5 per second and
    // give 30.
    capturedFps_ = static_cast<int>((captured - lastTickCapturedFrames_) / elapsed + 0.5);
    acceptedFps_ = static_cast<int>((accepted - lastTickAcceptedFrames_) / elapsed + 0.5);
    reportPipeline();

    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    {
      std::lock_guard<std::mutex> lock(pcMutex_);
      pc = peerConnection_;
    }
    const bool hadStats = statsStarted_.load();
    if (pc) {
      statsStarted_ = true;
      // The statistics arrive asynchronously, so the values read further down are usually those of
      // an earlier request.
      pc->GetStats(makeSenderStatsCallback(senderStats_).get());
    }
    reportMediaPath();
    const std::uint64_t size = lastFrameSize_.load();
    signaling_.reportNativeSize(config_.streamId, static_cast<int>(size >> 32),
                                static_cast<int>(size & 0xFFFFFFFFu), mediaConnected_);
    const bool haveStats = hadStats || pc;
    sentKbps_ = haveStats ? static_cast<int>(senderStats_->totalSendKbps.load()) : 0;
    if (haveStats) {
      const std::uint64_t keyframes = senderStats_->keyframeRequests.load();
      const std::uint64_t nacks = senderStats_->nackCount.load();
      const std::int64_t lost = senderStats_->packetsLost.load();
      // Counters can start again at a lower value with a new connection. Unsigned subtraction
      // would wrap to a huge number, so a step back counts as no change: 3 after 12 gives 0.
      const std::uint64_t keyframeDelta =
          keyframes >= lastKeyframeRequests_ ? keyframes - lastKeyframeRequests_ : 0;
      const std::uint64_t nackDelta = nacks >= lastNackCount_ ? nacks - lastNackCount_ : 0;
      const std::int64_t lostDelta = lost >= lastPacketsLost_ ? lost - lastPacketsLost_ : 0;
      lastKeyframeRequests_ = keyframes;
      lastNackCount_ = nacks;
      lastPacketsLost_ = lost;
      if (mediaConnected_) {
        // Counts ticks with media up, starting over after each interruption; the watchers use it
        // to judge how long the link has been live. It stops at a million so that it cannot
        // overflow.
        if (liveTicks_ < 1000000) ++liveTicks_;
        watchLanFloor();
        // A file sent as encoded has a fixed rate, so all that can be watched is whether the link
        // carries it. A live encode can adapt, so its estimate is watched and, if linkFallback is
        // set, its frame rate may be limited.
        if (config_.passthrough) {
          watchPassthroughLink(keyframeDelta, lostDelta > 0 || nackDelta != 0,
                               senderStats_->availableOutgoingBps.load());
        } else {
          watchEstimateDrop();
          if (config_.linkFallback) {
            watchLinkLimit(
                static_cast<std::uint64_t>(std::max(0, senderStats_->videoSendBps.load())),
                static_cast<std::uint64_t>(std::max(0, senderStats_->videoTargetBps.load())));
          }
        }
      } else {
        // Evidence gathered before an interruption says nothing about the link after it, so the
        // streaks start over.
        liveTicks_ = 0;
        passthroughWatch_.resetHistory();
        linkWatch_.resetStreak();
      }
    }
  }
  // The baselines move on every call, also when no rates were computed, so the next rates cover
  // just the time since this tick.
  lastTickAt_ = now;
  lastTickCapturedFrames_ = captured;
  lastTickAcceptedFrames_ = accepted;
  refreshSenderCaps();
}

void WebRtcTransport::reportPipeline() {
  const int captured = capturedFps_.load();
  const int accepted = acceptedFps_.load();
  // Compared with the rates last logged, not those of the last tick, so a slow drift is still
  // measured against what the log shows.
  if (pipelineRatesSettled(captured, accepted, loggedCapturedFps_, loggedAcceptedFps_)) return;
  loggedCapturedFps_ = captured;
  loggedAcceptedFps_ = accepted;
  logLine("qual", pipelineText(captured, accepted));
}

void WebRtcTransport::reportMediaPath() {
  if (!statsStarted_) return;
  std::string type, relay;
  {
    std::lock_guard<std::mutex> lock(senderStats_->mutex);
    type = senderStats_->localCandidateType;
    relay = senderStats_->relayProtocol;
  }
  if (type.empty()) return;
  // For example "3|relay|udp" for the third offer. The same key again means this path is already
  // reported; a new offer or another candidate type changes it and sends a new report.
  const std::string key = std::to_string(offerCount_.load()) + "|" + type + "|" + relay;
  if (key == lastMediaPathKey_) return;
  lastMediaPathKey_ = key;
  logLine("ice", "media path: local " + type + (relay.empty() ? "" : " (" + relay + ")"));
  signaling_.sendStreamPath(config_.streamId, type, relay);
}

// ---- Rate policy ----

RateInputs WebRtcTransport::rateInputs() const {
  RateInputs in;
  in.passthrough = config_.passthrough;
  in.passthroughBitrateBps = config_.passthroughBitrateBps;
  in.userMaxBitrateBps = userMaxBitrateBps_.load();
  in.userMaxFps = userMaxFps_.load();
  const std::uint64_t size = lastFrameSize_.load();
  in.lastFrameWidth = static_cast<int>(size >> 32);
  in.lastFrameHeight = static_cast<int>(size & 0xFFFFFFFFu);
  in.captureTargetWidth = captureTargetWidth_.load();
  in.captureTargetHeight = captureTargetHeight_.load();
  in.captureTargetFps = captureTargetFps_.load();
  in.acceptedFps = acceptedFps_.load();
  in.linkFallback = config_.linkFallback;
  // The LAN floor waits for the first encoded frame: raising the encoder's
  // minimum before then re-initialises it and throws away the first key
  // frame it is still coding (seconds for a 1080p VP9 picture on a busy
  // machine), which the wall then waits for once more.
  in.pathDirect = statsStarted_.load() && senderStats_->pathDirect.load() == 1 &&
                  senderStats_->videoFramesEncoded.load() > 0;
  in.pathCarriesTarget = lanFloor_.holds();
  return in;
}

// The members share their names with the free functions that hold the rules, so the calls need the
// namespace: unqualified, the member would hide the function and be found instead.
int WebRtcTransport::targetBitrateBps() const { return halvit::targetBitrateBps(rateInputs()); }
int WebRtcTransport::bitrateFloorBps() const { return halvit::bitrateFloorBps(rateInputs()); }
// Combines the user's limit, the rate the wall asked for and the link watcher's limit, so a change
// in any of them takes effect when the caps are next applied.
int WebRtcTransport::fpsCap() const {
  return fpsCapFor(config_.passthrough, userMaxFps_.load(), captureTargetFps_.load(),
                   linkWatch_.cap());
}

// Gathers the sizes needed to work out how far the encoder must shrink the picture for the given
// height. Without a source, hasSource is false and the source's sizes keep their defaults.
double WebRtcTransport::scaleDownFor(int targetHeight) const {
  ScaleInputs in;
  in.passthrough = config_.passthrough;
  in.settled = captureTargetSettled_.load();
  in.hasSource = static_cast<bool>(videoSource_);
  if (videoSource_) {
    in.sourceWidth = videoSource_->outputWidth.load();
    in.sourceHeight = videoSource_->outputHeight.load();
    in.minWidth = videoSource_->minOutputWidth.load();
    in.minHeight = videoSource_->minOutputHeight.load();
  }
  const std::uint64_t size = lastFrameSize_.load();
  in.lastFrameWidth = static_cast<int>(size >> 32);
  in.lastFrameHeight = static_cast<int>(size & 0xFFFFFFFFu);
  return halvit::scaleDownFor(in, targetHeight);
}

int WebRtcTransport::encodeWidth() const {
  return videoSource_ ? videoSource_->outputWidth.load() : 0;
}

int WebRtcTransport::encodeHeight() const {
  return videoSource_ ? videoSource_->outputHeight.load() : 0;
}

EncoderSelection::Snapshot WebRtcTransport::encoderSelection() const {
  return encoderSelection_ ? encoderSelection_->snapshot() : EncoderSelection::Snapshot{};
}

void WebRtcTransport::setMaxBitrateKbps(int kbps) {
  // Zero or less removes the limit. Stored in bits per second, so 2500 becomes 2500000.
  userMaxBitrateBps_ = kbps > 0 ? kbps * 1000 : 0;
  applySenderCaps();
}

void WebRtcTransport::setMaxFps(int fps) {
  userMaxFps_ = fps > 0 ? fps : 0;
  applySenderCaps();
}

// Takes the picture size the wall wants. A size without area is ignored. In passthrough nothing is
// re-encoded, so the request goes to the owner, if it listens, and no limits change here.
void WebRtcTransport::onCaptureResolution(int width, int height, int fps, bool settled) {
  if (width <= 0 || height <= 0) return;
  const std::string size = std::to_string(width) + "x" + std::to_string(height) +
                           " fps=" + std::to_string(fps);
  if (config_.passthrough) {
    if (onPassthroughCaptureTarget) {
      logLine("qual", "capture target " + size + (settled ? " (settled)" : " (moving)") +
                          " - passthrough picks a prepared size");
      onPassthroughCaptureTarget(width, height, fps, settled);
    } else {
      logLine("qual",
              "capture target " + size + " ignored - passthrough sends the file as encoded");
    }
    return;
  }
  captureTargetFps_ = fps < 1 ? 0 : fps;
  captureTargetWidth_ = width;
  captureTargetHeight_ = height;
  captureTargetSettled_ = settled;
  // A settled size is capped at the source, so smaller frames reach the encoder. While the size is
  // still moving the source stays uncapped and the scale factor does the shrinking.
  if (videoSource_) videoSource_->maxOutputHeight = settled ? height : 0;
  // Comes after the target fields are stored, because scaleDownFor reads the settled flag and
  // applySenderCaps reads the others through rateInputs.
  scaleDownBy_ = scaleDownFor(height);
  applySenderCaps();
  char scaleText[32];
  std::snprintf(scaleText, sizeof scaleText, "%f", scaleDownBy_.load());
  logLine("qual", "capture target " + size +
                      (settled ? " (settled, capture-capped" : " (moving") +
                      ", scaleDownBy=" + scaleText + ")");
}

// Restarts the bandwidth estimate at the given rate, or at the applied floor if that is higher:
// 800000 with a floor of 3000000 starts at 3000000, since the library refuses a start below the
// minimum. Returns the value posted, or 0 when there is no running connection to seed.
int WebRtcTransport::seedEstimate(int startBps) {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    pc = peerConnection_;
  }
  if (!pc || !threads_ || !threads_->signaling || stopped_) return 0;
  // The library takes its bounds whole: a floor applied goes along or is dropped.
  const int floor = std::max(appliedFloorBps_.load(), 0);
  const int start = std::max(startBps, floor);
  threads_->signaling->PostTask([pc, start, floor] {
    webrtc::BitrateSettings settings;
    settings.min_bitrate_bps = floor;
    settings.start_bitrate_bps = start;
    pc->SetBitrate(settings);
  });
  return start;
}

// Corrects a first estimate that was based on too low a target, as when the frame size became
// known later. The target must have grown by more than half: from 4000000, a target of 6000000 is
// not enough and anything above is.
void WebRtcTransport::reseedStartEstimate(int targetBps) {
  const int startTarget = startTargetBps_.load();
  if (startTarget <= 0 || targetBps <= startTarget + startTarget / 2) return;
  if (steadyNowNs() - startEstimateAt_.load() > kReseedWindowNs) return;
  // Tested last, so that a call turned away by the size or time condition does not use up the one
  // re-seed.
  if (startReseeded_.exchange(true)) return;
  const int start = seedEstimate(std::max(startBitrateBps(targetBps), bitrateFloorBps()));
  if (start <= 0) return;
  logLine("qual", "GCC start estimate re-seeded to " + std::to_string(start / 1000) +
                      "kbps - the real ceiling arrived after the first one was set");
}

// Works out the current limits and leaves them for the signaling thread, without waiting for them
// to be applied. Without a sender yet it stops after the re-seed check; the limits are then set
// when the offer is built.
void WebRtcTransport::applySenderCaps() {
  reseedStartEstimate(targetBitrateBps());
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    sender = videoSender_;
  }
  if (!sender || !threads_ || !threads_->signaling || stopped_) return;
  const int target = targetBitrateBps();
  const int floor = bitrateFloorBps();
  const int fps = fpsCap();
  const double scale = scaleDownBy_.load();
  appliedTargetBps_ = target;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  // The connection is taken along only when the floor changed, which spares the library a bitrate
  // update on calls that alter just the target, frame rate or scale.
  if (appliedFloorBps_.exchange(floor) != floor) {
    std::lock_guard<std::mutex> lock(pcMutex_);
    pc = peerConnection_;
  }
  bool post;
  {
    std::lock_guard<std::mutex> lock(pendingCaps_->mutex);
    PendingSenderCaps& next = *pendingCaps_;
    if (next.stopped) return;
    next.sender = sender;
    next.target = target;
    next.floor = floor;
    next.fps = fps;
    next.scale = scale;
    if (pc) {
      next.floorConnection = pc;
      // An earlier seed request that has not been applied yet survives being overwritten.
      // floorSeeded_ is used up only by a real floor, because a floor of 0 ends the test before
      // the exchange.
      next.seedFloor = next.seedFloor || (floor > 0 && !floorSeeded_.exchange(true));
    }
    // With a task already queued, the new values simply replace the old ones and that task applies
    // them: ten calls in a row may cost a single update.
    post = !std::exchange(next.queued, true);
  }
  if (post) threads_->signaling->PostTask([pending = pendingCaps_] { pending->apply(); });
}

// Picks up what changed without an explicit request, such as frame size, accepted rate or path,
// and applies the caps only when they no longer fit.
void WebRtcTransport::refreshSenderCaps() {
  const double s = scaleDownFor(captureTargetHeight_.load());
  const double current = scaleDownBy_.load();
  // A band of 2 percent keeps small size changes from reconfiguring the encoder: at a scale of
  // 2.0, values from 1.96 to 2.04 leave it as it is.
  const bool changed = s > 1.02 * current || s < 0.98 * current;
  if (changed) scaleDownBy_ = s;
  if (capsStillFit(changed, bitrateFloorBps(), appliedFloorBps_.load(), targetBitrateBps(),
                   appliedTargetBps_.load())) {
    return;
  }
  applySenderCaps();
}

// The new limit is not passed on here; fpsCap reads it from linkWatch_, so applying the caps is
// enough to put it into force or lift it.
void WebRtcTransport::watchLinkLimit(std::uint64_t sendBps, std::uint64_t targetBps) {
  const LinkLimitWatch::Change change =
      linkWatch_.observe(liveTicks_, sendBps, targetBps, capturedFps_.load());
  if (!change.changed) return;
  logLine("qual", linkLimitedText(sendBps, targetBps, change.cap));
  applySenderCaps();
}

// Feeds the watcher whose verdict rateInputs reads through holds. It applies to a live encode on a
// direct path only. A verdict that changes the floor reaches the sender through refreshSenderCaps
// at the end of the same tick.
void WebRtcTransport::watchLanFloor() {
  if (config_.passthrough || senderStats_->pathDirect.load() != 1) return;
  const int estimate = senderStats_->availableOutgoingBps.load();
  const int permille = senderStats_->videoLostPermille.load();
  // Loss is given as a fraction: 12 per mille becomes 0.012. A negative figure means it is not
  // known and is passed on as -1, so that it is not mistaken for no loss.
  const double lost = permille < 0 ? -1.0 : permille / 1000.0;
  const int roundTrip = senderStats_->videoRoundTripMs.load();
  const LanFloorWatch::Change change =
      lanFloor_.observe(estimate, targetBitrateBps(), lost, roundTrip);
  if (change != LanFloorWatch::Change::none)
    logLine("qual", lanFloorText(change, estimate, lost, roundTrip));
}

// Raises the bandwidth estimate again when it fell although no packets were lost.
void WebRtcTransport::watchEstimateDrop() {
  if (estimateDropStale_.exchange(false)) estimateDrop_.reset();
  const int permille = senderStats_->videoLostPermille.load();
  const int estimate = senderStats_->availableOutgoingBps.load();
  const EstimateDropWatch::Seed seed =
      estimateDrop_.observe(estimate, permille < 0 ? -1.0 : permille / 1000.0);
  if (seed.seedBps <= 0) return;
  const int target = targetBitrateBps();
  // Never seeds above the current target, where there is one: a proposed 8000000 with a target of
  // 6000000 starts at 6000000. seedEstimate may still raise it to the applied floor.
  const int start = seedEstimate(target > 0 ? std::min(seed.seedBps, target) : seed.seedBps);
  if (start <= 0) return;
  logLine("qual", "GCC estimate fell from " + std::to_string(seed.fromBps / 1000) + " to " +
                      std::to_string(estimate / 1000) + " kbps with nothing lost - re-seeded to " +
                      std::to_string(start / 1000) + " kbps to measure the path again");
}

// Acts only when the watcher returns a count, which is the number quoted in the log line. What
// happens next is the owner's choice: it is told the estimated rate in kbps, 2400 for an estimate
// of 2400000, and the file goes on being sent until it decides.
void WebRtcTransport::watchPassthroughLink(std::uint64_t keyframeRequestDelta, bool lossOrNack,
                                           int estimateBps) {
  const int count = passthroughWatch_.observe(liveTicks_, keyframeRequestDelta, lossOrNack);
  if (count == 0) return;
  linkFallbackFired_ = true;
  logLine("qual", "passthrough: the link is not carrying the file - the wall asked for a "
                  "keyframe with packets lost in " +
                      std::to_string(count) + " of the last 15 s (estimate " +
                      std::to_string(estimateBps / 1000) + " kbps, file " +
                      std::to_string(config_.passthroughBitrateBps / 1000) + " kbps)");
  if (onLinkFallback) onLinkFallback(estimateBps / 1000);
}

}  // namespace halvit
