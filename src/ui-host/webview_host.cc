#include "ui-host/webview_host.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "diagnostics/events.h"
#include "diagnostics/log.h"
#include "os/environment.h"
#include "os/folder_files.h"
#include "os/gui_loop.h"
#include "os/known_folders.h"
#include "os/tray_icon.h"
#include "os/ui_loop.h"
#include "os/web_engine.h"
#include "os/web_window.h"
#include "ui-host/page_bridge.h"
#include "ui-host/ui_outbox.h"

namespace halvit {

namespace {

constexpr int kRuntimePollMs = 3000;
// The failure codes the fallback page shows.
constexpr std::uint32_t kEngineFilesMissing = 0x80070002;
constexpr std::uint32_t kViewFailed = 0x80004005;
// The UI page's own background (its --bg), dark and light.
constexpr std::uint32_t kPageDark = 0x17191d;
constexpr std::uint32_t kPageLight = 0xf4f5f7;
constexpr int kWatchTickMs = 1000;
// Asks the page to say when it has been drawn: a frame callback runs before
// its frame is painted, and the next frame's only once the window has taken
// that frame from the web process; a task queued from there comes after it.
constexpr const char* kDrawnProbe =
    "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {"
    " if (window.chrome && window.chrome.webview) window.chrome.webview.postMessage({cmd: 'pageDrawn'}); }, 0)));";

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

std::filesystem::path webDataFolder(const std::string& option) {
  if (!option.empty()) return option;
  if (const auto local = os::localAppDataFolder())
    return *local / "HalvitDeck" / "source-client" / "webview_data";
  emitEvent("ui.webview_datadir_fallback", "lifecycle", "warn",
            "no local application-data folder; the web view keeps nothing on disk",
            nlohmann::json{{"stage", "environment"}}, "", "");
  return {};
}

}  // namespace

WebViewHost::WebViewHost(IUiBridge& bridge)
    : bridge_(bridge), outbox_(std::make_shared<UiOutbox>()), token_(newBridgeToken()) {}

WebViewHost::~WebViewHost() {
  stopRuntimePoll();
  for (unsigned* timer : {&watchTimer_, &reloadTimer_, &startTimer_})
    if (*timer) os::stopUiTimer(std::exchange(*timer, 0));
  trayIcon_.reset();
  outbox_->setFlush({});
  window_.reset();
}

os::WebWindow* WebViewHost::window() const { return windowGone_ ? nullptr : window_.get(); }

int WebViewHost::run(const Options& options) {
  options_ = options;
  // The logic may send at once, from its own threads; texts wait in the
  // outbox until the window exists.
  bridge_.attachUi([outbox = outbox_](const std::string& json) { outbox->push(json); });

  os::WebWindowOptions w;
  w.title = options_.title;
  w.width = options_.width;
  w.height = options_.height;
  const auto placement = loadWindowPlacement(
      options_.placementFile, options_.monitors ? options_.monitors() : currentMonitorAreas());
  if (placement) {
    w.placed = true;
    w.x = placement->x;
    w.y = placement->y;
    w.width = placement->w;
    w.height = placement->h;
    w.maximized = placement->maximized;
  }
  w.startHidden = options_.startHidden;
  w.scheme = kUiScheme;
  w.host = kUiHost;
  w.folder = options_.uiFolder;
  w.dataFolder = webDataFolder(options_.userDataFolder);
  w.userScript = bridgeScript(token_);
  w.background = options_.darkTitleBar ? kPageDark : kPageLight;
  w.messageHandler = kBridgeHandler;
  w.onScriptMessage = [this](const std::string& uri, const std::string& text) { onPagePost(uri, text); };
  w.onCloseRequested = [this] {
    const bool agreed = !options_.onCloseRequested || options_.onCloseRequested();
    // With the tray icon the window only hides; Exit closes it for real.
    if (agreed && trayIcon_ && !exiting_) {
      if (window_) window_->hide();
      suspendWebView();
      return false;
    }
    return agreed;
  };
  w.onDestroyed = [this] {
    savePlacement();
    windowGone_ = true;
    stopRuntimePoll();
    if (options_.onWindowDestroyed) options_.onWindowDestroyed();
    os::quitGuiLoop();
  };
  w.onLoadFinished = [this](bool ok, int error, const std::string& text, const std::string& uri) {
    onLoadFinished(ok, error, text, uri);
  };
  w.onWebProcessTerminated = [this](const std::string& reason) { onWebProcessTerminated(reason); };
  w.onWebProcessResponsive = [this](bool responsive) { onWebProcessResponsive(responsive); };
  w.onLoadProgress = [this] { watch_.progress(now()); };
  w.onGeometryChanged = [this] { rememberNormalRect(); };
  w.onMinimizedChanged = [this](bool minimized) {
    if (minimized) suspendWebView();
    else resumeWebView();
  };

  std::string error;
  window_ = os::WebWindow::create(std::move(w), &error);
  if (!window_) {
    emitEvent("ui.init_failed", "lifecycle", "error", "no UI window: " + error,
              nlohmann::json{{"stage", "window"}}, "", "");
    return 1;
  }
  // The window's first frame already shows the page's colours and that the
  // program is starting; the view's web process takes seconds under load.
  // The engine's start holds this thread for a while: it begins once that
  // frame is on screen. A hidden window draws nothing and begins at once.
  const bool startAfterPaint = window_->visible();
  window_->setOnFirstPaint([this, startAfterPaint] {
    logLine("init", "ui: first paint " + std::to_string(os::millisecondsSinceProcessStart()) +
                        " ms after process start");
    if (startAfterPaint && !startTimer_)
      startTimer_ = os::startUiTimer(1, [this] {
        startTimer_ = 0;
        initWebView();
        return false;
      });
  });
  window_->showStartingState(options_.title, options_.darkTitleBar);
  // A placement saved at another scale keeps its physical size.
  if (placement && placement->dpi != window_->dpi())
    window_->resize(placement->w * window_->dpi() / placement->dpi, placement->h * window_->dpi() / placement->dpi);
  rememberNormalRect();
  outbox_->setFlush([this](std::vector<std::string> batch) { flushOutbox(std::move(batch)); });
  if (options_.darkTitleBar) setTitleBarDark(true);
  if (options_.trayIcon) addTrayIcon();
  if (options_.onWindowCreated) options_.onWindowCreated();
  if (!startAfterPaint) initWebView();
  watchTimer_ = os::startUiTimer(kWatchTickMs, [this] { return watchPage(); });

  os::runGuiLoop();
  stopRuntimePoll();
  for (unsigned* timer : {&watchTimer_, &reloadTimer_, &startTimer_})
    if (*timer) os::stopUiTimer(std::exchange(*timer, 0));
  trayIcon_.reset();
  outbox_->setFlush({});
  // The view goes with the window, and with it its web process.
  window_.reset();
  return 0;
}

void WebViewHost::renewBridge() {
  token_ = newBridgeToken();
  if (window_) window_->setUserScript(bridgeScript(token_));
}

void WebViewHost::reloadPage() {
  if (!window() || !window_->hasWebView()) return;
  renewBridge();
  watch_.loadStarted(now());
  window_->navigate(uiOrigin() + "/index.html" + options_.startQuery);
}

bool WebViewHost::watchPage() {
  if (!window()) {
    watchTimer_ = 0;
    return false;
  }
  if (fallbackMode_ != FallbackMode::none || !window_->hasWebView() || reloadTimer_) return true;
  if (!watch_.stalled(now())) return true;
  const std::string seconds = std::to_string(watch_.limit().count() / 1000);
  onProcessFailed("render-process-unresponsive", watch_.unresponsive()
                                                     ? "no answer from the web process for " + seconds + " s"
                                                     : "no word from the page for " + seconds + " s");
  return true;
}

void WebViewHost::initWebView() {
  if (!window()) return;
  // Said once: the poll that waits for the engine asks again in silence.
  if (std::string loadError; os::webEngineMissing(&loadError)) {
    const std::string what = loadError.empty()
                                 ? "WebKitGTK processes missing from " + os::webEngineFolder().string()
                                 : "WebKitGTK web view module not loaded (" + loadError + ")";
    emitEvent("ui.init_failed", "lifecycle", "error", what + " " + hresultText(kEngineFilesMissing),
              nlohmann::json{{"hresult", hresultText(kEngineFilesMissing)}, {"stage", "loader"}}, "", "");
    showFallbackPage(kEngineFilesMissing);
    return;
  }
  renewBridge();
  std::string error;
  if (!window_->startWebView(&error)) {
    emitEvent("ui.init_failed", "lifecycle", "error",
              "WebKitGTK web view creation failed " + hresultText(kViewFailed) + " (" + error + ")",
              nlohmann::json{{"hresult", hresultText(kViewFailed)}, {"stage", "environment"}}, "", "");
    showFallbackPage(kViewFailed);
    return;
  }
  fallbackMode_ = FallbackMode::none;
  terminatingUnresponsive_ = false;
  const bool skipNavigation = options_.onWebViewCreated && options_.onWebViewCreated(*window_);
  if (skipNavigation) return;
  // The view shows the missing page as text; the log says why.
  if (os::readFolderFile(options_.uiFolder, "/index.html").error != os::FolderFileError::none)
    emitEvent("ui.navigation_failed", "lifecycle", "error",
              "UI failed to load (no readable index.html in " + options_.uiFolder +
                  ") - the window will be blank",
              nlohmann::json{{"webErrorStatus", 404}, {"uiDir", options_.uiFolder}}, "", "");
  watch_.loadStarted(now());
  window_->navigate(uiOrigin() + "/index.html" + options_.startQuery);
}

void WebViewHost::showFallbackPage(std::uint32_t error, bool pageLost) {
  if (!window() || exiting_) return;
  fallbackError_ = error;
  fallbackMode_ = pageLost                    ? FallbackMode::pageLost
                  : os::webEngineMissing() ? FallbackMode::runtimeMissing
                                           : FallbackMode::startFailure;
  linksDrawn_ = false;
  if (fallbackMode_ == FallbackMode::runtimeMissing) {
    emitEventNoFields("ui.webview_runtime_missing", "lifecycle", "error",
                      "WebKitGTK is not installed - showing the download link and waiting for it to be installed",
                      "", "");
    pollHits_ = 0;
    stopRuntimePoll();
    pollTimer_ = os::startUiTimer(kRuntimePollMs, [this] { return pollWebViewRuntime(); });
  }
  showMainWindow();
  os::DrawnPage page;
  page.paint = [this](os::Canvas& canvas) {
    FallbackPageOptions o;
    o.mode = fallbackMode_;
    o.error = fallbackError_;
    o.dark = options_.darkTitleBar;
    o.rightToLeft = options_.rightToLeft;
    o.dpi = window_ ? window_->dpi() : 96;
    o.translate = options_.translate;
    links_ = paintFallbackPage(canvas, o);
    linksDrawn_ = true;
  };
  page.isLink = [this](double x, double y) { return fallbackLinkAt(x, y) >= 0; };
  page.onClick = [this](double x, double y) { openFallbackLink(fallbackLinkAt(x, y)); };
  page.onActivate = [this] { openFallbackLink(0); };
  window_->showDrawnPage(std::move(page));
}

bool WebViewHost::pollWebViewRuntime() {
  if (fallbackMode_ != FallbackMode::runtimeMissing || !window()) {
    pollTimer_ = 0;
    return false;
  }
  if (os::webEngineMissing()) {
    pollHits_ = 0;
    return true;
  }
  // Found on two ticks in a row: an installation may still be unpacking.
  if (++pollHits_ < 2) return true;
  pollTimer_ = 0;
  fallbackMode_ = FallbackMode::none;
  pollHits_ = 0;
  emitEventNoFields("ui.webview_runtime_found", "lifecycle", "info", "WebKitGTK is now installed - loading the UI",
                    "", "");
  // This timer ends with this tick; a failing start-up starts a new poll.
  initWebView();
  return false;
}

void WebViewHost::stopRuntimePoll() {
  if (pollTimer_) os::stopUiTimer(pollTimer_);
  pollTimer_ = 0;
}

int WebViewHost::fallbackLinkAt(double x, double y) const {
  if (fallbackMode_ == FallbackMode::none || !linksDrawn_) return -1;
  return halvit::fallbackLinkAt(links_, x, y);
}

void WebViewHost::openFallbackLink(int index) {
  if (index != 0 && index != 1) return;
  if (fallbackMode_ == FallbackMode::pageLost) {
    if (index == 0) retryPage();
    return;
  }
  const std::string address = index == 0 ? kEngineDownloadAddress : kEngineDeveloperAddress;
  if (options_.openLink) options_.openLink(address);
  else os::openInBrowser(address);
}

void WebViewHost::retryPage() {
  if (!window()) return;
  logLine("init", "ui: trying the page again, as asked");
  // Asked for by the user: a clean start, budget and back-off included.
  recoveryBudget_ = RecoveryBudget{};
  watch_.reset();
  fallbackMode_ = FallbackMode::none;
  linksDrawn_ = false;
  window_->showStartingState(options_.title, options_.darkTitleBar);
  initWebView();
}

void WebViewHost::rememberNormalRect() {
  if (!window()) return;
  const os::WebWindow::Geometry g = window_->geometry();
  maximized_ = g.maximized;
  dpi_ = window_->dpi();
  // A maximized or minimized window keeps the rectangle it had before.
  if (g.maximized || g.minimized || g.width <= 0 || g.height <= 0) return;
  normal_ = {g.x, g.y, g.width, g.height, false, dpi_};
  normalValid_ = true;
}

void WebViewHost::savePlacement() {
  if (options_.placementFile.empty() || !normalValid_) return;
  WindowPlacement p = normal_;
  p.maximized = maximized_;
  p.dpi = dpi_;
  saveWindowPlacement(options_.placementFile, p);
}

void WebViewHost::addTrayIcon() {
  if (trayIcon_) return;
  std::vector<os::TrayMenuItem> menu = {
      {"Open", [this] { showMainWindow(); }},
      {"", {}},
      {"Exit", [this] { exitFromTray(); }},
  };
  trayIcon_ = os::TrayIcon::create(options_.trayTooltip.empty() ? options_.title : options_.trayTooltip,
                                   [this] { showMainWindow(); }, std::move(menu));
}

void WebViewHost::exitFromTray() {
  exiting_ = true;
  if (window()) window_->requestClose();
}

void WebViewHost::flushOutbox(std::vector<std::string> batch) {
  // Only a UI page gets the logic's texts; a batch that finds none is dropped
  // (the page asks for the state when it loads).
  if (batch.empty() || !window() || !isUiAddress(window_->currentUri())) return;
  window_->runScript(deliveryScript(batch));
}

void WebViewHost::onPagePost(const std::string& pageUri, const std::string& posted) {
  const auto message = unwrapPagePost(posted, token_);
  if (!message || !isUiAddress(pageUri)) {
    if (options_.onForeignMessage) options_.onForeignMessage(pageUri, posted);
    return;
  }
  if (watch_.awaiting()) {
    // A page that speaks may not have been drawn yet (its process is busy):
    // the starting state stays until it says it has been.
    if (window() && window_->startingStateShown()) window_->runScript(kDrawnProbe);
    if (!pageHeard_)
      logLine("init", "ui: first page message " + std::to_string(os::millisecondsSinceProcessStart()) +
                          " ms after process start");
    else
      logLine("init", "ui: the page speaks again");
    pageHeard_ = true;
  }
  watch_.pageSpoke(now());
  if (!handleHostCommand(*message)) bridge_.handleMessage(*message);
}

bool WebViewHost::handleHostCommand(const std::string& json) {
  if (json.size() < 15 || (json.find("setTitleBarDark") == std::string::npos &&
                           json.find("pageDrawn") == std::string::npos))
    return false;
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return false;
  const auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return false;
  if (cmd->get<std::string>() == "pageDrawn") {
    if (window() && window_->startingStateShown()) {
      // Drawn by the web process; on the screen once the window paints a frame.
      window_->hideStartingStateWhenPainted();
      logLine("init", "ui: page drawn " + std::to_string(os::millisecondsSinceProcessStart()) +
                          " ms after process start");
    }
    return true;
  }
  if (cmd->get<std::string>() != "setTitleBarDark") return false;
  const auto dark = value.find("dark");
  // A "dark" that is not a boolean leaves the title bar as it is.
  if (dark == value.end()) setTitleBarDark(true);
  else if (dark->is_boolean()) setTitleBarDark(dark->get<bool>());
  return true;
}

void WebViewHost::setTitleBarDark(bool dark) {
  if (window()) window_->setPreferDark(dark);
}

void WebViewHost::showMainWindow() {
  if (!window()) return;
  window_->present();
  resumeWebView();
}

void WebViewHost::suspendWebView() {
  if (window() && window_->hasWebView()) window_->setViewVisible(false);
}

void WebViewHost::resumeWebView() {
  if (window() && window_->hasWebView()) window_->setViewVisible(true);
}

void WebViewHost::onLoadFinished(bool ok, int error, const std::string& text, const std::string& uri) {
  // A page that never posts (or failed to load) is shown once its load ends;
  // the UI page once it has been drawn.
  if (window()) {
    if (ok && isUiAddress(uri) && window_->startingStateShown()) window_->runScript(kDrawnProbe);
    else window_->hideStartingState();
  }
  if (ok) return;
  emitEvent("ui.navigation_failed", "lifecycle", "error",
            "UI failed to load (web error " + std::to_string(error) + ": " + text +
                ") - the window will be blank",
            nlohmann::json{{"webErrorStatus", error}, {"uri", uri}, {"uiDir", options_.uiFolder}}, "", "");
}

void WebViewHost::onWebProcessTerminated(const std::string& reason) {
  // Our own ending of a process that stopped answering was handled there.
  if (reason == "terminated-by-api" && terminatingUnresponsive_) {
    terminatingUnresponsive_ = false;
    return;
  }
  onProcessFailed("render-process-exited", reason);
}

void WebViewHost::onWebProcessResponsive(bool responsive) {
  // Not a failure yet: on a busy machine a process misses answers while it
  // works. watchPage decides once it stays silent.
  if (responsive != !watch_.unresponsive())
    logLine(responsive ? "init" : "warn", responsive ? "ui: the web process answers again"
                                                     : "ui: the web process does not answer - waiting for it");
  watch_.responsive(responsive, now());
}

void WebViewHost::onProcessFailed(const std::string& kind, const std::string& description) {
  const RecoveryBudget::Decision d = recoveryBudget_.onFailure(std::chrono::steady_clock::now());
  nlohmann::json fields = {{"kind", kind}, {"recoveries", d.before}};
  if (!description.empty()) fields["processDescription"] = description;
  emitEvent("ui.process_failed", "lifecycle", "error",
            "WebKitGTK " + kind + " - UI is blank" + (d.recover ? ", recovering" : ", recovery budget spent"),
            fields, "", "");
  if (!window() || fallbackMode_ != FallbackMode::none) return;
  if (!d.recover || watch_.lost()) {
    // Reloading again would not help: the user may try again later. The
    // view goes with the page, so not inside its own signal.
    emitEventNoFields("ui.page_lost", "lifecycle", "error",
                      "the UI page could not be brought back - offering to try again", "", "");
    if (reloadTimer_) os::stopUiTimer(reloadTimer_);
    reloadTimer_ = os::startUiTimer(1, [this] {
      reloadTimer_ = 0;
      showFallbackPage(kViewFailed, true);
      return false;
    });
    return;
  }
  if (kind == "render-process-unresponsive") {
    // A hung process would not answer a reload: end it first.
    terminatingUnresponsive_ = true;
    window_->terminateWebProcess();
  }
  const auto delay = watch_.recovering();
  emitEventNoFields("ui.recovered", "lifecycle", "info", "web view reloaded after a web process failure", "", "");
  if (delay.count() == 0) {
    reloadPage();
    return;
  }
  if (reloadTimer_) os::stopUiTimer(reloadTimer_);
  reloadTimer_ = os::startUiTimer(static_cast<int>(delay.count()), [this] {
    reloadTimer_ = 0;
    reloadPage();
    return false;
  });
}

}  // namespace halvit
