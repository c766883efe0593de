// Window sharing requested from outside the main window: the state a share
// command needs to offer "start" or "stop" per window, and its two requests.
#include <algorithm>

#include "app/app_controller.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {

namespace {

bool hasArea(int w, int h) { return w > 0 && h > 0; }

}  // namespace

std::uint64_t AppController::countedWindowLocked(const std::string& streamId,
                                                 const SavedSource& record) const {
  // A live session is judged by what it captures; a cropped window leaves the
  // whole window to be offered.
  if (const auto live = sessions_.find(streamId); live != sessions_.end()) {
    const SourceOptions& o = live->second->options;
    return o.kind == kSourceWindow && !hasArea(o.region.w, o.region.h) ? o.hwnd : 0;
  }
  // A window the user asked for that is still connecting counts already.
  if (record.kind == "window" && record.pendingConnect && !record.disconnected &&
      !hasArea(record.crop.w, record.crop.h))
    return record.window.hwnd;
  return 0;
}

std::vector<std::uint64_t> AppController::sharedWindowHandles() const {
  std::vector<std::uint64_t> handles;
  for (const auto& [id, record] : sources_)
    if (const std::uint64_t hwnd = countedWindowLocked(id, record)) handles.push_back(hwnd);
  handles.insert(handles.end(), taskbarPending_.begin(), taskbarPending_.end());
  return handles;
}

void AppController::callWindowShareCallbackLocked() {
  if (!windowShareStateCallback_) return;
  WindowShareState state;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    state.sessionActive = authState_ == authed && protocolError_.empty();
  }
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    state.sharedWindows = sharedWindowHandles();
  }
  // Still under windowShareMutex_: calls never overlap and arrive in the
  // order of the states they carry.
  windowShareStateCallback_(state);
}

void AppController::setWindowShareStateCallback(WindowShareStateCallback callback) {
  {
    std::lock_guard<std::mutex> lock(windowShareMutex_);
    windowShareStateCallback_ = std::move(callback);
  }
  std::lock_guard<std::mutex> lock(windowShareMutex_);
  callWindowShareCallbackLocked();
}

void AppController::publishWindowShareState() {
  std::lock_guard<std::mutex> lock(windowShareMutex_);
  callWindowShareCallbackLocked();
}

void AppController::startTaskbarShare(std::uint64_t windowHandle) {
  if (windowHandle == 0) return;
  runWorker([this, windowHandle] {
    bool alreadyShared = false;
    {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      const auto shared = sharedWindowHandles();
      alreadyShared = std::find(shared.begin(), shared.end(), windowHandle) != shared.end();
      if (!alreadyShared) taskbarPending_.insert(windowHandle);
    }
    if (alreadyShared) {
      logToUi(
          "info",
          pageText(
              "taskbar share (simulated command source) ignored: that window is already a source"));
      return;
    }
    // Shown as shared while the source starts.
    publishWindowShareState();
    SourceOptions options;
    options.kind = kSourceWindow;
    options.hwnd = windowHandle;
    options.fps = 30;
    options.cursor = true;
    options.audio = true;
    logToUi("info", pageText("taskbar share (simulated command source): adding window source"));
    launchSource(options, "");
    {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      taskbarPending_.erase(windowHandle);
    }
    // Counted through its source now, or not at all after a failed launch.
    publishWindowShareState();
  });
}

void AppController::stopTaskbarShare(std::uint64_t windowHandle) {
  if (windowHandle == 0) return;
  runWorker([this, windowHandle] {
    std::vector<std::string> streamIds;
    {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      for (const auto& [id, record] : sources_)
        if (countedWindowLocked(id, record) == windowHandle) streamIds.push_back(id);
    }
    if (streamIds.empty()) {
      logToUi(
          "info",
          pageText("taskbar stop (simulated command source) ignored: that window is not a source"));
      return;
    }
    // Each stop publishes the new state through the "state" event.
    for (const auto& id : streamIds) stopSource(id);
  });
}

}  // namespace halvit
