#include "stream/signaling_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "diagnostics/events.h"
#include "diagnostics/log.h"
#include "diagnostics/cert_pin_store.h"
#include "stream/tls_connection.h"
#include "stream/websocket_frame.h"
#include "stream/websocket_handshake.h"

namespace halvit {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kUpgradeChunk = 2048;
constexpr std::size_t kUpgradeMaxBytes = 0x4000;
constexpr int kReadChunk = 4096;
constexpr int kTimedOut = TlsConnection::kTimedOut;

int msSince(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Host and path go into the request line and a header: control characters or
// spaces there would let a configured value add headers of its own.
bool safeForRequest(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// The path as a request line carries it: every byte outside what a path and
// query may hold as they are (letters, digits, "-._~!$&'()*+,;=:@/?") is
// percent-encoded, UTF-8 byte by byte; an escape already written stays.
std::string percentEncodedPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    const bool kept = std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr;
    const bool escape = c == '%' && i + 2 < path.size() && hex(path[i + 1]) && hex(path[i + 2]);
    if ((kept && c != 0) || escape) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool isPowerOfTen(std::uint64_t n) {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}

// The answer to the wall's close frame (the reader has failed one with a
// code no endpoint sends): its code echoed, none when it gave none.
std::string closeAnswer(const std::string& payload) {
  if (payload.size() < 2) return {};
  return closePayload((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

// The system's resolver, first IPv4 address.
std::string systemLookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
  ::freeaddrinfo(found);
  return text;
}

// One lookup, shared by its thread and the dial waiting for it; whichever
// lets go last frees it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;  // guarded by mutex
  std::string address;    // guarded by mutex
};

}  // namespace

// One connected socket, plain or TLS. It owns the descriptor and closes it
// only when the last holder lets go, so a reader never reads from a number
// the system has handed to somebody else; shutdown() is what wakes it.
class SignalingSocket {
 public:
  explicit SignalingSocket(int fd) : fd_(fd) {}
  ~SignalingSocket() {
    tls_.reset();
    ::close(fd_);
  }
  SignalingSocket(const SignalingSocket&) = delete;
  SignalingSocket& operator=(const SignalingSocket&) = delete;

  int fd() const { return fd_; }
  void setTls(std::unique_ptr<TlsConnection> tls) { tls_ = std::move(tls); }
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  // After the close frame: nothing more goes out (the wall reads the end of
  // the stream behind it), while its answer can still be read.
  void shutdownSending() {
    sendingShut_ = true;
    ::shutdown(fd_, SHUT_WR);
  }
  bool sendingShut() const { return sendingShut_; }

  // > 0 bytes; 0 closed; -1 error; kTimedOut (timeoutMs < 0 waits without limit).
  int read(char* buffer, int capacity, int timeoutMs) {
    if (tls_) return tls_->read(buffer, capacity, timeoutMs);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      int wait = -1;
      if (timeoutMs >= 0) {
        wait = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
                   .count()));
      }
      if (!waitSocket(fd_, false, wait)) return timeoutMs >= 0 ? kTimedOut : -1;
      const ssize_t n = ::recv(fd_, buffer, static_cast<std::size_t>(capacity), 0);
      if (n >= 0) return static_cast<int>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  // Every byte, or false when the socket fails or takes no byte for waitMs.
  bool writeAll(const std::string& data, int waitMs) {
    if (tls_)
      return tls_->write(data.data(), static_cast<int>(data.size()), waitMs) ==
             static_cast<int>(data.size());
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + written, data.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitSocket(fd_, true, waitMs))
        continue;
      return false;
    }
    return true;
  }

 private:
  int fd_;
  std::unique_ptr<TlsConnection> tls_;
  bool sendingShut_ = false;  // guarded by the client's socket mutex
};

SignalingTimings SignalingTimings::scaled(double factor) const {
  SignalingTimings t = *this;
  auto scale = [factor](int& ms) { ms = std::max(1, static_cast<int>(ms * factor + 0.5)); };
  for (int* ms : {&t.connectTimeoutMs, &t.connectPollMs, &t.tlsHandshakeMs, &t.upgradeAnswerMs,
                  &t.writeWaitMs, &t.reconnectInitialMs, &t.reconnectMaxMs, &t.lostPauseMs,
                  &t.stableConnectionMs, &t.keepaliveMs, &t.keepaliveStepMs, &t.pauseStepMs,
                  &t.closeLingerMs})
    scale(*ms);
  return t;
}

