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
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (authState_ != authed) return;
  }
  bool expected = false;
  if (!restoreArmed_.compare_exchange_strong(expected, true)) return;
  const std::int64_t generation = ++restoreGeneration_;
  restoring_ = true;
  publishState();
  if (!runWorker([this, generation] { restoreWorker(generation); })) restoring_ = false;
}

void AppController::restoreWorker(std::int64_t generation) {
  bool configured;
  bool signedIn;
  std::string host;
  int port;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    configured = configured_;
    signedIn = authState_ == authed;
    host = controlHost_;
    port = controlPort_;
  }
  // The wall signed in to is the one the next start goes back to, also when
  // its address came from the command line rather than the address box.
  if (signedIn && !host.empty())
    updateClientSettings([&](ClientSettings& s) {
      s.lastHost = host;
      s.controlPort = port;
    });
  bool answered = configured;
  if (!configured) {
    const SourceConfig config = wallApi_.fetchSourceConfig();
    answered = config.ok;
    if (config.ok) {
      std::lock_guard<std::mutex> lock(authMutex_);
      adoptSourceConfigLocked(config);
    }
    const bool compatible = checkServerProtocol(config);
    if (!compatible)
      publishAuth();
    else if (config.ok)
      publishCodecs();
  }
  // Signed out meanwhile: the sign-out ended this restore.
  if (restoreGeneration_.load() != generation) return;
  // The sources' signaling carries the token: only to the kept certificate.
  if (!answered || !holdWallToKeptPin()) {
    if (restoreGeneration_.load() == generation) {
      restoreArmed_ = false;
      restoring_ = false;
      publishState();
    }
    return;
  }
  restoreSavedListOfCurrentWall();
  if (restoreGeneration_.load() == generation) {
    restoring_ = false;
    publishState();
  }
}

}  // namespace halvit
