#pragma once
// TLS on the signaling socket. The wall's certificate is self-signed, so it
// is trusted on first contact and held to the pin of its host in the
// program's pin store (diagnostics/cert_pin_store.h); a later different
// certificate is refused. The handshake pins nothing: its owner confirms the
// certificate once the peer has answered as a wall.
// SNI is sent when the host is a name.
//
// read may run on one thread while write runs on another: every call on the
// session is made under the connection's own mutex, and both wait for the
// socket outside it. One writer at a time (its caller serialises writes): a
// write held up by the wall is retried with the same bytes.
#include <atomic>
#include <mutex>
#include <string>

struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace halvit {

class TlsConnection {
 public:
  // Does not own the socket, which must be non-blocking.
  explicit TlsConnection(int fd);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Runs the client handshake, giving up after timeoutMs or when `running`
  // clears. On failure `reason` says why (empty for a plain time-out).
  // With `keptSha256` the wall must show that certificate besides passing
  // its host's pin.
  bool handshake(const std::string& host, int timeoutMs, const std::atomic<bool>& running,
                 std::string& reason, const std::string& keptSha256 = {});

  // > 0 bytes read; 0 when the wall closed TLS; -1 on an error;
  // kTimedOut when nothing arrived within timeoutMs (< 0 waits without limit).
  static constexpr int kTimedOut = -2;
  int read(char* buffer, int capacity, int timeoutMs);
  // Writes every byte; each wait for the socket is bounded by waitMs.
  // Returns the count written, or -1.
  int write(const char* data, int length, int waitMs);

  // After a handshake: the fingerprint the peer showed, and whether its host
  // had no pin (a first contact, to be confirmed).
  const std::string& presentedSha256() const { return presented_; }
  bool firstContact() const { return firstContact_; }

 private:
  static int verifyPinned(::x509_store_ctx_st* store, void* self);

  int fd_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool handshakeComplete_ = false;
  std::string host_;
  std::string kept_;  // normalised; empty when none is required
  std::string pinFailure_;
  std::string presented_;
  bool firstContact_ = false;
  std::mutex mutex_;  // every call on ssl_
};

// Waits until `fd` is readable (or writable when `write`); a negative limit
// waits without one. False on time-out or a failed wait.
bool waitSocket(int fd, bool write, int timeoutMs);

}  // namespace halvit