SignalingClient::SignalingClient() : SignalingClient(SignalingTimings{}) {}

SignalingClient::SignalingClient(SignalingTimings timings) : timings_(std::move(timings)) {}

SignalingClient::~SignalingClient() {
  close();
  // A reader detached by a close() from its own callback is still on its way
  // out through this object.
  if (readerDone_.valid() && detachedReader_ != std::this_thread::get_id()) readerDone_.wait();
  // What the wall's repeats came to since their last line.
  for (LogRepeatLimit* lines : {messageLines_.get(), noiseLines_.get()})
    for (const std::string& line : lines->drain()) logLine("sig", "wall messages, " + line);
}

bool SignalingClient::live(std::uint64_t generation) const {
  return running_.load() && generation_.load() == generation;
}

bool SignalingClient::connect(const std::string& host, int port, const std::string& path,
                              bool useTls, const std::string& clientId,
                              const std::string& clientLabel, const std::string& token,
                              std::vector<SignalingStream> streams, SignalingCallbacks callbacks) {
  if (running_.load()) return connected_.load();
  if (mismatch_.load()) return false;
  // Threads of an earlier run have ended by now (close joined them).
  if (reader_.joinable()) reader_.join();
  if (keepalive_.joinable()) keepalive_.join();
  clientId_ = clientId;
  clientLabel_ = clientLabel;
  token_ = token;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    streams_ = std::move(streams);
  }
  callbacks_ = std::move(callbacks);
  host_ = host;
  port_ = port;
  path_ = path;
  useTls_ = useTls;

  running_ = true;
  // An abort that came before running_ was set must still hold.
  if (aborted_.load()) {
    running_ = false;
    return false;
  }
  std::string failure;
  if (!dial(failure)) {
    running_ = false;
    return false;
  }
  const std::uint64_t generation = ++generation_;
  auto readerDone = std::make_shared<std::promise<void>>();
  readerDone_ = readerDone->get_future().share();
  detachedReader_ = {};
  reader_ = std::thread([this, generation, readerDone] {
    readerLoop(generation);
    readerDone->set_value();  // from here on the thread no longer touches the client
  });
  keepalive_ = std::thread([this, generation] { keepaliveLoop(generation); });
  std::fprintf(stdout, "Signaling: connected to %s:%d%s\n", host.c_str(), port, path.c_str());
  std::fflush(stdout);
  return true;
}

std::string SignalingClient::buildUpgradeRequest(const std::string& key) const {
  if (!safeForRequest(host_) || !safeForRequest(path_)) return {};
  // An IPv6 literal goes in brackets, or its colons would run into the port's.
  const std::string host = host_.find(':') != std::string::npos && host_.front() != '[' ? "[" + host_ + "]" : host_;
  return "GET " + percentEncodedPath(path_) + " HTTP/1.1\r\n" + "Host: " + host + ":" + std::to_string(port_) +
         "\r\n" + "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" +
         "Sec-WebSocket-Key: " + key + "\r\n" + "Sec-WebSocket-Version: 13\r\n" + "\r\n";
}

