/*
 * Turns one text from the wall into a single action, the fields that action needs and the log
 * lines to write. The text passes checks of shape, encoding, JSON syntax and object type in turn,
 * and the first failure returns with no action. After that a FieldReader supplies each field or
 * its default and remembers the first one of a wrong type. The act lambda looks at that memory
 * when it sets the action, so a branch has to read its fields before calling act.
 */
#include "stream/signaling_dispatch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "diagnostics/json_shape.h"
#include "diagnostics/printable_text.h"
#include "os/utf.h"
#include "stream/protocol_version.h"

namespace halvit {

using nlohmann::json;

namespace {

// The value must be a JSON number; get<double> throws on other types such as strings. Unsigned is
// tested first because is_number_integer is true for unsigned values too, and reading
// 18446744073709551615 as int64 would give -1 instead of INT_MAX.
int clampToInt(const json& value) {
  if (value.is_number_unsigned())
    return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT_MAX));
  if (value.is_number_integer())
    return static_cast<int>(
        std::clamp<std::int64_t>(value.get<std::int64_t>(), INT_MIN, INT_MAX));
  // Fractions are cut toward zero, so 29.97 becomes 29, and 1e12 becomes INT_MAX. The clamp has to
  // precede the cast, since casting an out-of-range double or NaN to int is undefined; clamp would
  // let NaN through, hence its own test.
  const double d = value.get<double>();
  if (std::isnan(d)) return 0;
  return static_cast<int>(std::clamp(d, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

// Reads the fields of one incoming message with their defaults. A field of
// the wrong JSON type is noted as a problem; the caller then drops the message.
class FieldReader {
 public:
  explicit FieldReader(const json& object) : object_(object) {}

  // With nullIsAbsent a JSON null counts as a missing key; without it null is a wrong type and
  // gets the message dropped.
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
    // Leaves problem_ untouched, so an odd version does not drop the message: both "2" and 2.0
    // give the default.
    const json* v = find(key);
    return v && (v->is_number_integer() || v->is_number_unsigned()) ? clampToInt(*v) : absent;
  }
  // A mere question: a value of another type answers false and is not noted as a problem.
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
  // Only the first problem is kept, so the log line names one field however many are wrong.
  void wrongType(const char* key, const char* expected) {
    if (problem_.empty()) problem_ = std::string("\"") + key + "\" is not " + expected;
  }

  // Held by reference, so the parsed message must outlive the reader.
  const json& object_;
  std::string problem_;
};

}  // namespace

WallSignalingMessage readWallSignalingMessage(const std::string& text) {
  using Action = WallSignalingMessage::Action;
  WallSignalingMessage out;
  auto note = [&out](const char* tag, std::string line, std::string kind = "dropped") {
    out.notes.push_back({tag, std::move(line), std::move(kind)});
  };

  // Comes before json::parse, so a text with a shape problem does not reach the parser. The note
  // gives its size and the problem.
  if (const std::string problem = jsonShapeProblem(text); !problem.empty()) {
    note("sig", "dropped a message of " + std::to_string(text.size()) + " bytes: " + problem);
    return out;
  }
  // A text message is UTF-8: one that is not is the wall's fault and goes
  // on the record, not only to the terminal.
  if (!os::isValidUtf8(text)) {
    note("sig", "dropped a message of " + std::to_string(text.size()) + " bytes: not valid UTF-8");
    return out;
  }
  // The false turns exceptions off: a syntax error comes back as a discarded value, tested next.
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    out.standardError = "Signaling: bad JSON: " + printableText(logExcerpt(text)) + "\n";
    return out;
  }
  // Texts such as 42 or [] are valid JSON and get this far.
  if (!message.is_object()) {
    note("sig", "dropped a message that is not a JSON object (" + std::to_string(text.size()) +
                    " bytes)");
    return out;
  }
  FieldReader fields(message);
  // A missing type reads as "" and goes on as an unknown type, while a type of 5 is a problem and
  // is dropped here.
  const std::string type = fields.text("type", "");
  if (!fields.problem().empty()) {
    note("sig", "dropped a message: " + fields.problem());
    return out;
  }
  out.type = type;
  // Decides only the kind the log line counts against, so it has to match the branches below. A
  // type handled there but missing here would still be acted on, yet be limited as "recv unknown
  // type". Unknown types share that one kind, so made-up names do not each start a count of their
  // own.
  static constexpr const char* kKnownTypes[] = {
      "connected", "protocol_error", "request_reoffer", "answer", "ice_candidate", "stop_stream",
      "stream_canvas_status", "set_capture_resolution", "auth_error"};
  const bool known = std::find(std::begin(kKnownTypes), std::end(kKnownTypes), type) != std::end(kKnownTypes);
  note("recv", "msg type=" + logExcerpt(type) + " (" + std::to_string(text.size()) + " bytes)",
       known ? "recv " + type : "recv unknown type");
  // A field of the wrong type drops the whole message.
  auto act = [&](Action action) -> WallSignalingMessage {
    // Moves out into the result, so act may only be called in a return statement, once the fields
    // are read.
    if (fields.problem().empty())
      out.action = action;
    else
      note("sig", "dropped " + type + " message: " + fields.problem());
    return std::move(out);
  };

