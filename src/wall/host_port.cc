#include "wall/host_port.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace halvit {

namespace {

constexpr char kBlanks[] = " \t\r\n";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
}

std::string parseOnce(const std::string& input, int& port) {
  std::string s = trimmed(input);
  if (s.size() > 2) {
    const auto scheme = s.find("://");
    if (scheme != std::string::npos) s.erase(0, scheme + 3);
  }
  const auto rest = s.find_first_of("/?#");
  if (rest != std::string::npos) s.erase(rest);
  const auto at = s.rfind('@');
  if (at != std::string::npos) s.erase(0, at + 1);
  // An empty port ("host:") goes before the split, so "a:80:" is host "a",
  // port 80 now rather than after a save; "::" ends an IPv6 address.
  if (s.size() > 1 && s.back() == ':' && s[s.size() - 2] != ':') s.pop_back();
  else if (s == ":") s.clear();

  std::size_t sep = std::string::npos;
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':') sep = close + 1;
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    sep = s.find(':');  // several colons: a bare IPv6 address, no port
  }
  if (sep != std::string::npos) {
    const std::string candidate = s.substr(sep + 1);
    const bool digits = !candidate.empty() && candidate.size() <= 5 &&
                        std::all_of(candidate.begin(), candidate.end(),
                                    [](unsigned char c) { return std::isdigit(c) != 0; });
    if (digits) {
      const int value = std::stoi(candidate);
      if (value >= 1 && value <= 65535) {
        port = value;
        s.erase(sep);
      }
    }
  }
  return trimmed(s);
}

}  // namespace

std::string parseHostPort(const std::string& input, int& port) {
  // The host is saved alone and read back through here: what comes out must
  // read back as itself, or a save would move part of it into the port.
  std::string host = parseOnce(input, port);
  for (;;) {
    std::string again = parseOnce(host, port);
    if (again == host) return host;
    host = std::move(again);
  }
}

std::optional<Ipv6WithPort> readIpv6WithPort(const std::string& text) {
  if (text.empty() || text.front() == '[' || std::count(text.begin(), text.end(), ':') < 2) return std::nullopt;
  // The address parser reads up to a NUL: text past one would go unread.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const auto colon = text.rfind(':');
  Ipv6WithPort read{text.substr(0, colon), text.substr(colon + 1)};
  in6_addr v6{};
  if (::inet_pton(AF_INET6, read.address.c_str(), &v6) != 1) return std::nullopt;
  read.wholeIsAddress = ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
  const bool port = !read.port.empty() && read.port.size() <= 5 &&
                    std::all_of(read.port.begin(), read.port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) &&
                    std::stoi(read.port) >= 1 && std::stoi(read.port) <= 65535;
  if (read.wholeIsAddress && !port) return std::nullopt;
  return read;
}

std::string urlHost(const std::string& host) {
  const bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
  return bareIpv6 ? "[" + host + "]" : host;
}

}  // namespace halvit
