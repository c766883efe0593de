#include "diagnostics/log_forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "diagnostics/log.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback log collector that reads length-prefixed frames.
class Collector {
 public:
  explicit Collector(uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Collector() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

  bool accept(std::chrono::milliseconds timeout) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

  bool readExact(char* buf, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (n > 0) {
      pollfd p{conn_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      const ssize_t got = ::recv(conn_, buf, n, 0);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // The deadline is generous: a busy machine takes seconds to assemble and
  // send a batch of many megabytes.
  std::optional<std::string> frame(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    unsigned char len[4];
    if (!readExact(reinterpret_cast<char*>(len), 4, timeout)) return std::nullopt;
    const uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (uint32_t(len[3]) << 24);
    std::string text(n, '\0');
    if (!readExact(text.data(), n, timeout)) return std::nullopt;
    return text;
  }

  // Drops the connection with a reset, so the sender's next write fails.
  void abort() {
    linger l{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(conn_);
    conn_ = -1;
  }

  // Reads batch frames until `count` records arrived; returns them in order.
  std::vector<nlohmann::json> records(size_t count) {
    std::vector<nlohmann::json> out;
    while (out.size() < count) {
      auto f = frame();
      if (!f) break;
      auto batch = nlohmann::json::parse(*f);
      EXPECT_EQ(batch["type"], "log");
      for (auto& e : batch["entries"]) out.push_back(e);
    }
    return out;
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

uint16_t unusedPort() {
  Collector c;
  return c.port();
}

std::string record(int i, size_t pad = 0) {
  return nlohmann::json{{"i", i}, {"pad", std::string(pad, 'p')}}.dump();
}

TEST(LogForwarder, HelloFirstThenQueuedRecordsOldestFirstOnceCollectorAppears) {
  const uint16_t port = unusedPort();
  LogForwarder fwd;
  fwd.start("127.0.0.1", port, R"({"type":"hello"})");
  for (int i = 0; i < 300; ++i) fwd.enqueue(record(i));
  // Let the first attempts fail, then start listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  Collector c(port);
  ASSERT_TRUE(c.accept(std::chrono::seconds(10)));
  EXPECT_EQ(c.frame(), std::string(R"({"type":"hello"})"));
  const auto got = c.records(300);
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i]["i"], i);
  fwd.stop();
}

TEST(LogForwarder, BatchCutByABrokenConnectionIsResentWholeBeforeNewerRecords) {
  const uint16_t port = unusedPort();
  LogForwarder fwd;
  // Queued while no collector listens, so the first batch holds all 256
  // (32 MiB, far beyond what loopback socket buffers take): the send is still
  // under way when the collector drops the connection.
  fwd.start("127.0.0.1", port, "{}");
  for (int i = 0; i < 256; ++i) fwd.enqueue(record(i, 128 * 1024));
  auto first = std::make_unique<Collector>(port);
  ASSERT_TRUE(first->accept(std::chrono::seconds(10)));
  ASSERT_TRUE(first->frame());  // hello
  char some[1024];
  ASSERT_TRUE(first->readExact(some, sizeof some, std::chrono::seconds(30)));
  first->abort();
  first.reset();
  for (int i = 256; i < 260; ++i) fwd.enqueue(record(i));

  Collector second(port);
  ASSERT_TRUE(second.accept(std::chrono::seconds(10)));
  ASSERT_TRUE(second.frame());  // hello again
  const auto got = second.records(260);
  ASSERT_EQ(got.size(), 260u);
  for (int i = 0; i < 260; ++i) EXPECT_EQ(got[i]["i"], i);
  fwd.stop();
}

TEST(LogForwarder, QueueKeepsTheNewest20000) {
  const uint16_t port = unusedPort();
  LogForwarder fwd;
  fwd.start("127.0.0.1", port, "{}");
  for (int i = 0; i < 20001; ++i) fwd.enqueue(record(i));
  Collector c(port);
  ASSERT_TRUE(c.accept(std::chrono::seconds(10)));
  ASSERT_TRUE(c.frame());
  const auto got = c.records(20000);
  ASSERT_EQ(got.size(), 20000u);
  EXPECT_EQ(got.front()["i"], 1);
  EXPECT_EQ(got.back()["i"], 20000);
  fwd.stop();
}

TEST(LogForwarder, HostThatIsNotADottedAddressMeansLoopback) {
  for (const char* host : {"collector.example", "0.0.0.0", ""}) {
    Collector c;
    LogForwarder fwd;
    fwd.start(host, c.port(), "{\"h\":1}");
    ASSERT_TRUE(c.accept(std::chrono::seconds(10))) << host;
    EXPECT_EQ(c.frame(), std::string("{\"h\":1}")) << host;
    fwd.stop();
  }
}

TEST(LogForwarder, ReconnectDelayDoubles) {
  // Refused connects fail at once, so attempts fall at 0, 0.5, 1.5, 3.5 s.
  // A collector that appears at 2.3 s is first reached by the 3.5 s attempt;
  // a fixed 500 ms delay would reach it at 2.5 s. Appearing well after the
  // 1.5 s attempt leaves room for a busy machine to run that attempt late.
  const uint16_t port = unusedPort();
  const auto t0 = Clock::now();
  LogForwarder fwd;
  fwd.start("127.0.0.1", port, "{}");
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(2300));
  Collector c(port);
  ASSERT_TRUE(c.accept(std::chrono::seconds(8)));
  const auto at = Clock::now() - t0;
  // Load can only make it later; the upper bound just says it got there.
  EXPECT_GT(at, std::chrono::milliseconds(3300));
  EXPECT_LT(at, std::chrono::milliseconds(9000));
  fwd.stop();
}

TEST(LogForwarder, StopWhileBackingOffDoesNotWaitOutTheDelay) {
  LogForwarder fwd;
  fwd.start("127.0.0.1", unusedPort(), "{}");
  // After 500 + 1000 + 2000 ms of failures the forwarder sits in a 4000 ms wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(3700));
  const auto t0 = Clock::now();
  fwd.stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000)) << "half the 4000 ms wait";
  fwd.enqueue("ignored after stop");  // no state: nothing happens
}

TEST(LogForwarder, StopEndsASendTheCollectorNeverReads) {
  // A collector that accepts and never reads: the socket buffers fill and a
  // send can make no progress, yet stop must still end the sender.
  Collector c;
  LogForwarder fwd;
  fwd.start("127.0.0.1", c.port(), "{}");
  ASSERT_TRUE(c.accept(std::chrono::seconds(10)));
  for (int i = 0; i < 300; ++i) fwd.enqueue(record(i, 64 * 1024));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto stopped = std::async(std::launch::async, [&] { fwd.stop(); });
  const bool ended = stopped.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "stop blocked behind a send to a collector that never reads";
  if (!ended) c.abort();  // frees a blocked sender so the test can end
}

TEST(LogForwarder, ShutdownWhileThreadsLogIsSafe) {
  // Log calls racing the shutdown must never reach a forwarder that is gone.
  const uint16_t port = unusedPort();
  const auto dir = testing::freshFolder("forward-race");
  for (int round = 0; round < 40; ++round) {
    log::Options o;
    o.logDir = dir;
    o.consoleSink = false;
    o.debuggerSink = false;
    o.forward = true;
    o.forwardPort = port;
    log::init(o);
    std::atomic<bool> done{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t)
      loggers.emplace_back([&] {
        while (!done.load()) logLine("net", "racing the shutdown");
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log::shutdown();
    done = true;
    for (auto& t : loggers) t.join();
    ASSERT_FALSE(log::initialized());
  }
}

TEST(LogForwarder, FacadeSendsHelloRecordAndItsRecords) {
  Collector c;
  const auto dir = testing::freshFolder("forward");
  log::Options o;
  o.appName = "feedlink-client";
  o.logDir = dir;
  o.consoleSink = false;
  o.forward = true;
  o.forwardPort = c.port();
  o.systemId = "wall-7";
  log::init(o);
  logLine("net", "forwarded");
  ASSERT_TRUE(c.accept(std::chrono::seconds(10)));
  const auto hello = c.frame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, "{\"pid\":" + std::to_string(::getpid()) +
                        ",\"role\":\"log-source\",\"source\":\"feedlink-client\","
                        "\"systemId\":\"wall-7\",\"type\":\"hello\"}");
  const auto got = c.records(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["kind"], "process.start");
  EXPECT_EQ(got[1]["msg"], "[net] forwarded");
  log::shutdown();
}

}  // namespace
}  // namespace halvit
