#include "ui-host/process_entry.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "capture/capture_factory.h"
#include "capture/session_display_watcher.h"
#include "diagnostics/app_data.h"
#include "diagnostics/build_info.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/crash_handler.h"
#include "diagnostics/events.h"
#include "diagnostics/log.h"
#include "diagnostics/server_clock.h"
#include "diagnostics/stall_watchdog.h"
#include "os/com_apartment.h"
#include "stream/library_log.h"
#include "ui-host/command_line.h"
#include "ui-host/command_usage.h"
#include "ui-host/discover_mode.h"
#include "ui-host/encode_test_mode.h"
#include "ui-host/stream_mode.h"
#include "ui-host/video_mode.h"
#include "ui-host/windowed_app.h"
#include "wall/known_system_pins.h"

#ifndef HALVIT_BUILD_LABEL
#define HALVIT_BUILD_LABEL "local"
#endif

namespace halvit {

namespace {

using CommandLineMode = int (*)(int argc, char** argv);

// The mode the first argument names exactly; null for the windowed application.
CommandLineMode commandLineModeOf(int argc, char** argv) {
  if (argc < 2) return nullptr;
  if (std::strcmp(argv[1], "stream") == 0) return runHeadless;
  if (std::strcmp(argv[1], "encode-test") == 0) return runEncodeTest;
  if (std::strcmp(argv[1], "video") == 0) return runVideo;
  if (std::strcmp(argv[1], "discover") == 0) return [](int, char**) { return runDiscover(); };
  return nullptr;
}

void logStartupLines() {
  logLine("init", bannerLine());
  // The first call runs the capability probe; later ones read its record.
  const CaptureCapabilities& caps = captureCapabilities();
  logLine("init", "os: " + (caps.osDescription.empty() ? std::string("unknown") : caps.osDescription));
  logLine("init", "capture: display=" + captureBackendText(caps.displayBackend) +
                      " window=" + (caps.windowCapture ? captureBackendText("wgc") : "UNAVAILABLE"));
  if (!caps.windowCapture) logLine("warn", caps.windowReason);
  logLine("init", std::string("session display: ") + sessionDisplayName(currentSessionDisplay()));
}

// Every TLS connection holds each wall to the certificate recorded for it.
// The stream mode signs in nowhere, so its first contacts are kept at once:
// a later run refuses a changed certificate as this one does.
void installWallCertificatePins(bool keepFirstContacts) {
  // The settings these modes read are closed to others before anything reads them.
  closeAppDataFolders();
  setCertPinStore(std::make_shared<KnownSystemPinStore>(
      keepFirstContacts ? KnownSystemPinStore::FirstContact::kept
                        : KnownSystemPinStore::FirstContact::thisRun));
}

}  // namespace

void stopProcessServices() {
  stopSessionDisplayWatch();
  ServerClock::stop();
  stopStallWatchdog();
  log::shutdown();
}

void onSessionDisplayChanged(SessionDisplay display) {
  const bool detached = display == SessionDisplay::Detached;
  std::string message = std::string("session display is now ") + sessionDisplayName(display);
  if (detached)
    message += " - no desktop is being rendered, so nothing can be captured until a session is attached again";
  emitEvent("session.display_changed", "lifecycle", detached ? "warn" : "info", message,
            nlohmann::json{{"state", sessionDisplayName(display)}}, "", "");
}

log::Options processLogOptions() {
  log::Options options;
  options.appName = "feedlink-client";
  options.minLevel = log::info;
  options.maxFileBytes = 10485760;
  options.maxFiles = 100;
  options.maxAgeDays = 30;
  options.debuggerSink = true;
  options.consoleSink = true;
  options.pidSuffix = true;
  options.forward = false;
  options.forwardHost = "127.0.0.1";
  options.forwardPort = 9095;
  return options;
}

StallWatchdogOptions processStallWatchdogOptions() { return {1000, 2000, 2000}; }

std::string crashDumpFolder() {
  // The folder log::init checked and opened, never a path it refused (a link
  // planted in its place, a folder of another user): no log folder, no dumps.
  return log::currentLogFolder().string();
}

std::string bannerLine() {
  return "halvit-deck-feedlink " + buildVersionString() + " [" HALVIT_BUILD_LABEL "]";
}

int processMain(int argc, char** argv) {
  // Before anything else: a stop during the start-up ends the stream mode
  // as Ctrl+C does (its log closed, exit 0), not by the signal's default.
  if (argc > 1 && std::strcmp(argv[1], "stream") == 0) installConsoleCtrlHandler();
  // Help, the version and arguments nothing takes are answered before any
  // service starts: a script asking for usage never opens the window.
  if (const std::optional<int> answer = answerCommandLine(argc, argv)) return *answer;
  const CommandLineMode commandLineMode = commandLineModeOf(argc, argv);
  if (consoleWanted(argc, argv)) prepareConsole();

  const os::HRESULT hr = os::comInitialize(os::Apartment::singleThreaded);
  if (hr < 0) return hr;

  log::init(processLogOptions());
  // Before any mode touches the media library: its lines go to the log.
  routeLibraryLog();
  logStartupLines();
  startSessionDisplayWatch(onSessionDisplayChanged);
  installCrashHandler(crashDumpFolder(), "halvit-source-client");
  startStallWatchdog(processStallWatchdogOptions());

  // The modes that talk to a wall: the windowed application, stream and discover.
  if (!commandLineMode || commandLineMode == runHeadless || std::strcmp(argv[1], "discover") == 0)
    installWallCertificatePins(commandLineMode == runHeadless);

  if (commandLineMode) {
    const int result = commandLineMode(argc, argv);
    stopProcessServices();
    waitForEnterIfConsoleAllocated();
    return result;
  }
  const int result = runWindowedApplication(argc, argv);
  stopProcessServices();
  return result;
}

}  // namespace halvit
