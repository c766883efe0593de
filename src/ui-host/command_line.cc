#include "ui-host/command_line.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "diagnostics/printable_text.h"
#include "wall/host_port.h"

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

std::string argValue(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) != 0) continue;
    if (i + 1 < argc && !isOptionName(argv[i + 1])) return argv[i + 1];
    return fallback;
  }
  return fallback;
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

std::optional<int> parseWholeIntOption(const std::string& text) {
  const auto value = parseIntOption(text);
  if (!value) return std::nullopt;
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at != text.size()) return std::nullopt;
  return value;
}

namespace {

constexpr std::size_t kShownChars = 64;

std::size_t characterCount(const std::string& text) {
  // Every byte that does not continue a character starts one.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first kShownChars characters of `text`, escaped, and whether that is all of it.
std::pair<std::string, bool> shownPart(const std::string& text) {
  const std::size_t cut = leadingCharactersBytes(text, kShownChars);
  return {printableText(std::string_view(text).substr(0, cut)), cut == text.size()};
}

bool portNumber(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(text) >= 1 && std::stoi(text) <= 65535;
}

std::string lengthNote(const std::string& text) {
  return " (" + std::to_string(characterCount(text)) + " characters)";
}

}  // namespace

std::string quotedArgument(const std::string& text, char quote) {
  const auto [shown, whole] = shownPart(text);
  if (whole) return quote + shown + quote;
  return quote + shown + "..." + quote + lengthNote(text);
}

std::string echoedArgument(const std::string& text) {
  const auto [shown, whole] = shownPart(text);
  return whole ? shown : shown + "..." + lengthNote(text);
}

namespace {

std::string portProblem(const std::string& port) {
  return "port " + quotedArgument(port) + " is not a number from 1 to 65535";
}

}  // namespace

std::string addressProblem(const std::string& text) {
  if (text.empty()) return "no host";
  std::string host = text;
  std::optional<std::string> port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return "the IPv6 address has no closing \"]\"";
    host = text.substr(1, close - 1);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1)
      return quotedArgument(host) + " in brackets is not an IPv6 address";
    const std::string after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "text after the IPv6 address: " + quotedArgument(after);
      port = after.substr(1);
    }
  } else if (const std::optional<Ipv6WithPort> run = readIpv6WithPort(text)) {
    // A bare IPv6 address carries no port, but "::1:8080" also reads as
    // "::1" with port 8080, and "::1:47951" or "fe80::1:99999" as nothing
    // else: only brackets say which is meant.
    std::string hint = "an IPv6 address with a port is written in brackets: [" + run->address + "]:" +
                       (run->port.empty() ? std::string("<port>") : echoedArgument(run->port));
    if (run->wholeIsAddress) return hint + " (or [" + text + "] for the address alone)";
    if (run->port.empty()) return hint + ", and no port came after \":\"";
    if (!portNumber(run->port)) return hint + ", and " + portProblem(run->port);
    return hint;
  } else if (in6_addr v6{}; ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return {};
  } else if (text.find("::") != std::string::npos || std::count(text.begin(), text.end(), ':') > 2) {
    // Meant as an IPv6 address: no name or IPv4 address has "::" or more
    // than one colon before a port.
    return quotedArgument(text) + " is not an IPv6 address (one with a port is written in brackets: "
                                  "[address]:port)";
  } else if (text.find(':') != std::string::npos) {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port) {
    if (port->empty()) return "no port after \":\"";
    if (!portNumber(*port)) return portProblem(*port);
  }
  if (text.front() == '[') return {};
  if (host.empty()) return "no host before the port";
  // A name as DNS takes it: at most 253 characters, labels of 1 to 63.
  if (host.size() > 253) return "the host name is longer than 253 characters";
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 && i != host.size()) return "the host name has an empty label";
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_';
    if (!allowed)
      return "host " + quotedArgument(host) + " holds a character no host name has";
    const bool edge = i == 0 || host[i - 1] == '.' || i + 1 == host.size() || host[i + 1] == '.';
    if (c == '-' && edge) return "host " + quotedArgument(host) + " has a label beginning or ending with '-'";
    if (++label > 63) return "a label of the host name is longer than 63 characters";
  }
  return {};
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
