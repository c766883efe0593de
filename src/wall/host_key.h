#pragma once
// The one reader of a wall's address, typed on the command line or written
// in a file the program keeps: what names no host is said, and every host
// becomes the key its pin, known-wall entry, token and saved sources are
// kept under (canonicalHost), so no spelling of an address is another wall.
#include <string>

namespace halvit {

// What is wrong with a host[:port] text, or empty: a host name (at most 253
// characters, labels of 1 to 63 letters, digits, '-' or '_', one final dot
// allowed), an IPv4 address, an IPv6 address in brackets (bare when it has
// no port), and a port of 1 to 65535 after one ':'.
std::string addressProblem(const std::string& text);

// A wall's address as read from text.
struct WallAddress {
  std::string host;     // as parseHostPort gives it (an IPv6 literal keeps its brackets)
  // canonicalHost of the host; with `problem`, that of the host its port
  // follows when that one reads ("127.0.0.1:0"), else empty.
  std::string key;
  std::string problem;  // why the text names no host; empty when it does
};
// `text` read as an address bar is: a scheme, a user part, a path, a query
// and a fragment around host[:port] are dropped, and a valid port is written
// to `port`; what is left must be a host name or an address.
WallAddress readWallAddress(const std::string& text, int& port);

}  // namespace halvit
