// Saving the sources across restarts, restoring them after sign-in and
// recovering missing ones.
#include "app/app_controller.h"

namespace halvit {

// Nothing is restored yet: getState calls this without a word to the UI.
void AppController::startRestoreOnce() {}

void AppController::autoRecoveryLoop() { idleUntilStopped(autoRecovery_); }

}  // namespace halvit
