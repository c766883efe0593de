// The wall in use, read once for a piece of work, and the rule that binds
// a wall to what it is sent and to what is kept for it:
//
//   What is sent to a wall and kept for it (its token, its saved sources,
//   slot requests, session checks, signalling hellos) is bound to the
//   wall's address and to the certificate kept for that address. A record
//   keyed by what a wall says (its system id) never moves, removes or
//   replaces a certificate kept for an address; an identity conflict is
//   never a first contact; only the user changes what is trusted.
//
// - Sent: every request, restore step and session start made for a wall
//   goes to that wall (WallTarget, read once here; the API client refuses
//   a wall no longer in use), and its token leaves only over the kept
//   certificate: holdWallToKeptPin below is the one check the session
//   check, the restore and every source's signaling pass, whoever started
//   the source. Whatever comes back acts only while it is still the wall
//   in use (sameWall, stillInUse).
// - Kept: the certificate of an address is kept in that address's entry
//   (pinWallIdentity, one entry per address); a wall's sign-in is kept at
//   its address with the certificate it was kept over (KeptSignIns), and
//   its saved sources under its address (savedSourcesScope).
// - The same wall at another address: only the test of wallsProvenSame
//   (the id kept there, and the very certificate kept there) makes a wall
//   met at a new address or under another name the one kept elsewhere;
//   then its sign-in (recogniseWallLocked) and its saved list
//   (carryListOfWallLocked) come with it, and the page says so. A wall that names
//   another's id without its certificate gets nothing of it, and the page
//   says where it stays and why.
#include "app/app_controller.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "wall/client_settings.h"
#include "wall/host_port.h"
#include "wall/known_system_pins.h"
#include "wall/wall_identity.h"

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
bool keptPinFor(const ClientSettings& settings, const std::string& host) {
  for (const KnownSystem& known : settings.knownSystems)
    if (known.host == host && !normalizeCertFingerprint(known.certSha256).empty()) return true;
  for (const PinnedCertificate& pin : settings.pinnedCertificates)
    if (pin.host == host) return true;
  return false;
}

std::string addressText(const std::string& host, int port) {
  return urlHost(printableText(host)) + ":" + std::to_string(port);
}

// The certificates kept for walls that name `systemId`, newest first.
std::vector<std::string> certificatesKeptFor(const ClientSettings& settings, const std::string& systemId) {
  std::vector<std::string> certificates;
  if (systemId.empty()) return certificates;
  for (const KnownSystem& k : settings.knownSystems)
    if (k.systemId == systemId && !normalizeCertFingerprint(k.certSha256).empty())
      certificates.push_back(normalizeCertFingerprint(k.certSha256));
  return certificates;
}

}  // namespace

bool AppController::rePairedByUser(const ClientSettings& settings, const std::string& host, int port) {
  // Re-pairing is the user's alone: the address's entry with its certificate
  // emptied by hand, which the program itself never does.
  for (const KnownSystem& k : settings.knownSystems)
    if (k.host == host && k.port == port) return normalizeCertFingerprint(k.certSha256).empty();
  return false;
}

std::string AppController::signInKeptWith(const ClientSettings& settings, const KeptSignIn& signIn,
                                          const std::string& claimedId) {
  if (!signIn.certSha256.empty()) return signIn.certSha256;
  // Kept by an earlier version without its certificate: the one kept for
  // the wall that issued it, known by the id it named.
  const auto kept = certificatesKeptFor(settings, signIn.wall.systemId.empty() ? claimedId : signIn.wall.systemId);
  return kept.empty() ? std::string() : kept.front();
}

bool AppController::signInGoesOver(const ClientSettings& settings, const KeptSignIn& signIn,
                                   const std::string& certificate, const std::string& claimedId) {
  if (certificate.empty()) return false;
  if (rePairedByUser(settings, signIn.wall.host, signIn.wall.port)) return true;
  const std::string keptWith = signInKeptWith(settings, signIn, claimedId);
  return keptWith.empty() || keptWith == certificate;
}

void AppController::holdSignInBackLocked(const WallTarget& wall, const std::string& shown,
                                         const ClientSettings& settings) {
  const TokenWall address{wall.host, wall.port, {}};
  // Held to the certificate it was kept with from now on.
  if (const KeptSignIn* signIn = signIns_.at(address))
    signIns_.bind(address, signInKeptWith(settings, *signIn, sourceConfig_.systemId));
  signInHeldBack_ = true;
  if (authState_ == authed) authState_ = unauth;
  signedOutNotice_ = UiText(
      pageText("The wall at {address} showed a certificate other than the one its sign-in was kept with, so "
               "nothing was sent to it and no certificate was kept for it. If it is the same wall with a new "
               "certificate, sign in to it again."),
      {{"address", addressText(wall.host, wall.port)}});
  // Said once per certificate shown there.
  if (heldBackSaid_.insert(wall.host + "|" + std::to_string(wall.port) + "|" + shown).second)
    logToUi("warn", signedOutNotice_);
}

