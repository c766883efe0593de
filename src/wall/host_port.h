#pragma once
// The one parser for a wall address typed by a user or read from a file.
#include <string>

namespace halvit {

// The host part of `text` (scheme, user part, path, query and fragment
// dropped; a bracketed IPv6 address keeps its brackets). `port` is written
// only when the text carries a port of 1 to 5 digits in 1..65535; any other
// port text stays in the returned host and leaves `port` alone. The result
// reads back as itself, port untouched, so a saved host stays as it is.
std::string parseHostPort(const std::string& text, int& port);

// `host` as it is written in a URL: an IPv6 literal in square brackets
// (added once), anything else unchanged.
std::string urlHost(const std::string& host);

}  // namespace halvit
