/*
 * Reads the process's variables, id, age and executable path from the C library and /proc,
 * reporting failure through the return value instead of an error code.
 */
#include "os/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace halvit::os {

std::optional<std::string> getEnv(const char* name) {
  const char* v = name ? std::getenv(name) : nullptr;
  if (!v) return std::nullopt;
  // Copied because a later change to the environment may invalidate getenv's pointer.
  return std::string(v);
}

std::optional<std::string> getEnvNonEmpty(const char* name) {
  auto v = getEnv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

long long millisecondsSinceProcessStart() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 22 (start time in clock ticks since boot); the name before it may hold blanks.
  const auto close = stat.rfind(')');
  // The last parenthesis is sought since the name may contain some itself. Skipping it and the
  // blank makes the first word read field 3.
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (field.empty() || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  // Multiplying first keeps the fraction: 12345 ticks at 100 per second give 123450 ms.
  // CLOCK_BOOTTIME matches the start time's origin.
  const long long startMs = std::stoll(field) * 1000 / ticks;
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - startMs;
}

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

}  // namespace halvit::os
