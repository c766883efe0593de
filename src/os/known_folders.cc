#include "os/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include "os/environment.h"

namespace halvit::os {

std::optional<std::filesystem::path> homeFolder() {
  if (auto h = getEnvNonEmpty("HOME")) return std::filesystem::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

namespace {

// XDG base directories must be absolute; a relative value is ignored.
std::optional<std::filesystem::path> xdgFolder(const char* var, const char* fallback) {
  if (auto v = getEnvNonEmpty(var)) {
    std::filesystem::path p(*v);
    if (p.is_absolute()) return p;
  }
  if (auto home = homeFolder()) return *home / fallback;
  return std::nullopt;
}

}  // namespace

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