namespace {

// `text` as a socket address with `port` when it is an IPv4 or IPv6 literal.
bool literalAddress(const std::string& text, int port, sockaddr_storage& address, socklen_t& length) {
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

std::string SignalingClient::bareHost() const {
  const bool bracketed = host_.size() > 2 && host_.front() == '[' && host_.back() == ']';
  return bracketed ? host_.substr(1, host_.size() - 2) : host_;
}

bool SignalingClient::resolve(sockaddr_storage& address, socklen_t& length, std::string& failure) const {
  if (literalAddress(bareHost(), port_, address, length)) return true;
  auto pending = std::make_shared<PendingLookup>();
  std::function<std::string(const std::string&)> lookUp =
      timings_.lookUpHost ? timings_.lookUpHost : systemLookUp;
  try {
    std::thread([pending, lookUp, host = host_] {
      std::string found = lookUp(host);
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->address = std::move(found);
      pending->finished = true;
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    failure = "no thread for the lookup";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timings_.connectTimeoutMs);
  std::unique_lock<std::mutex> lock(pending->mutex);
  while (!pending->finished) {
    if (!running_.load()) return false;
    const auto now = Clock::now();
    if (now >= deadline) {
      failure = "no answer within " + std::to_string(timings_.connectTimeoutMs) + " ms";
      return false;
    }
    pending->done.wait_until(lock,
                             std::min(deadline, now + std::chrono::milliseconds(timings_.pauseStepMs)));
  }
  if (literalAddress(pending->address, port_, address, length)) return true;
  failure = "no IPv4 address";
  return false;
}

std::string SignalingClient::upgradeFailure(const std::string& answer, std::size_t headEnd, const std::string& key,
                                            bool timedOut, int readError) const {
  // Said as what came: an answer in TLS or not in HTTP at all, a head that is
  // too long, one refused for what it says, one cut off by silence, a reset or
  // a close; nothing at all.
  const std::string came = " (" + std::to_string(answer.size()) + " bytes of its head came)";
  const std::string_view http = "HTTP/";
  const bool tlsAnswer = !useTls_ && answer.size() >= 2 && (answer[0] == 0x15 || answer[0] == 0x16) &&
                         answer[1] == 0x03;
  if (tlsAnswer) return "WebSocket upgrade failed: the wall answered in TLS - dial it with wss://";
  if (!answer.empty() && !http.starts_with(std::string_view(answer).substr(0, http.size())))
    return "WebSocket upgrade failed: the answer is not HTTP";
  // A status line that had not ended when the head outgrew its bound is
  // longer than what came of it: said so, not as the bytes read so far.
  const std::size_t lineEnd = answer.find_first_of("\r\n");
  const std::string statusLine =
      lineEnd != std::string::npos || answer.size() <= kUpgradeMaxBytes
          ? logExcerpt(answer.substr(0, lineEnd))
          : logExcerpt(answer, "a line longer than " + std::to_string(kUpgradeMaxBytes) + " bytes");
  if (headEnd == std::string::npos ? answer.size() > kUpgradeMaxBytes : headEnd > kUpgradeMaxBytes)
    return "WebSocket upgrade refused: " + statusLine + " (its head is longer than " +
           std::to_string(kUpgradeMaxBytes) + " bytes)";
  if (headEnd != std::string::npos) {
    const std::string refusal = upgradeRefusal(std::string_view(answer).substr(0, headEnd), key);
    return refusal.empty() ? std::string() : "WebSocket upgrade refused: " + statusLine + " (" + refusal + ")";
  }
  if (timedOut)
    return answer.empty() ? "no upgrade answer within " + std::to_string(timings_.upgradeAnswerMs) + " ms"
                          : "WebSocket upgrade failed: the answer did not end within " +
                                std::to_string(timings_.upgradeAnswerMs) + " ms" + came;
  if (readError != 0)
    return std::string("WebSocket upgrade failed: the connection was ") +
           (readError == ECONNRESET ? "reset by the wall" : "broken off (" + std::string(std::strerror(readError)) + ")") +
           (answer.empty() ? " after it was accepted" + tlsHint() : " in the middle of the answer" + came);
  if (!answer.empty()) return "WebSocket upgrade failed: the wall closed the connection in the middle of its answer" + came;
  if (!running_.load()) return "closed while waiting for the upgrade answer";
  return "WebSocket upgrade failed: the wall closed the connection without answering" + tlsHint();
}

std::string SignalingClient::tlsHint() const {
  // A TLS server given a plain request closes or resets without a word
  // (some send an alert, caught apart): say what that may mean.
  return useTls_ ? std::string() : " (a TLS wall does this to a plain request: if it takes wss://, dial that)";
}

bool SignalingClient::dial(std::string& failure) {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  failure.clear();
  if (!resolve(address, addressLength, failure)) {
    if (!failure.empty()) {
      logLine("sig", "looking up " + host_ + " failed: " + failure);
      std::fprintf(stderr, "Signaling: getaddrinfo failed for %s:%d\n", host_.c_str(), port_);
      failure = "looking up " + host_ + " failed: " + failure;
    } else {
      failure = "closed while looking up " + host_;
    }
    return false;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failure = std::string("no socket: ") + std::strerror(errno);
    return false;
  }
  auto socket = std::make_shared<SignalingSocket>(fd);

  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) == 0;
  int connectError = connected ? 0 : errno;
  if (!connected && errno == EINPROGRESS) {
    connectError = ETIMEDOUT;
    int waited = 0;
    while (waited < timings_.connectTimeoutMs && running_.load()) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, timings_.connectPollMs);
      if (r <= 0) {
        waited += timings_.connectPollMs;
        continue;
      }
      int error = 0;
      socklen_t len = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 &&
                  (p.revents & POLLOUT) != 0;
      connectError = error;
      break;
    }
  }
  if (!connected || !running_.load()) {
    std::fprintf(stderr, "Signaling: connect failed to %s:%d\n", host_.c_str(), port_);
    failure = !running_.load() ? std::string("closed while connecting")
                               : std::string("connect failed: ") +
                                     std::strerror(connectError ? connectError : ECONNREFUSED);
    return false;
  }

  TlsConnection* tlsSession = nullptr;
  if (useTls_) {
    auto tls = std::make_unique<TlsConnection>(fd);
    tlsSession = tls.get();
    std::string reason;
    if (!tls->handshake(bareHost(), timings_.tlsHandshakeMs, running_, reason, keptSha256_)) {
      logLine("sig", "TLS with " + host_ + ":" + std::to_string(port_) + " failed: " +
                         (reason.empty() ? "no answer within " +
                                               std::to_string(timings_.tlsHandshakeMs) + " ms"
                                         : reason));
      std::fprintf(stderr, "Signaling: TLS handshake failed to %s:%d\n", host_.c_str(), port_);
      failure = "TLS handshake failed" + (reason.empty() ? std::string() : ": " + reason);
      return false;
    }
    socket->setTls(std::move(tls));
  }

  const std::string key = newWebSocketKey();
  const std::string request = buildUpgradeRequest(key);
  std::string answer;
  std::size_t headEnd = std::string::npos;
  bool timedOut = false;
  int readError = 0;  // errno of a read that failed; 0 when the wall closed
  if (!request.empty() && socket->writeAll(request, timings_.writeWaitMs)) {
    // Bounded: a wall that accepts TCP and never answers must not hold connect.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timings_.upgradeAnswerMs);
    char chunk[kUpgradeChunk];
    // Read one byte past the bound at least, to know a head is longer than it.
    while ((headEnd = upgradeHeadEnd(answer)) == std::string::npos && answer.size() <= kUpgradeMaxBytes &&
           running_.load()) {
      const int left = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) {
        timedOut = true;
        break;
      }
      const int n = socket->read(chunk, sizeof chunk, std::min(left, timings_.pauseStepMs));
      if (n == kTimedOut) continue;
      // A TLS read leaves no errno of its own: a break is a break.
      if (n < 0) readError = useTls_ || errno == 0 ? EPIPE : errno;
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  } else if (request.empty()) {
    logLine("sig", "signaling host or path holds control characters or spaces - not dialing");
  }
  if (const std::string why = upgradeFailure(answer, headEnd, key, timedOut, readError); !why.empty()) {
    failure = request.empty() ? "the host or path holds control characters or spaces" : why;
    if (timedOut && answer.empty())
      logLine("sig", "no upgrade answer from " + host_ + ":" + std::to_string(port_) + " within " +
                         std::to_string(timings_.upgradeAnswerMs) + " ms");
    else
      logLine("sig", host_ + ":" + std::to_string(port_) + ": " + failure);
    std::fprintf(stderr, "Signaling: WebSocket upgrade failed\n");
    return false;
  }
  if (tlsSession && !confirmWallCertificate(*tlsSession, failure)) return false;

  // The hello is the first frame of every connection: it goes out before the
  // socket is shared, so no other message can come ahead of it.
  if (!socket->writeAll(buildTextFrame(helloMessage()), timings_.writeWaitMs)) {
    logLine("sig", "sending the hello to " + host_ + ":" + std::to_string(port_) + " failed");
    failure = "sending the hello failed";
    return false;
  }
  std::lock_guard<std::timed_mutex> lock(socketMutex_);
  if (!running_.load()) {  // closed meanwhile
    failure = "closed while connecting";
    return false;
  }
  {
    // What the wall said on the last connection does not hold on this one.
    std::lock_guard<std::mutex> state(stateMutex_);
    peerId_.clear();
  }
  socket_ = std::move(socket);
  wakeable_.store(socket_);
  leftover_ = answer.substr(headEnd);
  // Set with the socket, under its mutex: a close racing this dial can then
  // never leave the client marked connected.
  connected_ = true;
  return true;
}

bool SignalingClient::confirmWallCertificate(const TlsConnection& tls, std::string& failure) {
  const std::string host = bareHost();
  const std::string& presented = tls.presentedSha256();
  const PinConfirmation c = certPinStore()->confirmWall(host, presented);
  if (c.pin != presented) {
    // Another run pinned another certificate for the host since the handshake.
    failure = "certificate fingerprint " + presented + " does not match the one pinned for " +
              canonicalHost(host) + " (" + c.pin + ")";
    logLine("sig", "TLS with " + host_ + ":" + std::to_string(port_) + " failed: " + failure);
    std::fprintf(stderr, "Signaling: TLS handshake failed to %s:%d\n", host_.c_str(), port_);
    failure = "TLS handshake failed: " + failure;
    return false;
  }
  // A full list's dropped pin is said by the store that dropped it.
  if (c.firstContact && c.kept)
    logLine("sig", "certificate of " + canonicalHost(host) + " pinned on first contact: " + presented);
  else if (c.firstContact)
    logLine("warn", "certificate of " + canonicalHost(host) + " (" + presented +
                        ") holds for this run only: it could not be kept - " + c.problem);
  return true;
}

void SignalingClient::sleepWhileRunning(int ms) {
  const auto start = Clock::now();
  for (;;) {
    const int elapsed = msSince(start);
    if (elapsed >= ms || !running_.load()) return;
    std::this_thread::sleep_until(
        start + std::chrono::milliseconds(elapsed + std::min(timings_.pauseStepMs, ms - elapsed)));
  }
}

void SignalingClient::pauseBeforeRedial(int ms) {
  if (timings_.onPause) timings_.onPause(ms);
  sleepWhileRunning(ms);
}

bool SignalingClient::endConnection(std::shared_ptr<SignalingSocket>& current,
                                    const char* lossText, const std::string& reason) {
  {
    std::lock_guard<std::timed_mutex> lock(socketMutex_);
    if (current && socket_ == current) forgetSocketLocked();
  }
  current.reset();
  if (!connected_.exchange(false)) return false;
  logLine("sig", lossText);
  emitEvent("signaling.lost", "stream", "warn",
            "signaling connection to " + endpointText() + " lost (" + reason + ") - reconnecting",
            nlohmann::json{{"endpoint", endpointText()}, {"reason", reason}}, firstStreamId(),
            clientId_);
  if (callbacks_.onDisconnected) callbacks_.onDisconnected();
  return true;
}

std::string SignalingClient::endpointText() const {
  return host_ + ":" + std::to_string(port_) + path_;
}

std::string SignalingClient::firstStreamId() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return streams_.empty() ? std::string() : streams_.front().streamId;
}

