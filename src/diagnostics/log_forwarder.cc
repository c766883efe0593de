/*
 * Ships queued log records over TCP to a collector from one background thread, so callers pay only
 * for a copy into a bounded queue. `start` creates the shared state and its thread; `run`
 * connects, sends the hello text first on each connection, then drains the queue in batches,
 * putting a batch back if its send fails. `lifeMutex_` guards the state's existence, while the
 * mutex inside it guards the queue alone. `stop` detaches the state, wakes the thread and joins it
 * before anything is freed.
 */
#include "diagnostics/log_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace halvit {
namespace {

constexpr size_t kMaxQueued = 20000;
constexpr size_t kBatch = 256;
constexpr auto kFirstDelay = std::chrono::milliseconds(500);
constexpr auto kMaxDelay = std::chrono::milliseconds(5000);
constexpr auto kIdleWait = std::chrono::milliseconds(250);
constexpr int kConnectTimeoutMs = 2000;
// A collector that takes no byte for this long counts as gone.
constexpr int kStalledSendMs = 10000;
constexpr int kSendSliceMs = 100;

// The socket stays non-blocking: a collector that stops reading must never
// hold the sender (and with it stop) in a send.
bool sendAll(int fd, const char* data, size_t len, const std::atomic<bool>& stop) {
  int stalledMs = 0;
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      stalledMs = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // Stop is checked only when the socket would block, so a collector that keeps reading still
    // gets the whole frame during shutdown.
    if (stop || stalledMs >= kStalledSendMs) return false;
    pollfd p{fd, POLLOUT, 0};
    // Only slices that time out count, and any accepted byte resets the sum: 100 silent slices of
    // 100 ms reach the 10000 ms limit.
    if (::poll(&p, 1, kSendSliceMs) == 0) stalledMs += kSendSliceMs;
  }
  return true;
}

bool sendFrame(int fd, const std::string& text, const std::atomic<bool>& stop) {
  // The length prefix goes out low byte first on any host: 300 bytes gives 2C 01 00 00.
  const auto n = static_cast<std::uint32_t>(text.size());
  const char len[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return sendAll(fd, len, 4, stop) && sendAll(fd, text.data(), text.size(), stop);
}

}  // namespace

struct LogForwarder::State {
  std::string host;
  std::uint16_t port = 0;
  std::string hello;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::atomic<bool> stop{false};

  // Non-blocking connect with a time-out, so stop never waits for the
  // system's own connect time-out. Returns -1 on failure.
  int connectSocket() {
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1 || addr.s_addr == htonl(INADDR_ANY))
      addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Wait in short slices so a stop request is seen promptly.
      for (int waited = 0; waited < kConnectTimeoutMs && !stop; waited += 100) {
        rc = ::poll(&p, 1, 100);
        if (rc != 0) break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // A writable socket may still have failed to connect, so SO_ERROR decides. A time-out leaves
      // `rc` at 0 and an early stop leaves it at -1; both end as failure.
      rc = (rc > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

LogForwarder::LogForwarder() = default;
LogForwarder::~LogForwarder() { stop(); }

void LogForwarder::start(std::string host, std::uint16_t port, std::string hello) {
  std::lock_guard life(lifeMutex_);
  // A second start is ignored while a state exists; after `stop` a new one may begin.
  if (state_) return;
  state_ = std::make_unique<State>();
  state_->host = std::move(host);
  state_->port = port;
  state_->hello = std::move(hello);
  state_->thread = std::thread([s = state_.get()] { run(*s); });
}

void LogForwarder::enqueue(const std::string& record) {
  // Held while queueing: stop cannot free the state under a late caller.
  std::lock_guard life(lifeMutex_);
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // When full, the oldest record makes room for the newest.
    if (state_->queue.size() >= kMaxQueued) state_->queue.pop_front();
    state_->queue.push_back(record);
  }
  state_->cv.notify_one();
}

void LogForwarder::stop() {
  std::unique_ptr<State> state;
  {
    std::lock_guard life(lifeMutex_);
    // Once moved out, late `enqueue` calls see null and return, and the join below runs without
    // holding `lifeMutex_`.
    state = std::move(state_);
  }
  if (!state) return;
  state->stop = true;
  {
    // Taking the lock once ensures the sender has either seen `stop` or is already waiting, so the
    // notify cannot be lost.
    std::lock_guard lock(state->mutex);
  }
  state->cv.notify_all();
  if (state->thread.joinable()) state->thread.join();
}

void LogForwarder::run(State& s) {
  auto delay = kFirstDelay;
  int fd = -1;
  for (;;) {
    if (fd < 0) {
      fd = s.connectSocket();
      if (fd >= 0 && !sendFrame(fd, s.hello, s.stop)) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) {
        std::unique_lock lock(s.mutex);
        // New records do not shorten this wait, only stop does. Delays run 500, 1000, 2000, 4000,
        // then 5000 ms.
        s.cv.wait_for(lock, delay, [&] { return s.stop.load(); });
        delay = std::min(delay * 2, kMaxDelay);
        if (s.stop) return;
        continue;
      }
      delay = kFirstDelay;
    }

    std::vector<std::string> batch;
    {
      std::unique_lock lock(s.mutex);
      s.cv.wait_for(lock, kIdleWait, [&] { return s.stop || !s.queue.empty(); });
      const size_t n = std::min(kBatch, s.queue.size());
      batch.assign(std::make_move_iterator(s.queue.begin()),
                   std::make_move_iterator(s.queue.begin() + static_cast<std::ptrdiff_t>(n)));
      s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!batch.empty()) {
      std::string frame = "{\"type\":\"log\",\"entries\":[";
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i) frame += ',';
        // Records are spliced in unparsed, so each must already be one complete JSON value.
        frame += batch[i];
      }
      frame += "]}";
      if (!sendFrame(fd, frame, s.stop)) {
        // Put the batch back in front, in its order, for the next connection.
        {
          std::lock_guard lock(s.mutex);
          s.queue.insert(s.queue.begin(), std::make_move_iterator(batch.begin()),
                         std::make_move_iterator(batch.end()));
        }
        ::close(fd);
        fd = -1;
        if (s.stop) return;
        continue;
      }
    }
    // Checked after the send, so a batch already taken is still tried; records left in the queue
    // are dropped with the state.
    if (s.stop) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace halvit
