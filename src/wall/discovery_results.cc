#include "wall/discovery_results.h"

#include "diagnostics/printable_text.h"
#include "wall/look_alike.h"
#include "wall/host_port.h"

namespace halvit {

namespace {

// A text that shows nothing (spaces, characters that draw nothing) names
// nothing: a wall so named is shown as one without a name.
bool shows(const std::string& text) { return !text.empty() && !lookAlikeKey(text).empty(); }

// The site and the name, each passed through `cut`.
template <class Cut>
std::string nameLine(const DiscoveredSystem& s, Cut cut) {
  std::string name = cut(shows(s.systemName) ? s.systemName : shows(s.hostname) ? s.hostname : "Halvit Deck System");
  if (shows(s.site)) name = cut(s.site) + " \u00b7 " + name;
  return name;
}

}  // namespace

std::string DiscoveredSystem::shownName() const {
  // A length after a cut is no part of the name a reader compares: two
  // names alike up to the cut look alike whatever follows.
  return nameLine(*this, [](std::string_view text) {
    const std::size_t shown = leadingCharactersBytes(text, kPeerTextChars);
    return std::string(text.substr(0, shown)) + (shown < text.size() ? "\u2026" : "");
  });
}

std::string DiscoveredSystem::displayName() const {
  // The offer's texts are cut as every peer text is: a name of thousands of
  // characters makes one line of a few hundred.
  std::string name = nameLine(*this, [](std::string_view text) { return textExcerpt(text); });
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