void SignalingClient::readerLoop(std::uint64_t generation) {
  WebSocketFrameReader frames;
  std::shared_ptr<SignalingSocket> current;
  int pause = timings_.reconnectInitialMs;
  const int silenceLimitMs = timings_.keepaliveMs * timings_.silentKeepalivePeriods;
  Clock::time_point lastReceived = Clock::now();
  Clock::time_point establishedAt = Clock::now();
  std::string leftover;
  char chunk[kReadChunk];
  // The outage being redialled: when the loss was reported and how many
  // dials have failed since.
  std::optional<Clock::time_point> lostAt;
  int failedRedials = 0;
  std::uint64_t binaryMessages = 0;  // on the current connection
  auto lose = [&](const char* lossText, const std::string& reason) {
    if (endConnection(current, lossText, reason) && !lostAt) {
      lostAt = Clock::now();
      failedRedials = 0;
    }
  };
  // After a loss: the short pause when the connection had lived, else the
  // next step of the back-off that failed dials take.
  auto pauseAfterLoss = [&] {
    if (!live(generation)) return;
    if (msSince(establishedAt) >= timings_.stableConnectionMs) {
      pause = timings_.reconnectInitialMs;
      pauseBeforeRedial(timings_.lostPauseMs);
    } else {
      pauseBeforeRedial(pause);
      pause = std::min(pause * 2, timings_.reconnectMaxMs);
    }
  };

  while (live(generation)) {
    if (!current) {
      std::lock_guard<std::timed_mutex> lock(socketMutex_);
      current = socket_;
      leftover.swap(leftover_);
      leftover_.clear();
      lastReceived = Clock::now();
      binaryMessages = 0;
    }
    if (!current) {
      if (!live(generation)) break;
      // The socket went (a forced reconnection, a failed hello) before this
      // thread took it up: a loss like any other, reported before the redial.
      if (connected_.load()) {
        lose("disconnected - will reconnect", "the connection was dropped");
        pauseAfterLoss();
        continue;
      }
      std::string failure;
      if (dial(failure)) {
        frames.reset();
        establishedAt = Clock::now();
        logLine("sig", "reconnected to " + host_ + ":" + std::to_string(port_) + path_);
        if (lostAt) {
          const auto downMs = msSince(*lostAt);
          emitEvent("signaling.reconnected", "stream", "info",
                    "signaling connection to " + endpointText() + " back after " +
                        std::to_string(failedRedials + 1) + " attempt(s), " +
                        std::to_string(downMs) + " ms without it",
                    nlohmann::json{{"endpoint", endpointText()},
                                   {"attempts", failedRedials + 1},
                                   {"downMs", downMs}},
                    firstStreamId(), clientId_);
          lostAt.reset();
        }
        if (callbacks_.onReconnected) callbacks_.onReconnected();
      } else {
        ++failedRedials;
        // The first few of an outage, then one in ten: a long outage stays
        // visible without a line every few seconds.
        if (live(generation) && (failedRedials <= 3 || failedRedials % 10 == 0))
          logLine("warn", "reconnect attempt " + std::to_string(failedRedials) + " to " +
                              endpointText() + " failed: " + failure + " - next attempt in " +
                              std::to_string(pause) + " ms");
        pauseBeforeRedial(pause);
        pause = std::min(pause * 2, timings_.reconnectMaxMs);
      }
      continue;
    }

    if (!leftover.empty()) {
      frames.append(leftover.data(), leftover.size());
      leftover.clear();
    } else {
      const int n =
          current->read(chunk, kReadChunk, std::max(0, silenceLimitMs - msSince(lastReceived)));
      if (n == kTimedOut) {
        logLine("sig", "nothing received for " + std::to_string(silenceLimitMs) +
                           " ms - connection lost");
      }
      if (n <= 0) {
        lose("disconnected - will reconnect",
             n == kTimedOut ? "nothing received for " + std::to_string(silenceLimitMs) + " ms"
                            : std::string("the connection closed"));
        pauseAfterLoss();
        continue;
      }
      lastReceived = Clock::now();
      frames.append(chunk, static_cast<std::size_t>(n));
    }

    bool wallClosed = false;
    std::string wallClose;  // the payload of the wall's close frame
    std::string failure;
    int failureCode = 0;
    WebSocketFrameReader::Event event;
    while (live(generation) && frames.next(event)) {
      switch (event.kind) {
        case WebSocketFrameReader::EventKind::Message:
          dispatchMessage(event.payload);
          break;
        case WebSocketFrameReader::EventKind::Ping:
          writeFrame(buildControlFrame(ws_opcode::kPong, event.payload));
          break;
        case WebSocketFrameReader::EventKind::Close:
          wallClosed = true;
          wallClose = std::move(event.payload);
          break;
        case WebSocketFrameReader::EventKind::Binary:
          // The wall signals in text; a wall that floods binary frames gets
          // a line at the 1st, 10th, 100th ... of a connection.
          if (++binaryMessages; isPowerOfTen(binaryMessages))
            logLine("sig", "ignored a binary message of " + std::to_string(event.size) +
                               " bytes from the wall (signaling is text; " +
                               std::to_string(binaryMessages) + " so far on this connection)");
          break;
        case WebSocketFrameReader::EventKind::Error:
          failure = event.payload;
          failureCode = event.closeCode;
          break;
      }
      if (wallClosed || !failure.empty()) break;
    }
    if (!failure.empty()) {
      logLine("sig", failure + " - closing the connection");
      // The wall hears why before the connection goes.
      sendClose(current, closePayload(failureCode));
      lose("disconnected - will reconnect", failure);
    } else if (wallClosed || !live(generation)) {
      // The wall's close is answered with one of ours, as the handshake
      // asks; after our own close() it is the answer, and nothing more goes.
      if (wallClosed) sendClose(current, closeAnswer(wallClose));
      lose("server closed connection - will reconnect", "the wall closed the connection");
    } else {
      continue;
    }
    pauseAfterLoss();
  }
}

