#pragma once
// What the wall server's API calls return. Every record but JoinStatus
// carries the HTTP status (0 when no answer arrived) and the wall's texts.
#include <string>
#include <vector>

#include "stream/source_options.h"

namespace halvit {

// "/api/source-auth", "/api/source-trusted-auth" and "/api/source-session".
struct AuthResponse {
  bool ok = false;  // status 200 with a non-empty token
  std::string token;
  std::string clientId;
  std::string clientLabel;
  int httpStatus = 0;
  std::string error;  // from an answer other than 200: "invalid_pin", "not_trusted", ...
  std::string message;
};

// "/api/source-request-join".
struct JoinRequestResponse {
  bool ok = false;  // status 200 with a non-empty request id
  std::string requestId;
  std::string error;
  std::string message;
  int httpStatus = 0;
};

// "/api/source-join-status/<id>": "pending", "approved", "denied", "expired",
// "canceled", or "error" when the answer carried none.
struct JoinStatus {
  std::string status;
  std::string token;  // the three below only for "approved"
  std::string clientId;
  std::string clientLabel;
};

// One codec the wall decodes.
struct WallDecoder {
  std::string codec;  // lower case, never empty
  bool hardware = false;
  std::string backend;
  int maxWidth = 0;
  int maxHeight = 0;
};

// "/api/source-config"; a default record is also the answer to a request
// that was refused or not answered.
struct SourceConfig {
  bool ok = false;  // answered with status 200
  int signalingPort = 8443;
  std::string signalingPath = "/signal";
  bool signalingTls = true;
  std::vector<IceServerConfig> iceServers;  // never an entry with an empty url
  std::string codecDefault;
  bool pinRequired = true;
  bool joinRequestsEnabled = false;
  bool clientIsTrusted = false;
  int protocolVersion = 0;  // 0: not announced
  int protocolMinSupported = 0;
  std::string systemId;
  std::string discoveryPubKey;  // as the wall sent it
  bool wallDecodeKnown = false;
  std::vector<WallDecoder> wallDecoders;
};

// "/api/reserve-slot".
struct SlotReservation {
  bool ok = false;  // status 200 and "ok" true
  int retryAfterMs = 0;
  std::string reason;  // "slot_unavailable", ...
  std::string message;
  int httpStatus = 0;
};

}  // namespace halvit
