// Restoring the saved sources once per sign-in: the first caller after a
// sign-in (the sign-in itself, or "getState" for a sign-in kept from the last
// run) starts one worker; parking or a newer start makes an older worker's
// end harmless through the generation counter. The wall signed in to becomes
// the last one used.
#include <thread>

#include "app/app_controller.h"
#include "wall/client_settings.h"

namespace halvit {

void AppController::startRestoreOnce() {
  WallTarget wall;  // the wall signed in to, which the whole restore is for
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (authState_ != authed) return;
    wall = wallInUseLocked();
  }
  bool expected = false;
  if (!restoreArmed_.compare_exchange_strong(expected, true)) return;
  const std::int64_t generation = ++restoreGeneration_;
  restoring_ = true;
  publishState();
  if (!runWorker([this, generation, wall] { restoreWorker(generation, wall); })) restoring_ = false;
}

void AppController::restoreWorker(std::int64_t generation, WallTarget wall) {
  bool configured;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    configured = configured_ && sameWallLocked(wall);
  }
  // The wall signed in to is the one the next start goes back to, also when
  // its address came from the command line rather than the address box.
  if (!wall.host.empty() && sameWall(wall))
    updateClientSettings([&](ClientSettings& s) {
      s.lastHost = wall.host;
      s.controlPort = wall.port;
    });
  bool answered = configured;
  if (!configured) {
    const SourceConfig config = wallApi_.fetchSourceConfig(wall);
    {
      std::lock_guard<std::mutex> lock(authMutex_);
      answered = config.ok && adoptSourceConfigLocked(wall, config);
    }
    const bool compatible = checkServerProtocol(wall, config);
    if (!compatible)
      publishAuth();
    else if (answered)
      publishCodecs();
  }
  // Signed out meanwhile: the sign-out ended this restore.
  if (restoreGeneration_.load() != generation) return;
  // The sources' signaling carries the token: only to the kept certificate.
  if (!answered || !holdWallToKeptPin(wall) || !sameWall(wall)) {
    if (restoreGeneration_.load() == generation) {
      restoreArmed_ = false;
      restoring_ = false;
      publishState();
    }
    return;
  }
  // What the wall names over its kept certificate is what is kept for its
  // address (an id it changed, a key it was given).
  pinSystemIdentity();
  restoreSavedListOfWall(wall, generation);
  if (restoreGeneration_.load() == generation) {
    restoring_ = false;
    publishState();
  }
}

}  // namespace halvit
