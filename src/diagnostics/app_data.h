#pragma once
// The program's per-user folders, each opened once per run (os/kept_folder.h):
// the settings folder <roaming app data>/HalvitDeck/source-client (settings,
// identity, saved sources, protected secrets) and the local data folder
// <local app data>/HalvitDeck/source-client (the window's placement, the
// protection key file). Files left in the older "Halvit" product folder are
// moved over once per run.
#include <string>

#include "diagnostics/ui_text.h"

namespace halvit {

// The settings folder as UTF-8, or empty when the run has none: the roaming
// folder is unknown, the folder may not be trusted (appDataDirProblem), or
// it is not there and cannot be made (appDataDirUnmade). Made when missing;
// it and the product folder above it are closed to others (0700, its files
// 0600) at the first call. Either may be a symbolic link that leads, through
// links and folders only the user (or the system) can change, to a folder
// of the user's that others cannot write (a dotfile manager's link). What
// the first call found is said once with the path and why, and holds for
// the run: every file of the folder is read and written through the folder
// it opened.
std::string appDataDir();
// Why the run may not trust its settings folder (nothing is read or kept
// there, and no certificate is trusted on first contact): empty when it may.
std::string appDataDirProblem();
// The same, as the page words it.
UiText appDataDirReason();
// Why the run has no settings folder that may be trusted but is not there
// to read: it cannot be made (a read-only home), and what that means for
// the pins of walls met. Nothing is read, and every save fails with this.
// Empty otherwise.
std::string appDataDirUnmade();
UiText appDataDirUnmadeReason();
// The same closing, for a run that may not need the folder: folders that are
// not there stay so.
void closeAppDataFolders();
const std::string& appFolderName();

// The local data folder, opened as the settings folder is; empty when the
// run has none (what is wrong is said once).
std::string localDataDir();

// Tests that make one folder again and again in one process: forgets what
// the run found, so the next call looks again.
void forgetAppDataFoldersForTest();

}  // namespace halvit
