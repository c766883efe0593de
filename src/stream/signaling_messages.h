#pragma once
// The signaling message set: the records that travel with messages, the
// callbacks the client fires for what the wall sends, and the builders of
// every message the client sends. Messages are compact JSON objects with
// keys in ascending byte order; text that is not valid UTF-8 is written
// with U+FFFD in place of the bad bytes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvit {

// One stream announced in the hello.
struct SignalingStream {
  std::string streamId;
  std::string streamLabel;
  std::string sourceType;  // "screen", "window" or "camera"
};

struct IceCandidate {
  std::string candidate;  // the SDP candidate line
  std::string sdpMid;
  int sdpMLineIndex = 0;
};

// Fired on the signaling reader thread, in message order. Empty members are
// skipped. A callback must not expect SignalingClient::close to join the
// reader (close detaches it when called from there).
struct SignalingCallbacks {
  std::function<void(const std::string& peerId)> onConnected;
  std::function<void()> onReofferRequest;
  std::function<void(const std::string& sdp)> onAnswerSdp;
  std::function<void(const IceCandidate&)> onRemoteCandidate;
  std::function<void()> onStopStream;
  std::function<void(const std::string& reason)> onAuthError;
  std::function<void(const std::string& reason, const std::string& message)> onProtocolError;
  std::function<void()> onDisconnected;
  std::function<void()> onReconnected;
  std::function<void(bool onCanvas)> onCanvasStatus;
  std::function<void(int width, int height, int fps, bool settled)> onCaptureResolution;
};

// The largest capture target side any codec here encodes.
inline constexpr int kMaxCaptureTargetSide = 8192;

// What the wall is told about the encoded layers of the stream.
struct CaptureConfig {
  std::string streamId;
  std::string scalabilityMode;
  int topWidth = 0;
  int topHeight = 0;
  int baseWidth = 0;
  int baseHeight = 0;
  bool sent = false;
  int nativeWidth = 0;  // the captured size, 0 until first reported
  int nativeHeight = 0;
};

// Message texts. The token is written only when not empty.
std::string buildHelloMessage(const std::string& clientId, const std::string& clientLabel,
                              const std::string& token,
                              const std::vector<SignalingStream>& streams);
std::string buildOfferMessage(const std::string& peerId, const std::string& streamId,
                              const std::string& sdp);
std::string buildIceCandidateMessage(const std::string& peerId, const IceCandidate& candidate);
std::string buildStreamPathMessage(const std::string& peerId, const std::string& streamId,
                                   const std::string& localCandidateType,
                                   const std::string& relayProtocol);
std::string buildStreamStatusMessage(const std::string& peerId, const std::string& streamId,
                                     const std::string& content, std::int64_t since);
std::string buildRenameStreamMessage(const std::string& peerId, const std::string& streamId,
                                     const std::string& streamLabel, const std::string& sourceType);
std::string buildCaptureConfigMessage(const std::string& peerId, const CaptureConfig& config);

// What a log line shows of text from the wall: at most its first 256
// characters, then "… (<length> bytes)", or "… (<what>)" with `length`
// saying it for text known only in part. Not escaped: the log escapes, and
// a line written to a terminal directly takes printableText of it.
std::string logExcerpt(const std::string& text, const std::string& length = {});

}  // namespace halvit
