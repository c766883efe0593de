/*
 * Runs a small HTTP/1.1 server on loopback, with or without TLS, that answers from scripts and
 * keeps what it received. An acceptor thread polls the listening socket and starts one thread per
 * connection, which does the TLS handshake, parses a single request, records it, looks up a
 * handler and writes the answer. One mutex guards the state these threads share with the test, and
 * one condition variable signals both new records and shutdown. Stopping sets a flag, shuts open
 * sockets down and joins the threads, which must happen before the shared state is freed.
 */
#include "support/test_https_server.h"

#include "support/loopback.h"
#include "support/test_certificate.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace halvit::test {
namespace {

using Certificate = TestCertificate;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Strips spaces and tabs at both ends. For " 42 " the first kept index is 1 and the last is 2, so
// the length is 2 + 1 - 1 = 2. A string of blanks alone returns early, as it has no first index to
// cut from.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") + 1 - b);
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Ends the TLS session but leaves the descriptor open: closing it is up to Impl::closeFd, so
  // this object has to be destroyed before that call.
  ~Connection() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  int read(char* buf, int n) {
    if (ssl_) return SSL_read(ssl_, buf, n);
    return static_cast<int>(::recv(fd_, buf, n, 0));
  }
  // Loops because a send may take only part of the data. Returns false once the peer is gone or
  // the socket's send time-out passes, and callers then give up on the answer.
  bool writeAll(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - off, 1 << 16));
      const int n = ssl_ ? SSL_write(ssl_, data.data() + off, chunk)
                         : static_cast<int>(::send(fd_, data.data() + off, chunk, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// A malformed request is answered with 400, while a closed one gets no answer; neither is
// recorded.
enum class ReadResult { ok, closed, malformed };

// Reads until the blank line that ends the head, splits the head into request line and headers,
// then reads as much body as Content-Length names. Without that header the body is empty.
ReadResult readRequest(Connection& c, RecordedRequest& req) {
  std::string data;
  char buf[4096];
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // Bounds a head that never ends. The test runs before each read, so the buffer can pass 64 KiB
    // by at most one 4096-byte read.
    if (data.size() > (1 << 16)) return ReadResult::malformed;
    const int n = c.read(buf, sizeof buf);
    if (n <= 0) return ReadResult::closed;
    data.append(buf, n);
    // A request starts with a method; anything else (a TLS hello on the
    // plain server, say) is answered at once, as a real server would.
    if (data[0] < 'A' || data[0] > 'Z') return ReadResult::malformed;
  }
  const std::string head = data.substr(0, headEnd);
  // The read that completed the head may already have brought the first bytes of the body; they
  // are kept and count towards its length.
  std::string body = data.substr(headEnd + 4);
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return ReadResult::malformed;
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1" and the path
  // used for handler lookup is "/a".
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  std::size_t contentLength = 0;
  // lineEnd is the break before the next header. The last header has no break after it, because
  // the head was cut at the blank line, so the search gives npos and the loop ends after that
  // header.
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                              : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    // If the header is repeated the last value counts, and text that is not a number reads as 0.
    // The headers are still recorded as sent, duplicates included.
    if (iequals(name, "Content-Length")) contentLength = std::strtoull(value.c_str(), nullptr, 10);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // Refuses bodies over 64 MiB before reading the rest of them.
  if (contentLength > (64u << 20)) return ReadResult::malformed;
  while (body.size() < contentLength) {
    const int n = c.read(buf, sizeof buf);
    if (n <= 0) return ReadResult::closed;
    body.append(buf, n);
  }
  // Drops bytes beyond the announced length, since a connection serves just one request.
  body.resize(contentLength);
  req.body = std::move(body);
  return ReadResult::ok;
}

}  // namespace

std::size_t RecordedRequest::headerCount(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequals(h.first, name) ? 1 : 0;
  return n;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return h.second;
  return {};
}

// State shared by the server's threads. options, listenFd and port are set before the acceptor
// starts and are then read without the lock; mu guards ctx, cert, the handler maps, recorded,
// openFds and connections while threads run.
struct TestHttpsServer::Impl {
  Options options;
  std::shared_ptr<Certificate> cert;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // requests recorded, or stopping
  bool stopping = false;               // guarded by mu
  std::map<std::string, Handler> handlers;
  std::map<std::string, Handler> prefixHandlers;
  std::vector<RecordedRequest> recorded;
  std::set<int> openFds;
  std::vector<std::thread> connections;
  std::thread acceptor;

