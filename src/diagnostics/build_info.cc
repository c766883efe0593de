/*
 * Joins compiled-in constants with the executable file's modification time, which is looked up on
 * disk again at each call.
 */
#include "diagnostics/build_info.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "build_commit.h"
#include "os/environment.h"

namespace halvit {
namespace {
constexpr const char* kVersion = "1.0.0.52";
// The commit of the source tree at the build ("unknown" outside a checkout).
constexpr const char* kCommit = HALVIT_BUILD_COMMIT;
}  // namespace

// Falls back to UTC, unmarked in the text, when local conversion fails.
std::string exeBuildTime() {
  const auto exe = os::executablePath();
  if (exe.empty()) return {};
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return {};
  std::tm tm{};
  const std::time_t t = st.st_mtime;
  if (!::localtime_r(&t, &tm) && !::gmtime_r(&t, &tm)) return {};
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "2024-01".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The closing parenthesis comes last, so it balances with or without a time.
std::string buildVersionString() {
  std::string s = std::string(kVersion) + " (git " + kCommit;
  if (const auto built = exeBuildTime(); !built.empty()) s += ", built " + built;
  return s + ")";
}

}  // namespace halvit
