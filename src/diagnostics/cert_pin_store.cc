#include "diagnostics/cert_pin_store.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

namespace halvit {

std::optional<std::string> MemoryCertPinStore::find(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pins_.find(host);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

std::string MemoryCertPinStore::pinIfAbsent(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_.try_emplace(host, sha256).first->second;
}

void MemoryCertPinStore::set(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  pins_[host] = sha256;
}

void MemoryCertPinStore::erase(const std::string& host) {
  std::lock_guard<std::mutex> lock(mu_);
  pins_.erase(host);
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
  if (presented.empty()) return {false, false, "no server certificate to check"};
  if (!expected.empty() && presented != expected)
    return {false, false, "certificate fingerprint " + presented + " is not the expected " + expected};
  const bool known = pins.find(host).has_value();
  const std::string pinned = pins.pinIfAbsent(host, presented);
  if (pinned != presented && expected.empty())
    return {false, false,
            "certificate fingerprint " + presented + " does not match the one pinned for " + host +
                " (" + pinned + ")"};
  return {true, !known && pinned == presented, {}};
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

}  // namespace halvit
