// The message set of SignalingClient: builders, send operations and the
// dispatch of what the wall sends.
#include "stream/signaling_messages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "diagnostics/json_shape.h"
#include "diagnostics/log.h"
#include "os/utf.h"
#include "stream/protocol_version.h"
#include "stream/signaling_client.h"

namespace halvit {

using nlohmann::json;

namespace {

// Labels come from window titles and users: never let bad UTF-8 reach the
// serializer, which would throw.
std::string utf8(const std::string& text) {
  return os::isValidUtf8(text) ? text : os::sanitizeUtf8(text);
}

std::string compact(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

constexpr std::size_t kLogExcerptBytes = 256;

int clampToInt(const json& value) {
  if (value.is_number_unsigned())
    return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT_MAX));
  if (value.is_number_integer())
    return static_cast<int>(
        std::clamp<std::int64_t>(value.get<std::int64_t>(), INT_MIN, INT_MAX));
  const double d = value.get<double>();
  if (std::isnan(d)) return 0;
  return static_cast<int>(std::clamp(d, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

// Reads the fields of one incoming message with their defaults. A field of
// the wrong JSON type is noted as a problem; the caller then drops the message.
class FieldReader {
 public:
  explicit FieldReader(const json& object) : object_(object) {}

  std::string text(const char* key, const std::string& absent, bool nullIsAbsent = false) {
    const json* v = find(key);
    if (!v || (nullIsAbsent && v->is_null())) return absent;
    if (v->is_string()) return v->get<std::string>();
    wrongType(key, "a string");
    return absent;
  }
  int number(const char* key, int absent, bool nullIsAbsent = false) {
    const json* v = find(key);
    if (!v || (nullIsAbsent && v->is_null())) return absent;
    if (v->is_number()) return clampToInt(*v);
    wrongType(key, "a number");
    return absent;
  }
  bool flag(const char* key, bool absent) {
    const json* v = find(key);
    if (!v) return absent;
    if (v->is_boolean()) return v->get<bool>();
    wrongType(key, "a boolean");
    return absent;
  }
  // Protocol versions count only as JSON integers; anything else is absent.
  int version(const char* key, int absent) const {
    const json* v = find(key);
    return v && (v->is_number_integer() || v->is_number_unsigned()) ? clampToInt(*v) : absent;
  }
  bool isString(const char* key) const {
    const json* v = find(key);
    return v && v->is_string();
  }
  const std::string& problem() const { return problem_; }

 private:
  const json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  void wrongType(const char* key, const char* expected) {
    if (problem_.empty()) problem_ = std::string("\"") + key + "\" is not " + expected;
  }

  const json& object_;
  std::string problem_;
};

}  // namespace

std::string buildHelloMessage(const std::string& clientId, const std::string& clientLabel,
                              const std::string& token,
                              const std::vector<SignalingStream>& streams) {
  json message = json::object();
  message["clientId"] = utf8(clientId);
  message["clientLabel"] = utf8(clientLabel);
  message["minProtocolVersion"] = kClientProtocolMin;
  message["protocolVersion"] = kClientProtocolMax;
  json list = json::array();
  for (const auto& s : streams) {
    list.push_back({{"sourceType", utf8(s.sourceType)},
                    {"streamId", utf8(s.streamId)},
                    {"streamLabel", utf8(s.streamLabel)}});
  }
  message["streams"] = std::move(list);
  if (!token.empty()) message["token"] = utf8(token);
  message["type"] = "hello";
  return compact(message);
}

std::string buildOfferMessage(const std::string& peerId, const std::string& streamId,
                              const std::string& sdp) {
  return compact({{"peerId", utf8(peerId)},
                  {"sdp", utf8(sdp)},
                  {"streamId", utf8(streamId)},
                  {"type", "offer"}});
}

std::string buildIceCandidateMessage(const std::string& peerId, const IceCandidate& candidate) {
  return compact({{"candidate", utf8(candidate.candidate)},
                  {"peerId", utf8(peerId)},
                  {"sdpMLineIndex", candidate.sdpMLineIndex},
                  {"sdpMid", utf8(candidate.sdpMid)},
                  {"type", "ice_candidate"}});
}

std::string buildStreamPathMessage(const std::string& peerId, const std::string& streamId,
                                   const std::string& localCandidateType,
                                   const std::string& relayProtocol) {
  json message = {{"localCandidateType", utf8(localCandidateType)},
                  {"peerId", utf8(peerId)},
                  {"streamId", utf8(streamId)},
                  {"type", "stream_path"}};
  if (!relayProtocol.empty()) message["relayProtocol"] = utf8(relayProtocol);
  return compact(message);
}

std::string buildStreamStatusMessage(const std::string& peerId, const std::string& streamId,
                                     const std::string& content, std::int64_t since) {
  return compact({{"content", utf8(content)},
                  {"peerId", utf8(peerId)},
                  {"since", since},
                  {"streamId", utf8(streamId)},
                  {"type", "stream_status"}});
}

std::string buildRenameStreamMessage(const std::string& peerId, const std::string& streamId,
                                     const std::string& streamLabel,
                                     const std::string& sourceType) {
  json message = {{"peerId", utf8(peerId)},
                  {"streamId", utf8(streamId)},
                  {"streamLabel", utf8(streamLabel)},
                  {"type", "rename_stream"}};
  if (!sourceType.empty()) message["sourceType"] = utf8(sourceType);
  return compact(message);
}

std::string buildCaptureConfigMessage(const std::string& peerId, const CaptureConfig& config) {
  json message = {{"baseHeight", config.baseHeight},
                  {"baseWidth", config.baseWidth},
                  {"peerId", utf8(peerId)},
                  {"scalabilityMode", utf8(config.scalabilityMode)},
                  {"streamId", utf8(config.streamId)},
                  {"topHeight", config.topHeight},
                  {"topWidth", config.topWidth},
                  {"type", "capture_config"}};
  if (config.nativeWidth > 0 && config.nativeHeight > 0) {
    message["nativeHeight"] = config.nativeHeight;
    message["nativeWidth"] = config.nativeWidth;
  }
  return compact(message);
}

std::string SignalingClient::helloMessage() const {
  std::vector<SignalingStream> streams;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    streams = streams_;
  }
  return buildHelloMessage(clientId_, clientLabel_, token_, streams);
}

void SignalingClient::sendHello() { sendJson(helloMessage()); }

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

void SignalingClient::sendCaptureConfigLocked() {
  sendForPeer([&](const std::string& peer) { return buildCaptureConfigMessage(peer, capture_); });
}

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
  capture_.sent = true;
  sendCaptureConfigLocked();
}

void SignalingClient::reportNativeSize(const std::string& streamId, int width, int height,
                                       bool initIfUnset) {
  if (width <= 0 || height <= 0) return;
  std::lock_guard<std::mutex> lock(captureMutex_);
  const bool changed = width != capture_.nativeWidth || height != capture_.nativeHeight;
  capture_.nativeWidth = width;
  capture_.nativeHeight = height;
  if (serverProtocolVersion_.load() <= 1) return;
  if (capture_.sent) {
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
  if (mismatch_.exchange(true)) return;
  running_ = false;
  connected_ = false;
  dropSocket();
  logLine("error", "protocol mismatch (" + reason + ") - " + message);
  if (callbacks_.onProtocolError) callbacks_.onProtocolError(reason, message);
}

std::string logExcerpt(const std::string& text) {
  if (text.size() <= kLogExcerptBytes) return text;
  return text.substr(0, kLogExcerptBytes) + "... (" + std::to_string(text.size()) + " bytes)";
}

void SignalingClient::dispatchMessage(const std::string& text) {
  if (const std::string problem = jsonShapeProblem(text); !problem.empty()) {
    logLine("sig", "dropped a message of " + std::to_string(text.size()) + " bytes: " + problem);
    return;
  }
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    std::fprintf(stderr, "Signaling: bad JSON: %s\n", logExcerpt(text).c_str());
    return;
  }
  if (!message.is_object()) {
    logLine("sig", "dropped a message that is not a JSON object (" + std::to_string(text.size()) +
                       " bytes)");
    return;
  }
  FieldReader fields(message);
  const std::string type = fields.text("type", "");
  if (!fields.problem().empty()) {
    logLine("sig", "dropped a message: " + fields.problem());
    return;
  }
  logLine("recv", "msg type=" + type + " (" + std::to_string(text.size()) + " bytes)");
  auto dropped = [&]() {
    if (fields.problem().empty()) return false;
    logLine("sig", "dropped " + type + " message: " + fields.problem());
    return true;
  };

  if (type == "connected") {
    const int version = fields.version("protocolVersion", 1);
    const int minVersion = fields.version("minProtocolVersion", 0);
    const std::string peer = fields.text("peerId", "");
    if (dropped()) return;
    const int wallMax = std::max(1, version);
    const int wallMin = minVersion >= 1 && minVersion <= wallMax ? minVersion : wallMax;
    const ProtocolCompatibility check =
        checkProtocolCompatibility({wallMin, wallMax}, {kClientProtocolMin, kClientProtocolMax},
                                   kWallPartyName, kClientPartyName);
    if (!check.compatible) {
      onProtocolMismatch(check.reason, check.message);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      peerId_ = peer;
    }
    serverProtocolVersion_ = version;
    {
      std::lock_guard<std::mutex> lock(captureMutex_);
      capture_.sent = false;
    }
    if (callbacks_.onConnected) callbacks_.onConnected(peer);
  } else if (type == "protocol_error") {
    std::string text = fields.text("message", "");
    const std::string reason = fields.text("reason", "protocol_mismatch");
    if (dropped()) return;
    if (text.empty())
      text = checkSourceProtocol(fields.version("protocolVersion", 1),
                                 fields.version("minProtocolVersion", 0))
                 .message;
    onProtocolMismatch(reason, text);
  } else if (type == "request_reoffer") {
    if (callbacks_.onReofferRequest) callbacks_.onReofferRequest();
  } else if (type == "answer") {
    const std::string sdp = fields.text("sdp", "");
    if (dropped()) return;
    if (callbacks_.onAnswerSdp) callbacks_.onAnswerSdp(sdp);
  } else if (type == "ice_candidate") {
    IceCandidate candidate;
    candidate.candidate = fields.text("candidate", "");
    candidate.sdpMid = fields.text("sdpMid", "", true);
    candidate.sdpMLineIndex = fields.number("sdpMLineIndex", 0, true);
    if (dropped()) return;
    if (callbacks_.onRemoteCandidate) callbacks_.onRemoteCandidate(candidate);
  } else if (type == "stop_stream") {
    if (callbacks_.onStopStream) callbacks_.onStopStream();
  } else if (type == "stream_canvas_status") {
    const bool onCanvas = fields.flag("onCanvas", false);
    if (dropped()) return;
    if (callbacks_.onCanvasStatus) callbacks_.onCanvasStatus(onCanvas);
  } else if (type == "set_capture_resolution") {
    int width = fields.number("targetWidth", 0);
    int height = fields.number("targetHeight", 0);
    const int fps = fields.number("targetFps", 0);
    const bool settled = fields.flag("settled", false);
    const bool hasScalabilityMode = fields.isString("scalabilityMode");
    const std::string streamId = fields.text("streamId", "");
    if (dropped()) return;
    if (width <= 0 || height <= 0) return;
    // No codec encodes more than 8192 per side: larger asks shrink to fit,
    // keeping their shape, before anything stores or echoes them.
    if (width > kMaxCaptureTargetSide || height > kMaxCaptureTargetSide) {
      const double scale = static_cast<double>(kMaxCaptureTargetSide) / std::max(width, height);
      width = std::clamp(static_cast<int>(width * scale), 1, kMaxCaptureTargetSide);
      height = std::clamp(static_cast<int>(height * scale), 1, kMaxCaptureTargetSide);
    }
    if (callbacks_.onCaptureResolution) callbacks_.onCaptureResolution(width, height, fps, settled);
    // Only one layer is ever encoded, whatever the wall asks for.
    if (hasScalabilityMode || serverProtocolVersion_.load() >= 2)
      setCaptureConfig(streamId, "L1T1", width, height, width, height);
  } else if (type == "auth_error") {
    const std::string reason = fields.text("reason", "unknown");
    if (dropped()) return;
    if (callbacks_.onAuthError) callbacks_.onAuthError(reason);
  }
}

}  // namespace halvit
