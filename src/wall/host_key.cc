#include "wall/host_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/printable_text.h"
#include "wall/host_port.h"

namespace halvit {

namespace {

// An IPv6 address followed by ':' and a port number, run together.
bool ipv6WithPort(const std::string& text) {
  const auto colon = text.rfind(':');
  const std::string head = text.substr(0, colon);
  const std::string tail = text.substr(colon + 1);
  const bool port = !tail.empty() && tail.size() <= 5 &&
                    std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) &&
                    std::stoi(tail) >= 1 && std::stoi(tail) <= 65535;
  in6_addr v6{};
  return port && ::inet_pton(AF_INET6, head.c_str(), &v6) == 1;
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
  } else if (std::count(text.begin(), text.end(), ':') > 1 && ipv6WithPort(text)) {
    // A bare IPv6 address carries no port, but "::1:8080" also reads as
    // "::1" with port 8080, and "::1:47951" as nothing else: only brackets
    // say which is meant.
    const auto colon = text.rfind(':');
    const std::string head = text.substr(0, colon);
    const std::string tail = text.substr(colon + 1);
    in6_addr v6{};
    const bool whole = ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
    return "an IPv6 address with a port is written in brackets: [" + head + "]:" + tail +
           (whole ? " (or [" + text + "] for the address alone)" : std::string());
  } else if (in6_addr v6{}; ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return {};
  } else if (text.find(':') != std::string::npos) {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port) {
    if (port->empty()) return "no port after \":\"";
    const bool digits = port->size() <= 5 && std::all_of(port->begin(), port->end(), [](unsigned char c) {
                          return c >= '0' && c <= '9';
                        });
    if (!digits || std::stoi(*port) < 1 || std::stoi(*port) > 65535)
      return "port " + quotedArgument(*port) + " is not a number from 1 to 65535";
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

WallAddress readWallAddress(const std::string& text, int& port) {
  WallAddress read;
  int found = port;
  read.host = parseHostPort(text, found);
  read.problem = addressProblem(read.host);
  if (read.problem.empty()) {
    port = found;
    read.key = canonicalHost(read.host);
    return read;
  }
  // A port that is none ("127.0.0.1:0") leaves the host it follows to be told.
  std::string before;
  if (read.host.front() == '[') {
    if (const auto close = read.host.find(']'); close != std::string::npos) before = read.host.substr(0, close + 1);
  } else if (std::count(read.host.begin(), read.host.end(), ':') == 1) {
    before = read.host.substr(0, read.host.find(':'));
  }
  if (!before.empty() && before != read.host && addressProblem(before).empty()) read.key = canonicalHost(before);
  return read;
}

}  // namespace halvit
