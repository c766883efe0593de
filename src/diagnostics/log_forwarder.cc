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

bool sendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool sendFrame(int fd, const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  const char len[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return sendAll(fd, len, 4) && sendAll(fd, text.data(), text.size());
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
      rc = (rc > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
};

LogForwarder::LogForwarder() = default;
LogForwarder::~LogForwarder() { stop(); }

void LogForwarder::start(std::string host, std::uint16_t port, std::string hello) {
  if (state_) return;
  state_ = std::make_unique<State>();
  state_->host = std::move(host);
  state_->port = port;
  state_->hello = std::move(hello);
  state_->thread = std::thread([s = state_.get()] { run(*s); });
}

void LogForwarder::enqueue(const std::string& record) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.size() >= kMaxQueued) state_->queue.pop_front();
    state_->queue.push_back(record);
  }
  state_->cv.notify_one();
}

void LogForwarder::stop() {
  if (!state_) return;
  state_->stop = true;
  {
    std::lock_guard lock(state_->mutex);
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  state_.reset();
}

void LogForwarder::run(State& s) {
  auto delay = kFirstDelay;
  int fd = -1;
  for (;;) {
    if (fd < 0) {
      fd = s.connectSocket();
      if (fd >= 0 && !sendFrame(fd, s.hello)) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) {
        std::unique_lock lock(s.mutex);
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
        frame += batch[i];
      }
      frame += "]}";
      if (!sendFrame(fd, frame)) {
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
    if (s.stop) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace halvit
