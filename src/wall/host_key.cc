#include "wall/host_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "wall/host_port.h"

namespace halvit {

namespace {

bool portNumber(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(std::string(text)) >= 1 && std::stoi(std::string(text)) <= 65535;
}

std::string portProblem(std::string_view port) {
  return "port " + quotedArgument(port) + " is not a number from 1 to 65535";
}

bool isIpv6(const std::string& text) {
  in6_addr v6{};
  // The address parser reads up to a NUL: text past one would go unread.
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The length of a scheme's name at the start of `text` (a letter, then
// letters, digits, '+', '-' or '.'), 0 when there is none.
std::size_t schemeLength(std::string_view text) {
  const auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text[0])) return 0;
  std::size_t at = 1;
  while (at < text.size() && (letter(text[at]) || (text[at] >= '0' && text[at] <= '9') || text[at] == '+' ||
                              text[at] == '-' || text[at] == '.'))
    ++at;
  return at;
}

// What is wrong with `host` as a host name; empty when it is one.
std::string nameProblem(const std::string& host) {
  if (host.empty()) return "no host before the port";
  // A name as DNS takes it: at most 253 characters without its final dot,
  // labels of 1 to 63.
  if (host.size() - (host.back() == '.' ? 1 : 0) > 253) return "the host name is longer than 253 characters";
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
    if (!allowed) return "host " + quotedArgument(host) + " holds a character no host name has";
    const bool edge = i == 0 || host[i - 1] == '.' || i + 1 == host.size() || host[i + 1] == '.';
    if (c == '-' && edge) return "host " + quotedArgument(host) + " has a label beginning or ending with '-'";
    if (++label > 63) return "a label of the host name is longer than 63 characters";
  }
  return {};
}

// host[:port] split and checked.
struct HostPort {
  std::string host;
  std::optional<std::string> port;
  std::string problem;
  AddressFault fault = AddressFault::none;
  std::string example;     // with `brackets`: the address written as meant
  bool hostReads = false;  // the host is one, whatever is wrong with the port
};

HostPort readHostPort(const std::string& text, AddressText form) {
  HostPort read;
  read.host = text;
  const auto fail = [&](std::string problem, AddressFault fault = AddressFault::notAddress) {
    read.problem = std::move(problem);
    read.fault = fault;
    return read;
  };
  if (text.empty()) return fail("no host");
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return fail("the IPv6 address has no closing \"]\"");
    const std::string inside = text.substr(1, close - 1);
    if (!isIpv6(inside)) return fail(quotedArgument(inside) + " in brackets is not an IPv6 address");
    read.host = text.substr(0, close + 1);
    read.hostReads = true;
    const std::string after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("text after the IPv6 address: " + quotedArgument(after));
      read.port = after.substr(1);
    }
  } else if (const std::optional<Ipv6WithPort> run = readIpv6WithPort(text);
             run && !(form == AddressText::hostMember && run->wholeIsAddress)) {
    // A bare IPv6 address carries no port, but "::1:8080" also reads as
    // "::1" with port 8080, and "::1:47951" or "fe80::1:99999" as nothing
    // else: only brackets say which is meant.
    std::string hint = "an IPv6 address with a port is written in brackets: [" + run->address + "]:" +
                       (run->port.empty() ? std::string("<port>") : echoedArgument(run->port));
    if (run->port.empty()) return fail(hint + ", and no port came after \":\"", AddressFault::port);
    if (!portNumber(run->port)) return fail(hint + ", and " + portProblem(run->port), AddressFault::port);
    read.example = "[" + run->address + "]:" + run->port;
    if (run->wholeIsAddress) return fail(hint + " (or [" + text + "] for the address alone)", AddressFault::brackets);
    return fail(hint, AddressFault::brackets);
  } else if (isIpv6(text)) {
    read.hostReads = true;
    return read;
  } else if (text.find("::") != std::string::npos || std::count(text.begin(), text.end(), ':') > 2) {
    // Meant as an IPv6 address: no name or IPv4 address has "::" or more
    // than one colon before a port.
    return fail(quotedArgument(text) + " is not an IPv6 address (one with a port is written in brackets: "
                                       "[address]:port)");
  } else if (const auto colon = text.find(':'); colon != std::string::npos) {
    read.host = text.substr(0, colon);
    read.port = text.substr(colon + 1);
  }
  if (text.front() != '[') {
    if (std::string problem = nameProblem(read.host); !problem.empty()) return fail(std::move(problem));
    read.hostReads = true;
  }
  if (read.port && read.port->empty()) return fail("no port after \":\"", AddressFault::port);
  if (read.port && !portNumber(*read.port)) return fail(portProblem(*read.port), AddressFault::port);
  return read;
}

}  // namespace

