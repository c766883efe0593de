/*
 * Splits text at its last colon to tell whether a port was run into a bare IPv6 address, and
 * brackets such addresses for URLs.
 */
#include "wall/host_port.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace halvit {

std::optional<Ipv6WithPort> readIpv6WithPort(const std::string& text) {
  if (text.empty() || text.front() == '[' || std::count(text.begin(), text.end(), ':') < 2) return std::nullopt;
  // The address parser reads up to a NUL: text past one would go unread.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const auto colon = text.rfind(':');
  Ipv6WithPort read{text.substr(0, colon), text.substr(colon + 1)};
  in6_addr v6{};
  if (::inet_pton(AF_INET6, read.address.c_str(), &v6) != 1) return std::nullopt;
  read.wholeIsAddress = ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
  // At most five characters, all digits, is tested before std::stoi, which would otherwise throw
  // on text or on a number too large for int.
  const bool port = !read.port.empty() && read.port.size() <= 5 &&
                    std::all_of(read.port.begin(), read.port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) &&
                    std::stoi(read.port) >= 1 && std::stoi(read.port) <= 65535;
  if (read.wholeIsAddress && !port) return std::nullopt;
  return read;
}

std::string urlHost(const std::string& host) {
  // The colon search comes first because front() on an empty host is undefined.
  const bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
  return bareIpv6 ? "[" + host + "]" : host;
}

}  // namespace halvit
