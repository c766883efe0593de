#include "ui-host/windowed_app.h"

#include <chrono>
#include <fstream>
#include <memory>

#include "app/app_controller.h"
#include "app/region_overlay.h"
#include "capture/capture_factory.h"
#include "diagnostics/app_data.h"
#include "diagnostics/log.h"
#include "os/environment.h"
#include "os/gui_loop.h"
#include "os/web_engine.h"
#include "os/web_window.h"
#include "os/single_instance.h"
#include "ui-host/command_line.h"
#include "ui-host/process_entry.h"
#include "ui-host/shell_texts.h"
#include "ui-host/taskbar_share.h"
#include "ui-host/ui_language.h"
#include "ui-host/webview_host.h"
#include "wall/client_identity.h"
#include "wall/client_settings.h"

#ifndef HALVIT_UI_SOURCE_DIR
#define HALVIT_UI_SOURCE_DIR "ui"
#endif

namespace halvit {

const char kSingleInstanceName[] = "HalvitDeck.SourceClient.SingleInstance";

namespace {

constexpr const char kReleaseName[] = "2026 R1";
// How long the engine's processes get to end by themselves, and then once asked.
constexpr std::chrono::milliseconds kEngineExitGrace{1000};

std::string overlayShellText(const char* english) { return translateShellText(english); }

}  // namespace

std::string exeDirectory() {
  const std::string exe = os::executablePath().string();
  const auto slash = exe.find_last_of('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string uiDistPath() {
  const std::string beside = exeDirectory() + "/ui";
  if (std::ifstream(beside + "/index.html", std::ios::binary)) return beside;
  return HALVIT_UI_SOURCE_DIR;
}

int runWindowedApplication(int argc, char** argv) {
  os::SingleInstance::Outcome outcome{};
  std::string guardError;
  const auto guard = os::SingleInstance::acquire(kSingleInstanceName, &outcome, &guardError);
  if (outcome == os::SingleInstance::Outcome::another) {
    logLine("init", "another instance is already running in this login session - focusing it and exiting");
    os::SingleInstance::knock(kSingleInstanceName);
    return 0;
  }
  if (outcome == os::SingleInstance::Outcome::unguarded)
    logLine("warn", "single-instance lock unavailable (" + guardError + ") - not enforcing");

  const ClientIdentity identity = loadClientIdentity();
  const ClientSettings settings = loadClientSettings();
  std::string host = settings.lastHost;
  int port = settings.controlPort > 0 ? settings.controlPort : 8443;
  if (const std::string hostArg = argValue(argc, argv, "--host", ""); !hostArg.empty())
    applyHostArg(hostArg, host, port);

  int result = 0;
  // Built before the controller and gone after it: the controller publishes
  // to it until its end.
  TaskbarShare taskbarShare;
  {
    AppController controller(identity.clientId, identity.clientLabel, host, port);
    controller.setWindowShareStateCallback([&taskbarShare](const AppController::WindowShareState& state) {
      taskbarShare.setState(state.sessionActive, state.sharedWindows);
    });
    {
      WebViewHost webViewHost(controller);
      WebViewHost::Options options;
      const bool taskbarCommand = captureCapabilities().windowCapture;
      if (taskbarCommand) {
        options.onWindowCreated = [&taskbarShare, &controller, &webViewHost] {
          TaskbarShare::Handlers handlers;
          handlers.onStart = [&controller](std::uint64_t hwnd) { controller.startTaskbarShare(hwnd); };
          handlers.onStop = [&controller](std::uint64_t hwnd) { controller.stopTaskbarShare(hwnd); };
          if (auto* window = webViewHost.window()) taskbarShare.attach(window->nativeWindowId(), std::move(handlers));
        };
      }
      options.onWindowDestroyed = [&taskbarShare, taskbarCommand] {
        // An overlay left open would keep its worker waiting, and that worker
        // would take over the UI loop once this thread leaves it.
        closeRegionOverlays();
        if (taskbarCommand) taskbarShare.shutdown();
      };
      options.title = std::string("Halvit Deck Source - ") + kReleaseName;
      options.uiFolder = uiDistPath();
      options.darkTitleBar = true;
      options.startQuery = "?lang=" + uiLanguage();
      options.translate = translateShellText;
      options.rightToLeft = uiLanguageIsRightToLeft();
      setRegionOverlayTranslator(overlayShellText, options.rightToLeft);
      // Without the folder the window opens at the default place each time.
      if (const std::string local = localDataDir(); !local.empty()) options.placementFile = local + "/window.json";
      logLine("init", "ui language: " + uiLanguage());

      // A later start knocks; a stop signal closes the window like the user would.
      // At a logout the display may go before the orderly shutdown has run:
      // the sources are saved first.
      if (guard) guard->watchKnocks([&webViewHost] { webViewHost.showMainWindow(); });
      os::onTerminationSignals([&webViewHost, &controller] {
        controller.onSessionEnding();
        if (auto* window = webViewHost.window()) window->requestClose();
        else os::quitGuiLoop();
      });
      // Without its X server neither the window nor the toolkit can go on:
      // the streams stop and the process ends here, as after the loop.
      os::onDisplayLost([&controller] {
        logLine("warn", "X server connection lost - closing down");
        controller.onSessionEnding();
        controller.shutdown();
        // The view cannot be closed any more; its processes are ended all the same.
        os::endWebEngineProcesses(kEngineExitGrace);
        stopProcessServices();
        return 0;
      });
      result = webViewHost.run(options);
      os::onDisplayLost({});
      os::onTerminationSignals({});
      if (guard) guard->watchKnocks({});
      controller.shutdown();
    }
  }
  // Once nothing runs the GUI loop any more (the engine would start
  // processes from it): the engine's processes would otherwise outlive the
  // program by a while.
  if (const int left = os::endWebEngineProcesses(kEngineExitGrace))
    logLine("warn", std::to_string(left) + " web engine processes did not end");
  return result;
}

}  // namespace halvit
