#include "diagnostics/cert_pin_store.h"

#include <arpa/inet.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace halvit {

namespace {

// One part of a numeric IPv4 host as a URL parser reads it: "0x" starts
// hex (digits may be absent), a leading "0" octal, else decimal. Nothing
// for anything else, or a value past 2^32.
std::optional<std::uint64_t> ipv4Part(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  } else if (part.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// `host` (lower case) as a dotted quad when it is a numeric IPv4 host in
// any of the forms a resolver dials ("127.1", "2130706433", "0x7f.0.0.1",
// "0177.0.0.1", "127.000.000.001"); empty otherwise.
std::string dottedQuad(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // "127.0.0.1."
  if (parts.empty() || parts.size() > 4) return {};
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto value = ipv4Part(parts[i]);
    if (!value) return {};
    const bool last = i + 1 == parts.size();
    // The last part fills the bytes the others left.
    const std::uint64_t limit = last ? (1ull << (8 * (5 - parts.size()))) : 256;
    if (*value >= limit) return {};
    address = last ? (address << (8 * (5 - parts.size()))) | *value : (address << 8) | *value;
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

std::string canonicalHost(std::string_view host) {
  // The key of a key is itself: each step leaves what it makes as it is.
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An IPv6 literal, bracketed or not, in its shortest form, and one that
  // maps an IPv4 address as that address; a numeric IPv4 host as its dotted
  // quad; anything else stays as it is.
  std::string bare = out;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char address[16];
  char text[INET6_ADDRSTRLEN];
  // The address parser stops at a NUL: "::1\0x" is no address.
  if (bare.find(':') != std::string::npos && bare.find('\0') == std::string::npos &&
      ::inet_pton(AF_INET6, bare.c_str(), address) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address, kMapped, sizeof kMapped) == 0)
      return std::to_string(address[12]) + "." + std::to_string(address[13]) + "." +
             std::to_string(address[14]) + "." + std::to_string(address[15]);
    // The address library writes one of ::/96 in the old IPv4-compatible
    // form ("::1:2" as "::0.1.0.2"), which nobody typed: written in hex, as
    // every other address is.
    static constexpr unsigned char kZeros[12] = {};
    if (std::memcmp(address, kZeros, sizeof kZeros) == 0 && (address[12] | address[13]) != 0) {
      std::snprintf(text, sizeof text, "::%x:%x", address[12] << 8 | address[13], address[14] << 8 | address[15]);
      return text;
    }
    if (::inet_ntop(AF_INET6, address, text, sizeof text)) return text;
  }
  if (std::string quad = dottedQuad(out); !quad.empty()) return quad;
  // "wall.lan." is "wall.lan" to the resolver: the one final dot of a name
  // goes. Only after a letter, digit, '-' or '_' and with no ':' (what is
  // left must read as itself again): "wall ." is no name, and without its
  // dot it would end in a blank the next reading drops; "::0001." would
  // become an address the next reading shortens.
  const auto nameCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (out.size() > 1 && out.back() == '.' && nameCharacter(out[out.size() - 2]) &&
      out.find(':') == std::string::npos)
    out.pop_back();
  return out;
}

PinConfirmation CertPinStore::confirmWall(const std::string& host, const std::string& sha256) {
  PinConfirmation c;
  c.firstContact = !find(host).has_value();
  c.pin = pinIfAbsent(host, sha256);
  return c;
}

std::optional<std::string> MemoryCertPinStore::find(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pins_.find(canonicalHost(host));
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

std::string MemoryCertPinStore::pinIfAbsent(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_.try_emplace(canonicalHost(host), sha256).first->second;
}

void MemoryCertPinStore::set(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  pins_[canonicalHost(host)] = sha256;
}

void MemoryCertPinStore::erase(const std::string& host) {
  std::lock_guard<std::mutex> lock(mu_);
  pins_.erase(canonicalHost(host));
}

std::string normalizeCertFingerprint(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  // What "openssl x509 -fingerprint -sha256" prints before the digits
  // ("sha256 Fingerprint=", "SHA256 Fingerprint=").
  if (const auto equals = text.find('='); equals != std::string_view::npos) {
    std::string label;
    for (char c : text.substr(0, equals))
      if (!blank(c)) label += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (label != "sha256fingerprint") return {};
    text.remove_prefix(equals + 1);
  }
  std::string out;
  out.reserve(64);
  for (char c : text) {
    if (c == ':' || blank(c)) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (out.size() != 64) return {};
  return out;
}

std::string certificateSha256(x509_st* certificate) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!certificate || !X509_digest(certificate, EVP_sha256(), md, &len)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    s += kDigits[md[i] >> 4];
    s += kDigits[md[i] & 15];
  }
  return s;
}

ServerCertificateCheck checkServerCertificate(CertPinStore& pins, const std::string& host,
                                              const std::string& presented,
                                              const std::string& expected) {
  ServerCertificateCheck check;
  const std::string key = canonicalHost(host);
  if (presented.empty()) {
    check.reason = "no server certificate to check";
    return check;
  }
  if (!expected.empty()) {
    if (presented != expected) {
      check.reason = "certificate fingerprint " + presented + " is not the expected " + expected;
      return check;
    }
    // The caller vouches for this certificate (a signed offer named it).
    const bool known = pins.find(key).has_value();
    check.accepted = true;
    check.pinnedNow = !known && pins.pinIfAbsent(key, presented) == presented;
    return check;
  }
  if (const auto pinned = pins.find(key)) {
    if (*pinned == presented) {
      check.accepted = true;
      return check;
    }
    check.changed = true;
    check.pinned = *pinned;
    check.reason = "certificate fingerprint " + presented + " does not match the one pinned for " +
                   key + " (" + *pinned + ")";
    return check;
  }
  if (const std::string unreadable = pins.unreadablePins(key); !unreadable.empty()) {
    check.reason = unreadable + " - no certificate is trusted on first contact until it is mended or moved away";
    return check;
  }
  check.accepted = true;
  check.firstContact = true;
  return check;
}

namespace {
// Never destroyed: requests may consult the store during process exit.
struct Slot {
  std::mutex mu;
  std::shared_ptr<CertPinStore> store = std::make_shared<MemoryCertPinStore>();  // guarded by mu
};
Slot& slot() {
  static auto* s = new Slot;
  return *s;
}
}  // namespace

std::shared_ptr<CertPinStore> certPinStore() {
  std::lock_guard<std::mutex> lock(slot().mu);
  return slot().store;
}

void setCertPinStore(std::shared_ptr<CertPinStore> store) {
  std::lock_guard<std::mutex> lock(slot().mu);
  slot().store = store ? std::move(store) : std::make_shared<MemoryCertPinStore>();
}

namespace {
// Never destroyed, as the slot above.
struct Presented {
  std::mutex mu;
  std::map<std::pair<std::string, int>, std::string> shown;  // guarded by mu
};
Presented& presented() {
  static auto* p = new Presented;
  return *p;
}

struct RefusalListener {
  std::mutex mu;  // held while the listener runs, so removing it waits for a call under way
  std::function<void(const CertificateRefusal&)> listener;
};
RefusalListener& refusalListener() {
  static auto* l = new RefusalListener;
  return *l;
}
}  // namespace

void notePresentedCertificate(const std::string& host, int port, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(presented().mu);
  presented().shown[{canonicalHost(host), port}] = sha256;
}

std::string presentedCertificate(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(presented().mu);
  const auto it = presented().shown.find({canonicalHost(host), port});
  return it == presented().shown.end() ? std::string() : it->second;
}

void setCertificateRefusalListener(std::function<void(const CertificateRefusal&)> listener) {
  std::lock_guard<std::mutex> lock(refusalListener().mu);
  refusalListener().listener = std::move(listener);
}

void reportCertificateRefusal(const CertificateRefusal& refusal) {
  std::lock_guard<std::mutex> lock(refusalListener().mu);
  if (refusalListener().listener) refusalListener().listener(refusal);
}

}  // namespace halvit
