#pragma once
// The per-user folders the program keeps its files in.
#include <filesystem>
#include <optional>

namespace halvit::os {

// Settings that roam with the user: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roamingAppDataFolder();
// Machine-local per-user data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> localAppDataFolder();

}  // namespace halvit::os
