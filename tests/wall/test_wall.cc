/*
 * Plays a WebSocket server by hand over plain TCP or TLS, so that a test can script the handshake,
 * send malformed bytes and inspect what a client wrote. An acceptor thread starts one thread per
 * connection, which answers the HTTP upgrade and then alternates between parsing frames, writing
 * queued bytes and reading more. Sending from a test only queues bytes in a peer's outbox; the
 * connection's thread writes them. Records and scripts sit behind one mutex, whose condition
 * variable wakes the waiting methods as things are recorded. HelloAnswers works on top of this
 * through the public methods alone.
 */
#include "wall/test_wall.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"
#include "support/test_certificate.h"

namespace halvit::test {
namespace {

// The buffer has one byte to spare because EVP_EncodeBlock also writes a terminating NUL, which
// the resize cuts off. A 20-byte SHA-1 digest takes 4 * ((20 + 2) / 3) = 28 characters.
std::string base64(const unsigned char* data, int size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Hashes the client's key with the protocol's fixed GUID appended. The header is looked up in
// exactly this spelling, with one space after the colon; without it the result is empty.
std::string acceptKey(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = request.find(name);
  if (at == std::string::npos) return {};
  const auto end = request.find("\r\n", at);
  const std::string key = request.substr(at + name.size(), end - at - name.size()) +
                          "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_sha1(), nullptr);
  return base64(md, static_cast<int>(len));
}

// Text that is not JSON, not an object or without a string "type" gives an empty string instead of
// an exception, so arbitrary client text can be filtered.
std::string typeOf(const std::string& text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string TestWall::frame(std::uint8_t opcode, std::string_view payload, bool fin, bool masked) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  const std::uint64_t n = payload.size();
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  // A length of 125 fits in the second byte; 300 becomes 126 followed by 0x01 0x2C; 65536 and up
  // becomes 127 followed by eight bytes, highest first.
  if (n <= 125) {
    out += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  if (!masked) return out.append(payload);
  // The key is fixed, so equal payloads give equal bytes. Payload byte i is XORed with key[i % 4]:
  // byte 5 uses key[1].
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
  return out;
}

std::string TestWall::connectedMessage(const std::string& peerId,
                                       std::optional<int> protocolVersion,
                                       std::optional<int> minProtocolVersion) {
  // This json type keeps its keys sorted, so the text has the same field order however the fields
  // were added.
  nlohmann::json j = {{"peerId", peerId}, {"type", "connected"}};
  if (protocolVersion) j["protocolVersion"] = *protocolVersion;
  if (minProtocolVersion) j["minProtocolVersion"] = *minProtocolVersion;
  return j.dump();
}

// `mu` guards the records, peers, threads, scripts and the options that setters change; each
// peer's outMutex guards its outbox alone. The two are not held together, so there is no lock
// order to keep, and network writes happen with neither held.
struct TestWall::Impl {
  // One accepted connection; its thread does all of its I/O.
  struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;
    std::size_t record = 0;  // index into records
    std::mutex outMutex;
    std::deque<std::string> outbox;  // guarded by outMutex
    // Raised by the test and acted on by the connection's own thread, which is the one that closes
    // the socket.
    std::atomic<bool> drop{false};
    std::atomic<bool> live{true};
    bool closed = false;  // the client's close frame came and was answered
  };

  Options options;
  std::shared_ptr<TestCertificate> cert;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // anything recorded
  bool stopping = false;
  std::atomic<bool> holdReads{false};
  std::deque<UpgradeAnswer> scripted;
  std::string afterUpgrade;
  std::vector<WallConnection> records;
  // Peers are not removed while the wall exists, and each is pushed together with its record, so
  // peers[i] belongs to records[i].
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void notify() { cv.notify_all(); }

  bool isStopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  void acceptLoop() {
    while (!isStopping()) {
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A blocking read or write gives up after 5 s, which ends a connection whose client has
      // stalled, in the TLS handshake too.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (options.receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes,
                     sizeof options.receiveBufferBytes);
      auto peer = std::make_shared<Peer>();
      peer->fd = fd;
      std::lock_guard<std::mutex> lock(mu);
      // stop() may have begun since the loop's check; a connection taken this late is closed and
      // leaves no record.
      if (stopping) {
        ::close(fd);
        return;
      }
      // Record, peer and thread are added under one lock, so serve finds records[p.record] in
      // place. Indices count from 0, so the first client is greeted as "peer-0".
      WallConnection record;
      record.index = static_cast<int>(records.size());
      record.acceptedAt = WallClock::now();
      peer->record = records.size();
      records.push_back(std::move(record));
      peers.push_back(peer);
      threads.emplace_back([this, peer] { serve(*peer); });
      cv.notify_all();
    }
  }

  // Zero and negative results both mean the end to the callers: a closed connection, an error and
  // a time-out are treated alike.
  int readSome(Peer& p, char* buf, int n) {
    if (p.ssl) return SSL_read(p.ssl, buf, n);
    return static_cast<int>(::recv(p.fd, buf, static_cast<std::size_t>(n), 0));
  }

  // Loops because a send may take only part of the data. It is called only on the connection's own
  // thread, as one SSL object must not be used by two threads at once.
  bool writeAll(Peer& p, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const int n = p.ssl ? SSL_write(p.ssl, data.data() + off, static_cast<int>(data.size() - off))
                          : static_cast<int>(::send(p.fd, data.data() + off, data.size() - off,
                                                    MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Readable within `ms`, counting bytes TLS already holds.
  bool readable(Peer& p, int ms) {
    // SSL_read can take a whole record off the socket and hand out part of it; poll alone would
    // then wait for bytes that have already arrived.
    if (p.ssl && SSL_has_pending(p.ssl)) return true;
    pollfd pf{p.fd, POLLIN, 0};
    return ::poll(&pf, 1, ms) > 0;
  }

  // Swapping the queue out keeps senders from waiting behind a slow network write. A failed write
  // ends the connection, and what was left of the batch is lost.
  bool flushOutbox(Peer& p) {
    std::deque<std::string> out;
    {
      std::lock_guard<std::mutex> lock(p.outMutex);
      out.swap(p.outbox);
    }
    for (const auto& bytes : out)
      if (!writeAll(p, bytes)) return false;
    return true;
  }

  void markClosed(Peer& p) {
    p.live = false;
    std::lock_guard<std::mutex> lock(mu);
    records[p.record].closedAt = WallClock::now();
    cv.notify_all();
  }

  // No TLS shutdown message is sent, so the client sees the stream simply end. The closing time is
  // recorded last: once waitForClosed returns, the socket is already closed.
  void finish(Peer& p) {
    if (p.ssl) {
      SSL_free(p.ssl);
      p.ssl = nullptr;
    }
    ::shutdown(p.fd, SHUT_RDWR);
    ::close(p.fd);
    markClosed(p);
  }

  void serve(Peer& p) {
    SSL_CTX* context;
    {
      std::lock_guard<std::mutex> lock(mu);
      context = ctx;
      // The extra reference keeps the context alive if replaceCertificate frees the wall's own
      // between this lock and SSL_new.
      if (context) SSL_CTX_up_ref(context);
    }
    if (context) {
      p.ssl = SSL_new(context);
      SSL_CTX_free(context);  // the session holds its own reference
      SSL_set_fd(p.ssl, p.fd);
      // A failed handshake leaves a closed record whose upgradeRequest is empty.
      if (SSL_accept(p.ssl) <= 0) {
        finish(p);
        return;
      }
      const char* sni = SSL_get_servername(p.ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard<std::mutex> lock(mu);
      records[p.record].serverName = sni ? sni : "";
    }
    // The upgrade request.
    std::string data;
    char buf[4096];
    std::size_t end;
    // Reads until the blank line that ends the request. The 10 ms wait lets the loop notice a stop
    // or a drop, and more than 65536 bytes without a blank line end the connection.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (isStopping() || p.drop || data.size() > (1 << 16)) return finish(p);
      if (!readable(p, 10)) continue;
      const int n = readSome(p, buf, sizeof buf);
      if (n <= 0) return finish(p);
      data.append(buf, static_cast<std::size_t>(n));
    }
    UpgradeAnswer answer;
    std::string trailing;
    const std::string request = data.substr(0, end + 4);
    {
      std::lock_guard<std::mutex> lock(mu);
      records[p.record].upgradeRequest = request;
      // An answer is used up only when a whole request has come, so a connection that fails in its
      // TLS handshake takes none from the script.
      if (!scripted.empty()) {
        answer = scripted.front();
        scripted.pop_front();
      } else {
        answer = options.upgrade;
      }
      // Only the two built-in 101 answers take the queued bytes; after a refusal, silence or a
      // custom answer they wait for a later connection.
      if (answer == UpgradeAnswer::Accept || answer == UpgradeAnswer::AcceptWithoutKey)
        trailing.swap(afterUpgrade);
      cv.notify_all();
    }
    // What the client sent right behind its request stays in `data` and becomes the start of its
    // first frame.
    data.erase(0, end + 4);
    switch (answer) {
      case UpgradeAnswer::Refuse:
        writeAll(p, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return finish(p);
      case UpgradeAnswer::Silent:
        // Input is read and thrown away just to notice when the client hangs up.
        while (!isStopping() && !p.drop) {
          if (!readable(p, 10)) continue;
          if (readSome(p, buf, sizeof buf) <= 0) break;
        }
        return finish(p);
      case UpgradeAnswer::Custom: {
        std::string out = options.customUpgrade;
        // Only the first "{accept}" is replaced; 8 is its length.
        if (const auto at = out.find("{accept}"); at != std::string::npos)
          out.replace(at, 8, acceptKey(request));
        if (!writeAll(p, out)) return finish(p);
        break;
      }
      case UpgradeAnswer::Accept:
      case UpgradeAnswer::AcceptWithoutKey: {
        std::string out =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
        if (answer == UpgradeAnswer::Accept)
          out += "Sec-WebSocket-Accept: " + acceptKey(request) + "\r\n";
        out += "\r\n" + trailing;
        if (!writeAll(p, out)) return finish(p);
        break;
      }
    }
    frames(p, std::move(data));
    finish(p);
  }

  // Parses the client's frames until it closes, the test drops it or the wall stops.
  void frames(Peer& p, std::string data) {
    char buf[65536];
    for (;;) {
      // Takes every complete frame off the front of `data`. A break means that the rest of a frame
      // is still to come.
      for (;;) {
        if (data.size() < 2) break;
        const auto* b = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t header = 2;
        // Second byte 0xFE means masked with a 16-bit length: followed by 0x01 0x2C the length is
        // 300, and the header is 4 bytes plus 4 of mask key, 8 in all.
        std::uint64_t length = b[1] & 0x7F;
        if (length == 126) {
          header = 4;
          if (data.size() < 4) break;
          length = (std::uint64_t{b[2]} << 8) | b[3];
        } else if (length == 127) {
          header = 10;
          if (data.size() < 10) break;
          length = 0;
          for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
        }
        const bool masked = (b[1] & 0x80) != 0;
        if (masked) header += 4;
        if (data.size() < header + length) break;
        ClientFrame f;
        f.at = WallClock::now();
        f.raw = data.substr(0, header + length);
        f.opcode = b[0] & 0x0F;
        f.fin = (b[0] & 0x80) != 0;
        f.masked = masked;
        f.payload = data.substr(header, length);
        if (masked)
          for (std::size_t i = 0; i < f.payload.size(); ++i)
            f.payload[i] = static_cast<char>(f.payload[i] ^ b[header - 4 + i % 4]);
        // Erased only now, because `b` points into `data` and the mask key was read through it.
        data.erase(0, header + length);
        received(p, std::move(f));
        if (p.closed) return;
      }
      if (isStopping()) return;
      // Checked before the outbox is flushed, so bytes queued just before dropConnection may never
      // be sent.
      if (p.drop) return;
      if (!flushOutbox(p)) return;
      // Queued bytes still go out while reads are held; only the client's data is left in the
      // socket. The sleep keeps the loop from spinning.
      if (holdReads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // The short wait bounds how long a newly queued message sits before the next flush.
      if (!readable(p, 5)) continue;
      const int n = readSome(p, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Under the lock the frame is recorded and the answers are chosen; they are written after its
  // release, so a client that does not read stalls its own thread and not the test's calls.
  void received(Peer& p, ClientFrame f) {
    bool greet = false;
    bool pong = false;
    std::optional<int> version, minVersion;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto& record = records[p.record];
      // Fragments are not joined: the first one's payload is recorded as a message by itself, and
      // continuation frames appear only in `frames`.
      if (f.opcode == 0x1) {
        record.messages.push_back(f.payload);
        greet = options.greet && typeOf(f.payload) == "hello";
        // Copied under the lock, since setGreeting may change them while the greeting is being
        // written.
        version = options.protocolVersion;
        minVersion = options.minProtocolVersion;
      }
      pong = f.opcode == 0x9 && options.answerPings;
      if (f.opcode == 0x8) {
        p.closed = true;
        const auto* code = reinterpret_cast<const unsigned char*>(f.payload.data());
        // The code is big-endian: 0x03 0xE8 gives 768 + 232 = 1000.
        record.closeCode = f.payload.size() >= 2 ? (code[0] << 8) | code[1] : 1005;
      }
      record.frames.push_back(f);
      cv.notify_all();
    }
    if (pong) writeAll(p, TestWall::frame(0xA, f.payload));
    // A close is answered with the same code, and the wall hangs up.
    if (p.closed) writeAll(p, TestWall::frame(0x8, f.payload.substr(0, 2)));
    if (greet)
      writeAll(p, TestWall::frame(0x1, TestWall::connectedMessage(
                                           "peer-" + std::to_string(p.record), version,
                                           minVersion)));
  }

  void useCertificate(std::shared_ptr<TestCertificate> certificate) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate(context, certificate->x509) != 1 ||
        SSL_CTX_use_PrivateKey(context, certificate->key) != 1)
      throw std::runtime_error("test wall: TLS set-up failed");
    std::lock_guard<std::mutex> lock(mu);
    // Connections already open hold their own references, so they carry on with the old
    // certificate. Context and certificate change under one lock, which keeps certSha256 in step
    // with what the next client is shown.
    if (ctx) SSL_CTX_free(ctx);
    ctx = context;
    cert = std::move(certificate);
  }

  // Searches from the newest back. A peer marked for dropping is passed over although its socket
  // may still be open, so a send right after dropConnection goes to an older connection or returns
  // false.
  std::shared_ptr<Peer> latestLive() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = peers.rbegin(); it != peers.rend(); ++it)
      if ((*it)->live && !(*it)->drop) return *it;
    return nullptr;
  }

  std::shared_ptr<Peer> liveConnection(int index) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& p : peers)
      if (static_cast<int>(p->record) == index && p->live && !p->drop) return p;
    return nullptr;
  }

  bool enqueue(std::string bytes) { return enqueueTo(latestLive(), std::move(bytes)); }

  // True means queued, not delivered: the connection can still end before its thread flushes the
  // outbox.
  bool enqueueTo(const std::shared_ptr<Peer>& peer, std::string bytes) {
    if (!peer) return false;
    std::lock_guard<std::mutex> lock(peer->outMutex);
    peer->outbox.push_back(std::move(bytes));
    return true;
  }
};

TestWall::TestWall() : TestWall(Options{}) {}

TestWall::TestWall(Options options) : impl_(std::make_unique<Impl>()) {
  static std::once_flag ignorePipe;
  // Plain sends pass MSG_NOSIGNAL, but OpenSSL writes to the socket itself, and a client that has
  // gone would end the process with SIGPIPE. The setting is process-wide, hence once.
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  impl_->options = options;
  if (options.tls)
    impl_->useCertificate(options.freshCertificate ? makeTestCertificate("halvit-test-wall", false)
                                                   : sharedTestCertificate());
  const LoopbackListener listener = options.ipv6 || options.ipv4 == "127.0.0.1"
                                        ? listenOnLoopback(64, options.ipv6)
                                        : listenOnLoopbackAt(options.ipv4.c_str(), 0);
  if (listener.fd < 0) throw std::runtime_error("test wall: cannot listen on loopback");
  impl_->listenFd = listener.fd;
  impl_->port = listener.port;
  // Started last, since the thread uses the listening socket at once.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

TestWall::~TestWall() {
  // stop() has joined every thread before the context is freed, so none can still be taking a
  // reference to it.
  stop();
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

void TestWall::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // A second call returns here, so the destructor can follow an explicit stop() without closing
    // the listening socket twice.
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  // The acceptor goes first: once it has ended, no thread can be added to the list taken below.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    threads.swap(impl_->threads);
    // Shutting a socket down wakes a thread blocked on it; the thread then closes the descriptor
    // itself in finish.
    for (auto& p : impl_->peers)
      if (p->live) ::shutdown(p->fd, SHUT_RDWR);
  }
  // Joined with `mu` released, because each connection's thread needs it to check for the stop and
  // to record its closing.
  for (auto& t : threads) t.join();
  ::close(impl_->listenFd);
}

int TestWall::port() const { return impl_->port; }

std::string TestWall::certSha256() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->cert ? impl_->cert->sha256 : "";
}

void TestWall::scriptUpgrades(std::vector<UpgradeAnswer> answers) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Replaces whatever was left of an earlier script instead of adding to it.
  impl_->scripted.assign(answers.begin(), answers.end());
}

void TestWall::sendAfterNextUpgrade(std::string bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->afterUpgrade = std::move(bytes);
}

void TestWall::setGreeting(bool greet, std::optional<int> protocolVersion,
                           std::optional<int> minProtocolVersion) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->options.greet = greet;
  impl_->options.protocolVersion = protocolVersion;
  impl_->options.minProtocolVersion = minProtocolVersion;
}

