// What a running session reports from its own threads: the wall removed the
// stream, the capture ended, the wall refused the token or the protocol.
// Each arrives on a worker of its own. Their handling (parking, recovery,
// sign-out) is not built yet; the user is told what happened.
#include "app/app_controller.h"

namespace halvit {

void AppController::onSourceRemovedOnWall(const std::string& streamId) {
  notAvailableYet("handling the removal of " + streamId + " on the wall");
}

void AppController::onSourceLost(const std::string& streamId) {
  notAvailableYet("recovering the lost source " + streamId);
}

void AppController::onAuthError(const std::string& reason) {
  notAvailableYet("handling the wall's sign-in refusal (" + reason + ")");
}

void AppController::onProtocolError(const std::string& reason, const std::string&) {
  notAvailableYet("handling the wall's protocol refusal (" + reason + ")");
}

}  // namespace halvit
