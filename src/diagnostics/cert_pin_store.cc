#include "diagnostics/cert_pin_store.h"

#include <arpa/inet.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

namespace halvit {

std::string canonicalHost(std::string_view host) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An IPv6 literal, bracketed or not, in its shortest form; anything else
  // stays as it is, so the form of a form is itself.
  std::string bare = out;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char address[16];
  char text[INET6_ADDRSTRLEN];
  if (bare.find(':') != std::string::npos && ::inet_pton(AF_INET6, bare.c_str(), address) == 1 &&
      ::inet_ntop(AF_INET6, address, text, sizeof text))
    return text;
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
  std::string out;
  out.reserve(64);
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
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
  if (const std::string unreadable = pins.unreadablePins(); !unreadable.empty()) {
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
