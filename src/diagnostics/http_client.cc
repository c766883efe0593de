#include "diagnostics/http_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <strings.h>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/log.h"
#include "os/https_module_loader.h"

namespace halvit {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr const char* kUserAgent = "HalvitSourceClient/1.0";
constexpr std::size_t kMaxHostChars = 255;
constexpr std::size_t kMaxPathChars = 2047;
// How often a running request looks at its cancel flag and time-outs.
constexpr int kPollMs = 25;

struct Timeouts {
  int resolveMs, connectMs, sendMs, receiveMs;
  // The whole request, however its bytes trickle in: each step at its limit
  // in turn, and no longer.
  int totalMs() const { return resolveMs + connectMs + sendMs + receiveMs; }
};
constexpr Timeouts kSessionTimeouts{3000, 3000, 5000, 8000};
constexpr Timeouts kShutdownTimeouts{300, 300, 500, 700};

enum class Abort { none, cancelled, timedOut, pastDeadline, tooLarge };

// One request in flight. Only its own thread touches the curl handle; other
// threads only raise `cancelled`.
struct Request {
  const os::HttpsModule* lib = nullptr;
  CURL* handle = nullptr;
  bool https = false;
  std::string host;
  int port = 0;
  std::string expectedSha256;  // normalised; empty when the caller gave none
  std::string keptSha256;      // normalised; empty when the caller gave none
  std::shared_ptr<CertPinStore> pins;
  Timeouts timeouts{};
  std::atomic<bool> cancelled{false};
  Abort abort = Abort::none;
  bool connected = false;
  curl_off_t lastDown = 0, lastUp = 0;
  Clock::time_point lastActivity{};
  Clock::time_point startedAt{};
  std::string tlsReason;  // why the certificate was refused
  bool headDone = false;  // the final response's head has arrived
  bool bodyless = false;  // HEAD: the announced length comes with no body
  bool chunked = false;   // the final response's body comes in chunks
  std::string body;
  char curlError[CURL_ERROR_SIZE] = {};  // libcurl's own words for a failure
};

std::atomic<bool> gShuttingDown{false};

// Never destroyed: requests of other threads may still run at process exit.
struct Registry {
  std::mutex mu;
  std::set<Request*> open;  // guarded by mu
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

bool sessionReady(const os::HttpsModule& lib) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&lib] { ok = lib.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view headerName(std::string_view line) {
  const auto colon = line.find(':');
  return trim(colon == std::string_view::npos ? line : line.substr(0, colon));
}

// The URL as failure lines show it: credentials and the query (which may
// carry a token) are left out.
std::string urlForLog(const std::string& url) {
  std::string out = url.substr(0, url.find_first_of("?#"));
  const auto scheme = out.find("://");
  const auto authStart = scheme == std::string::npos ? 0 : scheme + 3;
  const auto authEnd = out.find('/', authStart);
  const auto at = out.rfind('@', authEnd == std::string::npos ? out.size() : authEnd);
  if (at != std::string::npos && at >= authStart) out.erase(authStart, at + 1 - authStart);
  if (url.find_first_of("?#") != std::string::npos) out += "?...";
  return out;
}

struct CrackedUrl {
  bool https = false;
  std::string host;
  int port = 0;
};

bool crackUrl(const os::HttpsModule& lib, const std::string& url, CrackedUrl& out) {
  CURLU* u = lib.urlNew();
  if (!u) return false;
  bool ok = lib.urlSet(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  if (ok) {
    ok = lib.urlGet(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         lib.urlGet(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
         lib.urlGet(u, CURLUPART_PATH, &path, 0) == CURLUE_OK;
    lib.urlGet(u, CURLUPART_QUERY, &query, 0);
  }
  if (ok) {
    const std::string s = scheme;
    const std::size_t pathChars = std::strlen(path) + (query ? std::strlen(query) + 1 : 0);
    ok = (s == "http" || s == "https") && host[0] != '\0' && std::strlen(host) <= kMaxHostChars &&
         pathChars <= kMaxPathChars;
    out.https = s == "https";
    out.host = host;
    char* port = nullptr;
    if (lib.urlGet(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
      out.port = std::atoi(port);
    lib.free(port);
  }
  lib.free(scheme);
  lib.free(host);
  lib.free(path);
  lib.free(query);
  lib.urlCleanup(u);
  return ok;
}

// The receive time-out only measures silence, so a body that keeps coming
// would grow without end: past the cap the transfer stops.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  const std::size_t n = size * count;
  if (n > kMaxHttpResponseBytes - std::min(r->body.size(), kMaxHttpResponseBytes)) {
    r->abort = Abort::tooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  r->body.append(data, n);
  return n;
}

// Marks the end of the final (non-1xx) response head: from then on the
// status stands, and a failure while reading the body only cuts it short.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  const std::string_view line(data, size * count);
  // A new head (after a 1xx answer) starts over.
  if (line.starts_with("HTTP/")) r->chunked = false;
  if (iequals(headerName(line), "Transfer-Encoding")) {
    const std::string_view value = trim(line.substr(line.find(':') + 1));
    const std::string_view last = trim(value.substr(value.rfind(',') + 1));
    r->chunked = iequals(last.substr(0, last.find_first_of("\r\n")), "chunked");
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    r->lib->easyGetinfo(r->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) r->headDone = true;
    // An answer announced larger than the cap is refused before its body.
    curl_off_t announced = -1;
    if (r->headDone && !r->bodyless &&
        r->lib->easyGetinfo(r->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > static_cast<curl_off_t>(kMaxHttpResponseBytes)) {
      r->abort = Abort::tooLarge;
      return 0;
    }
  }
  return size * count;
}

// Runs on the request's own thread, between transfer steps: the only place
// where a request is cancelled or timed out.
int onProgress(void* user, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal,
               curl_off_t upNow) {
  auto* r = static_cast<Request*>(user);
  if (r->cancelled.load(std::memory_order_acquire)) {
    r->abort = Abort::cancelled;
    return 1;
  }
  const auto now = Clock::now();
  // A server that keeps dripping is never silent for long: the deadline
  // bounds the whole request.
  if (now - r->startedAt > Ms(r->timeouts.totalMs())) {
    r->abort = Abort::pastDeadline;
    return 1;
  }
  if (!r->connected) {
    // Until connected, the connect time-out bounds the wait.
    curl_off_t t = 0;
    r->lib->easyGetinfo(r->handle, r->https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                        &t);
    if (t <= 0) return 0;
    r->connected = true;
    r->lastActivity = now;
  }
  if (downNow != r->lastDown || upNow != r->lastUp) {
    r->lastDown = downNow;
    r->lastUp = upNow;
    r->lastActivity = now;
    return 0;
  }
  const bool sending = upTotal > 0 && upNow < upTotal;
  const int limit = sending ? r->timeouts.sendMs : r->timeouts.receiveMs;
  if (now - r->lastActivity > Ms(limit)) {
    r->abort = Abort::timedOut;
    return 1;
  }
  return 0;
}

// Replaces chain verification: any certificate is acceptable on first
// contact (the wall's is self-signed), but it must match the expected
// fingerprint and the one pinned for the host.
int verifyServerCertificate(X509_STORE_CTX* store, void* user) {
  auto* r = static_cast<Request*>(user);
  const std::string presented = certificateSha256(X509_STORE_CTX_get0_cert(store));
  auto check = checkServerCertificate(*r->pins, r->host, presented, r->expectedSha256);
  if (check.accepted && !r->keptSha256.empty() && presented != r->keptSha256) {
    check.accepted = false;
    check.reason = "certificate fingerprint " + presented +
                   " is not the one kept for the wall this request is for (" + r->keptSha256 + ")";
  }
  if (check.accepted) {
    // Nothing is pinned here: a sign-in that reaches the wall pins what it showed.
    notePresentedCertificate(r->host, r->port, presented);
    return 1;
  }
  if (check.changed) reportCertificateRefusal({canonicalHost(r->host), presented, check.pinned, r->port});
  r->tlsReason = check.reason;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode onSslContext(CURL*, void* sslCtx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyServerCertificate, user);
  return CURLE_OK;
}

// Registers the request and picks its time-outs: the shutting-down ones win.
void registerRequest(Request& r, int receiveTimeoutMs) {
  r.timeouts = kSessionTimeouts;
  if (receiveTimeoutMs > 0) r.timeouts.receiveMs = receiveTimeoutMs;
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  if (gShuttingDown.load()) r.timeouts = kShutdownTimeouts;
  reg.open.insert(&r);
}

void unregisterRequest(Request& r) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.open.erase(&r);
}

// Drives one transfer on the calling thread. A private multi handle lets the
// loop wake every few milliseconds, so progress (and with it cancellation)
// is looked at promptly even while the socket is silent.
CURLcode perform(const os::HttpsModule& lib, CURL* handle) {
  CURLM* multi = lib.multiInit();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (lib.multiAddHandle(multi, handle) != CURLM_OK) {
    lib.multiCleanup(multi);
    return CURLE_FAILED_INIT;
  }
  for (;;) {
    int running = 0;
    if (lib.multiPerform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = lib.multiInfoRead(multi, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    lib.multiPoll(multi, nullptr, 0, kPollMs, nullptr);
  }
  lib.multiRemoveHandle(multi, handle);
  lib.multiCleanup(multi);
  return result;
}

// What became of an answer whose head came and whose body did not come
// whole: how much of it arrived, of how much, and how it ended.
std::string brokenBodyText(const os::HttpsModule& lib, CURL* handle, const Request& r, int err) {
  curl_off_t announced = -1;
  if (lib.easyGetinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
    announced = -1;
  std::string arrived = std::to_string(r.body.size()) + " bytes";
  if (announced >= 0) arrived = std::to_string(r.body.size()) + " of " + std::to_string(announced) + " bytes";
  if (err == http_error::kTimeout)
    return "the answer stalled: nothing more came for " + std::to_string(r.timeouts.receiveMs) +
           " ms after " + arrived + " of its body";
  std::string how = r.chunked ? "its chunked body broke off after " + arrived
                              : "the answer was cut short: " + arrived + " of its body arrived";
  const std::string_view words(r.curlError);
  if (!words.empty()) how += " (" + std::string(words) + ")";
  return how;
}

}  // namespace

int httpErrorFromCurlCode(int code) {
  using namespace http_error;
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OPERATION_TIMEDOUT: return kTimeout;
    case CURLE_URL_MALFORMAT: return kInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return kUnrecognizedScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kNameNotResolved;
    case CURLE_ABORTED_BY_CALLBACK: return kOperationCancelled;
    case CURLE_COULDNT_CONNECT: return kCannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return kConnectionError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return kInvalidServerResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED: return kSecureFailure;
    default: return kInternal;
  }
}

std::string httpErrorText(int error) {
  using namespace http_error;
  switch (error) {
    case kTimeout: return "no answer in time";
    case kInvalidUrl: return "not a valid URL";
    case kUnrecognizedScheme: return "not an http or https URL";
    case kNameNotResolved: return "host name not found";
    case kOperationCancelled: return "cancelled";
    case kCannotConnect: return "cannot connect";
    case kConnectionError: return "connection broken off";
    case kInvalidServerResponse: return "not an HTTP answer";
    case kSecureFailure: return "TLS failed";
    default: return "request failed";
  }
}

std::string describeSecureFailure(std::uint32_t flags) {
  if (flags == 0) return "no detail reported";
  static constexpr struct {
    int bit;
    const char* text;
  } kBits[] = {
      {0, "revocation check could not complete"},
      {1, "malformed certificate"},
      {2, "certificate revoked"},
      {3, "untrusted CA"},
      {4, "name mismatch"},
      {5, "certificate expired"},
      {6, "wrong certificate usage"},
      {31,
       "handshake failed - no shared protocol/cipher, an interception proxy, or nothing speaking "
       "TLS on that port"},
  };
  std::string out;
  for (const auto& b : kBits) {
    if (!(flags & (1u << b.bit))) continue;
    if (!out.empty()) out += ", ";
    out += b.text;
  }
  if (out.empty()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", flags);
    out = std::string("flags 0x") + buf;
  }
  return out;
}

HttpResponse httpRequest(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body,
                         int receiveTimeoutMs) {
  return httpRequest(method, url, headers, body, receiveTimeoutMs, std::string());
}

HttpResponse httpRequest(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body,
                         int receiveTimeoutMs, const std::string& expectedCertSha256) {
  HttpRequestOptions options;
  options.receiveTimeoutMs = receiveTimeoutMs;
  options.expectedCertSha256 = expectedCertSha256;
  return httpRequest(method, url, headers, body, options);
}

HttpResponse httpRequest(const std::string& methodIn, const std::string& urlIn,
                         const std::vector<std::string>& headers, const std::string& body,
                         const HttpRequestOptions& options) {
  HttpResponse response;
  // Texts end at their first NUL, as C strings would.
  const std::string method = methodIn.c_str();
  const std::string url = urlIn.c_str();
  const std::string& expectedCertSha256 = options.expectedCertSha256;
  const int receiveTimeoutMs = options.receiveTimeoutMs;
  const std::string loggedUrl = options.urlForLog.empty() ? urlForLog(url) : options.urlForLog;

  // Loaded at the first request, and tried again at each until it loads, so
  // a process that makes none never maps libcurl.
  std::string reason;
  const os::HttpsModule* module = os::loadHttpsModule(&reason);
  if (!module) {
    static std::atomic<bool> told{false};
    if (!gShuttingDown.load() && !told.exchange(true))
      logLine("http", method + " " + loggedUrl + " failed - the HTTPS library did not load: " +
                          reason);
    return response;
  }
  const os::HttpsModule& lib = *module;

  CrackedUrl cracked;
  if (!crackUrl(lib, url, cracked)) {
    logLine("http", "bad url: " + loggedUrl);
    return response;
  }
  if (!sessionReady(lib)) return response;
  CURL* handle = lib.easyInit();
  if (!handle) return response;

  Request r;
  r.lib = &lib;
  r.handle = handle;
  r.https = cracked.https;
  r.host = cracked.host;
  r.port = cracked.port;
  r.bodyless = method == "HEAD";
  r.pins = certPinStore();
  bool badExpectation = false;
  if (!expectedCertSha256.empty()) {
    r.expectedSha256 = normalizeCertFingerprint(expectedCertSha256);
    badExpectation = r.expectedSha256.empty();
  }
  if (!options.keptCertSha256.empty()) {
    r.keptSha256 = normalizeCertFingerprint(options.keptCertSha256);
    badExpectation |= r.keptSha256.empty();
  }
  registerRequest(r, receiveTimeoutMs);

  curl_slist* list = nullptr;
  bool hasContentType = false, hasAccept = false, hasPragma = false, hasCacheControl = false;
  for (const auto& h : headers) {
    const std::string line = h.c_str();
    const auto name = headerName(line);
    hasContentType |= iequals(name, "Content-Type");
    hasAccept |= iequals(name, "Accept");
    hasPragma |= iequals(name, "Pragma");
    hasCacheControl |= iequals(name, "Cache-Control");
    list = lib.slistAppend(list, line.c_str());
  }
  if (!body.empty() && !hasContentType)
    list = lib.slistAppend(list, "Content-Type: application/json");
  // Every answer must come from the wall itself, never from a cache on the way.
  if (!hasPragma) list = lib.slistAppend(list, "Pragma: no-cache");
  if (!hasCacheControl) list = lib.slistAppend(list, "Cache-Control: no-cache");
  // Send only what the caller asked for: no default Accept, no 100-continue pause.
  if (!hasAccept) list = lib.slistAppend(list, "Accept:");
  list = lib.slistAppend(list, "Expect:");

  lib.easySetopt(handle, CURLOPT_URL, url.c_str());
  lib.easySetopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
  lib.easySetopt(handle, CURLOPT_PROXY, "");  // the wall is reached directly
  lib.easySetopt(handle, CURLOPT_USERAGENT, kUserAgent);
  lib.easySetopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  lib.easySetopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easySetopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                 static_cast<long>(r.timeouts.resolveMs + r.timeouts.connectMs));
  if (method == "HEAD")
    lib.easySetopt(handle, CURLOPT_NOBODY, 1L);
  else if (method == "GET" && body.empty())
    lib.easySetopt(handle, CURLOPT_HTTPGET, 1L);
  else
    lib.easySetopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    lib.easySetopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    lib.easySetopt(handle, CURLOPT_POSTFIELDS, body.data());
  }
  lib.easySetopt(handle, CURLOPT_HTTPHEADER, list);
  lib.easySetopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  lib.easySetopt(handle, CURLOPT_WRITEDATA, &r);
  lib.easySetopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  lib.easySetopt(handle, CURLOPT_HEADERDATA, &r);
  lib.easySetopt(handle, CURLOPT_NOPROGRESS, 0L);
  lib.easySetopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib.easySetopt(handle, CURLOPT_XFERINFODATA, &r);
  lib.easySetopt(handle, CURLOPT_ERRORBUFFER, r.curlError);
  bool canPin = true;
  if (r.https) {
    // Chain and name checks are replaced by the pin check in the handshake;
    // no session resumption, so every handshake shows its certificate.
    lib.easySetopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    lib.easySetopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    lib.easySetopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Without the hook nothing would check the certificate: refuse instead.
    canPin = lib.easySetopt(handle, CURLOPT_SSL_CTX_FUNCTION, onSslContext) == CURLE_OK &&
             lib.easySetopt(handle, CURLOPT_SSL_CTX_DATA, &r) == CURLE_OK;
  }

  CURLcode result = CURLE_OK;
  if (badExpectation) {
    r.tlsReason = "the expected certificate fingerprint is not a SHA-256 fingerprint";
    result = CURLE_PEER_FAILED_VERIFICATION;
  } else if (!canPin) {
    r.tlsReason = "the TLS library offers no certificate check";
    result = CURLE_PEER_FAILED_VERIFICATION;
  } else {
    r.lastActivity = r.startedAt = Clock::now();
    result = perform(lib, handle);
  }

  // An answer is used whole or not at all: a body that breaks off after the
  // head (hang-up, a stall, a broken chunk) would parse as a different,
  // shorter answer, and so would one cut at the cap.
  if (r.abort == Abort::tooLarge) {
    if (!gShuttingDown.load())
      logLine("http", method + " " + loggedUrl + " failed: answer larger than " +
                          std::to_string(kMaxHttpResponseBytes) + " bytes");
  } else if (result == CURLE_OK) {
    long status = 0;
    if (lib.easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
      response.status = static_cast<int>(status);
    response.body = std::move(r.body);
  } else {
    int err = httpErrorFromCurlCode(result);
    if (result == CURLE_ABORTED_BY_CALLBACK &&
        (r.abort == Abort::timedOut || r.abort == Abort::pastDeadline))
      err = http_error::kTimeout;
    const bool cancelled = err == http_error::kOperationCancelled;
    const bool pastDeadline = result == CURLE_ABORTED_BY_CALLBACK && r.abort == Abort::pastDeadline;
    if (!cancelled && !gShuttingDown.load()) {
      std::string line = method + " " + loggedUrl + " failed: ";
      if (pastDeadline)
        line += "no whole answer within " + std::to_string(r.timeouts.totalMs()) + " ms (" +
                (r.headDone ? std::to_string(r.body.size()) + " bytes of its body had come"
                            : std::string("its head had not come")) +
                ")";
      else if (r.headDone)
        line += brokenBodyText(lib, handle, r, err) + " (curl error " +
                std::to_string(static_cast<int>(result)) + ")";
      else
        line += httpErrorText(err) + " (curl error " + std::to_string(static_cast<int>(result)) + ")";
      if (err == http_error::kSecureFailure)
        line += " - tls: " + (r.tlsReason.empty() ? describeSecureFailure(kSecureFailureChannelError)
                                                  : r.tlsReason);
      logLine("http", line);
    }
  }

  unregisterRequest(r);
  lib.easyCleanup(handle);
  lib.slistFreeAll(list);
  return response;
}

void cancelAllHttpRequests() {
  gShuttingDown.store(true);
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  for (Request* r : reg.open) r->cancelled.store(true, std::memory_order_release);
  reg.open.clear();
}

bool httpShuttingDown() { return gShuttingDown.load(); }

}  // namespace halvit
