#pragma once
// The one entry of the process: console, apartment, logging and the
// process-wide watchers every mode shares, then the mode the first argument
// names, then the shared stop in a fixed order.
#include <string>

#include "capture/session_display_watcher.h"

namespace halvit::log {
struct Options;
}

namespace halvit {

// The log settings of this program.
log::Options processLogOptions();
// The build banner line: "halvit-deck-feedlink <version> [<build label>]".
std::string bannerLine();

// The session-display watch callback: one "session.display_changed" event.
void onSessionDisplayChanged(SessionDisplay display);

int processMain(int argc, char** argv);

}  // namespace halvit
