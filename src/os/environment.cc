#include "os/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace halvit::os {

std::optional<std::string> getEnv(const char* name) {
  const char* v = name ? std::getenv(name) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> getEnvNonEmpty(const char* name) {
  auto v = getEnv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

}  // namespace halvit::os
