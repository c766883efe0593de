#include "wall/host_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/printable_text.h"
#include "wall/host_port.h"

namespace halvit {

namespace {

bool portNumber(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(text) >= 1 && std::stoi(text) <= 65535;
}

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
