// The discovery wire: probe bytes with and without a site key, the offer's
// type rules and limits, the signed text, and the signature check against a
// wall's pinned key in either base64 alphabet.
#include "wall/discovery_wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "wall/test_wall_api.h"

namespace halvit {
namespace {

using nlohmann::json;

// The nonce of 16 bytes 00..0f.
constexpr char kNonce[] = "AAECAwQFBgcICQoLDA0ODw";

// Passes the length along with the bytes, so the parser gets the whole text and needs no
// terminating NUL.
bool parse(const std::string& text, DiscoveryOffer& out) {
  return parseDiscoveryOffer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out);
}

// Removes the member in a patch.
const json kAbsent = "(absent)";

// The smallest offer that parses: tests add to it or take one member away, so a refusal can be
// traced to that one change. It has no sig, because parsing does not ask for one.
json validOffer() {
  return {{"op", "offer"},       {"hdp", 1},    {"nonce", kNonce}, {"systemId", "sys-1"},
          {"host", "127.0.0.1"}, {"port", 8443}};
}

TEST(DiscoveryProbe, IsPaddedTo256BytesWithTheSiteKeyProofLast) {
  DiscoveryProbe probe;
  probe.nonce = kNonce;
  // The members stand in alphabetical order, which puts "pad" near the end and "siteAuth" after
  // it. The text up to the first pad letter is 117 bytes long.
  const std::string head = R"({"client":{"kind":"source-native","os":"win","ver":"1"},"hdp":1,"nonce":")" +
                           std::string(kNonce) + R"(","op":"probe","pad":")";
  // 117 bytes of head, 137 letters and the closing quote and brace make 256.
  EXPECT_EQ(buildDiscoveryProbe(probe), head + std::string(137, 'A') + "\"}");

  // HMAC-SHA256 keyed with the site key's text over the nonce's 22 characters.
  probe.siteAuth = siteAuthProof("site-key-1", kNonce);
  // An HMAC-SHA256 is 32 bytes, which gives 43 characters in base64url without padding.
  EXPECT_EQ(probe.siteAuth, "vMLBMnFTkVAEEIORsbqeWPJJdiiBeJ_90leQSsPAnkM");
  // The siteAuth member takes 57 bytes with its comma, name and quotes, so the pad shrinks from
  // 137 to 80 letters and the total stays 256.
  EXPECT_EQ(buildDiscoveryProbe(probe),
            head + std::string(80, 'A') + R"(","siteAuth":"vMLBMnFTkVAEEIORsbqeWPJJdiiBeJ_90leQSsPAnkM"})");
  // A known answer of the HMAC itself (RFC 4231, case 2).
  EXPECT_EQ(siteAuthProof("Jefe", "what do ya want for nothing?"),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
}

// An empty pad member costs 9 bytes, and a pad has at least one letter. A text of 246 bytes thus
// lands exactly on 256, while 247 to 255 overshoot by up to 9. From 256 on no pad is added, so a
// probe of 255 bytes is sent longer than one of 256.
TEST(DiscoveryProbe, TextsNearTheSizeGetOneLetterAndLongerOnesNone) {
  const struct {
    std::size_t unpadded;
    std::size_t sent;
    bool padded;
  } cases[] = {{246, 256, true}, {247, 257, true}, {250, 260, true}, {255, 265, true}, {256, 256, false}};
  for (const auto& c : cases) {
    DiscoveryProbe probe;
    probe.nonce = kNonce;
    // The default kind has 13 letters, so a kind of unpadded - 97 letters gives the wanted length:
    // 149 letters for 246 bytes.
    probe.kind = std::string(c.unpadded - 110 + 13, 'k');  // the default kind's text is 110 bytes
    const std::string text = buildDiscoveryProbe(probe);
    SCOPED_TRACE(c.unpadded);
    EXPECT_EQ(text.size(), c.sent);
    EXPECT_EQ(text.find("\"pad\":\"") != std::string::npos, c.padded);
    if (c.padded && c.unpadded >= 247) {
      EXPECT_NE(text.find("\"pad\":\"A\""), std::string::npos);
    }
  }
}

