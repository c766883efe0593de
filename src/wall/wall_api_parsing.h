#pragma once
// Reading the wall server's answers. Every field has a default and a field
// of the wrong JSON type counts as absent, so no answer can make these fail.
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/http_client.h"
#include "wall/wall_api_records.h"

namespace halvit {

// The body as a JSON object; anything else (not JSON, an array, a string,
// empty) is an empty object.
nlohmann::json parseJsonBody(const std::string& body);

AuthResponse parseAuthResponse(const HttpResponse& response);
JoinRequestResponse parseJoinRequestResponse(const HttpResponse& response);
// The HTTP status is not looked at: a long poll may end in any status.
JoinStatus parseJoinStatus(const HttpResponse& response);
// The fields of a 200 answer's body (`ok` is left to the caller).
SourceConfig parseSourceConfig(const nlohmann::json& body);
SlotReservation parseSlotReservation(const HttpResponse& response);

}  // namespace halvit
