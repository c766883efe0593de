// What a running session reports from its own threads: the wall removed the
// stream or the capture ended (a refused token or protocol is handled with
// the wall connection, wall_session.cc). Each arrives on a worker of its
// own. Their handling (recovery) is not built yet; the user is told what
// happened.
#include "app/app_controller.h"

namespace halvit {

void AppController::onSourceRemovedOnWall(const std::string& streamId) {
  notAvailableYet("handling the removal of " + streamId + " on the wall");
}

void AppController::onSourceLost(const std::string& streamId) {
  notAvailableYet("recovering the lost source " + streamId);
}

}  // namespace halvit
