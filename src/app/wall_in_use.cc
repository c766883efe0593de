// The wall in use, read once for a piece of work: every request, restore
// step and session start made for it goes to that wall, and whatever comes
// back acts only while it is still the wall in use.
#include "app/app_controller.h"
#include "diagnostics/cert_pin_store.h"

namespace halvit {

WallTarget AppController::wallInUseLocked() const {
  WallTarget wall = wallApi_.target();
  wall.host = canonicalHost(wall.host);
  wall.choice = wallChoice_;
  // The token goes with the API only while the API's wall is the one the
  // sign-in is kept for ("setSignal" can point the sources elsewhere).
  if (wall.host == canonicalHost(controlHost_) && wall.port == controlPort_)
    wall.token = sessionTokenForCurrentWallLocked();
  return wall;
}

WallTarget AppController::wallInUse() const {
  std::lock_guard<std::mutex> lock(authMutex_);
  return wallInUseLocked();
}

WallTarget AppController::settledWallInUse() {
  std::lock_guard<std::mutex> switching(wallSwitchMutex_);
  return wallInUse();
}

bool AppController::sameWallLocked(const WallTarget& wall) const {
  const WallTarget now = wallInUseLocked();
  return now.choice == wall.choice && now.host == wall.host && now.port == wall.port;
}

bool AppController::sameWall(const WallTarget& wall) const {
  std::lock_guard<std::mutex> lock(authMutex_);
  return sameWallLocked(wall);
}

bool AppController::stillInUseLocked(const WallTarget& wall) const {
  const WallTarget now = wallInUseLocked();
  return now.choice == wall.choice && now.host == wall.host && now.port == wall.port &&
         now.token == wall.token;
}

bool AppController::stillInUse(const WallTarget& wall) const {
  std::lock_guard<std::mutex> lock(authMutex_);
  return stillInUseLocked(wall);
}

}  // namespace halvit
