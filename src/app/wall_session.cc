// The connection to the wall: choosing its address, watching it every five
// seconds, and what happens when the wall or a session ends the sign-in or
// speaks another protocol (the live sources are parked: saved and torn
// down, held on the wall as missing).
#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "app/wall_session.h"

#include "app/app_controller.h"
#include "app/saved_source_store.h"
#include "app/status_events.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/events.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "stream/protocol_version.h"
#include "stream/source_session.h"
#include "wall/client_settings.h"
#include "wall/host_key.h"
#include "wall/host_port.h"

namespace halvit {

namespace {

constexpr auto kSupervisorPeriod = std::chrono::seconds(5);

}  // namespace

UiText authErrorText(const std::string& reason) {
  if (reason == "expired_token")
    return pageText("Your session expired. Sign in again. Your sources are saved and will reconnect.");
  if (reason == "invalid_token" || reason == "session_rejected")
    return pageText(
        "Your saved sign-in is no longer valid on this Halvit Deck System. That usually means "
        "the system was reinstalled, or an operator reset all sessions. Please sign in again.");
  return UiText("Your session was ended by the Halvit Deck System ({reason}). Please sign in again.",
                {{"reason", reason}});
}

bool AppController::adoptSourceConfigLocked(const WallTarget& wall, const SourceConfig& config) {
  // Read from a wall left since: the wall in use keeps its own.
  if (!sameWallLocked(wall)) return false;
  // Answered over a certificate the pin accepts.
  certificateRefused_.clear();
  sourceConfig_ = config;
  configured_ = true;
  signalPort_ = config.signalingPort;
  recogniseWallLocked(wall);
  matchTokenToWallLocked();
  return true;
}

UiText AppController::unansweredText(const std::string& host, int port, std::uint64_t refusalsBefore) {
  bool refused;
  {
    std::lock_guard<std::mutex> lock(refusedMutex_);
    const auto it = lastRefusal_.find({host, port});
    refused = it != lastRefusal_.end() && it->second > refusalsBefore;
  }
  const auto pinned = refused ? certPinStore()->find(host) : std::nullopt;
  if (pinned) return refusedCertificateText(host, port, *pinned);
  // Settings that trust no first contact keep every unpinned wall away.
  if (UiText settings = settingsTrustText(); !settings.empty()) return settings;
  return UiText(pageText("The wall at {address} did not answer. Nothing was changed."),
                {{"address", urlHost(host) + ":" + std::to_string(port)}});
}

void AppController::connectToHost(const std::string& hostText, int port, const std::string& attempt, bool typed) {
  if (port < 1) port = WallApiClient::kDefaultPort;
  // Read by the one reader of addresses, what was typed as --host reads it;
  // its key keys the wall's pin, entry, token and saved list.
  const WallAddress read = readWallAddress(hostText, port, typed ? AddressText::typed : AddressText::hostMember);
  // Every request numbered, a refused one too: an answer to an earlier one
  // changes nothing once the user asked for something else.
  const std::uint64_t request = ++addressRequests_;
  if (!read.problem.empty()) {
    {
      std::lock_guard<std::mutex> lock(authMutex_);
      attemptHost_ = hostText;
      attemptPort_ = port;
      attemptError_ = addressProblemText(read, hostText);
      attemptId_ = attempt;
      ++attempts_;
      answeredAttempt_ = attempt;
    }
    publishAuth();
    return;
  }
  const std::string host = read.key;
  bool otherWall;
  std::string clientId;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    otherWall = host != controlHost_ || port != controlPort_;
    clientId = clientId_;
    label = clientLabel_;
  }
  const std::uint64_t refusalsBefore = refusals_.load();
  SourceConfig config;
  if (otherWall) {
    // The wall at hand stays, with its sign-in and its sources, until the
    // typed one answers as a wall: a mistyped address or a refused
    // certificate changes nothing, here or in the files.
    WallApiClient probe(clientId, label);
    probe.setEndpoint(host, port);
    config = probe.fetchSourceConfig();
    if (!config.ok) {
      // Another address chosen since: that one is answered.
      if (request != addressRequests_.load()) return;
      const UiText why = unansweredText(host, port, refusalsBefore);
      {
        std::lock_guard<std::mutex> lock(authMutex_);
        attemptHost_ = host;
        attemptPort_ = port;
        attemptError_ = why;
        attemptId_ = attempt;
        ++attempts_;
        answeredAttempt_ = attempt;
      }
      publishAuth();
      return;
    }
  }
  WallTarget wall;
  bool leaving;
  std::pair<WallTarget, std::string> joinLeft;
  {
    // One switch at a time, from the parking of the wall left to the new
    // endpoint: work read for the wall left finds it left at every step.
    std::lock_guard<std::mutex> switching(wallSwitchMutex_);
    // A later address was chosen while this one was read: it is that one.
    if (request != addressRequests_.load()) return;
    std::uint64_t next;
    {
      std::lock_guard<std::mutex> lock(authMutex_);
      leaving = host != controlHost_ || port != controlPort_;
      next = wallChoice_ + 1;
    }
    if (leaving) {
      // The sources shared with the wall left behind stay with it: saved in
      // its list, held on it as missing, back at its next sign-in.
      parkSources(next);
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      parkedScope_.clear();
    }
    std::lock_guard<std::mutex> lock(authMutex_);
    // A join request waiting at the wall left is withdrawn there now.
    if (leaving) joinLeft = takeJoinOfWallLeftLocked();
    controlHost_ = host;
    controlPort_ = port;
    wallApi_.setEndpoint(host, port);
    if (leaving) {
      wallChoice_ = next;
      signInHeldBack_ = false;
      certificateRefused_.clear();
      joinPolling_ = false;
      if (authState_ == authing || authState_ == awaitingApproval) authState_ = unauth;
    }
    configured_ = false;
    authError_.clear();
    signedOutNotice_.clear();
    protocolError_.clear();
    attemptHost_.clear();
    attemptError_.clear();
    attemptId_.clear();
    // The token stays with the wall that issued it.
    matchTokenToWallLocked();
    // The wall's events go to the wall in use, also when two switches race.
    startEventUpload("https://" + urlHost(host) + ":" + std::to_string(port));
    wall = wallInUseLocked();
  }
  if (!joinLeft.second.empty())
    runWorker([this, joinLeft] { withdrawJoin(joinLeft.first, joinLeft.second); });
  // Nothing is kept for the wall until it is signed in to: only then does it
  // become the last one used (restore_after_sign_in.cc).
  emitInfoEvent("client.connect", "lifecycle", "feedlink client connected to " + host, "", "");

