/*
 * Writes probes as JSON, reads datagrams into offers and checks an offer's signature.
 * parseDiscoveryOffer refuses control characters in the texts that offerSignedText later joins, so
 * an offer has to pass it before a valid signature can be tied to one set of values.
 * offerSignatureValid decodes the signature and the pinned key, rebuilds the signed text from the
 * parsed fields and passes all three to verifyEd25519. No state is kept between calls.
 */
#include "wall/discovery_wire.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "wall/discovery_crypto.h"
#include "wall/host_key.h"
#include "wall/json_fields.h"
#include "wall/sign_pub_key.h"

namespace halvit {
namespace {

using nlohmann::json;
namespace jf = json_fields;

// A character's index is its 6-bit value. Encoder and decoder both use this table, so its order
// must not change.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every present member among `keys` has the type `ok` accepts.
bool membersAre(const json& obj, std::initializer_list<const char*> keys, bool (json::*ok)() const noexcept) {
  // An absent member passes here and gets its default when it is read; a JSON null is present and
  // fails.
  for (const char* key : keys) {
    const auto it = obj.find(key);
    if (it != obj.end() && !((*it).*ok)()) return false;
  }
  return true;
}

// Numbers have their fraction cut; a boolean reads as 1 or 0.
int numberOrFlag(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return jf::number(obj, key, 0);
}

bool isNumberOrFlag(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_number() || it->is_boolean();
}

// Base64url: "=" ends the text, any other character outside the alphabet
// (whitespace included) fails; leftover bits are dropped.
bool base64UrlDecode(std::string_view text, std::string& out) {
  out.clear();
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const char* at = std::char_traits<char>::find(kUrlAlphabet, 64, c);
    if (!at) return false;
    // Bits shifted off the top were already written out: at most 6 are pending before a character
    // and 12 after it. A 64-byte signature takes 86 characters, or 516 bits, and the last 4 are
    // dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kUrlAlphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return true;
}

}  // namespace

std::string buildDiscoveryProbe(const DiscoveryProbe& probe) {
  json obj = {{"client", {{"kind", probe.kind}, {"os", probe.os}, {"ver", probe.ver}}},
              {"hdp", 1},
              {"nonce", probe.nonce},
              {"op", "probe"}};
  if (!probe.siteAuth.empty()) obj["siteAuth"] = probe.siteAuth;
  // With the replace handler, invalid UTF-8 in a member becomes U+FFFD; the default handler would
  // throw.
  const auto text = [&] { return obj.dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string out = text();
  if (out.size() < kProbeBytes) {
    // The member adds 9 bytes besides its letters; a text too close to the
    // size for that gets a single letter.
    const std::size_t room = kProbeBytes - out.size();
    // The room is measured on the finished text, where escapes already count. A text of 180 bytes
    // leaves 76, so 67 letters and the 9 other bytes make 256. One of 250 leaves 6, gets a single
    // letter and ends at 260.
    obj["pad"] = std::string(room > 9 ? room - 9 : 1, 'A');
    out = text();
  }
  return out;
}

std::string siteAuthProof(std::string_view siteKey, std::string_view nonce) {
  std::array<std::uint8_t, 32> mac;
  if (!hmacSha256(siteKey, nonce, mac)) return {};
  // The 32 bytes become 43 characters.
  return base64UrlEncode(mac.data(), mac.size());
}

bool parseDiscoveryOffer(const std::uint8_t* data, std::size_t length, DiscoveryOffer& out) {
  if (length == 0 || length > kMaxOfferBytes) return false;
  // With exceptions off, broken JSON gives a discarded value, which is not an object and fails the
  // next test.
  const json obj = json::parse(data, data + length, nullptr, false);
  if (!obj.is_object()) return false;
  // Types are settled before anything is read, so one mistyped member rejects the datagram while
  // `out` is still untouched.
  if (!membersAre(obj,
                  {"op", "nonce", "systemId", "systemName", "site", "hostname", "scheme", "host", "publicUrl",
                   "certSha256", "status", "version", "keyId", "sig"},
                  &json::is_string) ||
      !membersAre(obj, {"pinRequired", "joinRequests"}, &json::is_boolean) || !isNumberOrFlag(obj, "hdp") ||
      !isNumberOrFlag(obj, "port"))
    return false;

  out.op = jf::text(obj, "op");
  if (out.op != "offer") return false;
  out.hdp = numberOrFlag(obj, "hdp");
  if (out.hdp != 1) return false;
  out.nonce = jf::text(obj, "nonce");
  out.systemId = jf::text(obj, "systemId");
  out.systemName = jf::text(obj, "systemName");
  out.site = jf::text(obj, "site");
  out.hostname = jf::text(obj, "hostname");
  out.scheme = jf::text(obj, "scheme", "https");
  out.host = jf::text(obj, "host");
  out.port = numberOrFlag(obj, "port");
  out.publicUrl = jf::text(obj, "publicUrl");
  out.certSha256 = jf::text(obj, "certSha256");
  out.certNames.clear();
  if (const auto names = obj.find("certNames"); names != obj.end() && names->is_array()) {
    for (const auto& name : *names)
      if (name.is_string()) out.certNames.push_back(name.get<std::string>());
  }
  out.status = jf::text(obj, "status", "ok");
  out.pinRequired = jf::flag(obj, "pinRequired", true);
  out.joinRequests = jf::flag(obj, "joinRequests", false);
  out.version = jf::text(obj, "version");
  out.keyId = jf::text(obj, "keyId");
  out.sig = jf::text(obj, "sig");
  // The signed text joins these with line feeds unescaped: a control
  // character inside one would let one signature vouch for other values.
  const auto plain = [](const std::string& v) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative; without the test for c >= 0
    // they would count as control characters.
    return std::none_of(v.begin(), v.end(), [](char c) { return (c >= 0 && c < ' ') || c == 0x7F; });
  };
  if (!plain(out.nonce) || !plain(out.systemId) || !plain(out.certSha256) || !plain(out.host)) return false;
  // The host is a host alone, as the address reader reads it: no port,
  // scheme, path or brackets the wall's address would be read from instead.
  int port = out.port;
  // A host the reader would change is refused, not rewritten, because the signature covers the
  // host exactly as it was sent. The reader gets a copy of the port, so out.port stays as
  // received.
  if (const WallAddress read = readWallAddress(out.host, port, AddressText::hostMember);
      !read.problem.empty() || read.host != out.host || out.host.front() == '[')
    return false;
  // Absent members end here: a missing nonce or system id was read as empty, a missing port as 0.
  return !out.nonce.empty() && !out.systemId.empty() && out.port >= 1 && out.port <= 65535;
}

std::string offerSignedText(std::string_view nonce, std::string_view systemId, std::string_view certSha256,
                            std::string_view host, std::int32_t port) {
  std::string text = "hdp1\n";
  text.append(nonce).append("\n").append(systemId).append("\n");
  text.append(certSha256).append("\n").append(host).append("\n");
  return text + std::to_string(port);
}

std::string base64UrlEncode(const std::uint8_t* data, std::size_t length) {
  std::string out;
  out.reserve((length * 4 + 2) / 3);
  // Each byte adds 8 bits and each letter takes 6. For 16 bytes, 128 bits give 21 letters with 2
  // bits left; these are shifted up by 4 for a 22nd letter, which matches the (16 * 4 + 2) / 3 =
  // 22 reserved.
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kUrlAlphabet[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) out += kUrlAlphabet[(bits << (6 - count)) & 0x3F];
  return out;
}

bool offerSignatureValid(const DiscoveryOffer& offer, std::string_view pinnedKey) {
  if (pinnedKey.empty() || offer.sig.empty()) return false;
  std::string sig;
  // The length must be exactly 64 before the copy below, which fills a fixed array and checks no
  // bounds.
  if (!base64UrlDecode(offer.sig, sig) || sig.size() != 64) return false;
  std::array<std::uint8_t, 32> key;
  if (!decodeSignPubKey(pinnedKey, key)) return false;
  std::array<std::uint8_t, 64> signature;
  std::copy(sig.begin(), sig.end(), signature.begin());
  return verifyEd25519(
      key, signature, offerSignedText(offer.nonce, offer.systemId, offer.certSha256, offer.host, offer.port));
}

}  // namespace halvit
