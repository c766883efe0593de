#pragma once
// The windowed application's main window: one web view showing the UI pages
// of the UI folder, the GUI loop of the main thread for the life of the
// window, and the only path between the page and the application logic.
// Texts from the page go to the IUiBridge; texts from the logic queue in the
// outbox and go to the page on the GUI thread, only while it shows a UI page.
//
// Threads: everything on the main (GUI) thread, except the UiSender that
// run hands to the bridge, which any thread may call at any time, also after
// the host is gone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui_bridge.h"
#include "ui-host/fallback_page.h"
#include "ui-host/page_watch.h"
#include "ui-host/recovery_budget.h"
#include "ui-host/window_placement.h"

namespace halvit {

namespace os {
class TrayIcon;
class WebWindow;
}
class UiOutbox;

class WebViewHost {
 public:
  struct Options {
    std::string title;
    // The folder served at the UI origin (page_bridge.h).
    std::string uiFolder;
    int width = 1400;
    int height = 800;
    bool startHidden = false;
    bool darkTitleBar = false;
    // The user closes the window: false keeps it open. Unset closes.
    std::function<bool()> onCloseRequested;
    // Once the window exists, before the first page loads.
    std::function<void()> onWindowCreated;
    // While the window is destroyed.
    std::function<void()> onWindowDestroyed;
    // The web view's own storage; empty chooses "<local app data>/HalvitDeck/
    // source-client/webview_data", or nothing on disk without that folder.
    std::string userDataFolder;
    // After the view exists; true skips the navigation to the start page.
    std::function<bool(os::WebWindow& window)> onWebViewCreated;
    // Appended to the start page's address ("?lang=...").
    std::string startQuery;
    // Posts that are not the UI's (another origin, or without the bridge's token).
    std::function<void(const std::string& source, const std::string& message)> onForeignMessage;
    // The host's own English texts in the UI language; unset shows English.
    std::function<std::string(const std::string& english)> translate;
    bool rightToLeft = false;
    // The placement file; empty neither reads nor writes one.
    std::string placementFile;
    // The monitors a saved placement must lie on; unset asks the X server.
    std::function<std::vector<MonitorArea>()> monitors;
    // An icon in the notification area (where a tray host runs): closing
    // the window hides it, the icon brings it back, its menu exits.
    bool trayIcon = false;
    std::string trayTooltip;  // empty uses the title
    // Opens a link of the fallback page; unset opens it in the desktop's browser.
    std::function<void(const std::string& address)> openLink;
  };

  explicit WebViewHost(IUiBridge& bridge);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // The whole life of the window; returns the exit code (0 once the window
  // was closed, 1 when it could not be made).
  int run(const Options& options);

  // Shown, restored, raised and focused, its view shown again; nothing
  // without a window.
  void showMainWindow();
  // While the window is minimized or hidden to the tray its view is hidden.
  // WebKitGTK has no call that suspends a view: the page keeps running and
  // texts keep flowing to it, so nothing is missed and nothing re-synced.
  void suspendWebView();
  void resumeWebView();
  // Consumes {"cmd":"setTitleBarDark","dark":...}; false for anything else.
  bool handleHostCommand(const std::string& json);
  void setTitleBarDark(bool dark);
  // Null before run and once the window is gone.
  os::WebWindow* window() const;

  // The page shown instead of the UI when the browser engine cannot show it.
  FallbackMode fallbackMode() const { return fallbackMode_; }
  // 0 or 1 for the link under a point of the page as last drawn, -1 for none.
  int fallbackLinkAt(double x, double y) const;
  // Opens link 0 or 1; other values do nothing. On the page shown when the
  // UI could not be brought back, link 0 tries again.
  void openFallbackLink(int index);
  bool trayIconShown() const { return trayIcon_ != nullptr; }
  // The tray menu's Exit: the next close ends the window.
  void exitFromTray();

 private:
  void flushOutbox(std::vector<std::string> batch);
  void onPagePost(const std::string& pageUri, const std::string& posted);
  void onLoadFinished(bool ok, int error, const std::string& text, const std::string& uri);
  void onWebProcessTerminated(const std::string& reason);
  void onWebProcessResponsive(bool responsive);
  // A failure of the web process of `kind`; loads the page afresh within the
  // budget, else offers to try again.
  void onProcessFailed(const std::string& kind, const std::string& description);
  bool watchPage();
  // A fresh bridge token for the next web process: posts still on their way
  // from an earlier one no longer count as the UI's.
  void renewBridge();
  // Loads the start page afresh (not a reload: a first load that never
  // committed leaves nothing to reload).
  void reloadPage();
  void initWebView();
  void showFallbackPage(std::uint32_t error, bool pageLost = false);
  void retryPage();
  bool pollWebViewRuntime();
  void stopRuntimePoll();
  void rememberNormalRect();
  void savePlacement();
  void addTrayIcon();

  IUiBridge& bridge_;
  Options options_;
  std::shared_ptr<UiOutbox> outbox_;
  std::unique_ptr<os::WebWindow> window_;
  std::string token_;
  bool windowGone_ = false;
  bool pageHeard_ = false;
  RecoveryBudget recoveryBudget_;
  PageWatch watch_;
  unsigned watchTimer_ = 0;
  unsigned reloadTimer_ = 0;
  unsigned startTimer_ = 0;
  // The web process was ended by us because it stopped answering.
  bool terminatingUnresponsive_ = false;
  FallbackMode fallbackMode_ = FallbackMode::none;
  std::uint32_t fallbackError_ = 0;
  int pollHits_ = 0;
  unsigned pollTimer_ = 0;
  FallbackLinks links_{};
  bool linksDrawn_ = false;
  // The last normal (neither maximized nor minimized) geometry.
  WindowPlacement normal_{};
  bool normalValid_ = false;
  bool maximized_ = false;
  int dpi_ = 96;
  std::unique_ptr<os::TrayIcon> trayIcon_;
  bool exiting_ = false;
};

}  // namespace halvit
