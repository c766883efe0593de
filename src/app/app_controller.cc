#include "app/app_controller.h"

#include <chrono>
#include <thread>
#include <utility>

#include "app/sessions_lock.h"
#include "app/ui_event.h"
#include "diagnostics/app_data.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/events.h"
#include "diagnostics/http_client.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "stream/source_session.h"
#include "wall/client_settings.h"
#include "wall/host_port.h"
#include "wall/protected_files.h"

namespace halvit {
namespace {

constexpr auto kStatePushDelay = std::chrono::milliseconds(60);
// How long shutdown waits for command workers once their requests are
// cancelled; the destructor waits for whatever is left.
constexpr auto kWorkerDrainLimit = std::chrono::seconds(5);
// The longest line the page is sent.
constexpr std::size_t kMaxPageLineChars = 2000;

long long millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

AppController::AppController(std::string clientId, std::string clientLabel, std::string host,
                             int controlPort)
    : AppController(std::move(clientId), std::move(clientLabel), std::move(host), controlPort,
                    AppServices{}) {}

AppController::AppController(std::string clientId, std::string clientLabel, std::string host,
                             int controlPort, AppServices services)
    : services_(completeAppServices(std::move(services))),
      clientId_(std::move(clientId)),
      clientLabel_(std::move(clientLabel)),
      // Kept in the one form a wall's pin, entry, token and saved list are
      // keyed by: "[::1]" from the command line is the wall "::1".
      controlHost_(canonicalHost(host)),
      controlPort_(controlPort < 1 ? 8443 : controlPort),
      wallApi_(clientId_, clientLabel_) {
  previewSchedule_ = PreviewSchedule(
      std::chrono::duration_cast<std::chrono::nanoseconds>(services_.statisticsPeriod).count());
  if (!controlHost_.empty()) wallApi_.setEndpoint(controlHost_, controlPort_);
  std::string settingsProblem;
  const ClientSettings settings = loadClientSettings(settingsProblem);
  // A token an earlier version kept without its issuer belongs to the wall
  // that version used last, never to one named on this run's command line.
  signIns_ = KeptSignIns::load(TokenWall{settings.lastHost, settings.controlPort, {}});
  const bool signedIn = !sessionTokenForCurrentWallLocked().empty();
  if (signedIn) authState_ = authed;
  if (!settingsProblem.empty())
    logToUi("error",
            fillPageText("The settings file cannot be read: {problem}. Nothing is saved to it, and no "
                         "wall's certificate is trusted on first contact, until it is mended or moved away.",
                         {{"problem", settingsProblem}}));
  // Every kept file that does not read is said from the start, the saved
  // sources too before any sign-in reads them, and one found before the
  // controller (the identity) with the rest.
  savedSourcesFileReads();
  sayKeptFileProblems();
  autoRecoverMissing_ = settings.autoRecoverMissing;
  autoRecoveryMatchMode_ = settings.autoRecoveryMatchMode;
  developerMode_ = settings.developerMode;
  logLine("auth", "data dir: " + appDataDir());
  setCertificateRefusalListener([this](const CertificateRefusal& refusal) {
    onCertificateRefused(refusal.host, refusal.presented, refusal.pinned, refusal.port);
  });
  if (signIns_.all().empty())
    logLine("auth", "no stored token - login required");
  else if (signedIn)
    logLine("auth", "reusing stored session token (authenticate-once)");
  else
    logLine("auth", "stored session token was issued by another wall - login required");
}

AppController::~AppController() {
  setCertificateRefusalListener(nullptr);
  stopBackgroundThreads();
  // Workers still running hold this controller: wait for them (shutdown has
  // cancelled their requests, so they end).
  workers_.close();
  workers_.waitIdle();
  // A worker that ended after the stops above may have started one again.
  stopBackgroundThreads();
}

void AppController::stopBackgroundThreads() {
  stopSessionSupervisor();
  stopSystemMonitor();
  stopAutoRecovery();
  stopPreviewStats();
  stopDevicePreviews();
  stopStatePush();
}

void AppController::attachUi(UiSender sender) {
  {
    std::lock_guard<std::mutex> lock(uiSenderMutex_);
    uiSender_ = std::move(sender);
  }
  statePush_.start([this] { statePushLoop(); });
  systemMonitor_.start([this] { systemMonitorLoop(); });
  previewStats_.start([this] { previewStatsLoop(); });
  sessionSupervisor_.start([this] { sessionSupervisorLoop(); });
}

UiSender AppController::sender() const {
  std::lock_guard<std::mutex> lock(uiSenderMutex_);
  return uiSender_;
}

bool AppController::runWorker(std::function<void()> work) {
  if (shuttingDown_.load()) return false;
  return workers_.run(std::move(work));
}

void AppController::logToUi(const std::string& level, const std::string& whole) {
  logToUiWith(level, whole, nullptr);
}

void AppController::logToUi(const std::string& level, const UiText& text) {
  // The log keeps the English line; the page words it in its own language
  // with each value (a path, an address, a wall's name) whole and isolated.
  logToUiWith(level, text.english(), text.toJson());
}

void AppController::logToUiWith(const std::string& level, const std::string& whole, const nlohmann::json& text) {
  // The page reads every line against its templates and keeps a history of
  // them: none is longer than a few screens, whatever a peer put in it.
  const std::string message = textExcerpt(whole, kMaxPageLineChars);
  logLine(level.c_str(), message);
  // Kept also without a UI: the page loads seconds after the start, and
  // what happened meanwhile (a restore, a carried-over sign-in) is its
  // Activity too. The line and the history go out under one lock, so a page
  // gets every line before a history that holds it.
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  nlohmann::json line = {{"level", level}, {"msg", message}};
  if (!text.is_null()) line["text"] = text;
  const UiSender send = sender();
  std::lock_guard<std::mutex> lock(logHistoryMutex_);
  nlohmann::json kept = line;
  kept["at"] = at;
  logHistory_.push_back(std::move(kept));
  if (logHistory_.size() > kLogHistoryLines) logHistory_.pop_front();
  line["event"] = "log";
  sendEvent(send, line);
}

namespace {

std::string addressText(const std::string& host, int port) {
  return urlHost(printableText(host)) + ":" + std::to_string(port);
}

}  // namespace

UiText AppController::refusedCertificateText(const std::string& host, int port,
                                             const std::string& pinned) {
  // The wall the host's pin was recorded with: when it is at another port,
  // the refused wall is another wall at the same address, and undoing the
  // pin would only hand that wall's trust to this one.
  for (const KnownSystem& known : loadClientSettings().knownSystems) {
    if (known.host != host || normalizeCertFingerprint(known.certSha256) != pinned) continue;
    if (known.port == port) break;
    const std::string name = textExcerpt(known.systemName.empty() ? known.systemId : known.systemName, 64);
    return UiText(pageText("Only one wall per address can be trusted: {host} is pinned to the certificate "
                           "of {wall} at port {pinnedPort}. The wall at {address} showed another "
                           "certificate, so nothing was sent to it and nothing was changed."),
                  {{"host", printableText(host)},
                   {"wall", printableText(name)},
                   {"pinnedPort", std::to_string(known.port)},
                   {"address", addressText(host, port)}});
  }
  return UiText(pageText("The wall at {host} showed a certificate that changed: it is not the one pinned for "
                         "it ({pinned}), so nothing was sent to it. If the wall's certificate was changed "
                         "on purpose, re-pair: while this program is not running, remove the entry of "
                         "{host} from pinnedCertificates and empty the certSha256 of its knownSystems "
                         "entry in {file}."),
                {{"host", printableText(host)},
                 {"pinned", pinned.substr(0, 16) + "…"},
                 {"file", printableText(settingsFilePath())}});
}

void AppController::onCertificateRefused(const std::string& host, const std::string& presented,
                                         const std::string& pinned, int port) {
  {
    std::lock_guard<std::mutex> lock(refusedMutex_);
    lastRefusal_[{host, port}] = ++refusals_;
  }
  bool current;
  int shownPort;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    current = host == controlHost_ && (port == 0 || port == controlPort_);
    // A source's signaling is the current wall's.
    shownPort = port > 0 ? port : controlPort_;
  }
  const UiText text = refusedCertificateText(host, shownPort, pinned);
  if (current) {
    bool changed;
    {
      std::lock_guard<std::mutex> lock(authMutex_);
      changed = certificateRefused_.key != text.key || certificateRefused_.vars != text.vars;
      certificateRefused_ = text;
    }
    if (changed) publishAuth();
  }
  {
    std::lock_guard<std::mutex> lock(refusedMutex_);
    if (!refusedCertificates_.insert({host, presented}).second) return;
  }
  logToUi("error", text.english());
}

void AppController::publishLogHistory() {
  const UiSender send = sender();
  if (!send) return;
  std::lock_guard<std::mutex> lock(logHistoryMutex_);
  if (logHistory_.empty()) return;
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& line : logHistory_) lines.push_back(line);
  sendEvent(send, {{"event", "logHistory"}, {"lines", std::move(lines)}});
}

