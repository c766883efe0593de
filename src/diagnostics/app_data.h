#pragma once
// The program's per-user state folder: <roaming app data>/HalvitDeck/source-client,
// created on demand. Files left in the older "Halvit" product folder are moved
// over once per folder and run.
#include <filesystem>
#include <string>

#include "diagnostics/ui_text.h"

namespace halvit {

// The application folder as UTF-8, or empty when the roaming folder is unknown.
// Created when missing; it and the product folder above it are closed to
// others (0700, its files 0600; links and files with another name not
// changed) once per run. Either may be a symbolic link that leads, through
// folders only the user (or the system) can change, to a folder of the
// user's that others cannot write (a dotfile manager's link): it is
// followed, and its target closed as the folder would be. Empty too, said
// once with the path and why, when either folder is another user's or a
// link that leads anywhere else: nothing is read or kept there.
std::string appDataDir();
// Why the last appDataDir() gave no folder it could: empty when it did.
std::string appDataDirProblem();
// The same, as the page words it.
UiText appDataDirReason();
// The same closing, for a run that may not need the folder: folders that are
// not there stay so.
void closeAppDataFolders();
const std::string& appFolderName();
void migrateLegacyAppData(const std::filesystem::path& olderFolder,
                          const std::filesystem::path& appFolder);

}  // namespace halvit
