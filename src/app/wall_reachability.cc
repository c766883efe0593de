// Whether the wall's server answers: changed by the connection checks and by
// slot requests, reported to the user once per change.
#include "app/app_controller.h"
#include "diagnostics/page_text.h"

namespace halvit {

void AppController::setWallReachable(bool reachable) {
  if (wallReachable_.exchange(reachable) == reachable) return;
  logToUi("info", reachable
                      ? pageText("Halvit Deck System connected")
                      : pageText("Halvit Deck System connection lost - reconnecting every 5s"));
  // Sources backed off while the wall was away are due again now, not
  // minutes later.
  if (reachable) kickAutoRecovery();
  publishState();
}

}  // namespace halvit
