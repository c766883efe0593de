#pragma once
// Drives a main window through a scenario: `step` runs every 50 ms on the GUI
// thread once the window exists; when it returns true, or the time limit
// passes, the window is asked to close and the loop ends.
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "os/web_window.h"
#include "ui-host/webview_host.h"

namespace halvit::testing {

struct WindowRun {
  int result = 0;         // WebViewHost::run's
  bool finished = false;  // the step said it was done in time
};

// A window of the UI folder `uiFolder` (the product page or a test page),
// its web storage under `appFolder`.
inline WebViewHost::Options pageWindow(const std::string& uiFolder, const std::string& title,
                                       const std::filesystem::path& appFolder, int width = 1400,
                                       int height = 800) {
  WebViewHost::Options options;
  options.uiFolder = uiFolder;
  options.title = title;
  options.width = width;
  options.height = height;
  options.userDataFolder = (appFolder / "webview").string();
  return options;
}

inline WindowRun runWindowUntil(WebViewHost& host, const WebViewHost::Options& options,
                                const std::function<bool()>& step,
                                std::chrono::milliseconds limit) {
  struct Driver {
    WebViewHost* host;
    const std::function<bool()>* step;
    std::chrono::steady_clock::time_point until;
    bool finished = false;
    bool removed = false;
  } driver{&host, &step, std::chrono::steady_clock::now() + limit};
  const guint source = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Driver*>(data);
        if (!d->host->window()) return G_SOURCE_CONTINUE;
        d->finished = (*d->step)();
        if (d->finished || std::chrono::steady_clock::now() > d->until) {
          d->removed = true;
          // The scenario may have closed the window itself.
          if (d->host->window()) d->host->window()->requestClose();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &driver);
  WindowRun run;
  run.result = host.run(options);
  if (!driver.removed) g_source_remove(source);
  run.finished = driver.finished;
  return run;
}

}  // namespace halvit::testing