void TestWall::setAnswerPings(bool answer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->options.answerPings = answer;
}

void TestWall::replaceCertificate() {
  // Does nothing on a wall without TLS.
  if (impl_->options.tls) impl_->useCertificate(makeTestCertificate("halvit-test-wall", false));
}

void TestWall::holdReads(bool hold) { impl_->holdReads = hold; }

bool TestWall::send(const std::string& text) { return impl_->enqueue(frame(0x1, text)); }

bool TestWall::sendTo(int index, const std::string& text) {
  return impl_->enqueueTo(impl_->liveConnection(index), frame(0x1, text));
}

bool TestWall::sendFrame(std::uint8_t opcode, std::string_view payload, bool fin, bool masked) {
  return impl_->enqueue(frame(opcode, payload, fin, masked));
}

bool TestWall::sendRaw(std::string bytes) { return impl_->enqueue(std::move(bytes)); }

bool TestWall::dropConnection() {
  auto peer = impl_->latestLive();
  if (!peer) return false;
  // Only raises the flag; the connection's thread closes the socket on its next round. Use
  // waitForClosed to know when it has.
  peer->drop = true;
  return true;
}

std::vector<WallConnection> TestWall::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->records;
}

std::size_t TestWall::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->records.size();
}

std::vector<std::string> TestWall::messages() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Messages come grouped by connection, in the order of acceptance, and by arrival within each
  // one.
  for (const auto& r : impl_->records) out.insert(out.end(), r.messages.begin(), r.messages.end());
  return out;
}

