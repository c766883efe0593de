// Which saved list in "sessions.json" belongs to the wall the controller is
// connected to: the list of its address, as its pin and sign-in are kept,
// else "local"; and the carrying over of the wall's list kept at another
// address, or under the system id an earlier version kept it by, only to
// the wall proven to be that one.
#include <algorithm>

#include "app/app_controller.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "wall/client_settings.h"
#include "wall/host_port.h"
#include "wall/wall_identity.h"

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

void AppController::carryListOfWallLocked(const std::string& shown, const std::string& claimed,
                                          const ClientSettings& settings) {
  const std::string scope = addressScope(controlHost_, controlPort_);
  const std::string hostHint = controlHost_ + ":" + std::to_string(controlPort_);
  if (shown.empty() || savedEntryCount(scope) > 0) return;
  const auto address = [](const std::string& host, int port) {
    return urlHost(printableText(host)) + ":" + std::to_string(port);
  };
  const std::string here = address(controlHost_, controlPort_);
  // The lists this wall is proven to own, with where they were kept.
  std::vector<std::pair<std::string, std::string>> proven;
  // Its own list, kept at an address where it was met before (it moved, or
  // was reached under another name).
  for (const KnownSystem& same : wallsProvenSame(settings, controlHost_, controlPort_, claimed, shown)) {
    const std::string other = addressScope(same.host, same.port);
    if (savedEntryCount(other) > 0) proven.emplace_back(other, address(same.host, same.port));
  }
  // Lists an earlier version kept under a system id, last used at this
  // address: the wall's own when a wall of that id was kept with this very
  // certificate, or when none of that id was kept with any and it names it.
  // (Read before this wall's own entry is written: that one says only what
  // it names now.)
  for (const std::string& other : savedScopesForHost(hostHint, scope)) {
    if (!isSystemIdScope(other)) continue;
    bool keptWithThis = false;
    bool keptAtAll = false;
    for (const KnownSystem& k : settings.knownSystems) {
      if (k.systemId != other || normalizeCertFingerprint(k.certSha256).empty()) continue;
      keptAtAll = true;
      keptWithThis = keptWithThis || normalizeCertFingerprint(k.certSha256) == shown;
    }
    if (keptWithThis || (other == claimed && !keptAtAll)) {
      proven.emplace_back(other, "");
    } else if (other == claimed) {
      // A wall naming the id of a wall kept with another certificate is
      // not that wall: nothing saved for it comes here.
      logToUi("warn",
              fillPageText("The wall at {address} calls itself {id}, but {id} was kept with another certificate, "
                           "so none of the sources saved for {id} were restored to it.",
                           {{"address", here}, {"id", printableExcerpt(claimed, 64)}}));
    }
  }
  if (proven.size() > 1) {
    std::string names;
    for (const auto& other : proven) names += (names.empty() ? "" : ", ") + other.first;
    logToUi("warn", fillPageText("more than one saved source list was last used at {host} ({names}) - "
                                 "not adopting any automatically",
                                 {{"host", hostHint}, {"names", names}}));
    return;
  }
  if (proven.empty() || !moveSavedSources(proven[0].first, scope)) return;
  const std::string count = std::to_string(savedEntryCount(scope));
  if (!proven[0].second.empty())
    logToUi("info", UiText(pageText("The wall at {address} calls itself {id} and showed the certificate kept for it "
                                    "at {previous}, so it is that wall: its {count} saved source(s) came with it."),
                           {{"address", here},
                            {"id", printableExcerpt(claimed, 64)},
                            {"previous", proven[0].second},
                            {"count", count}}));
  else if (proven[0].first != claimed)
    // A list of an earlier identity of this wall.
    logToUi("info", fillPageText("the Halvit Deck System at {host} has a new identity - carried over "
                                 "{count} saved source(s) from its previous one",
                                 {{"host", hostHint}, {"count", count}}));
}

}  // namespace halvit
