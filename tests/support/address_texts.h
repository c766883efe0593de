#pragma once
// Five hundred texts a user might give as a wall's address, the same for
// every entry point a test drives (--host, --signal, the settings file,
// the window's Connect box): hosts and not-hosts, each with a scheme of a
// wall's, of no wall's or mistyped, and followed by a port, a path or a
// backslash.
#include <string>
#include <vector>

namespace halvit::testing {

inline std::vector<std::string> addressTexts() {
  const std::vector<std::string> hosts = {
      "wall", "Wall.LAN.", "a_b-c.example", "127.0.0.1", "127.1", "0x7f.0.0.1", "2130706433", "::1", "[::1]",
      "::1:8080", "fd00::a:8443", "[fd00::a]:8443", "fe80::1:99999", "::ffff:127.0.0.1", "1.2.3.4.5", "wall..",
      "-wall", "wa ll", "evil.example\\@127.0.0.1", "127.0.0.3\\@127.0.0.2:47930", "user:pw@10.0.0.5",
      "\xc3\xbc.lan", "%", "", "wall:0"};
  const std::vector<std::string> schemes = {"", "wss://", "HTTPS://", "ftp://", "wss:/"};
  const std::vector<std::string> after = {"", ":8443", "/signal", "\\signal"};
  std::vector<std::string> texts;
  for (const std::string& scheme : schemes)
    for (const std::string& host : hosts)
      for (const std::string& tail : after) texts.push_back(scheme + host + tail);
  return texts;
}

}  // namespace halvit::testing
