// The connection to the wall: choosing its address, watching it every five
// seconds, and what happens when the wall or a session ends the sign-in or
// speaks another protocol (the live sources are parked: saved and torn
// down, held on the wall as missing).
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
#include "stream/protocol_version.h"
#include "stream/source_session.h"
#include "wall/client_settings.h"
#include "wall/host_port.h"
#include "wall/known_system_pins.h"

namespace halvit {

namespace {

constexpr auto kSupervisorPeriod = std::chrono::seconds(5);

// The host as the program keeps it: an IPv6 literal without its brackets,
// which every URL built from it puts back.
std::string bareHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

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

bool AppController::holdWallToKeptPin() {
  std::string host;
  int port;
  bool configured;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    host = controlHost_;
    port = controlPort_;
    configured = configured_;
  }
  if (host.empty()) return false;
  if (keptPinFor(host)) return true;
  // Re-paired, or never recorded: read without the token, the wall's
  // certificate is kept with its entry before the token goes to it.
  if (!configured) {
    const SourceConfig config = wallApi_.fetchSourceConfig();
    if (!config.ok) return false;
    std::lock_guard<std::mutex> lock(authMutex_);
    adoptSourceConfigLocked(config);
  }
  pinSystemIdentity();
  if (!keptPinFor(host)) {
    // No identity to keep it with: kept as the host's own pin, or held for
    // this run when the settings do not take it.
    const std::string shown = presentedCertificate(host, port);
    if (shown.empty()) return false;
    if (!KnownSystemPinStore(KnownSystemPinStore::FirstContact::kept).confirmWall(host, shown).kept)
      certPinStore()->pinIfAbsent(host, shown);
  }
  return keptPinFor(host) || certPinStore()->find(host).has_value();
}

void AppController::adoptSourceConfigLocked(const SourceConfig& config) {
  // Answered over a certificate the pin accepts.
  certificateRefused_.clear();
  sourceConfig_ = config;
  configured_ = true;
  signalPort_ = config.signalingPort;
  matchTokenToWallLocked();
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
  return UiText(pageText("The wall at {address} did not answer. Nothing was changed."),
                {{"address", urlHost(host) + ":" + std::to_string(port)}});
}

void AppController::connectToHost(const std::string& hostText, int port) {
  if (port < 1) port = WallApiClient::kDefaultPort;
  // One form of the host keys the wall's pin, entry, token and saved list.
  const std::string host = canonicalHost(bareHost(parseHostPort(hostText, port)));
  if (host.empty()) return;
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
      const UiText why = unansweredText(host, port, refusalsBefore);
      {
        std::lock_guard<std::mutex> lock(authMutex_);
        attemptHost_ = host;
        attemptPort_ = port;
        attemptError_ = why;
        ++attempts_;
      }
      publishAuth();
      return;
    }
    // The sources shared with the wall left behind stay with it: saved in
    // its list, held on it as missing, back at its next sign-in.
    parkSources();
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    parked_.clear();
    parkedScope_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    controlHost_ = host;
    controlPort_ = port;
    wallApi_.setEndpoint(host, port);
    configured_ = false;
    authError_.clear();
    signedOutNotice_.clear();
    protocolError_.clear();
    attemptHost_.clear();
    attemptError_.clear();
    if (otherWall) certificateRefused_.clear();
    // The token stays with the wall that issued it.
    matchTokenToWallLocked();
  }
  // Nothing is kept for the wall until it is signed in to: only then does it
  // become the last one used (restore_after_sign_in.cc).
  startEventUpload(wallApi_.baseUrl());
  emitInfoEvent("client.connect", "lifecycle", "feedlink client connected to " + host, "", "");

  if (!otherWall) config = wallApi_.fetchSourceConfig();
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (config.ok)
      adoptSourceConfigLocked(config);
    else
      authError_ = certificateRefused_.empty() ? UiText("Could not reach {host}", {{"host", host}})
                                                : certificateRefused_;
  }
  checkServerProtocol(config);
  setWallReachable(config.ok);
  if (config.ok) {
    wallApi_.startClockSync();
    publishCodecs();
  }
  publishAuth();
  // Back at a wall whose token is still held: its own sources come back.
  if (otherWall) startRestoreOnce();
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
  // of each change.
  if (const std::string problem = settingsFileProblem(); problem != shownSettingsProblem_) {
    shownSettingsProblem_ = problem;
    publishAuth();
  }
  // So are the other files it keeps.
  sayKeptFileProblems();
  if (savedListUnread_.load() && restoreArmed_.load() && !restoring_.load() &&
      savedSourcesFileReads() &&
      savedListUnread_.exchange(false))
    runWorker([this] { restoreWhatTheUnreadListHeld(); });
  if (wallApi_.host().empty()) return;
  bool reachable;
  const std::string token = sessionTokenForCurrentWall();
  if (!token.empty()) {
    // The token goes only over the certificate kept for the wall.
    const bool held = holdWallToKeptPin();
    const AuthResponse answer = held ? wallApi_.checkSession(token) : AuthResponse{};
    reachable = answer.ok || answer.httpStatus == 401;
    if (answer.ok) {
      sessionEndingHandled_ = false;
      bool refusedBefore;
      {
        std::lock_guard<std::mutex> authLock(authMutex_);
        refusedBefore = !certificateRefused_.empty();
        certificateRefused_.clear();
      }
      if (refusedBefore) publishAuth();
      // A sign-in kept from the last run restores as soon as the wall
      // confirms it; the page need not have asked for anything yet.
      startRestoreOnce();
    }
    // Once per rejection: only a good answer arms the next report.
    if (answer.httpStatus == 401 && !sessionEndingHandled_.exchange(true)) {
      logToUi("warn", pageText("session was rejected by the Halvit Deck System - sign in again"));
      // Parking must not hold up the passes.
      runWorker([this] { onAuthError("session_rejected"); });
    }
    if (reachable && !wallReachable_.load()) {
      // The wall is back: read its configuration again.
      const SourceConfig config = wallApi_.fetchSourceConfig();
      const bool compatible = checkServerProtocol(config);
      if (config.ok) {
        std::lock_guard<std::mutex> authLock(authMutex_);
        adoptSourceConfigLocked(config);
      }
      // The sign-in modes follow the configuration just read.
      if (config.ok || !compatible) publishAuth();
      if (config.ok) publishCodecs();
    }
  } else {
    // Signed out, the sign-in choices follow the wall's configuration as it
    // changes (this machine trusted now, join requests switched on), so each
    // pass reads it rather than only asking whether the wall answers.
    const SourceConfig config = wallApi_.fetchSourceConfig();
    reachable = config.ok;
    if (config.ok) adoptSignedOutConfig(config, !wallReachable_.load());
    showSavedSourcesAsParked();
  }
  setWallReachable(reachable);
}

