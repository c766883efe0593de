#include "wall/wall_api_client.h"

#include <nlohmann/json.hpp>

#include "diagnostics/json_shape.h"
#include "diagnostics/log.h"
#include "diagnostics/server_clock.h"
#include "wall/api_wire_text.h"
#include "wall/host_port.h"
#include "wall/wall_api_parsing.h"

namespace halvit {
namespace {

// Compact, keys in ascending byte order (nlohmann keeps objects sorted);
// a label that is not valid UTF-8 is repaired rather than dropping the call.
std::string compact(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Says in the log why an answer will read as {} (see parseJsonBody).
HttpResponse screened(HttpResponse response) {
  if (const std::string problem = jsonShapeProblem(response.body); !problem.empty())
    logLine("http", "answer of " + std::to_string(response.body.size()) + " bytes read as {}: " + problem);
  return response;
}

constexpr char kSessionCookie[] = "halvit_session";
// Log form of a path that carries a join request id.
constexpr char kRedactedId[] = "<request id>";

}  // namespace

WallApiClient::WallApiClient(std::string clientId, std::string clientLabel)
    : clientId_(std::move(clientId)), clientLabel_(std::move(clientLabel)) {}

void WallApiClient::setEndpoint(std::string host, int port) {
  std::lock_guard<std::mutex> lock(mu_);
  host_ = std::move(host);
  port_ = port > 0 ? port : kDefaultPort;
}

std::string WallApiClient::baseUrl() const { return endpoint().baseUrl; }

std::string WallApiClient::host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return host_;
}

int WallApiClient::port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

std::string WallApiClient::clientId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clientId_;
}

std::string WallApiClient::clientLabel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clientLabel_;
}

void WallApiClient::setClientLabel(std::string label) {
  std::lock_guard<std::mutex> lock(mu_);
  clientLabel_ = std::move(label);
}

WallApiClient::Endpoint WallApiClient::endpoint() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A bare IPv6 address would make the port part of the address.
  const std::string host = urlHost(host_);
  return {"https://" + host + ":" + std::to_string(port_), !host_.empty()};
}

HttpResponse WallApiClient::post(const std::string& path, const std::string& body,
                                 const std::string& logPath) const {
  const std::string base = endpoint().baseUrl;
  HttpRequestOptions options;
  if (!logPath.empty()) options.urlForLog = base + logPath;
  return screened(httpRequest("POST", base + path, {}, body, options));
}

AuthResponse WallApiClient::authWithPin(const std::string& pin) {
  const nlohmann::json body = {{"clientId", clientId()}, {"clientLabel", clientLabel()}, {"pin", pin}};
  return parseAuthResponse(post("/api/source-auth", compact(body)));
}

AuthResponse WallApiClient::authTrusted() {
  const nlohmann::json body = {{"clientId", clientId()}, {"clientLabel", clientLabel()}};
  return parseAuthResponse(post("/api/source-trusted-auth", compact(body)));
}

AuthResponse WallApiClient::checkSession(const std::string& token) {
  if (!isCookieValue(token)) {
    logLine("auth", "session check not sent: the session token holds characters a cookie cannot carry");
    AuthResponse refused;
    refused.error = "invalid_token";
    refused.message = "The session token cannot be sent.";
    return refused;
  }
  const std::vector<std::string> headers = {std::string("Cookie: ") + kSessionCookie + "=" + token};
  return parseAuthResponse(
      screened(httpRequest("GET", baseUrl() + "/api/source-session", headers, {}, HttpRequestOptions{})));
}

JoinRequestResponse WallApiClient::requestJoin() {
  const nlohmann::json body = {{"clientId", clientId()}, {"clientLabel", clientLabel()}};
  return parseJoinRequestResponse(post("/api/source-request-join", compact(body)));
}

JoinStatus WallApiClient::joinStatus(const std::string& requestId) {
  const std::string base = baseUrl();
  HttpRequestOptions options;
  options.receiveTimeoutMs = kJoinStatusReceiveMs;
  options.urlForLog = base + "/api/source-join-status/" + kRedactedId;
  return parseJoinStatus(screened(httpRequest(
      "GET", base + "/api/source-join-status/" + percentEncodePathSegment(requestId), {}, {}, options)));
}

void WallApiClient::cancelJoin(const std::string& requestId) {
  post("/api/source-join-cancel/" + percentEncodePathSegment(requestId), {},
       std::string("/api/source-join-cancel/") + kRedactedId);
}

SourceConfig WallApiClient::fetchSourceConfig() {
  const Endpoint ep = endpoint();
  if (!ep.hasHost) return {};
  const HttpResponse response =
      screened(httpRequest("GET", ep.baseUrl + "/api/source-config", {}, {}, HttpRequestOptions{}));
  if (response.status != 200) {
    logLine("auth", "source-config http " + std::to_string(response.status));
    return {};
  }
  SourceConfig config = parseSourceConfig(parseJsonBody(response.body));
  // A configuration that names no endpoint the client could dial is refused
  // whole rather than patched: the wall meant something else.
  if (const std::string problem = signalingEndpointProblem(config); !problem.empty()) {
    logLine("auth", "source-config refused: " + problem);
    return {};
  }
  config.ok = true;
  return config;
}

bool WallApiClient::isReachable() {
  const Endpoint ep = endpoint();
  if (!ep.hasHost) return false;
  return httpRequest("GET", ep.baseUrl + "/api/source-config", {}, {}, HttpRequestOptions{}).status ==
         200;
}

SlotReservation WallApiClient::reserveSlot(const std::string& streamId, const std::string& sourceType) {
  const nlohmann::json body = {{"clientId", clientId()}, {"sourceType", sourceType}, {"streamId", streamId}};
  return parseSlotReservation(post("/api/reserve-slot", compact(body)));
}

void WallApiClient::releaseSlot(const std::string& streamId) {
  const nlohmann::json body = {{"clientId", clientId()}, {"streamId", streamId}};
  post("/api/release-slot", compact(body));
}

bool WallApiClient::startClockSync() {
  const Endpoint ep = endpoint();
  if (!ep.hasHost) return false;
  return ServerClock::start(ep.baseUrl, 3600, 5);
}

}  // namespace halvit