void AppController::notAvailableYet(const std::string& what) {
  logToUi("warn", fillPageText("{what}: not available yet", {{"what", what}}));
}

bool AppController::withSource(const std::string& streamId,
                               const std::function<void(SourceSession&)>& operation) {
  SessionsLock lock(sessionsMutex_);
  const auto it = sessions_.find(streamId);
  if (it == sessions_.end()) {
    lock.unlock();
    logToUi("error", fillPageText("no such source: {id}", {{"id", streamId}}));
    return false;
  }
  operation(*it->second);
  return true;
}

void AppController::insertSessionForTest(const std::string& streamId,
                                         std::unique_ptr<SourceSession> session) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  sessions_[streamId] = std::move(session);
}

// --- long-lived threads ------------------------------------------------------

void AppController::requestStatePush() {
  {
    std::lock_guard<std::mutex> lock(statePush_.mutex);
    if (statePush_.running) {
      statePush_.requested = true;
      statePush_.wake.notify_all();
      return;
    }
  }
  // The snapshot takes sessionsMutex_: a callback raised inside an operation
  // that holds it (privacy through withSource) publishes from a worker.
  if (SessionsLock::heldHere()) {
    runWorker([this] { publishState(); });
    return;
  }
  publishState();
}

void AppController::statePushLoop() {
  std::unique_lock<std::mutex> lock(statePush_.mutex);
  while (statePush_.running) {
    if (!statePush_.requested) {
      statePush_.wake.wait(lock);
      continue;
    }
    // Requests during the delay join this push; only a stop ends it early.
    const auto deadline = std::chrono::steady_clock::now() + kStatePushDelay;
    statePush_.wake.wait_until(lock, deadline, [this] { return !statePush_.running; });
    if (!statePush_.running) return;
    statePush_.requested = false;
    lock.unlock();
    publishState();
    lock.lock();
  }
}

