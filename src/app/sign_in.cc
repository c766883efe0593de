// Signing in to the wall: PIN, trusted machine, join requests with their
// approval poll, sign-out and the discovery site key.
//
// No wall call is made with authMutex_ held; each command takes it only
// around its own reads and writes, so the last writer's state stands.
#include <chrono>
#include <thread>

#include "app/app_controller.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "wall/protected_files.h"

namespace halvit {

namespace {

// A wall that answers a status poll at once must not be polled in a loop.
constexpr auto kJoinPollSpacing = std::chrono::seconds(1);
constexpr auto kJoinPauseStep = std::chrono::milliseconds(50);
constexpr int kJoinMissLimit = 3;

UiText pinRefusalText(const AuthResponse& r) {
  if (r.error == "invalid_pin") return pageText("Incorrect PIN");
  if (!r.message.empty()) return UiText(r.message, nlohmann::json::object());
  if (!r.error.empty()) return UiText(r.error, nlohmann::json::object());
  return UiText("Login failed ({status})", {{"status", std::to_string(r.httpStatus)}});
}

UiText trustedRefusalText(const AuthResponse& r) {
  if (r.error == "not_trusted") return pageText("This machine isn't on the trusted list");
  if (!r.message.empty()) return UiText(r.message, nlohmann::json::object());
  return pageText("Login failed");
}

UiText joinRefusalText(const JoinRequestResponse& r) {
  if (!r.message.empty()) return UiText(r.message, nlohmann::json::object());
  if (!r.error.empty()) return UiText(r.error, nlohmann::json::object());
  return pageText("Request failed");
}

UiText joinOutcomeText(const std::string& status) {
  if (status == "denied") return pageText("Request denied by operator");
  if (status == "expired") return pageText("Request expired");
  if (status == "canceled") return {};
  return pageText("Lost connection to the Halvit Deck System");
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

TokenWall AppController::currentWallLocked() const {
  TokenWall wall{controlHost_, controlPort_, {}};
  if (configured_) wall.systemId = sourceConfig_.systemId;
  return wall;
}

std::string AppController::sessionTokenForCurrentWallLocked() const {
  // A sign-in kept over another certificate than the wall in use holds is
  // not that wall's.
  return signInHeldBack_ ? std::string() : signIns_.tokenFor(currentWallLocked());
}

std::string AppController::sessionTokenForCurrentWall() const {
  std::lock_guard<std::mutex> lock(authMutex_);
  return sessionTokenForCurrentWallLocked();
}

void AppController::matchTokenToWallLocked() {
  if (authState_ == authing || authState_ == awaitingApproval) return;
  authState_ = sessionTokenForCurrentWallLocked().empty() ? unauth : authed;
}

void AppController::acceptSessionLocked(const std::string& token, const std::string& label,
                                        const TokenWall& issuer) {
  // The token is the sign-in of the wall that issued it, kept at its
  // address beside every other wall's; a wall chosen while the request ran
  // keeps its own sign-in and state.
  // Kept over the certificate the wall that issued it is held to.
  const std::string certificate =
      certPinStore()->find(issuer.host).value_or(presentedCertificate(issuer.host, issuer.port));
  const bool kept = signIns_.keep(issuer, token, certificate, currentWallLocked());
  if (isTokenWall(issuer, currentWallLocked())) {
    if (!label.empty()) {
      clientLabel_ = label;
      wallApi_.setClientLabel(label);
    }
    signInHeldBack_ = false;
    authState_ = authed;
    authError_.clear();
    signedOutNotice_.clear();
  } else {
    // The wall in use is signed in only with a token kept for it.
    matchTokenToWallLocked();
  }
  const std::string path = protectedFilePath(kSignInsFileName);
  if (kept)
    logLine("auth", "session token persisted: " + path);
  else
    logToUi("error", fillPageText("FAILED to persist session token at {path}", {{"path", path}}));
}

void AppController::finishSignInAttempt(const WallTarget& asked) {
  // An answer of a wall left since is kept as its sign-in, and that is all.
  if (!sameWall(asked)) {
    publishAuth();
    return;
  }
  pinSystemIdentity();
  bool signedIn;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    signedIn = authState_ == authed;
  }
  if (signedIn) startRestoreOnce();
  publishAuth();
}

void AppController::signIn(const std::function<AuthResponse(const WallTarget&)>& call,
                           const std::function<UiText(const AuthResponse&)>& refusalText) {
  TokenWall wall;
  WallTarget target;  // the wall asked, read with the issuer
  bool refused;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    // A wall speaking another protocol cannot be signed in to.
    refused = !protocolError_.empty();
    if (!refused) {
      authState_ = authing;
      authError_.clear();
      attemptError_.clear();
      wall = currentWallLocked();
      target = wallInUseLocked();
    }
  }
  publishAuth();
  if (refused) return;
  const AuthResponse answer = call(target);
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (answer.ok) {
      acceptSessionLocked(answer.token, answer.clientLabel, wall);
    } else if (sameWallLocked(target)) {
      // A refusal is the wall asked's: another wall chosen meanwhile shows its own state.
      authState_ = unauth;
      authError_ = refusalText(answer);
    }
  }
  // Shown as soon as the token is stored, not after pinning and the
  // restore's start.
  if (answer.ok) publishAuth();
  finishSignInAttempt(target);
}

