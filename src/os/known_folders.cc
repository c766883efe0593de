/*
 * Picks each per-user folder by one order: an absolute path from the environment, then a fixed
 * folder under the home, then no value. No state is kept and no folder is created or looked at, so
 * callers must handle an empty result.
 */
#include "os/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include "os/environment.h"

namespace halvit::os {

namespace {

// A folder named by a relative path would move with the working folder: a
// run started elsewhere would keep its files (and trust) elsewhere.
std::optional<std::filesystem::path> absoluteVariable(const char* var) {
  if (auto v = getEnvNonEmpty(var)) {
    std::filesystem::path p(*v);
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

// `fallback` must be relative, since `/` with an absolute right side drops the home. With
// HOME=/home/u and XDG_DATA_HOME=data, the relative value is passed over and the result is
// /home/u/.local/share.
std::optional<std::filesystem::path> xdgFolder(const char* var, const char* fallback) {
  if (auto p = absoluteVariable(var)) return p;
  if (auto home = homeFolder()) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> homeFolder() {
  if (auto h = absoluteVariable("HOME")) return h;
  // A user without a database entry gives null, so `pw` is tested first.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::vector<IgnoredFolderVariable> ignoredFolderVariables() {
  std::vector<IgnoredFolderVariable> ignored;
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    if (auto v = getEnvNonEmpty(var); v && !absoluteVariable(var)) ignored.push_back({var, *v});
  return ignored;
}

std::optional<std::filesystem::path> roamingAppDataFolder() {
  return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> localAppDataFolder() {
  return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> localStateFolder() {
  return xdgFolder("XDG_STATE_HOME", ".local/state");
}

}  // namespace halvit::os
