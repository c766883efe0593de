// Finding walls on the local network for the sign-in screen: one discovery
// run per request, at most one every five seconds in the whole process.
#include "app/app_controller.h"
#include "app/discovery_event.h"
#include "app/ui_event.h"
#include "diagnostics/log.h"
#include "wall/discovery_client.h"
#include "wall/protected_files.h"

namespace halvit {

void AppController::discoverSystems() {
  const UiSender send = sender();
  // Nobody to tell: the run and its rate-limit slot are not spent.
  if (!send) return;
  if (!DiscoveryClient::tryStartRun()) {
    sendEvent(send, discoveryProgressEvent("throttled"));
    return;
  }
  sendEvent(send, discoveryProgressEvent("searching"));
  // Read afresh each time and never kept: an unreadable key means none.
  const DiscoveryResult result = DiscoveryClient::discover(0, "", readProtectedFile(kSiteKeyFileName));
  sendEvent(send, discoveryDoneEvent(result));
  logLine("discovery", "found " + std::to_string(result.systems.size()) + " system(s) via " +
                           std::to_string(result.interfaces) + " interface(s) (" +
                           std::to_string(result.probesSent) + " probes, " +
                           std::to_string(result.offersReceived) + " offers, " +
                           std::to_string(result.offersRejected) + " rejected" +
                           (result.offersDropped > 0 ? ", " + std::to_string(result.offersDropped) + " dropped" : "") +
                           ")");
}

}  // namespace halvit
