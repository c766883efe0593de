/*
 * Runs the client side of TLS over a non-blocking socket owned by the caller, with a pin check in
 * place of certificate chain validation. handshake builds the context and session, drives
 * SSL_connect against a deadline and fills the result fields through verifyPinned; read and write
 * refuse to work until it has succeeded. Each OpenSSL call made by read and write takes the
 * connection's mutex, while their waits go through waitSocket with the mutex released, so one
 * reader and one writer can share the session.
 */
#include "stream/tls_connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "diagnostics/cert_pin_store.h"

namespace halvit {
namespace {

using Clock = std::chrono::steady_clock;

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// reset connection; this one sends with MSG_NOSIGNAL.
int bioWrite(BIO* bio, const char* data, int length) {
  // The descriptor itself travels in the BIO's data pointer, put there by handshake, so there is
  // nothing to allocate or free for it.
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE; without it a full socket buffer
  // would end the session as a system error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* out, int length) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, out, static_cast<std::size_t>(length), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes anything but a positive result as
// failure. Nothing is buffered here, so a flush has succeeded at once; other controls answer 0,
// unsupported.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, on first use, and shared by all connections; the language makes the static's
// initialisation safe across threads. It is kept for the life of the process.
BIO_METHOD* noSignalSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signaling socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}


// Rounds up, so 0.3 ms left gives 1 and the caller still waits; only a deadline that is reached or
// past gives 0, which callers read as time-out.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool waitSocket(int fd, bool write, int timeoutMs) {
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // An error or hang-up counts as ready: the next call on the socket reports it.
    return r > 0;
  }
}

TlsConnection::TlsConnection(int fd) : fd_(fd) {}

TlsConnection::~TlsConnection() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Called by OpenSSL from within SSL_connect, so handshake already holds the mutex and it must not
// be taken here. Returning 1 accepts the certificate; 0 aborts the handshake, with the reason left
// in pinFailure_.
int TlsConnection::verifyPinned(::x509_store_ctx_st* store, void* self) {
  auto* tls = static_cast<TlsConnection*>(self);
  const std::string presented = certificateSha256(X509_STORE_CTX_get0_cert(store));
  auto check = checkServerCertificate(*certPinStore(), tls->host_, presented);
  // The host's pin and the kept fingerprint must both match: a certificate the pin store accepts
  // is still refused when it differs from kept_.
  if (check.accepted && !tls->kept_.empty() && presented != tls->kept_) {
    check.accepted = false;
    check.reason = "certificate fingerprint " + presented +
                   " is not the one kept for the wall the token is for (" + tls->kept_ + ")";
  }
  if (check.accepted) {
    // A first contact is pinned only once the peer answers as a wall (the
    // WebSocket upgrade): another TLS service at a mistyped port pins nothing.
    tls->presented_ = presented;
    tls->firstContact_ = check.firstContact;
    return 1;
  }
  if (check.changed) reportCertificateRefusal({canonicalHost(tls->host_), presented, check.pinned});
  tls->pinFailure_ = check.reason;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Holds the mutex throughout, waits included. On failure the context and session made so far stay
// with the object and the destructor frees them.
bool TlsConnection::handshake(const std::string& host, int timeoutMs,
                              const std::atomic<bool>& running, std::string& reason,
                              const std::string& keptSha256) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_ = host;
  if (!keptSha256.empty()) {
    kept_ = normalizeCertFingerprint(keptSha256);
    if (kept_.empty()) {
      reason = "the kept certificate fingerprint is not a SHA-256 fingerprint";
      return false;
    }
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) {
    reason = "no TLS context";
    return false;
  }
  // Chain and name checks give way to the pin check: the wall's certificate
  // is self-signed.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx_, &TlsConnection::verifyPinned, this);
  ssl_ = SSL_new(ctx_);
  BIO* bio = ssl_ ? BIO_new(noSignalSocketMethod()) : nullptr;
  if (!bio) {
    reason = "no TLS session";
    return false;
  }
  // SSL_set_bio hands the BIO to the session, which frees it; passing the same one for both
  // directions transfers a single reference.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
  SSL_set_bio(ssl_, bio, bio);
  // A partial write lets SSL_write report progress record by record, and the moving buffer lets a
  // retry pass the same bytes from another address.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!isIpLiteral(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());
  SSL_set_connect_state(ssl_);

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would turn a plain retry into a failure.
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) break;
    const int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      if (!pinFailure_.empty()) {
        reason = pinFailure_;
      } else {
        char text[256];
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        reason = ERR_peek_last_error() ? text : "connection closed during the handshake";
      }
      return false;
    }
    // Waits in short slices so that close() is not held up by a silent wall.
    for (;;) {
      const int left = msLeft(deadline);
      if (left == 0 || !running.load()) return false;
      if (waitSocket(fd_, err == SSL_ERROR_WANT_WRITE, left < 50 ? left : 50)) break;
    }
  }
  handshakeComplete_ = true;
  return true;
}

// The deadline covers the whole call, not each wait: a TLS record that arrives in pieces, or
// carries no application data, loops without extending it.
int TlsConnection::read(char* buffer, int capacity, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    bool pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handshakeComplete_) return -1;
      // Bytes that OpenSSL has already taken off the socket no longer make it readable, so polling
      // first could wait for data that is here.
      pending = SSL_has_pending(ssl_) == 1;
    }
    if (!pending) {
      if (timeoutMs >= 0) {
        const int left = msLeft(deadline);
        if (left == 0 || !waitSocket(fd_, false, left)) return kTimedOut;
      } else if (!waitSocket(fd_, false, -1)) {
        return -1;
      }
    }
    int err;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ERR_clear_error();
      const int n = SSL_read(ssl_, buffer, capacity);
      if (n > 0) return n;
      err = SSL_get_error(ssl_, n);
    }
    if (err == SSL_ERROR_WANT_READ) continue;
    if (err == SSL_ERROR_WANT_WRITE) {
      if (!waitSocket(fd_, true, 5000)) return -1;
      continue;
    }
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
}

// Advances only by what SSL_write accepted, so a retry after a wait offers the same bytes again,
// as OpenSSL requires. A failure gives -1 even when earlier parts have gone out, and the peer may
// then hold a truncated message.
int TlsConnection::write(const char* data, int length, int waitMs) {
  int written = 0;
  while (written < length) {
    int err;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handshakeComplete_) return -1;
      ERR_clear_error();
      const int n = SSL_write(ssl_, data + written, length - written);
      if (n > 0) {
        written += n;
        continue;
      }
      err = SSL_get_error(ssl_, n);
    }
    // The wait is outside the session's mutex, so the reader keeps reading
    // while a wall that reads slowly holds this write up.
    if (err == SSL_ERROR_WANT_READ) {
      if (!waitSocket(fd_, false, waitMs)) return -1;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!waitSocket(fd_, true, waitMs)) return -1;
    } else {
      return -1;
    }
  }
  return written;
}

}  // namespace halvit