std::vector<std::string> TestWall::messagesOfType(const std::string& type) const {
  std::vector<std::string> out;
  // Works on a copy, so the JSON is parsed without holding up the connections' threads.
  for (auto& m : messages())
    if (typeOf(m) == type) out.push_back(m);
  return out;
}

bool TestWall::waitUntil(const std::function<bool(const std::vector<WallConnection>&)>& ready,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // `ready` runs with `mu` held, so it must look only at the records it is given: calling a member
  // such as messages() from it would deadlock.
  return impl_->cv.wait_for(lock, timeout, [&] { return ready(impl_->records); });
}

bool TestWall::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitUntil([count](const auto& records) { return records.size() >= count; }, timeout);
}

bool TestWall::waitForMessages(const std::string& type, std::size_t count,
                               std::chrono::milliseconds timeout) const {
  return waitUntil(
      [&](const std::vector<WallConnection>& records) {
        std::size_t n = 0;
        // Sums over all connections, and an empty `type` counts every text message.
        for (const auto& r : records)
          for (const auto& m : r.messages) n += (type.empty() || typeOf(m) == type) ? 1 : 0;
        return n >= count;
      },
      timeout);
}

bool TestWall::waitForClosed(int index, std::chrono::milliseconds timeout) const {
  return waitUntil(
      [index](const std::vector<WallConnection>& records) {
        // An index not yet accepted counts as not closed, so a test may start waiting before the
        // client connects.
        return index < static_cast<int>(records.size()) && records[index].closedAt.has_value();
      },
      timeout);
}