void AppController::ensureAutoRecoveryThread() {
  // A restore still finishing on a worker must not start it again.
  if (shuttingDown_.load()) return;
  autoRecovery_.start([this] { autoRecoveryLoop(); });
}

void AppController::wakeAutoRecovery() {
  {
    std::lock_guard<std::mutex> lock(autoRecovery_.mutex);
    autoRecovery_.requested = true;
  }
  autoRecovery_.wake.notify_all();
}

void AppController::stopStatePush() { statePush_.stop(); }
void AppController::stopSystemMonitor() { systemMonitor_.stop(); }
void AppController::stopPreviewStats() { previewStats_.stop(); }
void AppController::stopSessionSupervisor() { sessionSupervisor_.stop(); }
void AppController::stopAutoRecovery() { autoRecovery_.stop(); }

// --- shutdown ----------------------------------------------------------------

void AppController::stopInParallel(std::vector<std::unique_ptr<SourceSession>>& sessions) {
  std::vector<std::thread> stops;
  stops.reserve(sessions.size());
  for (auto& session : sessions) stops.emplace_back([s = session.get()] { s->stop(); });
  for (auto& t : stops) t.join();
  sessions.clear();
}

void AppController::shutdown() {
  const auto start = std::chrono::steady_clock::now();
  emitInfoEvent("client.disconnect", "lifecycle", "feedlink client shutting down", "", "");
  shuttingDown_ = true;
  cancelAllHttpRequests();
  transcodeCancel_ = true;

  {
    std::thread supervisor([this] { stopSessionSupervisor(); });
    std::thread monitor([this] { stopSystemMonitor(); });
    std::thread recovery([this] { stopAutoRecovery(); });
    std::thread previews([this] { stopPreviewStats(); });
    stopDevicePreviews();
    supervisor.join();
    monitor.join();
    recovery.join();
    previews.join();
  }
  logLine("exit", "monitors stopped (" + std::to_string(millisSince(start)) + "ms)");

  // A worker may still be adding a session: let the cancelled ones finish
  // first, so that every session is in the map when it is torn down.
  workers_.close();
  if (const std::size_t left = workers_.waitIdle(kWorkerDrainLimit); left > 0)
    logLine("exit", std::to_string(left) + " command worker(s) still running");

  saveSources(true);

  std::vector<std::unique_ptr<SourceSession>> stopping;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (auto& [id, session] : sessions_) stopping.push_back(std::move(session));
    sessions_.clear();
  }
  const std::size_t count = stopping.size();
  stopInParallel(stopping);
  logLine("exit", std::to_string(count) + " session(s) torn down (" +
                      std::to_string(millisSince(start)) + "ms)");
  stopStatePush();
  stopEventUpload();
}

// --- settings and state ------------------------------------------------------

bool AppController::developerMode() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return developerMode_;
}

bool AppController::autoRecoverMissing() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return autoRecoverMissing_;
}

std::string AppController::autoRecoveryMatchMode() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return autoRecoveryMatchMode_;
}

AppController::AuthState AppController::authState() const {
  std::lock_guard<std::mutex> lock(authMutex_);
  return authState_;
}

std::string AppController::clientLabel() const {
  std::lock_guard<std::mutex> lock(authMutex_);
  return clientLabel_;
}

std::string AppController::controlHost() const {
  std::lock_guard<std::mutex> lock(authMutex_);
  return controlHost_;
}

int AppController::controlPort() const {
  std::lock_guard<std::mutex> lock(authMutex_);
  return controlPort_;
}

int AppController::signalPort() const {
  std::lock_guard<std::mutex> lock(authMutex_);
  return signalPort_;
}

void AppController::setSourceConfig(const SourceConfig& config) {
  std::lock_guard<std::mutex> lock(authMutex_);
  sourceConfig_ = config;
  configured_ = true;
}

}  // namespace halvit