void SignalingClient::keepaliveLoop(std::uint64_t generation) {
  while (live(generation)) {
    const auto start = Clock::now();
    for (int elapsed = 0; elapsed < timings_.keepaliveMs && live(generation);
         elapsed = msSince(start)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(
          std::min(timings_.keepaliveStepMs, timings_.keepaliveMs - elapsed)));
    }
    if (!live(generation)) break;
    writeFrame(buildControlFrame(ws_opcode::kPing, "ka"));
  }
}

bool SignalingClient::writeFrame(const std::string& frame) {
  std::lock_guard<std::timed_mutex> lock(socketMutex_);
  return writeFrameLocked(frame);
}

bool SignalingClient::sendForPeer(
    const std::function<std::string(const std::string& peerId)>& build) {
  std::lock_guard<std::timed_mutex> lock(socketMutex_);
  if (!socket_) return false;
  return writeFrameLocked(buildTextFrame(build(peerId())));
}

bool SignalingClient::writeFrameLocked(const std::string& frame) {
  if (!socket_ || socket_->sendingShut()) return false;
  if (socket_->writeAll(frame, timings_.writeWaitMs)) return true;
  // Part of a frame may be out: the stream is out of step for good.
  logLine("sig", "write failed - connection lost");
  forgetSocketLocked();
  return false;
}

