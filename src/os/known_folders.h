#pragma once
// The per-user folders the program keeps its files in.
#include <filesystem>
#include <optional>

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

}  // namespace halvit::os
