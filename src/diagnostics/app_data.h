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
// changed) once per run. Empty too, said once with the path and why, when
// either folder is a symbolic link or another user's: nothing is kept there.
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