  if (!otherWall) config = wallApi_.fetchSourceConfig(wall);
  const UiText settingsTrust = config.ok ? UiText() : settingsTrustText();
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    // Another wall chosen meanwhile reads its own.
    if (!sameWallLocked(wall)) return;
    if (!config.ok || !adoptSourceConfigLocked(wall, config))
      authError_ = !certificateRefused_.empty() ? certificateRefused_
                   : settingsTrust.empty()        ? UiText("Could not reach {host}", {{"host", host}})
                                                  : settingsTrust;
    // Every auth event from here on shows the wall this request came to.
    answeredAttempt_ = attempt;
  }
  checkServerProtocol(wall, config);
  setWallReachable(config.ok);
  if (config.ok) {
    wallApi_.startClockSync(wall);
    publishCodecs();
  }
  publishAuth();
  // The wall in use is part of what the state shows: the sources left
  // behind are now another wall's.
  if (otherWall) publishState();
  // Back at a wall whose token is still held: its own sources come back.
  if (leaving) startRestoreOnce();
}

void AppController::sessionSupervisorLoop() {
  std::unique_lock<std::mutex> lock(sessionSupervisor_.mutex);
  while (sessionSupervisor_.running && !shuttingDown_.load()) {
    lock.unlock();
    superviseWallSession();
    lock.lock();
    if (!sessionSupervisor_.waitFor(lock, kSupervisorPeriod)) break;
  }
}