bool AppController::holdWallToKeptPin(WallTarget& wall) {
  if (wall.host.empty()) return false;
  const TokenWall address{wall.host, wall.port, {}};
  ClientSettings settings = loadClientSettings();
  if (!keptPinFor(settings, wall.host)) {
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
    // An identity conflict is never a first contact: the sign-in kept at
    // this address was kept over another certificate than the one shown.
    const std::string shown = presentedCertificate(wall.host, wall.port);
    bool heldBack = false;
    {
      std::lock_guard<std::mutex> lock(authMutex_);
      if (!sameWallLocked(wall)) return false;
      const KeptSignIn* signIn = signIns_.at(address);
      heldBack = signIn && !signInGoesOver(settings, *signIn, shown, sourceConfig_.systemId);
      if (heldBack) holdSignInBackLocked(wall, shown, settings);
    }
    if (heldBack) {
      publishAuth();
      return false;
    }
    // The identity recorded is the wall in use's: only while that is `wall`.
    if (!sameWall(wall)) return false;
    pinSystemIdentity();
    settings = loadClientSettings();
    if (!keptPinFor(settings, wall.host)) {
      // No identity to keep it with: kept as the host's own pin, or held for
      // this run when the settings do not take it.
      if (shown.empty()) return false;
      if (!KnownSystemPinStore(KnownSystemPinStore::FirstContact::kept).confirmWall(wall.host, shown).kept)
        certPinStore()->pinIfAbsent(wall.host, shown);
    }
  }
  // The one certificate the token may go over from here on.
  wall.pin = normalizeCertFingerprint(certPinStore()->find(wall.host).value_or(""));
  if (wall.pin.empty()) return false;
  if (wall.token.empty()) return true;
  std::lock_guard<std::mutex> lock(authMutex_);
  const KeptSignIn* signIn = signIns_.at(address);
  if (!signIn || !sameWallLocked(wall)) return false;
  if (!signInGoesOver(settings, *signIn, wall.pin, sourceConfig_.systemId)) {
    holdSignInBackLocked(wall, wall.pin, settings);
    return false;
  }
  // Kept over this certificate from now on (a re-pair's new one included),
  // and the sign-in used most recently.
  signIns_.bind(address, wall.pin);
  signIns_.use(address);
  return true;
}

void AppController::recogniseWallLocked(const WallTarget& wall) {
  const TokenWall here{controlHost_, controlPort_, sourceConfig_.systemId};
  signInHeldBack_ = false;
  const std::string claimed = sourceConfig_.systemId;
  // The certificate the wall is held to: its pin, else what it just showed.
  const std::string shown = normalizeCertFingerprint(
      certPinStore()->find(controlHost_).value_or(presentedCertificate(controlHost_, controlPort_)));
  if (shown.empty()) return;
  const ClientSettings settings = loadClientSettings();
  // The user re-paired the address: its sign-in goes with the certificate met
  // now, before anything records that certificate and ends the re-pair.
  if (signIns_.at(here) && rePairedByUser(settings, controlHost_, controlPort_)) signIns_.bind(here, shown);
  if (!signIns_.at(here)) {
    // Met at a new address or under another name: the same wall's sign-in
    // comes with it.
    for (const KnownSystem& same : wallsProvenSame(settings, controlHost_, controlPort_, claimed, shown)) {
      if (!signIns_.carry(TokenWall{same.host, same.port, {}}, here, shown)) continue;
      logToUi("info", UiText(pageText("The wall at {address} calls itself {id} and showed the certificate kept for "
                                      "it at {previous}, so it is that wall: its sign-in came with it."),
                             {{"address", addressText(controlHost_, controlPort_)},
                              {"id", printableExcerpt(claimed, 64)},
                              {"previous", addressText(same.host, same.port)}}));
      break;
    }
  }
  // Its saved list, as its sign-in.
  carryListOfWallLocked(shown, claimed, settings);
  if (const KeptSignIn* signIn = signIns_.at(here)) {
    if (!signInGoesOver(settings, *signIn, shown, claimed))
      holdSignInBackLocked(WallTarget{controlHost_, controlPort_}, shown, settings);
    else
      signIns_.noteSystemId(here);
    return;
  }
  // Nothing of its own here while walls elsewhere that name its id keep
  // theirs: where they stay, and why, said once per choice of this wall.
  if (toldWhereItStays_ == wallChoice_ || savedEntryCount(addressScope(controlHost_, controlPort_)) > 0) return;
  for (const KnownSystem& other : wallsNotProvenSame(settings, controlHost_, controlPort_, claimed, shown)) {
    const TokenWall there{other.host, other.port, {}};
    if (!signIns_.at(there) && savedEntryCount(addressScope(other.host, other.port)) == 0) continue;
    toldWhereItStays_ = wallChoice_;
    logToUi("warn", UiText(pageText("The wall at {address} calls itself {id}, but it did not show the certificate "
                                    "kept for it at {previous}, so the sign-in and sources kept there stay there."),
                           {{"address", addressText(controlHost_, controlPort_)},
                            {"id", printableExcerpt(claimed, 64)},
                            {"previous", addressText(other.host, other.port)}}));
    break;
  }
}

}  // namespace halvit
