#pragma once
// A loopback HTTP(S) server for tests. It listens on 127.0.0.1 (or ::1) at a
// free port, answers each path with a scripted status, headers, body and delay,
// and records every request with its headers as they came off the wire.
// One request per connection ("Connection: close").
//
// TLS uses a self-signed certificate generated at run time. By default every
// server of a process shares one certificate (so pins stay stable across
// tests); `freshCertificate` makes a server with a certificate of its own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvit::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  std::string certSha256;  // of the certificate the connection was served with; empty without TLS

  // Headers named `name`, compared case-insensitively.
  std::size_t headerCount(const std::string& name) const;
  // The first such header's value, or empty.
  std::string header(const std::string& name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra lines, e.g. "Content-Type: application/json"
  int delayMs = 0;                   // wait before answering (cut short by stop())
  bool dropConnection = false;       // close without answering
  // When >= 0: the head announces the whole body, only this many bytes of it
  // follow, then the connection stalls for `stallMs` (cut short by stop())
  // and is closed.
  int bodyBytesSent = -1;
  int stallMs = 0;
  // The body is sent this many times in a row: a huge answer the server
  // never holds whole. Stops early when the client hangs up.
  std::size_t repeat = 1;
  // Without it the head names no length and the body ends with the connection.
  bool announceLength = true;
  // When > 0: the body follows the head one byte at a time, this long
  // apart (cut short by stop(), ended when the client hangs up); in chunks
  // of one byte each when `chunked` (the head then names no length).
  int dripMs = 0;
  bool chunked = false;
};

inline ScriptedResponse reply(int status, std::string body, int delayMs = 0) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.delayMs = delayMs;
  return r;
}

class TestHttpsServer {
 public:
  struct Options {
    bool tls = true;
    bool freshCertificate = false;
    bool expiredCertificate = false;  // implies a fresh certificate
    std::string commonName = "halvit-test-wall";
    bool ipv6 = false;  // listens on ::1 instead of 127.0.0.1
    // Another IPv4 loopback address to listen on ("127.0.0.2"), and a port
    // of its own (0: one the kernel picks).
    std::string ipv4 = "127.0.0.1";
    int port = 0;
  };
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  TestHttpsServer();
  explicit TestHttpsServer(Options options);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  int port() const;
  std::string baseUrl() const;  // "https://127.0.0.1:<port>" ("[::1]" on IPv6, http without TLS)
  // SHA-256 of the certificate's DER encoding, lower-case hex; empty without TLS.
  std::string certSha256() const;
  // Later TLS connections get a freshly made certificate (a server whose key changed).
  void replaceCertificate();

  // Scripts a path (without query). Unscripted paths answer 404.
  void on(const std::string& path, ScriptedResponse response);
  void on(const std::string& path, Handler handler);
  // Answers every path that starts with `prefix` and has no handler of its
  // own (the longest matching prefix wins).
  void onPrefix(const std::string& prefix, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  // Waits until at least `count` requests for `path` (any path when empty)
  // were recorded; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout,
                       const std::string& path = {}) const;

  // Stops listening, cuts delays short and joins every connection thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::test
