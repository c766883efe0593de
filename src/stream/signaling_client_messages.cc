// The message set of SignalingClient: the send operations, the capture
// configuration it reports, and acting on what the wall sends.
#include <cstdio>

#include "diagnostics/log.h"
#include "diagnostics/log_repeat_limit.h"
#include "stream/signaling_client.h"
#include "stream/signaling_dispatch.h"

namespace halvit {

// The lock covers only the copy of streams_. The JSON is built from that copy after the lock is
// released, so serializing the hello does not hold up sendRenameStream or the update of peerId_,
// which use the same mutex.
std::string SignalingClient::helloMessage() const {
  std::vector<SignalingStream> streams;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    streams = streams_;
  }
  return buildHelloMessage(clientId_, clientLabel_, token_, streams);
}

void SignalingClient::sendHello() { sendJson(helloMessage()); }

// The text is built in a callback that receives the peer id, so this method and the other
// peer-bound senders below do not read peerId_ or take stateMutex_ for it themselves.
void SignalingClient::sendOffer(const std::string& streamId, const std::string& sdp) {
  sendForPeer([&](const std::string& peer) { return buildOfferMessage(peer, streamId, sdp); });
}

void SignalingClient::sendIceCandidate(const IceCandidate& candidate) {
  sendForPeer([&](const std::string& peer) { return buildIceCandidateMessage(peer, candidate); });
}

void SignalingClient::sendStreamPath(const std::string& streamId,
                                     const std::string& localCandidateType,
                                     const std::string& relayProtocol) {
  sendForPeer([&](const std::string& peer) {
    return buildStreamPathMessage(peer, streamId, localCandidateType, relayProtocol);
  });
}

void SignalingClient::sendStreamStatus(const std::string& streamId, const std::string& content,
                                       std::int64_t since) {
  sendForPeer([&](const std::string& peer) {
    return buildStreamStatusMessage(peer, streamId, content, since);
  });
}

// Changes the stored stream before telling the wall, so a hello built later announces the new
// label too. An empty sourceType means "unchanged": the stored one stays, and
// buildRenameStreamMessage leaves the key out. An id that is not in streams_ changes nothing here,
// yet the message is still handed to sendForPeer.
void SignalingClient::sendRenameStream(const std::string& streamId,
                                       const std::string& streamLabel,
                                       const std::string& sourceType) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (auto& s : streams_) {
      if (s.streamId != streamId) continue;
      s.streamLabel = streamLabel;
      if (!sourceType.empty()) s.sourceType = sourceType;
    }
  }
  sendForPeer([&](const std::string& peer) {
    return buildRenameStreamMessage(peer, streamId, streamLabel, sourceType);
  });
}

void SignalingClient::sendCaptureConfig() {
  std::lock_guard<std::mutex> lock(captureMutex_);
  sendCaptureConfigLocked();
}

// The caller must hold captureMutex_, because the builder reads capture_. The public
// sendCaptureConfig cannot be used from such a caller: it would lock the same non-recursive mutex
// twice.
void SignalingClient::sendCaptureConfigLocked() {
  sendForPeer([&](const std::string& peer) { return buildCaptureConfigMessage(peer, capture_); });
}

// Stores and sends the configuration even when it equals the previous one. The native size is left
// alone, so a size reported earlier travels along in the message.
void SignalingClient::setCaptureConfig(const std::string& streamId,
                                       const std::string& scalabilityMode, int topWidth,
                                       int topHeight, int baseWidth, int baseHeight) {
  std::lock_guard<std::mutex> lock(captureMutex_);
  capture_.streamId = streamId;
  capture_.scalabilityMode = scalabilityMode;
  capture_.topWidth = topWidth;
  capture_.topHeight = topHeight;
  capture_.baseWidth = baseWidth;
  capture_.baseHeight = baseHeight;
  // From here on reportNativeSize only resends this configuration when the size changes, and no
  // longer makes up one of its own.
  capture_.sent = true;
  sendCaptureConfigLocked();
}

void SignalingClient::reportNativeSize(const std::string& streamId, int width, int height,
                                       bool initIfUnset) {
  // Ignoring empty sizes keeps 0 meaning "not reported yet", which buildCaptureConfigMessage
  // relies on to leave the native size out.
  if (width <= 0 || height <= 0) return;
  std::lock_guard<std::mutex> lock(captureMutex_);
  // Must be worked out before the two assignments below, which overwrite the values it compares
  // with.
  const bool changed = width != capture_.nativeWidth || height != capture_.nativeHeight;
  capture_.nativeWidth = width;
  capture_.nativeHeight = height;
  // The size is already stored at this point, so a configuration sent later still carries it even
  // though a wall at version 1 gets nothing now.
  if (serverProtocolVersion_.load() <= 1) return;
  if (capture_.sent) {
    // Going from 1920x1080 to 2560x1440 resends the configuration once; reporting 2560x1440 again
    // sends nothing.
    if (changed && capture_.streamId == streamId) sendCaptureConfigLocked();
  } else if (initIfUnset) {
    capture_.streamId = streamId;
    capture_.scalabilityMode = "L1T1";
    capture_.topWidth = capture_.baseWidth = width;
    capture_.topHeight = capture_.baseHeight = height;
    capture_.sent = true;
    sendCaptureConfigLocked();
  }
}

