#pragma once
// Certificate fingerprints pinned per wall host. The wall serves a
// self-signed certificate, so trust comes from first contact: its SHA-256
// fingerprint (of the DER encoding, lower-case hex, the form discovery
// offers carry) is recorded, and a later different certificate is refused.
//
// Implementations must be safe to call from any thread: HTTPS requests
// consult the store from their own threads during the TLS handshake.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct x509_st;

namespace halvit {

class CertPinStore {
 public:
  virtual ~CertPinStore() = default;
  // The fingerprint pinned for `host`, if any.
  virtual std::optional<std::string> find(const std::string& host) const = 0;
  // Pins `sha256` for `host` unless a pin exists; returns the pin now held.
  virtual std::string pinIfAbsent(const std::string& host, const std::string& sha256) = 0;
  // Replaces or removes a pin (a wall re-paired by the user).
  virtual void set(const std::string& host, const std::string& sha256) = 0;
  virtual void erase(const std::string& host) = 0;
};

class MemoryCertPinStore final : public CertPinStore {
 public:
  std::optional<std::string> find(const std::string& host) const override;
  std::string pinIfAbsent(const std::string& host, const std::string& sha256) override;
  void set(const std::string& host, const std::string& sha256) override;
  void erase(const std::string& host) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> pins_;  // guarded by mu_
};

// Lower-case hex without separators; "AB:cd:..." and "abcd..." compare equal
// after this. Returns empty when the text is not 32 bytes of hex.
std::string normalizeCertFingerprint(std::string_view text);

// The SHA-256 fingerprint of a certificate's DER encoding, lower-case hex;
// empty when there is no certificate or it cannot be hashed.
std::string certificateSha256(x509_st* certificate);

struct ServerCertificateCheck {
  bool accepted = false;
  bool pinnedNow = false;  // first contact: this call recorded the pin
  std::string reason;      // why it was refused
};

// The trust rule for a wall's self-signed certificate: the `presented`
// fingerprint must equal `expected` when one is given (which then outranks a
// stale pin), else the host's pin; a host without a pin is pinned now.
ServerCertificateCheck checkServerCertificate(CertPinStore& pins, const std::string& host,
                                              const std::string& presented,
                                              const std::string& expected = {});

// The store HTTPS requests use; an in-memory one until another is set.
std::shared_ptr<CertPinStore> certPinStore();
void setCertPinStore(std::shared_ptr<CertPinStore> store);

}  // namespace halvit