  void acceptLoop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
      }
      pollfd p{listenFd, POLLIN, 0};
      // The 20 ms limit lets the loop notice stopping soon even if no client ever connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      // Five-second limits on reads and writes, so a silent client cannot hold its thread, and
      // with it stop(), for good.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard<std::mutex> lock(mu);
      // stop() may have run since the check at the top of the loop. Its pass over openFds would
      // have missed this socket, so the socket is closed here instead of being served.
      if (stopping) {
        ::close(fd);
        return;
      }
      openFds.insert(fd);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    SSL_CTX* context;
    std::string servedWith;
    {
      std::lock_guard<std::mutex> lock(mu);
      context = ctx;
      // replaceCertificate() may free the server's context at any moment after the lock is
      // released; the extra reference keeps this one alive until SSL_new has taken its own. The
      // fingerprint is read under the same lock, so it belongs to this context.
      if (context) SSL_CTX_up_ref(context);
      servedWith = cert ? cert->sha256 : "";
    }
    if (context) {
      ssl = SSL_new(context);
      SSL_CTX_free(context);  // the connection holds its own reference
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        ssl = nullptr;
        closeFd(fd);
        return;
      }
    }
    {
      // The inner scope destroys the connection before closeFd, so the TLS closing message still
      // goes out on an open descriptor.
      Connection conn(fd, ssl);
      RecordedRequest req;
      req.certSha256 = servedWith;
      switch (readRequest(conn, req)) {
        case ReadResult::ok: respond(conn, req); break;
        case ReadResult::malformed:
          conn.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          break;
        case ReadResult::closed: break;
      }
    }
    closeFd(fd);
  }

  // Records the request, picks a handler and plays its scripted response. A dripped body takes
  // precedence over a repeated one, and a repeated one over a cut one.
  void respond(Connection& conn, const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the handler runs, so waitForRequests() can return while the answer is
      // still delayed or being sent.
      recorded.push_back(req);
      auto it = handlers.find(req.path);
      if (it != handlers.end()) {
        handler = it->second;
      } else {
        std::size_t longest = 0;
        for (const auto& [prefix, h] : prefixHandlers)
          if (req.path.rfind(prefix, 0) == 0 && prefix.size() >= longest) {
            handler = h;
            longest = prefix.size();
          }
      }
    }
    cv.notify_all();
    ScriptedResponse r;
    if (handler) {
      // The handler is a copy and runs without the lock, so it may call back into the server's
      // accessors and does not hold up other connections. It must return by itself, as stop()
      // waits for it.
      r = handler(req);
    } else {
      r.status = 404;
      r.body = "not found";
    }
    if (r.delayMs > 0) {
      std::unique_lock<std::mutex> lock(mu);
      // Waiting on the condition variable rather than sleeping lets stop() end the delay at once.
      cv.wait_for(lock, std::chrono::milliseconds(r.delayMs), [this] { return stopping; });
      if (stopping) return;
    }
    if (r.dropConnection) return;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
    // The length covers all repeats: a 1000-byte body sent 3 times announces 3000.
    if (r.announceLength && !r.chunked)
      out += "Content-Length: " + std::to_string(r.body.size() * r.repeat) + "\r\n";
    if (r.chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "Connection: close\r\n";
    for (const auto& h : r.headers) out += h + "\r\n";
    if (r.dripMs > 0) {
      if (!conn.writeAll(out + "\r\n")) return;
      for (char c : r.body) {
        {
          std::unique_lock<std::mutex> lock(mu);
          if (cv.wait_for(lock, std::chrono::milliseconds(r.dripMs), [this] { return stopping; })) return;
        }
        // With chunked set, the body "ab" goes out as a chunk of size 1 holding "a", another
        // holding "b", and then the zero-size chunk that ends the body. If stop() or the client
        // interrupts, that last chunk is not sent.
        if (!conn.writeAll(r.chunked ? "1\r\n" + std::string(1, c) + "\r\n" : std::string(1, c))) return;
      }
      if (r.chunked) conn.writeAll("0\r\n\r\n");
      return;
    }
    if (r.repeat != 1) {
      if (!conn.writeAll(out + "\r\n")) return;
      for (std::size_t i = 0; i < r.repeat && !stopping; ++i)
        if (!conn.writeAll(r.body)) return;
      return;
    }
    // With the body "hello" and bodyBytesSent 2, the head announces 5 bytes, "he" follows, and the
    // client is left waiting for the other 3 through the stall. A value at or above the body's
    // size cuts nothing.
    const bool cut = r.bodyBytesSent >= 0 && static_cast<std::size_t>(r.bodyBytesSent) < r.body.size();
    out += "\r\n" + (cut ? r.body.substr(0, r.bodyBytesSent) : r.body);
    if (!conn.writeAll(out) || !cut || r.stallMs <= 0) return;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(r.stallMs), [this] { return stopping; });
  }

  // Erasing and closing under one lock keeps stop() from shutting down a descriptor number that
  // the system has already given to something else.
  void closeFd(int fd) {
    std::lock_guard<std::mutex> lock(mu);
    if (openFds.erase(fd)) ::close(fd);
  }
};

