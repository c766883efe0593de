/*
 * Finds options in argv by exact text match and turns their values into numbers or an address. The
 * lookups scan from index 1 and keep no state, so callers may ask for options in any order. The
 * number and address readers report failure through what they return.
 */
#include "ui-host/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace halvit {

namespace {

bool gConsoleAllocated = false;

bool isMode(const char* arg) {
  return std::strcmp(arg, "stream") == 0 || std::strcmp(arg, "discover") == 0 ||
         std::strcmp(arg, "video") == 0 || std::strcmp(arg, "encode-test") == 0;
}

}  // namespace

bool hasArg(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

bool isOptionName(const char* arg) { return std::strncmp(arg, "--", 2) == 0; }

// The search ends at the first match, even one without a value: "--fps --fps 30" gives `fallback`,
// not 30.
std::string argValue(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) != 0) continue;
    if (i + 1 < argc && !isOptionName(argv[i + 1])) return argv[i + 1];
    return fallback;
  }
  return fallback;
}

std::string applyHostArg(const std::string& text, std::string& host, int& port) {
  // A copy goes to the reader, so a refused text leaves the caller's port as it was.
  int found = port;
  const WallAddress read = readWallAddress(text, found);
  if (!read.problem.empty()) return read.problem;
  host = read.host;
  port = found;
  return {};
}

std::optional<int> parseIntOption(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<int> parseWholeIntOption(const std::string& text) {
  const auto value = parseIntOption(text);
  if (!value) return std::nullopt;
  // parseIntOption takes "12x" as 12. This second walk stops at index 2 of 3 there, so the text is
  // refused.
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at != text.size()) return std::nullopt;
  return value;
}

bool consoleWanted(int argc, char** argv) {
  return (argc > 1 && isMode(argv[1])) || hasArg(argc, argv, "--console");
}

void prepareConsole() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

bool consoleAllocated() { return gConsoleAllocated; }

void waitForEnterIfConsoleAllocated() {
  if (!gConsoleAllocated) return;
  std::printf("\nPress Enter to close.\n");
  std::fflush(stdout);
  std::getchar();
}

}  // namespace halvit
