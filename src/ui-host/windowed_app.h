#pragma once
// The windowed application: one instance per user and login session, the
// controller behind the main window, the GUI loop, and the shut-down.
#include <string>

namespace halvit {

// The folder of the running executable ("." when it cannot be read).
std::string exeDirectory();
// The UI folder: "ui" beside the executable when it holds an index.html,
// else the source tree's "ui" folder this program was built from.
std::string uiDistPath();
// The name of the single-instance lock.
extern const char kSingleInstanceName[];

// Exit code: 0 when another instance runs (it is brought to the front) or
// when the window was closed; 1 when no window could be made.
int runWindowedApplication(int argc, char** argv);

}  // namespace halvit
