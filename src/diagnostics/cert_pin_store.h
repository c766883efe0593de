#pragma once
// Certificate fingerprints pinned per wall host. The wall serves a
// self-signed certificate, so trust comes from first contact: its SHA-256
// fingerprint (of the DER encoding, lower-case hex, the form discovery
// offers carry) is recorded, and a later different certificate is refused.
//
// A handshake only checks: a host without a pin is let through as a first
// contact, and its certificate is pinned (confirmWall) once the peer has
// answered as a wall. A mistyped port reaching some other TLS service of the
// same machine thus pins nothing.
//
// Hosts are keyed in one form (canonicalHost): "[::1]", "::1" and
// "0:0::1" are one host, and so are "LOCALHOST", "localhost." and "localhost", and
// "127.0.0.1", "127.1", "2130706433" and "[::ffff:127.0.0.1]": every
// spelling a resolver dials to one address is that address.
//
// Implementations must be safe to call from any thread: HTTPS requests
// consult the store from their own threads during the TLS handshake.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct x509_st;

namespace halvit {

// `host` as pins and known walls are keyed: an IPv6 literal without
// brackets in its shortest form, one that maps an IPv4 address as that
// address; a numeric IPv4 host (one to four parts, decimal, octal or hex, as
// URL parsers read it) as its dotted quad; a name in lower case without its
// one final dot ("wall.lan." is "wall.lan"); surrounding blanks dropped.
// The key of a key is itself, whatever the text: a host is read first
// (readWallAddress), and this is the one form it is kept under.
std::string canonicalHost(std::string_view host);

// What confirming a wall's certificate did.
struct PinConfirmation {
  std::string pin;           // the pin now held for the host
  bool firstContact = false;  // no pin was held: this call took `pin`
  bool kept = true;           // the pin is where later runs find it (or, by design, in memory only)
  std::string problem;        // why it could not be kept: the path and the reason
  std::string evictedHost;    // a full list dropped this host's pin to make room
};

class CertPinStore {
 public:
  virtual ~CertPinStore() = default;
  // The fingerprint pinned for `host`, if any.
  virtual std::optional<std::string> find(const std::string& host) const = 0;
  // Pins `sha256` for `host` unless a pin exists; returns the pin now held.
  virtual std::string pinIfAbsent(const std::string& host, const std::string& sha256) = 0;
  // The peer at `host` answered as a wall over a certificate `sha256`: a
  // host without a pin is pinned to it, a pinned one counts as used.
  virtual PinConfirmation confirmWall(const std::string& host, const std::string& sha256);
  // Replaces or removes a pin (a wall re-paired by the user).
  virtual void set(const std::string& host, const std::string& sha256) = 0;
  virtual void erase(const std::string& host) = 0;
  // Why the kept pins that may hold `host` cannot be read right now (path,
  // member and what is wrong); empty when they can. No first contact with
  // `host` is trusted meanwhile.
  virtual std::string unreadablePins(const std::string& host) const {
    (void)host;
    return {};
  }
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

// Lower-case hex without separators; "AB:cd:...", "ab cd ...", "abcd..." and
// openssl's "sha256 Fingerprint=AB:CD:..." compare equal after this.
// Returns empty when the text is not 32 bytes of hex.
std::string normalizeCertFingerprint(std::string_view text);

// The SHA-256 fingerprint of a certificate's DER encoding, lower-case hex;
// empty when there is no certificate or it cannot be hashed.
std::string certificateSha256(x509_st* certificate);

struct ServerCertificateCheck {
  bool accepted = false;
  // Accepted without a pin: the host is met for the first time. Nothing
  // is pinned yet; confirmWall does that once the peer answered as a wall.
  bool firstContact = false;
  bool pinnedNow = false;  // an expected fingerprint the caller vouched for was pinned now
  bool changed = false;    // refused: the host's pin names another certificate
  std::string pinned;      // with `changed`: the pin held
  std::string reason;      // why it was refused
};

// The trust rule for a wall's self-signed certificate: the `presented`
// fingerprint must equal `expected` when one is given (which then outranks a
// stale pin, and is pinned for a host without one), else the host's pin; a
// host without a pin is a first contact, refused while the kept pins
// cannot be read.
ServerCertificateCheck checkServerCertificate(CertPinStore& pins, const std::string& host,
                                              const std::string& presented,
                                              const std::string& expected = {});

// The store HTTPS requests use; an in-memory one until another is set.
std::shared_ptr<CertPinStore> certPinStore();
void setCertPinStore(std::shared_ptr<CertPinStore> store);

// The certificate each endpoint last showed in an accepted handshake, kept
// in memory for this run: a sign-in pins what the wall it reached showed.
void notePresentedCertificate(const std::string& host, int port, const std::string& sha256);
std::string presentedCertificate(const std::string& host, int port);

// Told of every certificate refused because its host's pin names another
// (from the requesting thread). One listener at a time; null removes it.
struct CertificateRefusal {
  std::string host;       // canonical
  std::string presented;  // fingerprint shown
  std::string pinned;     // fingerprint held
  int port = 0;           // the port dialled; 0 when the caller did not say
};
void setCertificateRefusalListener(std::function<void(const CertificateRefusal&)> listener);
void reportCertificateRefusal(const CertificateRefusal& refusal);

}  // namespace halvit
