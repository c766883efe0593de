// The one reader of a wall's address and the one key a host is kept under:
// the key of a key is itself, every host the reader takes reads back as the
// same host from each form the program writes it in, and a text it refuses
// names no other host.
#include "wall/host_key.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "diagnostics/cert_pin_store.h"
#include "wall/host_port.h"

namespace halvit {
namespace {

// Hosts and not-hosts, each in the decorations a user, a file or a peer
// puts around one.
std::vector<std::string> spellings() {
  const std::vector<std::string> cores = {
      "wall", "Wall.LAN", "wall.lan.", "a_b-c.example", "127.0.0.1", "127.1", "0x7f.1", "2130706433",
      "0177.0.0.1", "::1", "0:0::1", "::1:2", "2001:db8::5:1", "fd00::a:1", "fe80::1:8443", "::ffff:127.0.0.1",
      "::127.0.0.1", "FD00::A:1", "::0001", "::1:65536", "1.2.3.4.5", "256.0.0.1", "", ".", "..", "wall..",
      "-wall", "wall-", "wa ll", std::string("wall\0x", 6), std::string("::1\0x", 5), "\xc3\xbc.lan", "%",
      "[::1]", "[[::1]]", "[wall]", std::string(63, 'x'), std::string(64, 'x'), std::string(253, 'y'),
      std::string(251, 'y') + ".z.", "wall .", "wall\t."};
  const std::vector<std::string> before = {"", " ", "\t", "[", "wss://", "WSS://", "user:pw@", "wss:/", "wss//"};
  const std::vector<std::string> after = {"", " ", "\t", ".", " .", "..", ".\t", "]", ":", ":0", ":8443",
                                          ":99999", "/", "/x?u=wss://localhost", "#f", "@evil"};
  std::vector<std::string> out;
  for (const auto& b : before)
    for (const auto& c : cores)
      for (const auto& a : after) out.push_back(b + c + a);
  return out;
}

// Random text over the characters hosts are made of, and those around them.
std::vector<std::string> randomTexts(std::size_t count) {
  static const std::string alphabet = " .:[]/@0123456789abcdefxX\t";
  std::mt19937 random(87);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text(random() % 14, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    out.push_back(std::move(text));
  }
  return out;
}

// IPv6 addresses in every shape inet_ntop writes: zero runs anywhere, and
// last groups that read as ports ("::1:2", "2001:db8::5:1").
std::vector<std::string> ipv6Addresses(std::size_t count) {
  std::mt19937 random(86);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    in6_addr address{};
    for (int g = 0; g < 8; ++g) {
      const unsigned kind = random() % 4;
      const unsigned value = kind == 0 ? 0 : kind == 1 ? random() % 10 : kind == 2 ? random() % 65536 : 1 + random() % 9999;
      address.s6_addr[2 * g] = static_cast<unsigned char>(value >> 8);
      address.s6_addr[2 * g + 1] = static_cast<unsigned char>(value & 0xFF);
    }
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &address, text, sizeof text)) out.emplace_back(text);
  }
  return out;
}

