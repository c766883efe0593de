#pragma once
// Pieces of the address reader (readWallAddress, wall/host_key.h) that
// others write addresses with.
#include <optional>
#include <string>

namespace halvit {

// An IPv6 address with something run into it after one more colon, as a
// port would be: "::1:8080" (address "::1", port "8080", and the whole is also
// an address), "fe80::1:99999" (the whole is no address). Only brackets say
// which is meant. Nothing for a bracketed address, a bare address whose last
// group reads as no port ("::1:abcd", "::1:0"), or text whose part before its
// last colon is no IPv6 address.
struct Ipv6WithPort {
  std::string address;
  std::string port;  // as written: any text, perhaps empty
  bool wholeIsAddress = false;
};
std::optional<Ipv6WithPort> readIpv6WithPort(const std::string& text);

// `host` as it is written in a URL: an IPv6 literal in square brackets
// (added once), anything else unchanged.
std::string urlHost(const std::string& host);

}  // namespace halvit
