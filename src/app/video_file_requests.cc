// Video files: choosing, checking against the wall and re-encoding.
#include "app/app_controller.h"

namespace halvit {

void AppController::pickVideoFile() { notAvailableYet("pickVideoFile"); }
void AppController::probeVideoFile(const std::string&) { notAvailableYet("probeVideoFile"); }
void AppController::runTranscode(const std::string&, const std::string&) {
  notAvailableYet("transcodeVideoFile");
}

}  // namespace halvit