void AppController::login(const std::string& pin) {
  signIn([this, &pin](const WallTarget& wall) { return wallApi_.authWithPin(wall, pin); },
         pinRefusalText);
}

void AppController::loginTrusted() {
  signIn([this](const WallTarget& wall) { return wallApi_.authTrusted(wall); }, trustedRefusalText);
}

void AppController::requestJoin() {
  bool refused;
  TokenWall wall;  // the wall asked; an approval's token belongs to it
  WallTarget target;  // the same, as its requests are sent
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    refused = !protocolError_.empty();
    wall = currentWallLocked();
    target = wallInUseLocked();
  }
  if (refused) {
    publishAuth();
    return;
  }
  const JoinRequestResponse request = wallApi_.requestJoin(target);
  bool asked;  // the wall asked is still the one in use
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    asked = sameWallLocked(target);
    if (asked && !request.ok) {
      authState_ = unauth;
      authError_ = joinRefusalText(request);
    } else if (asked) {
      authState_ = awaitingApproval;
      pendingJoinRequestId_ = request.requestId;
      pendingJoinWall_ = target;
      authError_.clear();
      joinPolling_ = true;
    }
  }
  // Left before the wall answered: the request is withdrawn there.
  if (!asked && request.ok) withdrawJoin(target, request.requestId);
  if (!asked || !request.ok) {
    publishAuth();
    return;
  }
  publishAuth();

  int misses = 0;
  bool decided = false;  // the wall gave its last answer to the request
  auto nextPoll = std::chrono::steady_clock::now();
  while (joinPolling_.load() && !shuttingDown_.load()) {
    // At least a second from one poll's start to the next, however fast the
    // wall answers; a cancel or shutdown ends the pause.
    while (std::chrono::steady_clock::now() < nextPoll && joinPolling_.load() &&
           !shuttingDown_.load())
      std::this_thread::sleep_for(kJoinPauseStep);
    if (!joinPolling_.load() || shuttingDown_.load()) break;
    nextPoll = std::chrono::steady_clock::now() + kJoinPollSpacing;

    const JoinStatus status = wallApi_.joinStatus(target, request.requestId);
    const bool approved = status.status == "approved" && !status.token.empty();
    // Another wall chosen meanwhile keeps its own state; the request is
    // withdrawn below.
    if (!approved && !sameWall(target)) break;
    if (status.status == "pending") {
      misses = 0;
      continue;
    }
    if (status.status == "error" && ++misses < kJoinMissLimit) continue;
    if (status.status == "error") wallApi_.cancelJoin(target, request.requestId);

    decided = true;
    {
      std::lock_guard<std::mutex> lock(authMutex_);
      if (approved) {
        acceptSessionLocked(status.token, status.clientLabel, wall);
      } else if (sameWallLocked(target)) {
        authState_ = unauth;
        authError_ = joinOutcomeText(status.status);
      }
      joinPolling_ = false;
    }
    if (approved) publishAuth();  // at once, as for a PIN
  }
  // Left while waiting: the request is withdrawn where it waits, unless
  // leaving withdrew it already, and no other wall hears of it.
  if (!decided && !sameWall(target) && takePendingJoin(request.requestId)) withdrawJoin(target, request.requestId);
  finishSignInAttempt(target);
}

