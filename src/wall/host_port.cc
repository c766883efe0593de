#include "wall/host_port.h"

#include <algorithm>
#include <cctype>

namespace halvit {

std::string parseHostPort(const std::string& input, int& port) {
  static constexpr char kBlanks[] = " \t\r\n";
  const auto first = input.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  std::string s = input.substr(first, input.find_last_not_of(kBlanks) + 1 - first);

  if (s.size() > 2) {
    const auto scheme = s.find("://");
    if (scheme != std::string::npos) s.erase(0, scheme + 3);
  }
  const auto rest = s.find_first_of("/?#");
  if (rest != std::string::npos) s.erase(rest);
  const auto at = s.rfind('@');
  if (at != std::string::npos) s.erase(0, at + 1);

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
  if (!s.empty() && s.back() == ':') s.pop_back();
  return s;
}

std::string urlHost(const std::string& host) {
  const bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
  return bareIpv6 ? "[" + host + "]" : host;
}

}  // namespace halvit