// Works from a snapshot of the records and compares each connection's hellos with the number
// already answered. One request covers all new hellos of a connection: with 1 answered and 3 seen,
// one message goes out and the result grows by 2.
std::size_t HelloAnswers::answer() {
  std::size_t asked = 0;
  live_.clear();
  for (const auto& connection : wall_.connections()) {
    const auto hellos = static_cast<std::size_t>(
        std::count_if(connection.messages.begin(), connection.messages.end(), [](const std::string& m) {
          const auto message = nlohmann::json::parse(m, nullptr, false);
          return message.is_object() && message.value("type", "") == "hello";
        }));
    // A connection seen for the first time starts at 0.
    std::size_t& answered = answeredOn_[connection.index];
    // When the connection has gone, sendTo fails and the count stays as it was, so the hello is
    // not reported as asked.
    if (hellos > answered && wall_.sendTo(connection.index, R"({"type":"request_reoffer"})")) {
      asked += hellos - answered;
      answered = hellos;
    }
    // The list is rebuilt on each call, so closed connections drop out of it.
    if (answered > 0 && !connection.closedAt) live_.push_back(connection.index);
  }
  return asked;
}

// The state as of the last answer() call; a connection closed since then is still listed.
std::vector<int> HelloAnswers::answeredLive() const { return live_; }

}  // namespace halvit::test
