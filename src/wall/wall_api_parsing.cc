/*
 * Turns HTTP answers and JSON bodies into the records callers get. Each parser of a response first
 * runs the body through parseJsonBody, so an unusable answer becomes an empty object and its
 * fields fall back to defaults. Sign-in and join request answers then split on status 200, with
 * refusal texts shortened by readRefusal. A source configuration is read without judging its
 * endpoint, so signalingEndpointProblem has to be asked before that is dialled.
 */
#include "wall/wall_api_parsing.h"
#include "os/utf.h"

#include <algorithm>
#include <cctype>

#include "diagnostics/json_shape.h"
#include "diagnostics/printable_text.h"
#include "wall/json_fields.h"

namespace halvit {
namespace {

namespace jf = json_fields;

std::vector<WallDecoder> readDecoders(const nlohmann::json& codecs) {
  std::vector<WallDecoder> out;
  if (!codecs.is_array()) return out;
  for (const auto& e : codecs) {
    if (!e.is_object()) continue;
    WallDecoder d;
    d.codec = os::lowerAscii(jf::text(e, "codec"));
    d.hardware = jf::flag(e, "hardware", false);
    d.backend = jf::text(e, "backend");
    d.maxWidth = jf::number(e, "maxWidth", 0);
    d.maxHeight = jf::number(e, "maxHeight", 0);
    if (!d.codec.empty()) out.push_back(std::move(d));
  }
  return out;
}

std::vector<IceServerConfig> readIceServers(const nlohmann::json& servers) {
  std::vector<IceServerConfig> out;
  if (!servers.is_array()) return out;
  for (const auto& e : servers) {
    if (!e.is_object()) continue;
    IceServerConfig s;
    // The value may be one string or an array. ["turn:a", "turn:b"] gives "turn:a"; if the first
    // element is not a string, url stays empty and the entry is dropped, whatever follows it.
    const auto urls = e.find("urls");
    if (urls != e.end()) {
      if (urls->is_string())
        s.url = urls->get<std::string>();
      else if (urls->is_array() && !urls->empty() && urls->front().is_string())
        s.url = urls->front().get<std::string>();  // only a server's first URL is used
    }
    s.username = jf::text(e, "username");
    s.credential = jf::text(e, "credential");
    if (!s.url.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Texts of an answer other than 200.
void readRefusal(const nlohmann::json& body, std::string& error, std::string& message) {
  // The wall's words go to the log and the page: never more than a few lines.
  error = textExcerpt(jf::text(body, "error"));
  message = textExcerpt(jf::text(body, "message"));
}

}  // namespace

nlohmann::json parseJsonBody(const std::string& body) {
  // The shape check comes before the parse, so a body nested too deep or holding too much is
  // turned away before a tree is built for it.
  if (!jsonShapeProblem(body).empty()) return nlohmann::json::object();
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // also ends as {}.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return v.is_object() ? v : nlohmann::json::object();
}

AuthResponse parseAuthResponse(const HttpResponse& response) {
  AuthResponse r;
  r.httpStatus = response.status;
  const nlohmann::json body = parseJsonBody(response.body);
  if (response.status == 200) {
    r.token = jf::text(body, "token");
    r.clientId = jf::text(body, "clientId");
    r.clientLabel = jf::text(body, "clientLabel");
    // A 200 without a token leaves ok false with error and message untouched, so not every failure
    // carries a text.
    r.ok = !r.token.empty();
  } else {
    readRefusal(body, r.error, r.message);
  }
  return r;
}

JoinRequestResponse parseJoinRequestResponse(const HttpResponse& response) {
  JoinRequestResponse r;
  r.httpStatus = response.status;
  const nlohmann::json body = parseJsonBody(response.body);
  if (response.status == 200) {
    r.requestId = jf::text(body, "requestId");
    r.ok = !r.requestId.empty();
  } else {
    readRefusal(body, r.error, r.message);
  }
  return r;
}

JoinStatus parseJoinStatus(const HttpResponse& response) {
  JoinStatus s;
  const nlohmann::json body = parseJsonBody(response.body);
  // A missing status reads as "error", which also covers the empty body of a request that was not
  // sent. "approved" does not promise a token: it may still be empty.
  s.status = jf::text(body, "status", "error");
  if (s.status == "approved") {
    s.token = jf::text(body, "token");
    s.clientId = jf::text(body, "clientId");
    s.clientLabel = jf::text(body, "clientLabel");
  }
  return s;
}

SourceConfig parseSourceConfig(const nlohmann::json& body) {
  SourceConfig c;
  // Passing the field's own value as the default keeps the record's initial setting when the wall
  // leaves it out.
  c.signalingPort = jf::number(body, "signalingPort", c.signalingPort);
  c.signalingPath = jf::text(body, "signalingPath", c.signalingPath);
  c.signalingTls = jf::flag(body, "signalingTls", c.signalingTls);
  c.codecDefault = jf::text(body, "codecDefault");
  c.pinRequired = jf::flag(body, "pinRequired", c.pinRequired);
  c.joinRequestsEnabled = jf::flag(body, "joinRequestsEnabled", c.joinRequestsEnabled);
  c.clientIsTrusted = jf::flag(body, "clientIsTrusted", c.clientIsTrusted);
  if (const auto p = body.find("sourceProtocol"); p != body.end() && p->is_object()) {
    c.protocolVersion = jf::integer(*p, "version", 0);
    c.protocolMinSupported = jf::integer(*p, "minSupported", 0);
  }
  c.systemId = jf::text(body, "systemId");
  c.discoveryPubKey = jf::text(body, "discoveryPubKey");
  if (const auto d = body.find("wallDecode"); d != body.end() && d->is_object()) {
    c.wallDecodeKnown = jf::flag(*d, "known", false);
    if (const auto codecs = d->find("codecs"); codecs != d->end()) c.wallDecoders = readDecoders(*codecs);
    // "known" needs a usable decoder behind it: {"known": true, "codecs": []} ends as false.
    if (c.wallDecoders.empty()) c.wallDecodeKnown = false;
  }
  if (const auto ice = body.find("iceServers"); ice != body.end()) c.iceServers = readIceServers(*ice);
  return c;
}

std::string signalingEndpointProblem(const SourceConfig& config) {
  if (config.signalingPort < 1 || config.signalingPort > 65535)
    return "signalingPort " + std::to_string(config.signalingPort) + " is not a port (1-65535)";
  const std::string& path = config.signalingPath;
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned they fail the second. A space (0x20) fails too, so "/ws a" is refused.
  const bool printable = std::all_of(path.begin(), path.end(), [](char c) { return c > ' ' && c < 0x7F; });
  if (path.empty() || path.front() != '/' || !printable)
    return "signalingPath is not a printable path starting with \"/\" (" + std::to_string(path.size()) +
           " bytes)";
  return {};
}

SlotReservation parseSlotReservation(const HttpResponse& response) {
  SlotReservation r;
  r.httpStatus = response.status;
  const nlohmann::json body = parseJsonBody(response.body);
  // Both are needed: a 200 saying "ok": false is a refusal. The fields below are read either way.
  r.ok = response.status == 200 && jf::flag(body, "ok", false);
  r.reason = textExcerpt(jf::text(body, "reason"));
  r.message = textExcerpt(jf::text(body, "message"));
  r.retryAfterMs = jf::number(body, "retryAfterMs", 0);
  return r;
}

}  // namespace halvit
