// Finding walls on the local network for the UI.
#include "app/app_controller.h"

namespace halvit {

void AppController::discoverSystems() { notAvailableYet("discoverSystems"); }

}  // namespace halvit
