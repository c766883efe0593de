#pragma once
// Reading the wall server's answers. Every field has a default and a field
// of the wrong JSON type counts as absent, so no answer can make these fail.
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/http_client.h"
#include "wall/wall_api_records.h"

namespace halvit {

// The body as a JSON object; anything else (not JSON, an array, a string,
// empty, or nested deeper or holding more values than any answer of the
// wall's: see json_shape.h) is an empty object.
nlohmann::json parseJsonBody(const std::string& body);

AuthResponse parseAuthResponse(const HttpResponse& response);
JoinRequestResponse parseJoinRequestResponse(const HttpResponse& response);
// The HTTP status is not looked at: a long poll may end in any status.
JoinStatus parseJoinStatus(const HttpResponse& response);
// The fields of a 200 answer's body (`ok` is left to the caller).
SourceConfig parseSourceConfig(const nlohmann::json& body);
// Why the signaling endpoint a configuration names cannot be dialled (a port
// outside 1..65535, a path that is not printable ASCII starting with "/"),
// or empty when it can. The path goes into the upgrade's request line.
std::string signalingEndpointProblem(const SourceConfig& config);
SlotReservation parseSlotReservation(const HttpResponse& response);

}  // namespace halvit