TEST(DiscoveryWire, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
  // The lengths cover the three remainders of a division by 3, where padding would otherwise
  // appear. The last row, FB FF, splits into the values 62, 63 and 60, and the first two are the
  // ones written differently in the URL alphabet.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI"}, {"a", "YQ"}, {"", ""}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases)
    EXPECT_EQ(base64UrlEncode(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), c.text);
}

TEST(DiscoveryOffer, EveryMemberMustHaveItsType) {
  const struct {
    const char* what;
    json patch;  // merged over a valid offer
    bool valid;
  } cases[] = {
      {"the valid offer", json::object(), true},
      {"hdp 2", {{"hdp", 2}}, false},
      {"hdp with a fraction is cut", {{"hdp", 1.7}}, true},
      {"hdp true counts as 1", {{"hdp", true}}, true},
      {"hdp as text", {{"hdp", "1"}}, false},
      {"op probe", {{"op", "probe"}}, false},
      {"no op", {{"op", kAbsent}}, false},
      {"no port", {{"port", kAbsent}}, false},
      {"port 0", {{"port", 0}}, false},
      {"port 65535", {{"port", 65535}}, true},
      {"port 65536", {{"port", 65536}}, false},
      {"port 1e12", {{"port", 1e12}}, false},
      {"port as text", {{"port", "8443"}}, false},
      {"systemName a number", {{"systemName", 7}}, false},
      {"sig null", {{"sig", nullptr}}, false},
      {"pinRequired as text", {{"pinRequired", "true"}}, false},
      {"joinRequests a number", {{"joinRequests", 1}}, false},
      {"certNames an object is ignored", {{"certNames", {{"a", 1}}}}, true},
      {"empty nonce", {{"nonce", ""}}, false},
      {"no systemId", {{"systemId", kAbsent}}, false},
      {"no host", {{"host", kAbsent}}, false},
  };
  for (const auto& c : cases) {
    json offer = validOffer();
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) {
      // Leaving a member out and sending it as null are different cases: an offer without sig is
      // valid, one with a null sig is not. Hence a marker for removal instead of null.
      if (*it == kAbsent)
        offer.erase(it.key());
      else
        offer[it.key()] = *it;
    }
    DiscoveryOffer out;
    EXPECT_EQ(parse(offer.dump(), out), c.valid) << c.what << ": " << offer.dump();
  }
}

TEST(DiscoveryOffer, AbsentMembersTakeTheirDefaultsAndCertNamesKeepsStrings) {
  json offer = validOffer();
  // The number in the middle is dropped and the strings around it keep their order; one odd entry
  // does not cost the whole offer.
  offer["certNames"] = {"wall.local", 5, "10.0.0.5"};
  // A fraction is cut, not rounded: 8443.9 gives 8443.
  offer["port"] = 8443.9;
  DiscoveryOffer out;
  ASSERT_TRUE(parse(offer.dump(), out));
  EXPECT_EQ(out.scheme, "https");
  EXPECT_EQ(out.status, "ok");
  EXPECT_TRUE(out.pinRequired);
  EXPECT_FALSE(out.joinRequests);
  EXPECT_EQ(out.port, 8443);
  EXPECT_EQ(out.certNames, (std::vector<std::string>{"wall.local", "10.0.0.5"}));
}

TEST(DiscoveryOffer, MalformedDatagramsAreNoOffer) {
  DiscoveryOffer out;
  // The second and third texts are valid JSON but not objects, so the parser has to check the kind
  // of the top-level value before it looks for members.
  for (const std::string text : {"", "[1]", "\"offer\"", "{\"op\":\"offer\"", "{} // comment", "not json"})
    EXPECT_FALSE(parse(text, out)) << text;
}