// Found by fuzzing the key: a name's final dot after a blank left a blank the
// next keying dropped.
TEST(HostKey, TheKeyOfAKeyIsItself) {
  std::vector<std::string> texts = spellings();
  const std::vector<std::string> random = randomTexts(200000);
  texts.insert(texts.end(), random.begin(), random.end());
  std::size_t wrong = 0;
  for (const std::string& text : texts) {
    const std::string key = canonicalHost(text);
    if (canonicalHost(key) == key) continue;
    if (++wrong <= 10) ADD_FAILURE() << "\"" << text << "\" keys as \"" << key << "\", which keys as \"" << canonicalHost(key) << "\"";
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(canonicalHost("wall ."), "wall .");
  EXPECT_EQ(canonicalHost(std::string("::1\0x", 5)), std::string("::1\0x", 5));
}

// Whatever the reader takes, its key is written (a file's host member, the
// page's host, a URL's bracketed host) and read back as the same host, the
// port untouched: no entry the program writes is misread at the next load.
TEST(HostKey, EveryHostTheReaderTakesReadsBackAsItselfFromEveryFormItIsWrittenIn) {
  std::vector<std::string> texts = spellings();
  const std::vector<std::string> random = randomTexts(100000);
  texts.insert(texts.end(), random.begin(), random.end());
  for (const std::string& v6 : ipv6Addresses(20000)) {
    texts.push_back(v6);
    texts.push_back("[" + v6 + "]:8443");
    texts.push_back("wss://[" + v6 + "]/signal");
  }
  std::size_t read = 0, wrong = 0;
  const auto fail = [&wrong](const std::string& what) {
    if (++wrong <= 10) ADD_FAILURE() << what;
  };
  for (const std::string& text : texts) {
    for (const AddressText form : {AddressText::typed, AddressText::hostMember}) {
      int port = 7;
      const WallAddress first = readWallAddress(text, port, form);
      if (!first.problem.empty()) {
        if (port != 7) fail("\"" + text + "\" is refused but moved the port");
        if (!first.key.empty() && canonicalHost(first.key) != first.key) fail("\"" + text + "\" holds a key of no key");
        continue;
      }
      ++read;
      if (first.key.empty() || first.key != canonicalHost(first.host)) fail("\"" + text + "\" reads with no key");
      for (const auto& [written, as] : {std::pair{first.key, AddressText::hostMember},
                                        std::pair{first.host, AddressText::hostMember},
                                        std::pair{urlHost(first.key), AddressText::typed}}) {
        int again = 9;
        const WallAddress back = readWallAddress(written, again, as);
        if (!back.problem.empty() || back.key != first.key || again != 9 || !back.scheme.empty() || !back.rest.empty())
          fail("\"" + text + "\" keys as \"" + first.key + "\"; written as \"" + written + "\" it reads as \"" +
               back.key + "\" port " + std::to_string(again) + ": " + back.problem);
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(read, 60000u);
}

// A name of `length` characters in labels of 63 at most.
std::string longName(std::size_t length) {
  std::string name;
  while (name.size() < length) name += name.size() % 64 == 63 ? '.' : 'y';
  return name;
}

TEST(HostKey, AnAddressIsReadAsAnAddressBarReadsIt) {
  struct Case {
    std::string text;
    AddressText form;
    std::string host;     // with no problem
    std::string key;      // the host held, also with a problem ("" every host)
    int port;             // 7 when the text gives none
    std::string problem;  // the start of what is said; empty when it reads
  };
  const AddressText typed = AddressText::typed, kept = AddressText::hostMember;
  const Case cases[] = {
      {"https://user:pw@10.0.0.5:9443/path?q=1#frag", typed, "10.0.0.5", "10.0.0.5", 9443, ""},
      {"wss://user:pw@[::1]:8443", typed, "[::1]", "::1", 8443, ""},
      {"[fd00::5]:9443", typed, "[fd00::5]", "fd00::5", 9443, ""},
      {"[fd00::5]", typed, "[fd00::5]", "fd00::5", 7, ""},
      {"fd00::5", typed, "fd00::5", "fd00::5", 7, ""},
      {"wall.local:65535", typed, "wall.local", "wall.local", 65535, ""},
      {"Wall.LAN.", typed, "Wall.LAN.", "wall.lan", 7, ""},
      // A scheme leads the text, or there is none: a query naming another
      // host is no scheme, and a mistyped scheme is no host named like it.
      {"127.0.0.1/next?u=wss://localhost", typed, "127.0.0.1", "127.0.0.1", 7, ""},
      {"wall.lan?next=wss://localhost:9", kept, "wall.lan", "wall.lan", 7, ""},
      {"wss:/127.0.0.1", kept, "", "127.0.0.1", 7, "a scheme is written with \"://\", as in \"wss://127.0.0.1\""},
      {"wss//127.0.0.1:8443", typed, "", "127.0.0.1", 7, "a scheme is written with \"://\", as in \"wss://127.0.0.1:8443\""},
      {"WSS:/Wall.LAN/signal", typed, "", "wall.lan", 7, "a scheme is written with \"://\""},
      // A bare IPv6 address whose last group reads as a port: only brackets
      // tell, unless it is a host kept with its port beside it.
      {"::1:2", typed, "", "", 7, "an IPv6 address with a port is written in brackets: [::1]:2 (or [::1:2]"},
      // Kept as written, in hex: not in the old IPv4-compatible form ("::0.1.0.2").
      {"::1:2", kept, "::1:2", "::1:2", 7, ""},
      {"::127.0.0.1", kept, "::127.0.0.1", "::7f00:1", 7, ""},
      {"[0:0::a:0]:9", typed, "[0:0::a:0]", "::a:0", 9, ""},
      {"2001:db8::5:1", kept, "2001:db8::5:1", "2001:db8::5:1", 7, ""},
      {"fd00::a:1", kept, "fd00::a:1", "fd00::a:1", 7, ""},
      {"fe80::1:99999", kept, "", "", 7, "an IPv6 address with a port is written in brackets: [fe80::1]:99999"},
      // A '\\' ends the host, as an address bar reads it, with a scheme
      // of a wall's or none; a scheme no wall speaks names none.
      {"wss://127.0.0.3\\@127.0.0.2:47930/signal", typed, "127.0.0.3", "127.0.0.3", 7, ""},
      {"evil.example\\@127.0.0.1", typed, "evil.example", "evil.example", 7, ""},
      {"http://wall.lan:9443\\x", kept, "wall.lan", "wall.lan", 9443, ""},
      {"ftp://127.0.0.1", typed, "", "127.0.0.1", 7, "scheme \"ftp\" is not ws, wss, http or https"},
      {"file://127.0.0.1:8443/x", kept, "", "127.0.0.1", 7, "scheme \"file\" is not"},
      {"WS://127.0.0.1:8", typed, "127.0.0.1", "127.0.0.1", 8, ""},
      // Ports that are none, and hosts that are none.
      {"10.0.0.5:", typed, "", "10.0.0.5", 7, "no port after \":\""},
      {"10.0.0.5:0", kept, "", "10.0.0.5", 7, "port \"0\" is not a number from 1 to 65535"},
      {"10.0.0.5:70000", typed, "", "10.0.0.5", 7, "port \"70000\" is not"},
      {"10.0.0.5:abc", typed, "", "10.0.0.5", 7, "port \"abc\" is not"},
      {"[fe80::1]:", typed, "", "fe80::1", 7, "no port after \":\""},
      {"a:80:", kept, "", "a", 7, "port \"80:\" is not a number from 1 to 65535"},
      {"  10.0.0.5 \t", kept, "", "", 7, "host \"  10.0.0.5 \\x09\" holds a character no host name has"},
      {" \r\n ", typed, "", "", 7, "host \" \\x0D\\x0A \" holds a character"},
      {"", typed, "", "", 7, "no host"},
      {"wss://", typed, "", "", 7, "no host"},
      {":8443", typed, "", "", 7, "no host before the port"},
      {"wall .", kept, "", "", 7, "host \"wall .\" holds a character no host name has"},
      {std::string("::1\0x", 5), kept, "", "", 7, "\"::1\\x00x\" is not an IPv6 address"},
      {longName(253) + ".", kept, longName(253) + ".", longName(253), 7, ""},
      {longName(254), kept, "", "", 7, "the host name is longer than 253 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int port = 7;
    const WallAddress read = readWallAddress(c.text, port, c.form);
    EXPECT_EQ(read.fault == AddressFault::none, c.problem.empty());
    EXPECT_EQ(read.problem.substr(0, c.problem.size()), c.problem) << read.problem;
    EXPECT_EQ(read.problem.empty(), c.problem.empty()) << read.problem;
    EXPECT_EQ(read.key, c.key);
    EXPECT_EQ(port, c.port);
    if (c.problem.empty()) EXPECT_EQ(read.host, c.host);
  }
}

// What follows the host, as a path: a '\\' read as '/' there too, the query
// and fragment as written.
TEST(HostKey, WhatFollowsABackslashIsThePath) {
  int port = 7;
  EXPECT_EQ(readWallAddress("wss://127.0.0.3\\@127.0.0.2:47930/signal", port).rest, "/@127.0.0.2:47930/signal");
  EXPECT_EQ(readWallAddress("wall\\a\\b?q=\\c#\\d", port).rest, "/a/b?q=\\c#\\d");
  EXPECT_EQ(port, 7);
}

// The window's words for each kind of fault, with the text as typed.
TEST(HostKey, TheWindowSaysWhyATypedAddressNamesNoWall) {
  struct Case {
    std::string text;
    std::string key;
    nlohmann::json vars;
  };
  const Case cases[] = {
      {"", "Type the wall's address, such as wall.example or 192.168.1.20.", nlohmann::json::object()},
      {"wall:0", "\"{address}\" has no valid port: a port is a number from 1 to 65535.", {{"address", "wall:0"}}},
      {"fe80::1:99999", "\"{address}\" has no valid port: a port is a number from 1 to 65535.",
       {{"address", "fe80::1:99999"}}},
      {"fd00::a:8443",
       "\"{address}\" is not an address: an IPv6 address with a port is written in brackets, as in {example}.",
       {{"address", "fd00::a:8443"}, {"example", "[fd00::a]:8443"}}},
      {"wss://::1:8080/signal",
       "\"{address}\" is not an address: an IPv6 address with a port is written in brackets, as in {example}.",
       {{"address", "wss://::1:8080/signal"}, {"example", "[::1]:8080"}}},
      {"ftp://wall", "\"{address}\" is not an address: type a name or IP address, optionally with :port.",
       {{"address", "ftp://wall"}}},
      {"wall..", "\"{address}\" is not an address: type a name or IP address, optionally with :port.",
       {{"address", "wall.."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int port = 7;
    const UiText said = addressProblemText(readWallAddress(c.text, port), c.text);
    EXPECT_EQ(said.key, c.key);
    EXPECT_EQ(said.vars, c.vars);
  }
  int port = 7;
  EXPECT_TRUE(addressProblemText(readWallAddress("[fd00::a]:8443", port), "[fd00::a]:8443").empty());
}

}  // namespace
}  // namespace halvit