void AppController::superviseWallSession() {
  if (shuttingDown_.load()) return;
  // An unreadable settings file is shown until it is mended: the page hears
  // of each change. Mended, it no longer keeps a change from being saved.
  UiText problem = settingsFileReason();
  bool saveProblemGone = false;
  if (problem.empty()) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    saveProblemGone = settingsSaveUnread_;
    if (saveProblemGone) {
      settingsSaveProblem_.clear();
      settingsSaveUnread_ = false;
    }
  }
  if (!(problem == shownSettingsProblem_)) {
    shownSettingsProblem_ = std::move(problem);
    publishAuth();
  }
  if (saveProblemGone) publishSettings();
  // So are the other files it keeps.
  sayKeptFileProblems();
  if (savedListUnread_.load() && restoreArmed_.load() && !restoring_.load() &&
      savedSourcesFileReads() &&
      savedListUnread_.exchange(false))
    runWorker([this] { restoreWhatTheUnreadListHeld(); });
  // The pass is for the wall in use as it starts; each wait below (the
  // settings lock, the wall's answers) may outlast that choice.
  WallTarget wall = wallInUse();
  if (wall.host.empty()) return;
  bool reachable;
  if (!wall.token.empty()) {
    // The token goes only to its wall, over the certificate kept for it.
    const bool held = holdWallToKeptPin(wall);
    const AuthResponse answer = held ? wallApi_.checkSession(wall) : AuthResponse{};
    // The answer speaks of that wall and token alone: another wall chosen,
    // or another sign-in made, meanwhile hears nothing of it.
    if (!stillInUse(wall)) return;
    reachable = answer.ok || answer.httpStatus == 401;
    if (answer.ok) {
      sessionEndingHandled_ = false;
      bool refusedBefore;
      {
        std::lock_guard<std::mutex> authLock(authMutex_);
        refusedBefore = !certificateRefused_.empty() && sameWallLocked(wall);
        if (refusedBefore) certificateRefused_.clear();
      }
      if (refusedBefore) publishAuth();
      // A sign-in kept from the last run restores as soon as the wall
      // confirms it; the page need not have asked for anything yet.
      startRestoreOnce();
    }
    // Once per rejection: only a good answer arms the next report.
    if (answer.httpStatus == 401 && !sessionEndingHandled_.exchange(true)) {
      // Parking must not hold up the passes. Said only when it is this
      // sign-in that ends: another wall chosen meanwhile hears nothing, and
      // the next rejection is reported again.
      runWorker([this, wall] {
        if (!onAuthError("session_rejected", wall,
                         pageText("session was rejected by the Halvit Deck System - sign in again")))
          sessionEndingHandled_ = false;
      });
    }
    if (reachable && !wallReachable_.load()) {
      // The wall is back: read its configuration again.
      const SourceConfig config = wallApi_.fetchSourceConfig(wall);
      const bool compatible = checkServerProtocol(wall, config);
      bool adopted = false;
      if (config.ok) {
        std::lock_guard<std::mutex> authLock(authMutex_);
        adopted = adoptSourceConfigLocked(wall, config);
      }
      // The sign-in modes follow the configuration just read.
      if (adopted || !compatible) publishAuth();
      if (adopted) publishCodecs();
    }
  } else {
    // Signed out, the sign-in choices follow the wall's configuration as it
    // changes (this machine trusted now, join requests switched on), so each
    // pass reads it rather than only asking whether the wall answers.
    const SourceConfig config = wallApi_.fetchSourceConfig(wall);
    if (!sameWall(wall)) return;
    reachable = config.ok;
    if (config.ok) adoptSignedOutConfig(wall, config, !wallReachable_.load());
    showSavedSourcesAsParked();
  }
  if (sameWall(wall)) setWallReachable(reachable);
}

void AppController::showSavedSourcesAsParked() {
  if (restoreStarted_.load()) return;
  std::uint64_t choice = 0;
  const std::string scope = savedSourcesScope(nullptr, &choice);
  std::string host;
  int port;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    host = controlHost_;
    port = controlPort_;
  }
  // A sign-out's own parking already shows this wall's list; the sources of
  // a wall left behind stay shown beside it, under their wall.
  const auto parkedHere = [&] {
    return std::any_of(parked_.begin(), parked_.end(),
                       [&](const auto& p) { return p.second.host == host && p.second.port == port; });
  };
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Read once per wall.
    if (scope == parkedScope_ || parkedHere()) return;
  }
  const SavedSystem saved = loadSavedSystem(scope);
  // A list that cannot be read is said, and read again at a later pass.
  const bool unread = !savedSourcesFileReads();
  if (unread) sayKeptFileProblems();
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // A restore begun meanwhile has the records now; another wall chosen
    // meanwhile shows its own list.
    if (restoreStarted_.load() || parkedHere() || !sources_.empty() || sourcesChoice_ != choice) return;
    if (!unread) parkedScope_ = scope;
    for (const SavedSource& entry : saved.entries) parked_[entry.streamId] = {entry, host, port};
  }
  if (!saved.entries.empty()) publishState();
}

