#pragma once
// The one reader of a wall's address: typed on the command line (--host,
// --signal) or in the window, or written in a file the program keeps. What
// names no host is said, and every host becomes the key its pin, known-wall
// entry, token and saved sources are kept under (canonicalHost), so no
// spelling of an address is another wall, and a text one entry point refuses
// is refused by every other.
#include <string>

#include "diagnostics/ui_text.h"

namespace halvit {

// Whose text is read. Only brackets say whether a bare IPv6 address whose
// last group could be a port ("::1:8080") carries one, so:
//  - typed: as a user types an address, host[:port]: such an address is
//    refused with the bracket hint;
//  - hostMember: a host kept with its port beside it (a file the program
//    writes, the page's host): such an address, alone in the text, is that
//    address whole, as the program wrote it.
enum class AddressText { typed, hostMember };

// What kind of fault keeps a text from naming a wall, as the window words it.
enum class AddressFault {
  none,
  empty,       // nothing was typed
  port,        // the port is none (0, 70000, "abc", nothing after ':')
  brackets,    // an IPv6 address with a port run into it: `example` is it bracketed
  notAddress,  // anything else: no host, a scheme no wall speaks, ...
};

// A wall's address as read from text.
struct WallAddress {
  std::string scheme;  // before "://", in lower case; empty when none
  // As written, without its port: a name (its final dot kept), an IPv4
  // address, an IPv6 address (kept in its brackets when it had them).
  std::string host;
  // canonicalHost of the host; with `problem`, that of the host the text
  // names when only its port or scheme is at fault ("127.0.0.1:0"), else empty.
  std::string key;
  std::string rest;     // what follows host[:port]: a path ('\\' read as '/'), a query, a fragment
  std::string problem;  // why the text names no host; empty when it does
  AddressFault fault = AddressFault::none;
  std::string example;  // with AddressFault::brackets: "[address]:port"
};

// `text` read as an address bar reads it: a scheme ("wss://"), a user part
// ("user:pw@"), a path, a query and a fragment around host[:port] are set
// aside (a blank is part of no address: the page trims what is typed), and
// a port of 1 to 65535 is written to `port` (left alone otherwise and on any
// problem). A '\\' ends the host as a '/' does: "wss://a\\@b" names host a,
// as an address bar reads it. What is left must be a host name (at most 253
// characters, labels of 1 to 63 letters, digits, '-' or '_', one final dot
// allowed), an IPv4 address, or an IPv6 address (in brackets when a port
// follows). A scheme is found only at the start and only written with
// "://": "wss:/wall" and "wss//wall" name no host "wss"; it must be ws, wss,
// http or https (any case).
WallAddress readWallAddress(const std::string& text, int& port, AddressText form = AddressText::typed);

// Why `read` (of the text `typed`) names no wall, in the window's words;
// empty when it names one.
UiText addressProblemText(const WallAddress& read, const std::string& typed);

}  // namespace halvit