WallAddress readWallAddress(const std::string& text, int& port, AddressText form) {
  WallAddress read;
  const auto fail = [&](std::string problem) {
    read.problem = std::move(problem);
    read.fault = AddressFault::notAddress;
    return read;
  };
  if (text.empty()) {
    read.fault = AddressFault::empty;
    read.problem = "no host";
    return read;
  }
  std::string_view rest = text;
  // A scheme leads the text, written with "://"; one written otherwise is
  // a mistake, not a host named like it and a path.
  if (const std::size_t scheme = schemeLength(rest); scheme > 0) {
    const std::string_view after = rest.substr(scheme);
    if (after.starts_with("://")) {
      for (const char c : rest.substr(0, scheme))
        read.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      rest.remove_prefix(scheme + 3);
    } else if (after.starts_with(":/") || after.starts_with("//")) {
      std::string_view target = after;
      while (!target.empty() && (target.front() == ':' || target.front() == '/')) target.remove_prefix(1);
      const std::string meant = std::string(rest.substr(0, scheme)) + "://" + std::string(target);
      int ignored = 0;
      read.key = readWallAddress(meant, ignored, form).key;
      return fail("a scheme is written with \"://\", as in " + quotedArgument(meant));
    }
  }
  // Every scheme a wall is reached by is one whose authority a '\' ends, as
  // an address bar reads "https://a\@b" (host a): so does a text without one.
  const std::size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    read.rest = std::string(rest.substr(end));
    // In the path, a '\' is a '/', as there too.
    const std::size_t pathEnd = std::min(read.rest.find_first_of("?#"), read.rest.size());
    std::replace(read.rest.begin(), read.rest.begin() + static_cast<std::ptrdiff_t>(pathEnd), '\\', '/');
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A host member is read whole as an address only when it is one alone, as
  // the program writes it; around a scheme, a user part or a path it was
  // typed as an address bar takes one.
  const bool alone = authority.size() == text.size();
  const HostPort hostPort = readHostPort(std::string(authority), alone ? form : AddressText::typed);
  read.host = hostPort.host;
  if (hostPort.hostReads) read.key = canonicalHost(hostPort.host);
  read.problem = hostPort.problem;
  read.fault = hostPort.fault;
  read.example = hostPort.example;
  // One rule for every entry point: a wall speaks WebSocket and HTTP, plain or over TLS.
  if (read.problem.empty() && !read.scheme.empty() && read.scheme != "ws" && read.scheme != "wss" &&
      read.scheme != "http" && read.scheme != "https")
    return fail("scheme " + quotedArgument(read.scheme) + " is not ws, wss, http or https");
  if (read.problem.empty() && hostPort.port) port = std::stoi(*hostPort.port);
  return read;
}

UiText addressProblemText(const WallAddress& read, const std::string& typed) {
  const std::string address = textExcerpt(typed);
  switch (read.fault) {
    case AddressFault::none: return {};
    case AddressFault::empty: return UiText(pageText("Type the wall's address, such as wall.example or 192.168.1.20."));
    case AddressFault::port:
      return UiText(pageText("\"{address}\" has no valid port: a port is a number from 1 to 65535."),
                    {{"address", address}});
    case AddressFault::brackets:
      return UiText(pageText("\"{address}\" is not an address: an IPv6 address with a port is written in brackets, "
                             "as in {example}."),
                    {{"address", address}, {"example", read.example}});
    case AddressFault::notAddress: break;
  }
  return UiText(pageText("\"{address}\" is not an address: type a name or IP address, optionally with :port."),
                {{"address", address}});
}

}  // namespace halvit
