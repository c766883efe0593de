/*
 * Turns the progress and results of a LAN search into the JSON events sent to the UI. Progress
 * events carry only a state and an empty system list; the done event adds the found systems and
 * the run's counters. discoveryDoneEvent passes each result through discoveredSystemJson and keeps
 * their order.
 */
#include "app/discovery_event.h"

#include "diagnostics/ui_text.h"

namespace halvit {

using json = nlohmann::json;

json discoveryProgressEvent(const std::string& state) {
  return {{"event", "discovery"}, {"state", state}, {"systems", json::array()}};
}

json discoveredSystemJson(const DiscoveredSystem& system) {
  json endpoints = json::array();
  for (const auto& e : system.endpoints)
    endpoints.push_back({{"host", e.host},
                         {"port", e.port},
                         {"scheme", e.scheme},
                         {"routable", e.routable},
                         {"loopback", e.loopback}});
  // identityUnverified needs both conditions: paired with an invalid signature gives true, while
  // an unpaired system gives false whatever its signature.
  json entry = {{"systemId", system.systemId},
                {"systemName", system.systemName},
                {"displayName", system.displayName()},
                {"site", system.site},
                {"hostname", system.hostname},
                {"baseUrl", system.baseUrl()},
                {"status", system.status},
                {"pinRequired", system.pinRequired},
                {"joinRequests", system.joinRequests},
                {"certSha256", system.certSha256},
                {"paired", system.paired},
                {"signaturePresent", system.signaturePresent},
                {"signatureValid", system.signatureValid},
                {"duplicateIdConflict", system.duplicateIdConflict},
                // A paired wall whose offer did not verify may be an impostor.
                {"identityUnverified", system.paired && !system.signatureValid},
                {"endpoints", std::move(endpoints)},
                {"certNames", system.certNames}};
  // The first endpoint doubles as the top-level host and port. A system without endpoints has
  // neither key, so a reader must not count on them.
  if (!system.endpoints.empty()) {
    entry["host"] = system.endpoints.front().host;
    entry["port"] = system.endpoints.front().port;
  }
  return entry;
}

json discoveryDoneEvent(const DiscoveryResult& result) {
  json systems = json::array();
  for (const auto& s : result.systems) systems.push_back(discoveredSystemJson(s));
  json event = {{"event", "discovery"},
                {"state", "done"},
                {"systems", std::move(systems)},
                {"interfaces", result.interfaces},
                {"probesSent", result.probesSent},
                {"offersReceived", result.offersReceived},
                {"offersRejected", result.offersRejected}};
  // A failed run still has the state "done" and keeps its systems and counters; the error key is
  // what tells it from a successful one.
  if (result.failed) event["error"] = UiText(result.error, json::object()).toJson();
  return event;
}

}  // namespace halvit
