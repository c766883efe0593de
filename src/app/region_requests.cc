// Choosing the part of a display, window or camera picture to stream.
#include "app/app_controller.h"

namespace halvit {

void AppController::startAreaSelection(SourceOptions, std::string) {
  notAvailableYet("area selection");
}

}  // namespace halvit