  if (type == "connected") {
    const int version = fields.version("protocolVersion", 1);
    const int minVersion = fields.version("minProtocolVersion", 0);
    out.peerId = fields.text("peerId", "");
    // Goes through act to get the "dropped" note. Without this exit a message with a bad peerId
    // could still be judged by its versions.
    if (!fields.problem().empty()) return act(Action::none);
    const int wallMax = std::max(1, version);
    // A minimum that is missing or above the maximum narrows the range to the maximum alone.
    // Version 3 with minimum 2 gives 2..3, version 3 without a minimum gives 3..3, and version 2
    // with minimum 5 gives 2..2. A version of 0 counts as 1 for this check.
    const int wallMin = minVersion >= 1 && minVersion <= wallMax ? minVersion : wallMax;
    const ProtocolCompatibility check =
        checkProtocolCompatibility({wallMin, wallMax}, {kClientProtocolMin, kClientProtocolMax},
                                   kWallPartyName, kClientPartyName);
    if (!check.compatible) {
      out.reason = check.reason;
      out.message = check.message;
      return act(Action::protocolMismatch);
    }
    out.protocolVersion = version;
    return act(Action::connected);
  }
  if (type == "protocol_error") {
    // Shown on the terminal, logged and sent to the page: cut here, once.
    out.message = textExcerpt(fields.text("message", ""));
    out.reason = textExcerpt(fields.text("reason", "protocol_mismatch"));
    // A wall that sent no text gets a message worked out from the versions it sent. With a field
    // problem this is skipped, as act drops the message anyway.
    if (fields.problem().empty() && out.message.empty())
      out.message = checkSourceProtocol(fields.version("protocolVersion", 1),
                                        fields.version("minProtocolVersion", 0))
                        .message;
    return act(Action::protocolMismatch);
  }
  if (type == "request_reoffer") return act(Action::reofferRequest);
  if (type == "answer") {
    out.sdp = fields.text("sdp", "");
    return act(Action::answer);
  }
  if (type == "ice_candidate") {
    out.candidate.candidate = fields.text("candidate", "");
    // WebRTC allows null for both sdpMid and sdpMLineIndex in a candidate, so null reads as "" and
    // 0 instead of dropping the candidate.
    out.candidate.sdpMid = fields.text("sdpMid", "", true);
    out.candidate.sdpMLineIndex = fields.number("sdpMLineIndex", 0, true);
    return act(Action::remoteCandidate);
  }
  if (type == "stop_stream") return act(Action::stopStream);
  if (type == "stream_canvas_status") {
    out.onCanvas = fields.flag("onCanvas", false);
    return act(Action::canvasStatus);
  }
  if (type == "set_capture_resolution") {
    int width = fields.number("targetWidth", 0);
    int height = fields.number("targetHeight", 0);
    out.fps = fields.number("targetFps", 0);
    out.settled = fields.flag("settled", false);
    out.hasScalabilityMode = fields.isString("scalabilityMode");
    out.streamId = fields.text("streamId", "");
    // Tested before the size, because a width of the wrong type reads as 0 and would leave through
    // the next line without a "dropped" note.
    if (!fields.problem().empty()) return act(Action::none);
    // A target without a positive size asks for nothing: the action stays none and only the "recv"
    // line is logged.
    if (width <= 0 || height <= 0) return out;
    // No codec encodes more than 8192 per side: larger asks shrink to fit,
    // keeping their shape, before anything stores or echoes them.
    if (width > kMaxCaptureTargetSide || height > kMaxCaptureTargetSide) {
      // The longer side sets the scale: 16384x1024 gives 0.5 and so 8192x512. For 20000x1 the
      // scale is 0.4096 and the height would be cut to 0, which the lower bound raises to 1.
      const double scale = static_cast<double>(kMaxCaptureTargetSide) / std::max(width, height);
      width = std::clamp(static_cast<int>(width * scale), 1, kMaxCaptureTargetSide);
      height = std::clamp(static_cast<int>(height * scale), 1, kMaxCaptureTargetSide);
    }
    out.width = width;
    out.height = height;
    return act(Action::captureResolution);
  }
  if (type == "auth_error") {
    out.reason = textExcerpt(fields.text("reason", "unknown"));
    return act(Action::authError);
  }
  // Unknown types end here, with their "recv" note and no action.
  return out;
}

}  // namespace halvit
