/*
 * Builds self-signed X.509 certificates in memory with OpenSSL. A new key pair and certificate are
 * filled in, signed with that same key and then hashed, so the fingerprint covers the finished
 * encoding. The returned object owns both OpenSSL handles and frees them with its last reference;
 * one lazily made instance is kept for the whole process.
 */
#include "support/test_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>

namespace halvit::test {
namespace {

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace

TestCertificate::~TestCertificate() {
  X509_free(x509);
  EVP_PKEY_free(key);
}

std::shared_ptr<TestCertificate> makeTestCertificate(const std::string& commonName, bool expired) {
  auto cert = std::make_shared<TestCertificate>();
  cert->key = EVP_EC_gen("P-256");
  cert->x509 = X509_new();
  if (!cert->key || !cert->x509) throw std::runtime_error("test certificate: out of memory");
  X509_set_version(cert->x509, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive in eight bytes, since DER integers are signed.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert->x509));
  BN_free(bn);
  const long day = 24 * 3600;
  // An expired certificate ran from three days ago to one day ago; a valid one starts an hour
  // back, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert->x509), expired ? -3 * day : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert->x509), expired ? -day : day);
  X509_set_pubkey(cert->x509, cert->key);
  X509_NAME* name = X509_get_subject_name(cert->x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Issuer equal to subject makes it self-signed; this must be set before signing.
  X509_set_issuer_name(cert->x509, name);
  if (!X509_sign(cert->x509, cert->key, EVP_sha256()))
    throw std::runtime_error("test certificate: signing failed");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(cert->x509, EVP_sha256(), md, &len);
  cert->sha256 = hex(md, len);
  return cert;
}

std::shared_ptr<TestCertificate> sharedTestCertificate() {
  static std::mutex mu;
  static std::shared_ptr<TestCertificate> cert;
  std::lock_guard<std::mutex> lock(mu);
  if (!cert) cert = makeTestCertificate("halvit-test-wall", false);
  return cert;
}

}  // namespace halvit::test