TEST(DiscoveryOffer, AtMost2048Bytes) {
  json offer = validOffer();
  offer["systemName"] = "";
  // Measured with an empty systemName already in place. Each 'n' then adds one byte, so base plus
  // kMaxOfferBytes - base letters is exactly the limit.
  const std::size_t base = offer.dump().size();
  offer["systemName"] = std::string(kMaxOfferBytes - base, 'n');
  std::string text = offer.dump();
  // Holds kMaxOfferBytes to the number 2048 itself; without this, a changed constant would move
  // both halves of the test along with it.
  ASSERT_EQ(text.size(), 2048u);
  DiscoveryOffer out;
  EXPECT_TRUE(parse(text, out));
  offer["systemName"] = std::string(kMaxOfferBytes - base + 1, 'n');
  text = offer.dump();
  ASSERT_EQ(text.size(), 2049u);
  EXPECT_FALSE(parse(text, out));
}

TEST(DiscoveryWire, SignedTextIsTheFiveValuesAfterTheTag) {
  EXPECT_EQ(offerSignedText("n0nce", "sys-1", "ab:cd", "10.0.0.5", 8443),
            "hdp1\nn0nce\nsys-1\nab:cd\n10.0.0.5\n8443");
  // An empty certificate keeps its line, so the host stays on the fifth line and the port on the
  // sixth whether or not a certificate is given.
  EXPECT_EQ(offerSignedText("n", "s", "", "h", 1), "hdp1\nn\ns\n\nh\n1");
}

// The signed text joins its values with line feeds: a control character in
// one of them would make one signature cover two different offers.
TEST(DiscoveryOffer, SignedTextsWithControlCharactersAreNoOffer) {
  const struct {
    const char* key;
    std::string value;
    bool valid;
  } cases[] = {
      {"host", "C\nH", false},        {"host", std::string("1\0", 2), false},
      {"certSha256", "ab\ncd", false}, {"certSha256", "ab\x7f", false},
      {"systemId", "sys\t1", false},   {"nonce", std::string(kNonce) + "\r", false},
      {"host", "wall.local", true},    {"certSha256", "ab:cd", true},
      // Unsigned texts are only shown: they keep what the wall sent.
      {"systemName", "Lobby\nWall", true},
  };
  for (const auto& c : cases) {
    json offer = validOffer();
    // dump() writes a line feed or NUL as a JSON escape, so the datagram itself is well formed.
    // The refusal has to come from looking at the decoded value.
    offer[c.key] = c.value;
    DiscoveryOffer out;
    EXPECT_EQ(parse(offer.dump(), out), c.valid) << offer.dump();
  }
}

// The offer's host is a wall's host alone, as every other reader of an
// address takes one: an offer whose host carries a port, a scheme or a path
// (which the address would be read from instead) is no offer.
TEST(DiscoveryOffer, TheHostIsAHostAlone) {
  // "::1:2" is taken because the port has its own member, so the last group can only belong to the
  // address. In "fe80::1:99999" the last group has five digits where IPv6 allows four, so it is no
  // address at all.
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true},          {"wall.local", true},       {"fd00::a:1", true},   {"::1:2", true},
      {"Wall.LAN.", true},          {"127.0.0.1:9443", false},  {"[::1]", false},      {"wss://127.0.0.1", false},
      {"wss:/127.0.0.1", false},    {"127.0.0.1/next?u=wss://localhost", false},      {"u@127.0.0.1", false},
      {"wall .", false},            {" 127.0.0.1", false},      {"fe80::1:99999", false},
  };
  for (const auto& c : cases) {
    json offer = validOffer();
    offer["host"] = c.host;
    DiscoveryOffer out;
    EXPECT_EQ(parse(offer.dump(), out), c.valid) << c.host;
  }
}

