#pragma once
// Self-signed certificates for the loopback servers of tests (the HTTPS
// server and the test wall). Generated at run time, never stored.
#include <memory>
#include <string>

struct evp_pkey_st;
struct x509_st;

namespace halvit::test {

struct TestCertificate {
  evp_pkey_st* key = nullptr;
  x509_st* x509 = nullptr;
  std::string sha256;  // of the DER encoding, lower-case hex
  TestCertificate() = default;
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  ~TestCertificate();
};

// A P-256 certificate for `commonName`, valid around now (or expired).
std::shared_ptr<TestCertificate> makeTestCertificate(const std::string& commonName, bool expired);
// One certificate shared by every server of the process, so pins stay stable.
std::shared_ptr<TestCertificate> sharedTestCertificate();

}  // namespace halvit::test
