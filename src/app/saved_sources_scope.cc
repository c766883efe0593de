// Which saved list in "sessions.json" belongs to the wall the controller is
// connected to: its system id once known, else that of a known system at the
// same address, else the address itself, else "local".
#include "app/app_controller.h"
#include "diagnostics/cert_pin_store.h"
#include "wall/client_settings.h"

namespace halvit {

std::string AppController::savedSourcesScope(std::string* hostHint, std::uint64_t* choice) {
  std::string host;
  int port = 0;
  std::string systemId;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    host = controlHost_;
    port = controlPort_;
    if (configured_) systemId = sourceConfig_.systemId;
    if (choice) *choice = wallChoice_;
  }
  if (hostHint) *hostHint = host.empty() ? "" : host + ":" + std::to_string(port);
  if (!systemId.empty()) return systemId;
  if (host.empty()) return "local";
  // Known walls are keyed by the host's one form ("[::1]" and "::1" alike).
  const std::string key = canonicalHost(host);
  for (const KnownSystem& known : loadClientSettings().knownSystems)
    if (known.host == key && known.port == port && !known.systemId.empty())
      return known.systemId;
  return "host:" + host + ":" + std::to_string(port);
}

}  // namespace halvit
