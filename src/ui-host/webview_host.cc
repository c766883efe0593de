#include "ui-host/webview_host.h"

#include <nlohmann/json.hpp>

#include "diagnostics/events.h"
#include "diagnostics/log.h"
#include "os/environment.h"
#include "os/folder_files.h"
#include "os/gui_loop.h"
#include "os/known_folders.h"
#include "os/web_window.h"
#include "ui-host/page_bridge.h"
#include "ui-host/ui_outbox.h"

namespace halvit {

namespace {

constexpr int kRecoveryBudget = 5;
constexpr std::chrono::minutes kRecoveryPeriod{10};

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
  w.startHidden = options_.startHidden;
  w.scheme = kUiScheme;
  w.host = kUiHost;
  w.folder = options_.uiFolder;
  w.dataFolder = webDataFolder(options_.userDataFolder);
  w.userScript = bridgeScript(token_);
  w.messageHandler = kBridgeHandler;
  w.onScriptMessage = [this](const std::string& uri, const std::string& text) { onPagePost(uri, text); };
  w.onCloseRequested = [this] { return !options_.onCloseRequested || options_.onCloseRequested(); };
  w.onDestroyed = [this] {
    windowGone_ = true;
    if (options_.onWindowDestroyed) options_.onWindowDestroyed();
    os::quitGuiLoop();
  };
  w.onLoadFinished = [this](bool ok, int error, const std::string& text, const std::string& uri) {
    onLoadFinished(ok, error, text, uri);
  };
  w.onWebProcessTerminated = [this](const std::string& reason) { onWebProcessTerminated(reason); };

  std::string error;
  window_ = os::WebWindow::create(std::move(w), &error);
  if (!window_) {
    emitEvent("ui.init_failed", "lifecycle", "error", "no UI window: " + error,
              nlohmann::json{{"stage", "window"}}, "", "");
    return 1;
  }
  outbox_->setFlush([this](std::vector<std::string> batch) { flushOutbox(std::move(batch)); });
  if (options_.darkTitleBar) setTitleBarDark(true);
  if (options_.onWindowCreated) options_.onWindowCreated();
  const bool skipNavigation = options_.onWebViewCreated && options_.onWebViewCreated(*window_);
  if (!skipNavigation) {
    // The view shows the missing page as text; the log says why.
    if (os::readFolderFile(options_.uiFolder, "/index.html").error != os::FolderFileError::none)
      emitEvent("ui.navigation_failed", "lifecycle", "error",
                "UI failed to load (no readable index.html in " + options_.uiFolder +
                    ") - the window will be blank",
                nlohmann::json{{"webErrorStatus", 404}, {"uiDir", options_.uiFolder}}, "", "");
    window_->navigate(uiOrigin() + "/index.html" + options_.startQuery);
  }

  os::runGuiLoop();
  outbox_->setFlush({});
  return 0;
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
  if (!pageHeard_) {
    pageHeard_ = true;
    logLine("init", "ui: first page message " + std::to_string(os::millisecondsSinceProcessStart()) +
                        " ms after process start");
  }
  if (!handleHostCommand(*message)) bridge_.handleMessage(*message);
}

bool WebViewHost::handleHostCommand(const std::string& json) {
  if (json.size() < 15 || json.find("setTitleBarDark") == std::string::npos) return false;
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return false;
  const auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string() || cmd->get<std::string>() != "setTitleBarDark") return false;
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
  if (window()) window_->present();
}

void WebViewHost::onLoadFinished(bool ok, int error, const std::string& text, const std::string& uri) {
  if (ok) return;
  emitEvent("ui.navigation_failed", "lifecycle", "error",
            "UI failed to load (web error " + std::to_string(error) + ": " + text +
                ") - the window will be blank",
            nlohmann::json{{"webErrorStatus", error}, {"uri", uri}, {"uiDir", options_.uiFolder}}, "", "");
}

void WebViewHost::onWebProcessTerminated(const std::string& reason) {
  const auto now = std::chrono::steady_clock::now();
  if (recoveryPeriodStart_ == std::chrono::steady_clock::time_point{} ||
      now - recoveryPeriodStart_ > kRecoveryPeriod) {
    recoveryPeriodStart_ = now;
    recoveries_ = 0;
  }
  const int before = recoveries_;
  const bool recover = before < kRecoveryBudget;
  emitEvent("ui.process_failed", "lifecycle", "error",
            "web process " + reason + " - UI is blank" + (recover ? ", recovering" : ", recovery budget spent"),
            nlohmann::json{{"kind", reason}, {"recoveries", before}}, "", "");
  if (!window()) return;
  if (!recover) {
    showMainWindow();
    return;
  }
  ++recoveries_;
  window_->reload();
  emitEventNoFields("ui.recovered", "lifecycle", "info", "web view reloaded after a web process failure", "", "");
}

}  // namespace halvit
