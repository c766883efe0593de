// Cancellation puts the HTTPS client into its shutting-down mode for the rest
// of the process, so these tests run in a process of their own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "diagnostics/http_client.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/test_https_server.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts TCP connections into its backlog and never speaks: a TLS handshake
// to it waits until something gives up.
class SilentListener {
 public:
  SilentListener() {
    const test::LoopbackListener listener = test::listenOnLoopback(16);
    fd_ = listener.fd;
    port_ = listener.port;
  }
  ~SilentListener() { ::close(fd_); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpCancel, CancelEndsOpenRequestsAndLaterRequestsFailFastAndQuietly) {
  testing::LogCapture logs("http-cancel");
  test::TestHttpsServer server;
  server.on("/hang", test::reply(200, "late", 10000));
  server.on("/ok", test::reply(200, "fine"));
  SilentListener silent;

  // One request waiting for its answer, one stuck in the TLS handshake.
  auto waiting = std::async(std::launch::async, [&] {
    return httpRequest("POST", server.baseUrl() + "/hang", {}, "{}", 0);
  });
  auto handshaking =
      std::async(std::launch::async, [&] { return httpRequest("GET", silent.url("/x"), {}, "", 0); });
  ASSERT_TRUE(server.waitForRequests(1, 3s, "/hang"));
  std::this_thread::sleep_for(100ms);  // the handshake request is in flight too

  const auto t0 = Clock::now();
  cancelAllHttpRequests();
  EXPECT_TRUE(httpShuttingDown());
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  ASSERT_EQ(handshaking.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(waiting.get().status, 0);
  EXPECT_EQ(handshaking.get().status, 0);

  // After the cancel: requests still work, with short time-outs.
  EXPECT_EQ(httpRequest("GET", server.baseUrl() + "/ok", {}, "", 0).body, "fine");
  struct Case {
    std::string url;
    std::chrono::milliseconds atMost;
  } cases[] = {
      {server.baseUrl() + "/hang", 2000ms},  // receive time-out 700 ms
      {silent.url("/y"), 2000ms},            // connect time-outs 300 + 300 ms
  };
  for (const auto& c : cases) {
    const auto t = Clock::now();
    EXPECT_EQ(httpRequest("GET", c.url, {}, "", 5000).status, 0) << c.url;
    EXPECT_LT(Clock::now() - t, c.atMost) << c.url;
  }
  // Nothing of the above is logged as a failure.
  EXPECT_TRUE(logs.settledLines("failed (err").empty());
}

}  // namespace
}  // namespace halvit
