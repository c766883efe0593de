// Device previews, stream previews with the transport statistics, and
// thumbnails of displays and windows.
#include "app/app_controller.h"

namespace halvit {

void AppController::startDevicePreviews() { notAvailableYet("startDevicePreviews"); }
// No device preview runs yet, so there is nothing to stop (the start of a
// device source and shutdown call this).
void AppController::stopDevicePreviews() {}
void AppController::refreshThumbnails() { notAvailableYet("refreshThumbnails"); }

void AppController::previewStatsLoop() { idleUntilStopped(previewStats_); }

}  // namespace halvit
