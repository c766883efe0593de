#pragma once
// The per-user folders the program keeps its files in. A variable naming
// one by a path that is not absolute is not used: the folder would depend
// on the folder a run starts in.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvit::os {

// The user's home: $HOME, else the password database's.
std::optional<std::filesystem::path> homeFolder();
// Settings that roam with the user: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roamingAppDataFolder();
// Machine-local per-user data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> localAppDataFolder();
// Per-user state that outlives a run but is not worth backing up (logs,
// crash dumps): $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::filesystem::path> localStateFolder();

// The variables above that are set but not used, as set, for the caller to say.
struct IgnoredFolderVariable {
  std::string name;
  std::string value;
};
std::vector<IgnoredFolderVariable> ignoredFolderVariables();

}  // namespace halvit::os
