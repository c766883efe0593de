#pragma once
// The "discovery" event: the state of a LAN search and, once done, every wall
// it found with the addresses it answered on and how far its identity is
// trusted.
#include <string>

#include <nlohmann/json.hpp>

#include "wall/discovery_results.h"

namespace halvit {

// {"event":"discovery","state":state,"systems":[]} for "throttled" and "searching".
nlohmann::json discoveryProgressEvent(const std::string& state);
// The "done" event of a finished run, "error" only when it failed.
nlohmann::json discoveryDoneEvent(const DiscoveryResult& result);
// One entry of "systems".
nlohmann::json discoveredSystemJson(const DiscoveredSystem& system);

}  // namespace halvit
