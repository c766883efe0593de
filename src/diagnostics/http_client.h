#pragma once
// The program's one HTTP(S) client: a blocking request call used for the
// wall server's API, the event upload and the server clock. The wall serves
// a self-signed certificate; it is accepted on first contact and pinned per
// host (see cert_pin_store.h), and a different certificate is refused.
//
// Any thread may call httpRequest; requests of different threads run in
// parallel. cancelAllHttpRequests may be called from any thread: it only
// raises flags that each request's own thread acts on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvit {

// The largest answer body taken; every answer the wall gives is a few KB.
// A longer one fails the request (status 0, logged).
inline constexpr std::size_t kMaxHttpResponseBytes = std::size_t{1} << 20;

struct HttpResponse {
  int status = 0;    // HTTP status; 0 when no response was received
  std::string body;  // byte for byte; empty when none was received
};

// `headers` are complete header lines without line ends. When the body is
// not empty and no header names a Content-Type, "Content-Type:
// application/json" is added. receiveTimeoutMs > 0 replaces the receive
// time-out of this request. Never throws. An answer is taken whole or not at
// all: every failure gives status 0 and an empty body, and is logged with
// what happened (also a body that breaks off after the head: a hang-up
// before its announced length, a stall, a broken chunk, one longer than
// kMaxHttpResponseBytes); a cancel is not logged.
HttpResponse httpRequest(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body,
                         int receiveTimeoutMs);

// As above, and for https the server certificate's SHA-256 fingerprint must
// equal `expectedCertSha256` (hex, any case, colons allowed) when that is not
// empty; such a certificate is accepted even when the host's pin differs (the
// caller vouches for it), and pinned when the host has no pin yet.
HttpResponse httpRequest(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body,
                         int receiveTimeoutMs, const std::string& expectedCertSha256);

struct HttpRequestOptions {
  int receiveTimeoutMs = 0;         // > 0 replaces the receive time-out
  std::string expectedCertSha256;   // as in the overload above
  // For https: the only certificate the request may go over (hex, any case,
  // colons allowed), one kept for the server it is meant for. The host's pin
  // is checked as well, so a certificate it does not name is refused and
  // reported as a changed one; a first contact is taken only when it shows
  // exactly this certificate. Nothing is pinned for it.
  std::string keptCertSha256;
  // What failure lines show in place of the URL, for a URL that carries
  // something that must not reach the log (an id in its path).
  std::string urlForLog;
};
HttpResponse httpRequest(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body,
                         const HttpRequestOptions& options);

// Aborts every request in flight and switches the process into shutting-down
// mode for good: later requests run with short time-outs and log no failure.
void cancelAllHttpRequests();
bool httpShuttingDown();

// Words for the secure-failure flags a failed TLS request reports.
std::string describeSecureFailure(std::uint32_t flags);

// Error numbers of failed requests, each followed by the libcurl code it was
// mapped from. The log says them in words ("failed: cannot connect (curl
// error 7)"): the numbers are another platform's and mean nothing here.
namespace http_error {
inline constexpr int kTimeout = 12002;
inline constexpr int kInternal = 12004;
inline constexpr int kInvalidUrl = 12005;
inline constexpr int kUnrecognizedScheme = 12006;
inline constexpr int kNameNotResolved = 12007;
inline constexpr int kOperationCancelled = 12017;
inline constexpr int kCannotConnect = 12029;
inline constexpr int kConnectionError = 12030;
inline constexpr int kInvalidServerResponse = 12152;
inline constexpr int kSecureFailure = 12175;
}  // namespace http_error

// The error number a libcurl result code is reported as.
int httpErrorFromCurlCode(int curlCode);
// What an error number means, in words for the log ("cannot connect").
std::string httpErrorText(int error);

// Secure-failure flag bits.
inline constexpr std::uint32_t kSecureFailureChannelError = 0x80000000u;

}  // namespace halvit
