#include "ui-host/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvit {

namespace {

bool gConsoleAllocated = false;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

std::string argValue(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

std::string parseHostPort(std::string text, int& port) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  if (text.empty()) return text;

  if (text.size() > 2) {
    const auto scheme = text.find("://");
    if (scheme != std::string::npos) text.erase(0, scheme + 3);
  }
  const auto path = text.find_first_of("/?#");
  if (path != std::string::npos) text.erase(path);
  const auto at = text.rfind('@');
  if (at != std::string::npos) text.erase(0, at + 1);

  std::size_t separator = std::string::npos;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
      separator = close + 1;
  } else {
    const auto colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos)
      separator = colon;
  }
  if (separator != std::string::npos) {
    const std::string candidate = text.substr(separator + 1);
    bool digits = !candidate.empty() && candidate.size() <= 5;
    for (char c : candidate) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      const int value = std::atoi(candidate.c_str());
      if (value >= 1 && value <= 65535) {
        port = value;
        text.erase(separator);
      }
    }
  }
  if (!text.empty() && text.back() == ':') text.pop_back();
  return text;
}

void applyHostArg(const std::string& text, std::string& host, int& port) {
  host = parseHostPort(text, port);
}

std::optional<int> parseIntOption(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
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
