/*
 * Turns calls about one wall into HTTPS requests and hands the answers to the parsers, which
 * return plain records. Sign-in, join, configuration and slot calls go through send, which has
 * baseFor compare the given wall with the endpoint set, adds the kept certificate and logs why an
 * unusable body will read as {}. The mutex covers the endpoint and the client's identity and is
 * released before a request goes out, so a slow wall does not hold up setEndpoint or the getters.
 * Until setEndpoint has given a host, calls for target() end without a request.
 */
#include "wall/wall_api_client.h"

#include <nlohmann/json.hpp>

#include "diagnostics/cert_pin_store.h"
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

// Host and port change under one lock, so target() and endpoint() see a matching pair; calling
// host() and then port() can straddle a switch.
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

WallTarget WallApiClient::target() const {
  std::lock_guard<std::mutex> lock(mu_);
  WallTarget wall;
  wall.host = host_;
  wall.port = port_;
  return wall;
}

std::string WallApiClient::baseFor(const WallTarget& wall, const char* what) const {
  if (wall.host.empty()) return {};
  {
    // Under the lock a switch of the endpoint takes: a wall left since the
    // work was read gets nothing more, and the wall now set nothing of it.
    std::lock_guard<std::mutex> lock(mu_);
    // Both hosts are canonicalised, so two spellings of one host can match, but the ports are
    // compared as they are. After setEndpoint(host, 0) the stored port is 8443, so a wall carrying
    // port 0 does not match.
    if (canonicalHost(host_) == canonicalHost(wall.host) && port_ == wall.port)
      return "https://" + urlHost(wall.host) + ":" + std::to_string(wall.port);
  }
  logLine("http", std::string(what) + " for " + urlHost(wall.host) + ":" + std::to_string(wall.port) +
                      " not sent: another wall is in use now");
  return {};
}

HttpResponse WallApiClient::send(const WallTarget& wall, const std::string& method,
                                 const std::string& path, const std::vector<std::string>& headers,
                                 const std::string& body, HttpRequestOptions options,
                                 const std::string& logPath) const {
  // A path with a request id in it comes with a logPath, which replaces it both in the refusal
  // line and in the URL given for logging; a new caller with such a path must pass one too.
  const std::string base = baseFor(wall, (logPath.empty() ? path : logPath).c_str());
  // The parsers turn this empty response into a record with ok false, or into the status "error"
  // for a join poll.
  if (base.empty()) return {};
  if (!logPath.empty()) options.urlForLog = base + logPath;
  options.keptCertSha256 = wall.pin;
  return screened(httpRequest(method, base + path, headers, body, options));
}

AuthResponse WallApiClient::authWithPin(const WallTarget& wall, const std::string& pin) {
  // clientId() and clientLabel() lock mu_ one after the other, so this must run with the mutex
  // free: std::mutex is not recursive. Reading the label here lets a rename show in the next
  // request.
  const nlohmann::json body = {{"clientId", clientId()}, {"clientLabel", clientLabel()}, {"pin", pin}};
  return parseAuthResponse(send(wall, "POST", "/api/source-auth", {}, compact(body)));
}

AuthResponse WallApiClient::authTrusted(const WallTarget& wall) {
  const nlohmann::json body = {{"clientId", clientId()}, {"clientLabel", clientLabel()}};
  return parseAuthResponse(send(wall, "POST", "/api/source-trusted-auth", {}, compact(body)));
}

AuthResponse WallApiClient::checkSession(const WallTarget& wall) {
  AuthResponse refused;
  refused.error = "invalid_token";
  // The token goes into the header line as it is, with no escaping, so this test has to come
  // before the line is built.
  if (!isCookieValue(wall.token)) {
    logLine("auth", "session check not sent: the session token holds characters a cookie cannot carry");
    refused.message = "The session token cannot be sent.";
    return refused;
  }
  if (wall.pin.empty()) {
    logLine("auth", "session check not sent: no certificate is kept for the wall");
    refused.message = "No certificate is kept for the wall.";
    return refused;
  }
  const std::vector<std::string> headers = {std::string("Cookie: ") + kSessionCookie + "=" + wall.token};
  return parseAuthResponse(send(wall, "GET", "/api/source-session", headers, {}));
}

JoinRequestResponse WallApiClient::requestJoin(const WallTarget& wall) {
  const nlohmann::json body = {{"clientId", clientId()}, {"clientLabel", clientLabel()}};
  return parseJoinRequestResponse(send(wall, "POST", "/api/source-request-join", {}, compact(body)));
}

JoinStatus WallApiClient::joinStatus(const WallTarget& wall, const std::string& requestId) {
  HttpRequestOptions options;
  options.receiveTimeoutMs = kJoinStatusReceiveMs;
  return parseJoinStatus(send(wall, "GET", "/api/source-join-status/" + percentEncodePathSegment(requestId),
                              {}, {}, options, std::string("/api/source-join-status/") + kRedactedId));
}

void WallApiClient::cancelJoin(const WallTarget& wall, const std::string& requestId) {
  send(wall, "POST", "/api/source-join-cancel/" + percentEncodePathSegment(requestId), {}, {}, {},
       std::string("/api/source-join-cancel/") + kRedactedId);
}

SourceConfig WallApiClient::fetchSourceConfig(const WallTarget& wall) {
  // Ending here spares a log line: without a host, send would give status 0 and the check below
  // would report "source-config http 0".
  if (wall.host.empty()) return {};
  const HttpResponse response = send(wall, "GET", "/api/source-config", {}, {});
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
  // Set last, so ok true means both a 200 answer and an endpoint that passed the check; the parser
  // leaves it alone.
  config.ok = true;
  return config;
}

bool WallApiClient::isReachable() {
  // One locked read gives the URL and hasHost together. No WallTarget is involved, so there is
  // nothing for baseFor to compare.
  const Endpoint ep = endpoint();
  if (!ep.hasHost) return false;
  return httpRequest("GET", ep.baseUrl + "/api/source-config", {}, {}, HttpRequestOptions{}).status ==
         200;
}

SlotReservation WallApiClient::reserveSlot(const WallTarget& wall, const std::string& streamId,
                                           const std::string& sourceType) {
  const nlohmann::json body = {{"clientId", clientId()}, {"sourceType", sourceType}, {"streamId", streamId}};
  return parseSlotReservation(send(wall, "POST", "/api/reserve-slot", {}, compact(body)));
}

void WallApiClient::releaseSlot(const WallTarget& wall, const std::string& streamId) {
  const nlohmann::json body = {{"clientId", clientId()}, {"streamId", streamId}};
  send(wall, "POST", "/api/release-slot", {}, compact(body));
}

bool WallApiClient::startClockSync(const WallTarget& wall) {
  // ServerClock takes a base URL, not a WallTarget, so this goes past send and must itself check
  // that the wall is still the one set.
  const std::string base = baseFor(wall, "/api/server-time");
  if (base.empty()) return false;
  return ServerClock::start(base, 3600, 5);
}

}  // namespace halvit