void AppController::adoptSignedOutConfig(const WallTarget& wall, const SourceConfig& config,
                                         bool cameBack) {
  // What the "auth" event shows of the configuration.
  const auto shown = [this] {
    std::lock_guard<std::mutex> lock(authMutex_);
    return std::make_tuple(configured_, authMode(configured_, sourceConfig_), sourceConfig_.pinRequired,
                           sourceConfig_.joinRequestsEnabled, protocolError_);
  };
  const auto before = shown();
  bool whole;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (!sameWallLocked(wall)) return;
    whole = cameBack || !configured_;
    if (!whole) {
      // Only the sign-in choices: the rest is read again when the wall
      // comes back and at the next sign-in's restore.
      sourceConfig_.pinRequired = config.pinRequired;
      sourceConfig_.joinRequestsEnabled = config.joinRequestsEnabled;
      sourceConfig_.clientIsTrusted = config.clientIsTrusted;
    }
  }
  if (whole) {
    checkServerProtocol(wall, config);
    std::lock_guard<std::mutex> lock(authMutex_);
    adoptSourceConfigLocked(wall, config);
  }
  if (whole || shown() != before) publishAuth();
  if (whole) publishCodecs();
}

bool AppController::checkServerProtocol(const SourceConfig& config) {
  return checkServerProtocol(wallInUse(), config);
}

bool AppController::checkServerProtocol(const WallTarget& wall, const SourceConfig& config) {
  if (!config.ok) return true;
  const ProtocolCompatibility result =
      checkSourceProtocol(config.protocolVersion, config.protocolMinSupported);
  std::string previous;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (!sameWallLocked(wall)) return true;
    previous = protocolError_;
    protocolError_ = result.compatible ? std::string() : result.message;
  }
  if (result.compatible && !previous.empty())
    logToUi("info", pageText("protocol version now compatible with this Halvit Deck System"));
  if (!result.compatible && result.message != previous) {
    logToUi("error", fillPageText("protocol mismatch ({reason}) - {message}",
                                  {{"reason", result.reason}, {"message", result.message}}));
    emitEventNoFields("client.protocol_mismatch", "lifecycle", "error", result.message, "", "");
  }
  return result.compatible;
}

bool AppController::onAuthError(const std::string& reason, const WallTarget& wall,
                                const std::string& warning) {
  if (!endSession(authErrorText(reason), &wall, warning)) {
    logLine("auth", "auth_error (" + reason + ") of a wall or sign-in no longer in use: nothing ended");
    return false;
  }
  logToUi("error",
          fillPageText("auth_error ({reason}) - re-authentication required", {{"reason", reason}}));
  publishAuth();
  publishState();
  return true;
}

void AppController::onProtocolError(const std::string& reason, const std::string& message,
                                    const WallTarget& wall) {
  if (!sameWall(wall)) {
    logLine("auth", "protocol_error (" + reason + ") of a wall no longer in use: nothing parked");
    return;
  }
  onProtocolError(reason, message);
}

void AppController::onProtocolError(const std::string& reason, const std::string& message) {
  parkSources();
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    protocolError_ = message;
  }
  logToUi("error", fillPageText("protocol_error ({reason}) - {message}",
                                {{"reason", reason}, {"message", message}}));
  publishAuth();
  publishState();
}

void AppController::forgetSourceRecordsLocked() {
  sources_.clear();
  recoveryRetries_.clear();
  inactiveReasons_.clear();
}

void AppController::parkSources(std::optional<std::uint64_t> nextChoice) {
  saveSources(true);
  stopAutoRecovery();
  std::string host;
  int port;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    host = controlHost_;
    port = controlPort_;
  }
  std::vector<std::unique_ptr<SourceSession>> parked;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (nextChoice) sourcesChoice_ = *nextChoice;
    for (auto& [id, session] : sessions_) parked.push_back(std::move(session));
    sessions_.clear();
    // Saved for the next sign-in to their wall, and shown so meanwhile.
    for (const auto& [id, record] : sources_) parked_[id] = {record, host, port};
    forgetSourceRecordsLocked();
  }
  // Stopped side by side; no slot is released, so the wall shows them missing.
  std::vector<std::thread> stops;
  stops.reserve(parked.size());
  for (auto& session : parked) stops.emplace_back([s = session.get()] { s->stop(); });
  for (auto& t : stops) t.join();
  const std::size_t count = parked.size();
  parked.clear();

  restoreStarted_ = false;
  restoreArmed_ = false;
  restoring_ = false;
  ++restoreGeneration_;
  // The page shows what streams: nothing of these any more, whoever parked them.
  publishState();
  if (count > 0)
    logToUi("info",
            fillPageText("parked {count} source(s) - held on the wall as Missing, saved for the "
                         "next sign-in",
                         {{"count", std::to_string(count)}}));
}

}  // namespace halvit
