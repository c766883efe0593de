// The texts of the messages the client sends, built apart from the
// connection that sends them.
#include "stream/signaling_messages.h"

#include <nlohmann/json.hpp>

#include "diagnostics/printable_text.h"
#include "os/utf.h"
#include "stream/protocol_version.h"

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

// Counted in characters, not bytes, so an excerpt of non-ASCII text can be longer than 256 bytes.
constexpr std::size_t kLogExcerptChars = 256;

}  // namespace

// Has no peerId, unlike the other messages built here: the client learns its id from the
// "connected" message. The two version keys give the range the client speaks, under the same names
// the wall uses for its own.
std::string buildHelloMessage(const std::string& clientId, const std::string& clientLabel,
                              const std::string& token,
                              const std::vector<SignalingStream>& streams) {
  json message = json::object();
  message["clientId"] = utf8(clientId);
  message["clientLabel"] = utf8(clientLabel);
  message["minProtocolVersion"] = kClientProtocolMin;
  message["protocolVersion"] = kClientProtocolMax;
  // Made an array explicitly so that no streams are written as []; a default json value would come
  // out as null.
  json list = json::array();
  for (const auto& s : streams) {
    // Each inner pair starts with a string, which makes the library read the list as an object
    // rather than an array of arrays.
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

// sdpMid and sdpMLineIndex are both written even when they hold their defaults, "" and 0.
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
  // The key is left out, not written as an empty string, when there is no relay protocol to name.
  if (!relayProtocol.empty()) message["relayProtocol"] = utf8(relayProtocol);
  return compact(message);
}

// since goes out as a JSON integer at its full 64 bits, unchanged.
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
  // Leaving the key out matches sendRenameStream, which keeps the stored source type when this is
  // empty.
  if (!sourceType.empty()) message["sourceType"] = utf8(sourceType);
  return compact(message);
}

// Writes the configuration as it stands: if none has been set yet, the sizes are 0 and the mode
// and stream id are empty strings. The sent mark is the client's own bookkeeping and does not go
// into the message.
std::string buildCaptureConfigMessage(const std::string& peerId, const CaptureConfig& config) {
  json message = {{"baseHeight", config.baseHeight},
                  {"baseWidth", config.baseWidth},
                  {"peerId", utf8(peerId)},
                  {"scalabilityMode", utf8(config.scalabilityMode)},
                  {"streamId", utf8(config.streamId)},
                  {"topHeight", config.topHeight},
                  {"topWidth", config.topWidth},
                  {"type", "capture_config"}};
  // The native size is written as a pair or not at all, so the wall does not get 0 for a size that
  // has not been reported.
  if (config.nativeWidth > 0 && config.nativeHeight > 0) {
    message["nativeHeight"] = config.nativeHeight;
    message["nativeWidth"] = config.nativeWidth;
  }
  return compact(message);
}

std::string logExcerpt(const std::string& text, const std::string& length) {
  if (length.empty()) return textExcerpt(text, kLogExcerptChars);
  // The ellipsis and length are added even to a short text, since the caller knows it only in
  // part: "abc" with "900 bytes" gives "abc… (900 bytes)". leadingCharactersBytes turns the
  // character limit into a byte count, which substr needs to avoid cutting a multi-byte character
  // in two.
  return text.substr(0, leadingCharactersBytes(text, kLogExcerptChars)) + "\u2026 (" + length + ")";
}

}  // namespace halvit
