// Watching the machine's memory and load for the "load" event.
#include "app/app_controller.h"

namespace halvit {

void AppController::systemMonitorLoop() { idleUntilStopped(systemMonitor_); }

}  // namespace halvit
