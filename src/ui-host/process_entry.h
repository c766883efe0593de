#pragma once
// The one entry of the process: console, apartment, logging and the
// process-wide watchers every mode shares, then the mode the first argument
// names, then the shared stop in a fixed order.
#include <string>

#include "capture/session_display_watcher.h"
#include "diagnostics/stall_watchdog.h"

namespace halvit::log {
struct Options;
}

namespace halvit {

// The log settings of this program.
log::Options processLogOptions();
// The stall watchdog's settings: a 1 s period, stalls from 2 s lost, suspended from 2 s apart.
StallWatchdogOptions processStallWatchdogOptions();
// Where crash dumps go: the folder the log files went to, as log::init
// checked it; empty (no dumps) when logging did not start there.
std::string crashDumpFolder();
// The build banner line: "halvit-deck-feedlink <version> [<build label>]".
std::string bannerLine();

// The session-display watch callback: one "session.display_changed" event.
void onSessionDisplayChanged(SessionDisplay display);

// The shared stop every mode ends with: the watchers, then the log.
void stopProcessServices();

int processMain(int argc, char** argv);

}  // namespace halvit
