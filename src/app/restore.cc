// Saving the sources across restarts, restoring them after sign-in and
// recovering missing ones.
#include "app/app_controller.h"

namespace halvit {

void AppController::autoRecoveryLoop() { idleUntilStopped(autoRecovery_); }

}  // namespace halvit
