#include "wall/discovery_results.h"

#include "diagnostics/printable_text.h"
#include "wall/host_port.h"

namespace halvit {

std::string DiscoveredSystem::displayName() const {
  // The offer's texts are cut as every peer text is: a name of thousands of
  // characters makes one line of a few hundred.
  std::string name = textExcerpt(!systemName.empty() ? systemName : !hostname.empty() ? hostname : "Halvit Deck System");
  if (!site.empty()) name = textExcerpt(site) + " \u00b7 " + name;
  if (duplicateNameConflict) {
    std::string detail = textExcerpt(hostname);
    if (!systemId.empty()) {
      if (!detail.empty()) detail += " \u00b7 ";
      detail += systemId.substr(0, distinguishingIdChars);
    }
    if (!detail.empty()) name += " (" + detail + ")";
  }
  return name;
}

std::string DiscoveredSystem::baseUrl() const {
  if (endpoints.empty()) return verified() || publicUrl.empty() ? std::string() : publicUrl;
  const DiscoveredEndpoint& best = endpoints.front();
  // Only the host and port are signed: a verified wall is reached over https
  // there, whatever an offer's unsigned scheme or public address says.
  if (verified()) return "https://" + urlHost(best.host) + ":" + std::to_string(best.port);
  if (!publicUrl.empty()) return publicUrl;
  return best.scheme + "://" + urlHost(best.host) + ":" + std::to_string(best.port);
}

}  // namespace halvit
