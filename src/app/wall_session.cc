// The connection to the wall: choosing its address and supervising the
// signed-in session.
#include "app/app_controller.h"

namespace halvit {

void AppController::connectToHost(const std::string&, int) { notAvailableYet("setControlHost"); }

void AppController::sessionSupervisorLoop() { idleUntilStopped(sessionSupervisor_); }

}  // namespace halvit
