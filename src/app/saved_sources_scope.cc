// Which saved list in "sessions.json" belongs to the wall the controller is
// connected to: the list of its address, as its pin and sign-in are kept,
// else "local"; and the carrying over of a list an earlier version kept
// under the wall's system id, only to the wall proven to be that one.
#include <algorithm>

#include "app/app_controller.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "wall/client_settings.h"
#include "wall/host_port.h"

namespace halvit {

std::string AppController::savedSourcesScope(std::string* hostHint, std::uint64_t* choice) {
  std::string host;
  int port = 0;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    host = controlHost_;
    port = controlPort_;
    if (choice) *choice = wallChoice_;
  }
  if (hostHint) *hostHint = host.empty() ? "" : host + ":" + std::to_string(port);
  if (host.empty()) return "local";
  return addressScope(host, port);
}

SavedSystem AppController::savedListOfWall(const WallTarget& wall, const std::string& scope,
                                           const std::string& hostHint) {
  SavedSystem saved = loadSavedSystem(scope);
  if (hostHint.empty() || wall.pin.empty()) return saved;
  std::string claimed;  // the system id the wall names, read over its kept certificate
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (configured_ && sameWallLocked(wall)) claimed = sourceConfig_.systemId;
  }
  // The certificate each system was kept with.
  const ClientSettings settings = loadClientSettings();
  const auto keptCertificate = [&settings](const std::string& systemId) {
    for (const KnownSystem& known : settings.knownSystems)
      if (known.systemId == systemId) return normalizeCertFingerprint(known.certSha256);
    return std::string();
  };
  // A wall naming the id of a wall kept with another certificate is not
  // that wall: nothing saved for it comes here.
  const std::string claimedCertificate = claimed.empty() ? std::string() : keptCertificate(claimed);
  if (!claimedCertificate.empty() && claimedCertificate != wall.pin)
    logToUi("warn",
            fillPageText("The wall at {address} calls itself {id}, but {id} was kept with another certificate, "
                         "so none of the sources saved for {id} were restored to it.",
                         {{"address", urlHost(printableText(wall.host)) + ":" + std::to_string(wall.port)},
                          {"id", printableExcerpt(claimed, 64)}}));
  if (!saved.entries.empty()) return saved;

  // Lists an earlier version kept under a system id, last used at this address.
  std::vector<std::string> proven;
  for (const std::string& other : savedScopesForHost(hostHint, scope)) {
    if (!isSystemIdScope(other)) continue;
    const std::string certificate = keptCertificate(other);
    if (certificate == wall.pin || (certificate.empty() && other == claimed)) proven.push_back(other);
  }
  if (proven.size() > 1) {
    std::string names;
    for (const auto& other : proven) names += (names.empty() ? "" : ", ") + other;
    logToUi("warn", fillPageText("more than one saved source list was last used at {host} ({names}) - "
                                 "not adopting any automatically",
                                 {{"host", hostHint}, {"names", names}}));
    return saved;
  }
  if (proven.empty() || !moveSavedSources(proven[0], scope)) return saved;
  saved = loadSavedSystem(scope);
  // Its own list, now kept by its address; one of an earlier identity is said.
  if (proven[0] != claimed)
    logToUi("info",
            fillPageText("the Halvit Deck System at {host} has a new identity - carried over "
                         "{count} saved source(s) from its previous one",
                         {{"host", hostHint}, {"count", std::to_string(saved.entries.size())}}));
  return saved;
}

}  // namespace halvit