// Holds two walls with different identity keys: wall_ signs, and other_ supplies a key that is
// well formed but belongs to someone else.
class OfferSignature : public ::testing::Test {
 protected:
  DiscoveryOffer signedOffer() const {
    DiscoveryOffer o;
    o.nonce = kNonce;
    o.systemId = "sys-1";
    o.certSha256 = "ab:cd";
    o.host = "127.0.0.1";
    o.port = 8443;
    // Comes last, since it covers the five members set above; changing one of them afterwards
    // makes the signature invalid.
    o.sig = wall_.sign(offerSignedText(o.nonce, o.systemId, o.certSha256, o.host, o.port));
    return o;
  }
  test::TestWallApi wall_;
  test::TestWallApi other_;  // another identity key
};

// Certificate "" with host "C<LF>H" has the same signed text as certificate
// "C" with host "H": such an offer never reaches the signature check.
TEST_F(OfferSignature, ASignatureCannotBeMovedAcrossALineFeed) {
  const std::string sig = wall_.sign(offerSignedText(kNonce, "sys-1", "C", "H", 8443));
  json shifted = validOffer();
  shifted["certSha256"] = "";
  shifted["host"] = "C\nH";
  shifted["sig"] = sig;
  DiscoveryOffer out;
  // The line feed in the host is enough for the parser to refuse, before a signature is looked at.
  EXPECT_FALSE(parse(shifted.dump(), out));
  // Keeps the same sig and puts back the certificate and host it was made for. That this offer
  // parses and verifies shows that the signature was good all along.
  json genuine = shifted;
  genuine["certSha256"] = "C";
  genuine["host"] = "H";
  ASSERT_TRUE(parse(genuine.dump(), out));
  EXPECT_TRUE(offerSignatureValid(out, wall_.discoveryPubKey()));
}

TEST_F(OfferSignature, VerifiesAgainstThePinnedKeyOnly) {
  const DiscoveryOffer good = signedOffer();
  const std::string key = wall_.discoveryPubKey();
  std::string wrapped = key;
  // The later position is filled first: inserting at 10 beforehand would shift the place meant by
  // 20.
  wrapped.insert(20, "\r\n");
  wrapped.insert(10, " ");
  // A pinned key may contain spaces and line breaks but no tab, while a signature may contain no
  // space. A signature is 64 bytes, or 86 characters without padding: 84 characters decode to 63
  // bytes and 87 to 65, and both are refused. Text after the first = is not looked at.
  const struct {
    const char* what;
    std::string sig;
    std::string key;
    std::string host;
    bool valid;
  } cases[] = {
      {"signed, standard key", good.sig, key, good.host, true},
      {"URL-safe key", good.sig, wall_.discoveryPubKey(true), good.host, true},
      {"key with line breaks and spaces", good.sig, wrapped, good.host, true},
      {"key with a tab", good.sig, key.substr(0, 10) + "\t" + key.substr(10), good.host, false},
      {"another wall's key", good.sig, other_.discoveryPubKey(), good.host, false},
      {"no key pinned", good.sig, "", good.host, false},
      {"unsigned", "", key, good.host, false},
      {"host changed after signing", good.sig, key, "127.0.0.9", false},
      {"trailing padding", good.sig + "==", key, good.host, true},
      {"decoding stops at the first =", good.sig + "=+ x", key, good.host, true},
      {"a space inside", good.sig.substr(0, 30) + " " + good.sig.substr(30), key, good.host, false},
      {"a + inside", good.sig.substr(0, 30) + "+" + good.sig.substr(30), key, good.host, false},
      {"63 bytes", good.sig.substr(0, 84), key, good.host, false},
      {"65 bytes", good.sig + "A", key, good.host, false},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh copy of the good offer, so a changed host or signature does not
    // carry over into the next.
    DiscoveryOffer o = good;
    o.sig = c.sig;
    o.host = c.host;
    EXPECT_EQ(offerSignatureValid(o, c.key), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace halvit
