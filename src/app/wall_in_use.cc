// The wall in use, read once for a piece of work, and the rule that binds
// a wall to what it is sent and to what is kept for it:
//
//   What a wall receives, and what is kept for it, are bound to its address
//   and to the certificate kept for that address at the moment they are
//   sent or written.
//
// - Sent: every request, restore step and session start made for a wall
//   goes to that wall (WallTarget, read once here; the API client refuses
//   a wall no longer in use), and its token leaves only over the kept
//   certificate: holdWallToKeptPin below is the one check the session
//   check, the restore and every source's signaling pass, whoever started
//   the source. Whatever comes back acts only while it is still the wall
//   in use (sameWall, stillInUse).
// - Kept: a wall's sign-in is kept at its address (KeptSignIns), beside
//   every other wall's; its saved sources are kept under its address
//   (savedSourcesScope) and restored over its kept certificate. A system id
//   a wall claims names no list and no sign-in: a wall that claims another
//   wall's id gets nothing of that wall's (savedListOfWall).
#include "app/app_controller.h"
#include "diagnostics/cert_pin_store.h"
#include "wall/client_settings.h"
#include "wall/known_system_pins.h"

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

namespace {

// A pin for `host` (canonical) kept in the settings, where the next run finds it.
bool keptPinFor(const std::string& host) {
  const ClientSettings settings = loadClientSettings();
  for (const KnownSystem& known : settings.knownSystems)
    if (known.host == host && !normalizeCertFingerprint(known.certSha256).empty()) return true;
  for (const PinnedCertificate& pin : settings.pinnedCertificates)
    if (pin.host == host) return true;
  return false;
}

}  // namespace

bool AppController::holdWallToKeptPin(WallTarget& wall) {
  if (wall.host.empty()) return false;
  if (!keptPinFor(wall.host)) {
    // Re-paired, or never recorded: read without the token, the wall's
    // certificate is kept with its entry before the token goes to it.
    bool configured;
    {
      std::lock_guard<std::mutex> lock(authMutex_);
      configured = configured_ && sameWallLocked(wall);
    }
    if (!configured) {
      const SourceConfig config = wallApi_.fetchSourceConfig(wall);
      if (!config.ok) return false;
      std::lock_guard<std::mutex> lock(authMutex_);
      if (!adoptSourceConfigLocked(wall, config)) return false;
    }
    // The identity recorded is the wall in use's: only while that is `wall`.
    if (!sameWall(wall)) return false;
    pinSystemIdentity();
    if (!keptPinFor(wall.host)) {
      // No identity to keep it with: kept as the host's own pin, or held for
      // this run when the settings do not take it.
      const std::string shown = presentedCertificate(wall.host, wall.port);
      if (shown.empty()) return false;
      if (!KnownSystemPinStore(KnownSystemPinStore::FirstContact::kept).confirmWall(wall.host, shown).kept)
        certPinStore()->pinIfAbsent(wall.host, shown);
    }
  }
  // The one certificate the token may go over from here on.
  wall.pin = normalizeCertFingerprint(certPinStore()->find(wall.host).value_or(""));
  return !wall.pin.empty();
}

}  // namespace halvit
