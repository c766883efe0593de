#pragma once
// The program's per-user state folder: <roaming app data>/HalvitDeck/source-client,
// created on demand. Files left in the older "Halvit" product folder are moved
// over once per folder and run.
#include <filesystem>
#include <string>

namespace halvit {

// The application folder as UTF-8, or empty when the roaming folder is unknown.
// Created when missing; it and the product folder above it are closed to
// others (0700, its files 0600; links not followed) once per run.
std::string appDataDir();
// The same closing, for a run that may not need the folder: folders that are
// not there stay so.
void closeAppDataFolders();
const std::string& appFolderName();
void migrateLegacyAppData(const std::filesystem::path& olderFolder,
                          const std::filesystem::path& appFolder);

}  // namespace halvit