bool SignalingClient::sendJson(const std::string& text) { return writeFrame(buildTextFrame(text)); }

void SignalingClient::close() {
  connected_ = false;
  const bool onReader = reader_.joinable() && reader_.get_id() == std::this_thread::get_id();
  // The wall answers a close frame with its own and hangs up; the reader then
  // leaves. A wall that does not is cut off after the linger.
  if (sayGoodbye() && !onReader && readerDone_.valid())
    readerDone_.wait_for(std::chrono::milliseconds(timings_.closeLingerMs));
  running_ = false;
  connected_ = false;
  wakeWriter();
  {
    std::lock_guard<std::timed_mutex> lock(socketMutex_);
    connected_ = false;  // again: a redial may have completed meanwhile
    forgetSocketLocked();
    leftover_.clear();
  }
  const auto self = std::this_thread::get_id();
  if (keepalive_.joinable()) {
    if (keepalive_.get_id() == self)
      keepalive_.detach();
    else
      keepalive_.join();
  }
  if (reader_.joinable()) {
    if (reader_.get_id() == self) {
      detachedReader_ = self;
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

bool SignalingClient::sayGoodbye() {
  std::unique_lock<std::timed_mutex> lock(socketMutex_, std::defer_lock);
  // A write to a stalled wall holds the mutex: then there is no room for the
  // frame either, and close() goes on without it.
  bool sent = false;
  if (lock.try_lock_for(std::chrono::milliseconds(timings_.closeLingerMs)) && socket_ &&
      !socket_->sendingShut()) {
    // A stop the client chose, so the wall can tell it from a dropped connection.
    sent = socket_->writeAll(buildControlFrame(ws_opcode::kClose, closePayload(ws_close::kNormal)),
                             timings_.closeLingerMs);
    if (sent) socket_->shutdownSending();
  }
  running_ = false;
  return sent;
}

void SignalingClient::sendClose(const std::shared_ptr<SignalingSocket>& current,
                                const std::string& payload) {
  std::unique_lock<std::timed_mutex> lock(socketMutex_, std::defer_lock);
  // A write to a stalled wall holds the mutex: the connection goes without it.
  if (!lock.try_lock_for(std::chrono::milliseconds(timings_.closeLingerMs))) return;
  if (!current || socket_ != current || current->sendingShut()) return;
  if (current->writeAll(buildControlFrame(ws_opcode::kClose, payload), timings_.closeLingerMs))
    current->shutdownSending();
}

void SignalingClient::abortConnect() {
  aborted_ = true;
  // A connection already made is left to close(), which says goodbye on it.
  // One made in between has no reader yet: it stays for close() as well.
  if (!connected_.load()) running_ = false;
}

void SignalingClient::forceReconnect() { dropSocket(); }

void SignalingClient::dropSocket() {
  wakeWriter();
  std::lock_guard<std::timed_mutex> lock(socketMutex_);
  forgetSocketLocked();
}

void SignalingClient::forgetSocketLocked() {
  if (!socket_) return;
  socket_->shutdown();
  socket_.reset();
  wakeable_.store(nullptr);
}

void SignalingClient::wakeWriter() {
  if (auto socket = wakeable_.exchange(nullptr)) socket->shutdown();
}

std::string SignalingClient::peerId() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return peerId_;
}

}  // namespace halvit
