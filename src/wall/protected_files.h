#pragma once
// Small secrets kept across restarts, sealed for the current user (see
// os/protected_data.h), one file per secret in the application folder:
// "token" (the wall session token) and "siteKey" (the discovery site key),
// each stored as <name>.bin.
//
// Any thread may call these; nothing here logs a secret.
#include <string>

namespace halvit {

inline constexpr char kTokenFileName[] = "token";
inline constexpr char kSiteKeyFileName[] = "siteKey";

// <appDataDir>/<name>.bin; empty when the folder is unknown or the name is
// not a plain file name.
std::string protectedFilePath(const std::string& name);
// The secret, or empty on any failure (none stored, damaged, another user's).
std::string readProtectedFile(const std::string& name);
// True when the sealed secret replaced the file completely; a failed write
// keeps the old file. Sealing with the fallback key file (no Secret
// Service) logs a warning once per process and key file.
bool writeProtectedFile(const std::string& name, const std::string& data);
// Removes the file; a missing file or a failure is ignored.
void deleteProtectedFile(const std::string& name);

// Where the fallback protection key is kept.
std::string protectionKeyFilePath();

}  // namespace halvit
