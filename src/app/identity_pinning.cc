// Pinning the wall's discovery identity key after a sign-in, so that later
// discovery runs can verify the wall's signed offers.
#include <chrono>

#include "app/app_controller.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "wall/wall_identity.h"

namespace halvit {

void AppController::pinSystemIdentity() {
  SourceConfig config;
  std::string host;
  int port;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (authState_ != authed || !configured_) return;
    config = sourceConfig_;
    host = controlHost_;
    port = controlPort_;
  }
  if (config.systemId.empty() || config.discoveryPubKey.empty()) return;
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A signed-in wall may bring a new key, but only over the certificate
  // pinned for it: a wall claiming the id from another server keeps the old key.
  const WallIdentityPin pin =
      pinWallIdentity(config, host, port, nowMs, DifferentKey::replaceOverPinnedCertificate);
  const std::string shortId = config.systemId.substr(0, 8);
  if (pin.keyReplaced)
    logToUi(
        "warn",
        fillPageText("System {id} presented a different identity key than the one we had pinned. "
                     "Re-pinning because we authenticated successfully over TLS.",
                     {{"id", shortId}}));
  else if (pin.keyConflict)
    logToUi(
        "warn",
        fillPageText("System {id} presented a different identity key than the one we had pinned, "
                     "over a connection that did not show its pinned certificate - keeping "
                     "the pinned key.",
                     {{"id", shortId}}));
  else if (pin.certificateConflict)
    logToUi("warn",
            fillPageText("System {id} at {host} showed a different certificate than the one we had "
                         "pinned - its identity was not updated.",
                         {{"id", shortId}, {"host", host}}));
  if (!pin.saveProblem.empty())
    logToUi("error", fillPageText("System {id} could not be recorded in the settings: {problem}. Its "
                                  "certificate is held only until this program ends.",
                                  {{"id", shortId}, {"problem", pin.saveProblem}}));
  if (pin.recorded && pin.firstPairing)
    logLine("discovery", "paired with system " + shortId + " (identity key pinned)");
}

}  // namespace halvit
