// The one way new content becomes a source on the wall, or a stream the wall
// already shows is pointed at new content: add under a new id, replace the
// capture in place, restart under the same id, or wait for the wall.
// Runs on the worker its caller started; every outcome is a log line and a
// "state" event.
#include <utility>

#include "app/app_controller.h"
#include "os/utf.h"
#include "app/start_request.h"
#include "app/stream_id.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {
namespace {

std::string trimWhitespace(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string AppController::newStreamId() { return freshStreamId(); }

void AppController::completeLaunchOptions(SourceOptions& options) {
  if (options.label.empty()) {
    if (options.kind == kSourceWindow) {
      options.label = "Window";
      for (const WindowInfo& w : services_.listWindows()) {
        if (w.hwnd != options.hwnd) continue;
        std::string name = trimWhitespace(w.title);
        if (name.empty()) name = trimWhitespace(w.processName);
        if (!name.empty()) options.label = name;
        break;
      }
    } else if (options.kind == kSourceDevice) {
      options.label = "Device";
    } else if (options.kind != kSourceSynthetic) {
      options.label = "Display " + std::to_string(options.displayIndex);
      for (const DisplayInfo& d : services_.listDisplays())
        if (d.index == options.displayIndex) {
          options.label = d.name;
          break;
        }
    }
  }
  options.label = clampLabel(options.label);

  // The session holds a region that no longer fits the display; it needs the
  // size the region was chosen at.
  const bool display = options.kind != kSourceWindow && options.kind != kSourceDevice &&
                       options.kind != kSourceSynthetic;
  if (display && options.region.w > 0 && options.region.h > 0 &&
      (options.refWidth < 1 || options.refHeight < 1)) {
    for (const DisplayInfo& d : services_.listDisplays())
      if (d.index == options.displayIndex) {
        options.refWidth = d.width;
        options.refHeight = d.height;
        break;
      }
  }
}

void AppController::launchSource(const SourceOptions& requested,
                                 const std::string& replaceStreamId) {
  SourceOptions options = requested;
  completeLaunchOptions(options);
  const std::string& label = options.label;
  // The wall the user shares with: a switch under way ends first.
  const WallTarget wall = settledWallInUse();

  if (!replaceStreamId.empty()) {
    const std::string& id = replaceStreamId;
    bool live = false;
    bool recorded = false;
    {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      live = sessions_.count(id) > 0;
      recorded = sources_.count(id) > 0;
    }
    const auto stillRecorded = [this, &id] {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      return sources_.count(id) > 0;
    };

    if (recorded && !live) {
      logToUi("info", fillPageText("replacing missing source with '{label}' (same stream)",
                                   {{"label", label}}));
      if (restartSource(wall, id, options)) return;
      if (stillRecorded())
        return logToUi("info", fillPageText("'{label}' waiting to connect", {{"label", label}}));
    } else {
      const std::string codec = resolveCodec(options);
      const std::string encoder = resolveEncoder(options);
      std::string currentCodec;
      std::string currentEncoder;
      withSource(id, [&](SourceSession& s) {
        currentCodec = s.config.codec;
        currentEncoder = s.config.encoderPreference;
      });
      std::string changes;
      if (!currentCodec.empty()) {
        currentCodec = os::lowerAscii(currentCodec);
        currentEncoder = currentEncoder.empty() ? "auto" : os::lowerAscii(currentEncoder);
        if (currentCodec != codec) changes = "codec (" + currentCodec + " -> " + codec + ")";
        if (currentEncoder != encoder)
          changes += (changes.empty() ? "" : " and ") + std::string("encoder (") +
                     currentEncoder + " -> " + encoder + ")";
      }
      if (!changes.empty()) {
        logToUi("info",
                fillPageText("replace changes {changes} - reconnecting '{label}' (same stream)",
                             {{"changes", changes}, {"label", label}}));
        if (restartSource(wall, id, options)) return;
        if (stillRecorded())
          return logToUi("info", fillPageText("'{label}' waiting to reconnect on {codec}",
                                              {{"label", label}, {"codec", codec}}));
      } else {
        bool switched = false;
        bool capturelessNow = false;
        SourceOptions previous;
        withSource(id, [&](SourceSession& s) {
          previous = s.options;
          const bool hadTransport = s.transport != nullptr;
          switched = s.switchSource(options);
          // A failed switch with a transport has already dropped the old
          // capture: the tile would freeze.
          capturelessNow = !switched && hadTransport;
        });
        if (switched) {
          SavedSource record = makeSourceRecord(id, options);
          {
            std::lock_guard<std::mutex> lock(sessionsMutex_);
            if (const auto it = sources_.find(id); it != sources_.end())
              record.createdAt = it->second.createdAt;
            sources_[id] = std::move(record);
          }
          saveSources(false);
          logToUi("info", fillPageText("replaced source in place: '{label}' (kept on wall)",
                                       {{"label", label}}));
          publishState();
          return;
        }
        if (capturelessNow) {
          logToUi(
              "warn",
              fillPageText("'{label}' could not switch - restarting it with its previous content",
                           {{"label", previous.label}}));
          restartSource(wall, id, previous);
        }
      }
    }
    logToUi("info", pageText("replace target gone - starting a fresh source"));
  }

  const std::string id = newStreamId();
  SavedSource record = makeSourceRecord(id, options);
  record.missing = record.pendingConnect = true;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Another wall chosen since the start: nothing of it is added there.
    if (sourcesChoice_ != wall.choice) {
      logLine("launch", "'" + label + "' not added: another wall was chosen meanwhile");
      return;
    }
    sources_[id] = std::move(record);
    recoveryRetries_[id] = RecoveryRetry{};
  }
  saveSources(false);
  logToUi("info", fillPageText("added '{label}' ({id})", {{"label", label}, {"id", id}}));
  publishState();
  ensureAutoRecoveryThread();

  if (!resumeSavedSource(wall, id, options)) {
    // Said as the wall answered: a start the program gave up (another wall
    // chosen meanwhile) or one the wall has not answered is not a full wall.
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      if (const auto it = inactiveReasons_.find(id); it != inactiveReasons_.end()) reason = it->second;
    }
    if (!sameWall(wall))
      logLine("launch", "'" + label + "' not started: another wall was chosen meanwhile");
    else if (reason == "noslot")
      logToUi("info", fillPageText("'{label}' waiting to connect - no renderer slot available (wall full)",
                                   {{"label", label}}));
    else if (reason == "offline")
      logToUi("info", fillPageText("'{label}' waiting to connect - Halvit Deck System "
                                   "offline; will connect when reachable",
                                   {{"label", label}}));
    else
      logToUi("info", fillPageText("'{label}' waiting to connect", {{"label", label}}));
    publishState();
  }
}

}  // namespace halvit
