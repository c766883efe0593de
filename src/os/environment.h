#pragma once
// Process environment and identity.
#include <filesystem>
#include <optional>
#include <string>

namespace halvit::os {

// The variable's value, or nothing when it is unset.
std::optional<std::string> getEnv(const char* name);
// The value when set and non-empty.
std::optional<std::string> getEnvNonEmpty(const char* name);

unsigned long processId();

// Milliseconds since the kernel started this process (before the program's
// own start-up); -1 when it cannot be read.
long long millisecondsSinceProcessStart();

// Full path of the running executable; empty when it cannot be read.
std::filesystem::path executablePath();

}  // namespace halvit::os