void SignalingClient::onProtocolMismatch(const std::string& reason, const std::string& message) {
  // exchange returns the earlier value, so only the first caller tears the session down and fires
  // onProtocolError, even if two arrive at once.
  if (mismatch_.exchange(true)) return;
  // The wall ended the session (or cannot hold it): a stop like any other,
  // told with a normal close before the connection goes.
  sayGoodbye();
  running_ = false;
  connected_ = false;
  dropSocket();
  logLine("error", "protocol mismatch (" + reason + ") - " + message);
  if (callbacks_.onProtocolError) callbacks_.onProtocolError(reason, message);
}

void SignalingClient::dispatchMessage(const std::string& text) {
  const WallSignalingMessage message = readWallSignalingMessage(text);
  // However often the wall repeats itself: every line the message leads to,
  // here and in the callbacks acting on it, counts against its kind; a few
  // are written, the rest counted. What the client acts on is logged
  // generously, what it drops or does not know sparingly.
  std::string kind = message.standardError.empty() ? "dropped" : "bad JSON";
  // A message can carry a "recv" note followed by a "dropped" one. An answer whose sdp is a number
  // has both, and both lines then count against "recv answer" rather than "dropped".
  for (const auto& note : message.notes)
    if (note.kind.starts_with("recv ")) kind = note.kind;
  const bool acted = kind.starts_with("recv ") && kind != "recv unknown type";
  // Must stay a named local of the whole function: a temporary would end at this semicolon, before
  // the lines and callbacks below that it is meant to cover.
  const PeerCausedLines cause(acted ? messageLines_ : noiseLines_, kind);
  if (!message.standardError.empty()) {
    // Trims the trailing newline, since fprintf adds its own. For a text of nothing but newlines
    // find_last_not_of gives npos, and npos + 1 wraps to 0, leaving an empty line.
    std::string line = message.standardError.substr(0, message.standardError.find_last_not_of('\n') + 1);
    if (PeerCausedLines::admit(line)) std::fprintf(stderr, "%s\n", line.c_str());
  }
  for (const auto& note : message.notes) logLine(note.tag, note.text);

  using Action = WallSignalingMessage::Action;
  switch (message.action) {
    case Action::none:
      break;
    case Action::connected:
      {
        // Locked in its own block, so neither this mutex nor captureMutex_ is held when
        // onConnected runs and the callback may call the send operations.
        std::lock_guard<std::mutex> lock(stateMutex_);
        peerId_ = message.peerId;
      }
      // Set before onConnected, so a reportNativeSize made from the callback already tests the new
      // wall's version.
      serverProtocolVersion_ = message.protocolVersion;
      {
        // A newly connected wall has not been told any configuration. Clearing the mark lets
        // reportNativeSize start one again, and doing it before onConnected keeps a configuration
        // sent from the callback marked as sent.
        std::lock_guard<std::mutex> lock(captureMutex_);
        capture_.sent = false;
      }
      if (callbacks_.onConnected) callbacks_.onConnected(message.peerId);
      break;
    case Action::protocolMismatch:
      onProtocolMismatch(message.reason, message.message);
      break;
    case Action::reofferRequest:
      if (callbacks_.onReofferRequest) callbacks_.onReofferRequest();
      break;
    case Action::answer:
      if (callbacks_.onAnswerSdp) callbacks_.onAnswerSdp(message.sdp);
      break;
    case Action::remoteCandidate:
      if (callbacks_.onRemoteCandidate) callbacks_.onRemoteCandidate(message.candidate);
      break;
    case Action::stopStream:
      if (callbacks_.onStopStream) callbacks_.onStopStream();
      break;
    case Action::canvasStatus:
      if (callbacks_.onCanvasStatus) callbacks_.onCanvasStatus(message.onCanvas);
      break;
    case Action::captureResolution:
      // The callback hears of the target first; the configuration is reported afterwards. That
      // report goes out if the message had a scalabilityMode string or the wall speaks version 2
      // or later. A request for 1280x720 is answered with 1280x720 as both top and base.
      if (callbacks_.onCaptureResolution)
        callbacks_.onCaptureResolution(message.width, message.height, message.fps, message.settled);
      // Only one layer is ever encoded, whatever the wall asks for.
      if (message.hasScalabilityMode || serverProtocolVersion_.load() >= 2)
        setCaptureConfig(message.streamId, "L1T1", message.width, message.height, message.width,
                         message.height);
      break;
    case Action::authError:
      if (callbacks_.onAuthError) callbacks_.onAuthError(message.reason);
      break;
  }
}

}  // namespace halvit