TestHttpsServer::TestHttpsServer() : TestHttpsServer(Options{}) {}

TestHttpsServer::TestHttpsServer(Options options) : impl_(std::make_unique<Impl>()) {
  // A client that hangs up mid-answer must not kill the test process.
  static std::once_flag ignorePipe;
  // The setting holds for the whole process. Plain sends pass MSG_NOSIGNAL themselves, so it
  // matters for the writes OpenSSL makes.
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  impl_->options = options;
  if (options.tls) {
    impl_->cert = options.freshCertificate || options.expiredCertificate
                      ? makeTestCertificate(options.commonName, options.expiredCertificate)
                      : sharedTestCertificate();
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx || SSL_CTX_use_certificate(impl_->ctx, impl_->cert->x509) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->ctx, impl_->cert->key) != 1)
      throw std::runtime_error("test server: TLS set-up failed");
  }
  // With ipv6 set, the ipv4 and port options play no part. Otherwise a non-default address or a
  // fixed port takes the second call.
  const LoopbackListener listener = options.ipv6 || (options.ipv4 == "127.0.0.1" && options.port == 0)
                                        ? listenOnLoopback(64, options.ipv6)
                                        : listenOnLoopbackAt(options.ipv4.c_str(), options.port);
  if (listener.fd < 0) throw std::runtime_error("test server: cannot listen on loopback");
  impl_->listenFd = listener.fd;
  impl_->port = listener.port;
  // Started last, because the loop uses the listening socket at once. The thread holds a plain
  // pointer to Impl, so it has to be joined before Impl goes away.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

TestHttpsServer::~TestHttpsServer() {
  stop();
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

// The first call does the work; a later one returns at once, which lets the destructor call it
// after a test already has. It must not be called from a handler, whose own thread would be among
// those joined.
void TestHttpsServer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes connection threads blocked in a read.
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  // With the acceptor joined no more connection threads can be added, so the swap below takes the
  // complete list.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    threads.swap(impl_->connections);
  }
  // Joined without the lock, since each connection thread needs it to finish, for instance in
  // closeFd().
  for (auto& t : threads) t.join();
  ::close(impl_->listenFd);
}

int TestHttpsServer::port() const { return impl_->port; }

std::string TestHttpsServer::baseUrl() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         (impl_->options.ipv6 ? "://[::1]:" : "://" + impl_->options.ipv4 + ":") +
         std::to_string(port());
}

std::string TestHttpsServer::certSha256() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->cert ? impl_->cert->sha256 : "";
}

// Builds the new context before taking the lock, then swaps context and certificate together so
// that a connection sees a matching pair. Connections already under way keep the old context
// through their own references. Does nothing without TLS.
void TestHttpsServer::replaceCertificate() {
  if (!impl_->options.tls) return;
  auto certificate = makeTestCertificate(impl_->options.commonName, false);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context || SSL_CTX_use_certificate(context, certificate->x509) != 1 ||
      SSL_CTX_use_PrivateKey(context, certificate->key) != 1)
    throw std::runtime_error("test server: TLS set-up failed");
  std::lock_guard<std::mutex> lock(impl_->mu);
  SSL_CTX_free(impl_->ctx);
  impl_->ctx = context;
  impl_->cert = std::move(certificate);
}

void TestHttpsServer::on(const std::string& path, ScriptedResponse response) {
  on(path, Handler([response](const RecordedRequest&) { return response; }));
}

// Scripting a path again replaces its handler, also while the server runs; a request that has
// already copied the old one still uses it.
void TestHttpsServer::on(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

void TestHttpsServer::onPrefix(const std::string& prefix, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->prefixHandlers[prefix] = std::move(handler);
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> TestHttpsServer::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

// Counts requests since the server started, not since this call, so earlier ones can satisfy it at
// once. Each recorded request wakes it to count again.
bool TestHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout,
                                      const std::string& path) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->recorded) n += (path.empty() || r.path == path) ? 1 : 0;
    return n >= count;
  });
}

}  // namespace halvit::test