std::pair<WallTarget, std::string> AppController::takeJoinOfWallLeftLocked() {
  std::pair<WallTarget, std::string> join;
  if (authState_ != awaitingApproval || pendingJoinRequestId_.empty() || !sameWallLocked(pendingJoinWall_))
    return join;
  join = {pendingJoinWall_, pendingJoinRequestId_};
  pendingJoinRequestId_.clear();
  return join;
}

bool AppController::takePendingJoin(const std::string& requestId) {
  std::lock_guard<std::mutex> lock(authMutex_);
  if (requestId.empty() || pendingJoinRequestId_ != requestId) return false;
  pendingJoinRequestId_.clear();
  return true;
}

void AppController::withdrawJoin(const WallTarget& wall, const std::string& requestId) {
  std::string clientId;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    clientId = clientId_;
    label = clientLabel_;
  }
  // The API client now points at the wall in use: this one goes to the wall asked.
  WallApiClient asked(clientId, label);
  asked.setEndpoint(wall.host, wall.port);
  asked.cancelJoin(wall, requestId);
}

void AppController::cancelJoin() {
  std::string id;
  WallTarget asked;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    id = pendingJoinRequestId_;
    pendingJoinRequestId_.clear();
    asked = pendingJoinWall_;
    // A sign-in kept for the wall in use is not the request's to end.
    if (authState_ != authed) authState_ = unauth;
    authError_.clear();
  }
  joinPolling_ = false;
  // The wall asked ends the poll still held for the request, also once it
  // was left; no other wall hears of it.
  if (!id.empty()) withdrawJoin(asked, id);
  publishAuth();
}

bool AppController::endSession(const UiText& notice, const WallTarget* sentTo,
                               const std::string& warning) {
  {
    // Decided and done under the lock a switch takes: the sign-in ended is
    // the one the answer was about, or none.
    std::lock_guard<std::mutex> lock(authMutex_);
    if (sentTo && !stillInUseLocked(*sentTo)) return false;
    // The sign-in of the wall in use alone: every other wall keeps its own.
    // (A sign-in held back is another wall's, and stays.)
    if (!sessionTokenForCurrentWallLocked().empty()) signIns_.forget(currentWallLocked());
    authState_ = unauth;
    authError_.clear();
    signedOutNotice_ = notice;
  }
  if (!warning.empty()) logToUi("warn", warning);
  parkSources();
  return true;
}

void AppController::logout() {
  endSession({});
  logToUi("info", pageText("signed out - sources saved for this Halvit Deck System"));
  publishAuth();
  publishState();
}

void AppController::setSiteKey(const std::string& siteKey) {
  const std::string key = trimmed(siteKey);
  if (key.empty()) {
    deleteProtectedFile(kSiteKeyFileName);
    logLine("discovery", "site key cleared");
  } else {
    logLine("discovery", writeProtectedFile(kSiteKeyFileName, key)
                             ? "site key set"
                             : "WARNING could not store the site key");
  }
  publishAuth();
}

}  // namespace halvit
