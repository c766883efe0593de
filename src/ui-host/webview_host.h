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

namespace halvit {

namespace os {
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
  };

  explicit WebViewHost(IUiBridge& bridge);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // The whole life of the window; returns the exit code (0 once the window
  // was closed, 1 when it could not be made).
  int run(const Options& options);

  // Shown, restored, raised and focused; nothing without a window.
  void showMainWindow();
  // Consumes {"cmd":"setTitleBarDark","dark":...}; false for anything else.
  bool handleHostCommand(const std::string& json);
  void setTitleBarDark(bool dark);
  // Null before run and once the window is gone.
  os::WebWindow* window() const;

 private:
  void flushOutbox(std::vector<std::string> batch);
  void onPagePost(const std::string& pageUri, const std::string& posted);
  void onLoadFinished(bool ok, int error, const std::string& text, const std::string& uri);
  void onWebProcessTerminated(const std::string& reason);

  IUiBridge& bridge_;
  Options options_;
  std::shared_ptr<UiOutbox> outbox_;
  std::unique_ptr<os::WebWindow> window_;
  std::string token_;
  bool windowGone_ = false;
  bool pageHeard_ = false;
  // The reload budget after web process failures.
  int recoveries_ = 0;
  std::chrono::steady_clock::time_point recoveryPeriodStart_{};
};

}  // namespace halvit