void AppController::showSavedSourcesAsParked() {
  if (restoreStarted_.load()) return;
  std::string hostHint;
  const std::string scope = savedSourcesScope(&hostHint);
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Read once per wall; a sign-out's own parking already shows its list.
    if (scope == parkedScope_ || !parked_.empty()) return;
  }
  SavedSystem saved = loadSavedSystem(scope);
  // Saved while only the wall's address was known.
  if (saved.entries.empty() && !hostHint.empty() && scope != "host:" + hostHint)
    saved = loadSavedSystem("host:" + hostHint);
  // A list that cannot be read is said, and read again at a later pass.
  const bool unread = !savedSourcesFileReads();
  if (unread) sayKeptFileProblems();
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // A restore begun meanwhile has the records now.
    if (restoreStarted_.load() || !parked_.empty() || !sources_.empty()) return;
    if (!unread) parkedScope_ = scope;
    for (const SavedSource& entry : saved.entries) parked_[entry.streamId] = entry;
  }
  if (!saved.entries.empty()) publishState();
}

void AppController::adoptSignedOutConfig(const SourceConfig& config, bool cameBack) {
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
    checkServerProtocol(config);
    std::lock_guard<std::mutex> lock(authMutex_);
    adoptSourceConfigLocked(config);
  }
  if (whole || shown() != before) publishAuth();
  if (whole) publishCodecs();
}

bool AppController::checkServerProtocol(const SourceConfig& config) {
  if (!config.ok) return true;
  const ProtocolCompatibility result =
      checkSourceProtocol(config.protocolVersion, config.protocolMinSupported);
  std::string previous;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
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

void AppController::onAuthError(const std::string& reason) {
  endSession(authErrorText(reason));
  logToUi("error",
          fillPageText("auth_error ({reason}) - re-authentication required", {{"reason", reason}}));
  publishAuth();
  publishState();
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

void AppController::parkSources() {
  saveSources(true);
  stopAutoRecovery();
  std::vector<std::unique_ptr<SourceSession>> parked;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (auto& [id, session] : sessions_) parked.push_back(std::move(session));
    sessions_.clear();
    // Saved for the next sign-in, and shown so meanwhile.
    for (const auto& [id, record] : sources_) parked_[id] = record;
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
  if (count > 0)
    logToUi("info",
            fillPageText("parked {count} source(s) - held on the wall as Missing, saved for the "
                         "next sign-in",
                         {{"count", std::to_string(count)}}));
}

}  // namespace halvit
