// The signaling connection against the test wall: upgrade, framing, pings,
// loss and redial, bounded waits and hostile frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "support/log_capture.h"
#include "support/loopback.h"
#include "stream/signaling_client.h"
#include "stream/signaling_test_util.h"
#include "stream/websocket_frame.h"
#include "stream/websocket_handshake.h"
#include "support/test_https_server.h"
#include "wall/test_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::TestWall;
using test::UpgradeAnswer;
using testing::CallbackLog;
using testing::fastTimings;
using testing::oneStream;

testing::LogCapture& logs() {
  static testing::LogCapture capture("signaling-connection");
  return capture;
}

class SignalingConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { logs(); }

  bool connect(SignalingClient& client, TestWall& wall, const std::string& token = "") {
    return client.connect("127.0.0.1", wall.port(), "/signal", false, "client-1", "Quiet Falcon",
                          token, oneStream(), log.callbacks());
  }

  CallbackLog log;
};

std::vector<test::ClientFrame> framesWithOpcode(const test::WallConnection& c, int opcode) {
  std::vector<test::ClientFrame> out;
  for (const auto& f : c.frames)
    if (f.opcode == opcode) out.push_back(f);
  return out;
}

TEST_F(SignalingConnectionTest, UpgradeRequestIsByteForByte) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  client.forceReconnect();
  ASSERT_TRUE(wall.waitForConnections(2, 3s));
  ASSERT_TRUE(wall.waitUntil([](const auto& c) { return !c[1].upgradeRequest.empty(); }, 3s));
  const auto connections = wall.connections();
  const std::regex form("GET /signal HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1:" +
                        std::to_string(wall.port()) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n");
  for (const auto& c : connections)
    EXPECT_TRUE(std::regex_match(c.upgradeRequest, form)) << c.upgradeRequest;
  EXPECT_NE(connections[0].upgradeRequest, connections[1].upgradeRequest);  // a fresh key each time
}

TEST_F(SignalingConnectionTest, FramesBehindTheUpgradeAnswerComeFirst) {
  TestWall wall;
  wall.setGreeting(false, std::nullopt, std::nullopt);
  wall.sendAfterNextUpgrade(TestWall::frame(1, TestWall::connectedMessage("early", 2, 1)) +
                            TestWall::frame(1, R"({"type":"request_reoffer"})"));
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("reoffer"));
  const auto events = log.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "connected early");
  EXPECT_EQ(events[1], "reoffer");
  EXPECT_EQ(client.peerId(), "early");
}

// Only an answer that agrees to this very upgrade is one: anything that
// merely mentions 101 or Upgrade is refused, said with its status line, and
// gets no hello. The words and tokens the handshake names match in any case.
TEST_F(SignalingConnectionTest, OnlyAnExactUpgradeAnswerIsTaken) {
  struct Case {
    const char* answer;
    const char* refusal;  // nullptr: accepted
  };
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\n";
  const Case cases[] = {
      {"HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\nRetry-After: 101\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required (the status is not 101)"},
      {"HTTP/1.1 400 Bad Request\r\nUpgrade: websocket\r\nContent-Length: 101\r\n\r\n",
       "HTTP/1.1 400 Bad Request (the status is not 101)"},
      {"HTTP/1.1 200 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\nContent-Length: 101\r\n\r\n",
       "HTTP/1.1 200 OK (the status is not 101)"},
      {"HTTP/1.1 1010 Switching\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       "HTTP/1.1 1010 Switching (the status is not 101)"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols (no Sec-WebSocket-Accept)"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols (Sec-WebSocket-Accept is not the one for our key)"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols (Upgrade is not \"websocket\")"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols (Connection does not name Upgrade)"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols (an extension that was not asked for)"},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n"
       "sec-websocket-accept: {accept}\r\n\r\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TestWall wall(TestWall::Options{.upgrade = UpgradeAnswer::Custom, .customUpgrade = c.answer});
    SignalingClient client(fastTimings());
    ::testing::internal::CaptureStderr();
    const bool connected = connect(client, wall);
    ::testing::internal::GetCapturedStderr();
    if (!c.refusal) {
      EXPECT_TRUE(connected);
      EXPECT_TRUE(wall.waitForMessages("hello", 1, 5s));
      continue;
    }
    EXPECT_FALSE(connected);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(logs()
                  .waitForLines("[sig] 127.0.0.1:" + std::to_string(wall.port()) +
                                ": WebSocket upgrade refused: " + c.refusal)
                  .size(),
              1u);
    client.close();
    EXPECT_TRUE(wall.messages().empty());
  }
}

struct RefusalCase {
  const char* name;
  UpgradeAnswer answer;
  const char* stderrText;
  const char* logText;
};

TEST_F(SignalingConnectionTest, RefusedOrSilentUpgradeFailsConnectInBoundedTime) {
  const RefusalCase cases[] = {
      {"refused", UpgradeAnswer::Refuse, "Signaling: WebSocket upgrade failed\n", nullptr},
      {"silent", UpgradeAnswer::Silent, "Signaling: WebSocket upgrade failed\n",
       "no upgrade answer from 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    TestWall wall;
    wall.scriptUpgrades({c.answer});
    SignalingTimings t = fastTimings();
    t.upgradeAnswerMs = 300;
    SignalingClient client(t);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connect(client, wall)) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.stderrText), std::string::npos) << c.name << ": " << err;
    EXPECT_LT(took, 2s) << c.name;
    if (c.logText) {
      EXPECT_GE(took, 300ms) << c.name;
      EXPECT_FALSE(logs().waitForLines(c.logText).empty()) << c.name;
    }
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.sendJson("{}"));
  }
}

TEST_F(SignalingConnectionTest, NothingListeningFailsWithConnectText) {
  const int port = test::unusedLoopbackPort();
  SignalingClient client(fastTimings());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client.connect("127.0.0.1", port, "/signal", false, "c", "l", "", oneStream(), {}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Signaling: connect failed to 127.0.0.1:" + std::to_string(port) + "\n");
}

// One connection taken on the loopback address of `family`; once the
// request's head is in, `reply` gets the socket (then it is closed).
class OneShotListener {
 public:
  OneShotListener(int family, std::function<void(int socket)> reply) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    thread_ = std::thread([this, reply] {
      const int socket = ::accept(fd_, nullptr, nullptr);
      if (socket < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = request;
      }
      reply(socket);
      ::close(socket);
    });
  }
  ~OneShotListener() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::string request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string request_;
};

void sendText(int socket, const std::string& text) { ::send(socket, text.data(), text.size(), MSG_NOSIGNAL); }

// A wall that says no more and keeps the connection past the client's wait
// for the upgrade answer (600 ms in the tests that use it).
void holdOpen() { std::this_thread::sleep_for(1500ms); }

// An IPv6 literal is dialled as IPv6, brackets or none, and named in brackets in the Host header.
TEST_F(SignalingConnectionTest, IPv6LiteralsAreDialled) {
  for (const std::string host : {"[::1]", "::1"}) {
    OneShotListener wall(AF_INET6, [](int socket) { sendText(socket, "HTTP/1.1 403 Forbidden\r\n\r\n"); });
    if (wall.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    SignalingClient client(fastTimings());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(client.connect(host, wall.port(), "/signal", false, "c", "l", "", oneStream(), {})) << host;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("getaddrinfo"), std::string::npos) << err;
    EXPECT_NE(wall.request().find("\r\nHost: [::1]:" + std::to_string(wall.port()) + "\r\n"), std::string::npos)
        << host << ": " << wall.request();
  }
}

// What a failed upgrade met is logged as what it is.
TEST_F(SignalingConnectionTest, AFailedUpgradeIsLoggedAsWhatHappened) {
  struct Case {
    const char* name;
    std::function<void(int)> reply;
    std::string logged;
  };
  const Case cases[] = {
      // A TLS server's alert (protocol version) to a plain request.
      {"tls", [](int socket) { sendText(socket, std::string("\x15\x03\x01\x00\x02\x02\x46", 7)); },
       ": WebSocket upgrade failed: the wall answered in TLS - dial it with wss://"},
      {"reset",
       [](int socket) {
         const linger abort{1, 0};
         ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       },
       ": WebSocket upgrade failed: the connection was reset by the wall after it was accepted (a TLS wall does "
       "this to a plain request: if it takes wss://, dial that)"},
      {"closed", [](int socket) { ::shutdown(socket, SHUT_WR); },
       ": WebSocket upgrade failed: the wall closed the connection without answering (a TLS wall does this to a "
       "plain request: if it takes wss://, dial that)"},
      // Each said as what it is, whether the wall then waits or hangs up.
      {"bare line feeds, held",
       [](int socket) {
         sendText(socket, "HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nConnection: Upgrade\n\n");
         holdOpen();
       },
       ": WebSocket upgrade refused: HTTP/1.1 101 Switching Protocols (its lines end in a bare line feed, not CR LF)"},
      {"bare line feeds, closed",
       [](int socket) { sendText(socket, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\n"); },
       ": WebSocket upgrade refused: HTTP/1.1 101 Switching Protocols (its lines end in a bare line feed, not CR LF)"},
      {"a head over 16 KiB, held",
       [](int socket) {
         sendText(socket, "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(20000, 'p'));
         holdOpen();
       },
       ": WebSocket upgrade refused: HTTP/1.1 101 Switching Protocols (its head is longer than 16384 bytes)"},
      {"a head over 16 KiB that ends",
       [](int socket) { sendText(socket, "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(16400, 'p') + "\r\n\r\n"); },
       ": WebSocket upgrade refused: HTTP/1.1 101 Switching Protocols (its head is longer than 16384 bytes)"},
      // Lines ended by CR alone never make the blank line: said at once, not as a time-out.
      {"bare carriage returns, held",
       [](int socket) {
         sendText(socket, "HTTP/1.1 101 Switching Protocols\rUpgrade: websocket\rConnection: Upgrade\r\r");
         holdOpen();
       },
       ": WebSocket upgrade refused: HTTP/1.1 101 Switching Protocols (its lines end in a bare carriage return, not "
       "CR LF)"},
      {"a bare carriage return in the status line",
       [](int socket) { sendText(socket, "HTTP/1.1 101 Switching\rProtocols\r\nUpgrade: websocket\r\n\r\n"); },
       ": WebSocket upgrade refused: HTTP/1.1 101 Switching (its lines end in a bare carriage return, not CR LF)"},
      // A status line that outgrows the bound: said as longer than it, not
      // labelled with the bytes that happened to be read.
      {"a 20,000-character status line, held",
       [](int socket) {
         sendText(socket, "HTTP/1.1 101 " + std::string(20000, 'S'));
         holdOpen();
       },
       ": WebSocket upgrade refused: HTTP/1.1 101 " + std::string(243, 'S') +
           "\u2026 (a line longer than 16384 bytes) (its head is longer than 16384 bytes)"},
      {"not HTTP, held",
       [](int socket) {
         sendText(socket, "SSH-2.0-OpenSSH_9.2\r\n");
         holdOpen();
       },
       ": WebSocket upgrade failed: the answer is not HTTP"},
      {"half a head, held", [](int socket) {
         sendText(socket, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n");
         holdOpen();
       },
       ": WebSocket upgrade failed: the answer did not end within 600 ms (54 bytes of its head came)"},
      {"half a head, closed",
       [](int socket) { sendText(socket, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"); },
       ": WebSocket upgrade failed: the wall closed the connection in the middle of its answer (54 bytes of its "
       "head came)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotListener wall(AF_INET, c.reply);
    ASSERT_NE(wall.port(), 0);
    SignalingTimings timings = fastTimings();
    timings.upgradeAnswerMs = 600;
    SignalingClient client(timings);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(client.connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "", oneStream(), {}))
        << c.name;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logs().waitForLines("[sig] 127.0.0.1:" + std::to_string(wall.port()) + c.logged).size(), 1u)
        << c.name;
  }

  // A real TLS wall dialled plain: however it ends the connection, the log names TLS.
  TestWall::Options tls;
  tls.tls = true;
  TestWall wall(tls);
  SignalingClient client(fastTimings());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client.connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "", oneStream(), {}));
  ::testing::internal::GetCapturedStderr();
  const auto lines = logs().waitForLines("[sig] 127.0.0.1:" + std::to_string(wall.port()) + ": WebSocket upgrade failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TLS"), std::string::npos) << lines[0];
}

// An upgrade answer's head is read up to 16 KiB, its blank line included:
// one of exactly that size is taken, one byte more is refused as too long,
// whether or not the rest came in the same read.
TEST_F(SignalingConnectionTest, AnUpgradeHeadIsTakenUpTo16KiB) {
  for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
    SCOPED_TRACE(size);
    std::atomic<OneShotListener*> self{nullptr};
    OneShotListener wall(AF_INET, [&self, size](int socket) {
      const std::string request = self.load()->request();
      const auto at = request.find("Sec-WebSocket-Key: ") + 19;
      std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + webSocketAcceptFor(request.substr(at, request.find('\r', at) - at)) +
                         "\r\nX-Pad: ";
      head += std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
      sendText(socket, head);
      holdOpen();
    });
    self = &wall;
    ASSERT_NE(wall.port(), 0);
    SignalingClient client(fastTimings());
    ::testing::internal::CaptureStderr();
    const bool connected = client.connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "", oneStream(), {});
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(connected, size <= 16384);
    if (!connected)
      EXPECT_EQ(logs()
                    .waitForLines("[sig] 127.0.0.1:" + std::to_string(wall.port()) +
                                  ": WebSocket upgrade refused: HTTP/1.1 101 Switching Protocols (its head is longer "
                                  "than 16384 bytes)")
                    .size(),
                1u);
    client.close();
  }
}

TEST_F(SignalingConnectionTest, PathWithLineBreakIsNeverSent) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client.connect("127.0.0.1", wall.port(), "/signal\r\nX-Injected: 1", false, "c",
                              "l", "", oneStream(), {}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("WebSocket upgrade failed"),
            std::string::npos);
  std::this_thread::sleep_for(50ms);
  for (const auto& c : wall.connections()) EXPECT_TRUE(c.upgradeRequest.empty());
}

TEST_F(SignalingConnectionTest, OutgoingFramesAreMaskedWithTheShortestLengthForm) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 3s));
  const std::size_t sizes[] = {125, 126, 65535, 65536, 3u << 20};
  for (std::size_t size : sizes) EXPECT_TRUE(client.sendJson(std::string(size, 'm')));
  ASSERT_TRUE(wall.waitForMessages("", 1 + std::size(sizes), 5s));
  const auto texts = framesWithOpcode(wall.connections()[0], 1);
  ASSERT_EQ(texts.size(), 1 + std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto& f = texts[i + 1];
    const auto* raw = reinterpret_cast<const unsigned char*>(f.raw.data());
    EXPECT_TRUE(f.fin && f.masked);
    EXPECT_EQ(raw[0], 0x81);
    EXPECT_EQ(f.payload, std::string(sizes[i], 'm'));  // whole, even when the socket took it in parts
    if (sizes[i] <= 125) {
      EXPECT_EQ(raw[1], 0x80 | sizes[i]);
    } else if (sizes[i] <= 65535) {
      EXPECT_EQ(raw[1], 0xFE);
      EXPECT_EQ((raw[2] << 8) | raw[3], static_cast<int>(sizes[i]));
    } else {
      EXPECT_EQ(raw[1], 0xFF);
      std::uint64_t n = 0;
      for (int b = 2; b < 10; ++b) n = (n << 8) | raw[b];
      EXPECT_EQ(n, sizes[i]);
    }
  }
  // The client never masks with a constant key.
  EXPECT_NE(texts[1].raw.substr(2, 4), texts[2].raw.substr(4, 4));
}

TEST_F(SignalingConnectionTest, PingIsAnsweredWithMaskedPongCarryingItsPayload) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(wall.sendFrame(ws_opcode::kPing, "x"));
  ASSERT_TRUE(wall.waitUntil([](const auto& c) { return !framesWithOpcode(c[0], 0xA).empty(); }, 3s));
  const auto pong = framesWithOpcode(wall.connections()[0], 0xA)[0];
  ASSERT_EQ(pong.raw.size(), 7u);
  EXPECT_EQ(static_cast<unsigned char>(pong.raw[0]), 0x8A);
  EXPECT_EQ(static_cast<unsigned char>(pong.raw[1]), 0x81);
  EXPECT_EQ(pong.payload, "x");
}

TEST_F(SignalingConnectionTest, KeepAlivePingsComeEveryPeriodWhateverElseIsSent) {
  TestWall wall;
  SignalingTimings t = fastTimings();
  t.keepaliveMs = 150;
  t.keepaliveStepMs = 10;
  SignalingClient client(t);
  const auto dialled = test::WallClock::now();
  ASSERT_TRUE(connect(client, wall));
  for (int i = 0; i < 10; ++i) {
    client.sendJson(R"({"type":"noise"})");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wall.waitUntil([](const auto& c) { return framesWithOpcode(c[0], 9).size() >= 4; }, 3s));
  const auto pings = framesWithOpcode(wall.connections()[0], 9);
  for (std::size_t i = 0; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i].payload, "ka");
    EXPECT_TRUE(pings[i].masked);
    EXPECT_EQ(static_cast<unsigned char>(pings[i].raw[0]), 0x89);
    // Ping i leaves a full period after ping i - 1 was written, so no
    // earlier than i + 1 periods after the dial. Checked against the dial
    // rather than between arrivals: the wall reads on its own schedule, and
    // a ping it read late makes the gap to the next look short.
    EXPECT_GE(pings[i].at - dialled, (i + 1) * 150ms) << "ping " << i;
  }
  EXPECT_EQ(wall.connectionCount(), 1u);  // pongs kept the connection alive
}

TEST_F(SignalingConnectionTest, WallThatSaysNothingForThreePeriodsCountsAsLost) {
  TestWall wall;
  wall.setAnswerPings(false);
  SignalingTimings t = fastTimings();
  t.keepaliveMs = 100;
  t.keepaliveStepMs = 10;
  SignalingClient client(t);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  ASSERT_TRUE(log.waitFor("disconnected", 1, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(logs().waitForLines("nothing received for 300 ms - connection lost").empty());
  ASSERT_TRUE(log.waitFor("reconnected", 1, 3s));
  EXPECT_GE(wall.connectionCount(), 2u);
}

TEST_F(SignalingConnectionTest, CloseFrameEndsTheConnectionAndRedialsAfterThePause) {
  TestWall wall;
  std::vector<int> pauses;
  std::mutex pausesMutex;
  SignalingTimings t = fastTimings();
  t.onPause = [&](int ms) {
    std::lock_guard<std::mutex> lock(pausesMutex);
    pauses.push_back(ms);
  };
  SignalingClient client(t);
  SignalingCallbacks callbacks = log.callbacks();
  std::atomic<test::WallClock::rep> lostAt{0};
  callbacks.onDisconnected = [&, inner = callbacks.onDisconnected] {
    lostAt = test::WallClock::now().time_since_epoch().count();
    inner();
  };
  ASSERT_TRUE(client.connect("127.0.0.1", wall.port(), "/signal", false, "client-1",
                             "Quiet Falcon", "secret-token", oneStream(), std::move(callbacks)));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  ASSERT_TRUE(wall.sendFrame(ws_opcode::kClose, closePayload(1001)));  // going away
  ASSERT_TRUE(log.waitFor("connected peer-1"));
  ASSERT_TRUE(wall.waitForClosed(0, 3s));
  const auto connections = wall.connections();
  // 250 ms at test scale between the loss and the next dial.
  EXPECT_GE(connections[1].acceptedAt.time_since_epoch().count() - lostAt.load(),
            std::chrono::duration_cast<test::WallClock::duration>(10ms).count());
  {
    std::lock_guard<std::mutex> lock(pausesMutex);
    EXPECT_EQ(pauses, std::vector<int>{10});
  }
  EXPECT_EQ(log.count("disconnected"), 1u);
  EXPECT_EQ(log.count("reconnected"), 1u);
  // The wall's close is answered with its code before the connection goes.
  const auto answers = framesWithOpcode(connections[0], 8);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].masked);
  EXPECT_EQ(answers[0].payload, closePayload(1001));
  EXPECT_EQ(connections[0].frames.back().opcode, 8);  // nothing after it
  // A fresh hello follows the redial, token and all.
  ASSERT_TRUE(wall.waitForMessages("hello", 2, 3s));
  EXPECT_EQ(wall.messagesOfType("hello")[1], wall.messagesOfType("hello")[0]);
  EXPECT_EQ(logs().settledLines("server closed connection - will reconnect").size(), 1u);
  EXPECT_FALSE(logs().waitForLines("reconnected to 127.0.0.1:" + std::to_string(wall.port()) +
                                   "/signal")
                   .empty());
  EXPECT_TRUE(logs().settledLines("secret-token").empty());
}

// What the wall's close says decides the answer: its code echoed, none
// for none, a protocol error for a code no endpoint may send, invalid data
// for a reason that is not UTF-8.
TEST_F(SignalingConnectionTest, TheWallsCloseIsAnsweredWithItsCode) {
  const struct {
    std::string sent;
    std::string answer;
  } cases[] = {{"", ""},
               {closePayload(1000) + "done", closePayload(1000)},
               {closePayload(4001), closePayload(4001)},
               {closePayload(1005), closePayload(1002)},
               {"\x03", closePayload(1002)},
               {closePayload(1000) + "\xFF", closePayload(1007)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sent));
    TestWall wall;
    CallbackLog events;
    SignalingClient client(fastTimings());
    ASSERT_TRUE(client.connect("127.0.0.1", wall.port(), "/signal", false, "client-1", "Quiet Falcon",
                               "", oneStream(), events.callbacks()));
    ASSERT_TRUE(events.waitFor("connected peer-0"));
    ASSERT_TRUE(wall.sendFrame(ws_opcode::kClose, c.sent));
    ASSERT_TRUE(wall.waitForClosed(0, 5s));
    const auto answers = framesWithOpcode(wall.connections()[0], 8);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].payload, c.answer);
  }
}

// Frames the wall must not send end the connection with a close frame that
// says why, and a line in the log; a binary message is skipped, logged at
// the 1st, 10th, 100th ... of a connection; text that is not UTF-8 ends the
// connection with 1007.
TEST_F(SignalingConnectionTest, FramesTheWallMustNotSendAreLoggedAndAnswered) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(wall.sendFrame(ws_opcode::kBinary, "\x01\x02\x03"));
  ASSERT_TRUE(wall.sendFrame(ws_opcode::kText, R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(log.waitFor("reoffer"));
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(logs().waitForLines("[sig] ignored a binary message of 3 bytes from the wall (signaling is "
                                "text; 1 so far on this connection)").size(), 1u);
  EXPECT_EQ(logs().waitForLines("(signaling is text; 10 so far on this connection)").size(), 1u);
  EXPECT_EQ(logs().settledLines("ignored a binary message").size(), 2u);

  ASSERT_TRUE(wall.sendFrame(ws_opcode::kText, "{\"type\":\"\xFF\xFE\"}"));
  ASSERT_TRUE(wall.waitForClosed(0, 5s));
  EXPECT_EQ(wall.connections()[0].closeCode, 1007);
  EXPECT_EQ(logs().waitForLines("[sig] a text message of 13 bytes that is not valid UTF-8 - closing "
                                "the connection").size(), 1u);
  ASSERT_TRUE(log.waitFor("connected peer-1"));

  // A continuation of nothing: the stream is out of step.
  ASSERT_TRUE(wall.sendFrame(ws_opcode::kContinuation, R"({"type":"stop_stream"})"));
  ASSERT_TRUE(wall.waitForClosed(1, 5s));
  EXPECT_EQ(wall.connections()[1].closeCode, 1002);
  EXPECT_EQ(logs().waitForLines("[sig] a continuation frame with no message to continue - closing "
                                "the connection").size(), 1u);
  EXPECT_EQ(log.count("stop"), 0u);
  ASSERT_TRUE(log.waitFor("connected peer-2"));  // and redials as after any loss
}

// The wall ends the session with a protocol error: the connection ends with
// a normal close, as for any stop, and no redial follows.
TEST_F(SignalingConnectionTest, AProtocolErrorIsFollowedByANormalClose) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  ASSERT_TRUE(wall.send(R"({"type":"protocol_error","reason":"bad_stream","message":"No such stream."})"));
  ASSERT_TRUE(log.waitFor("protocol bad_stream|No such stream."));
  ASSERT_TRUE(wall.waitForClosed(0, 5s));
  const auto connections = wall.connections();
  EXPECT_EQ(connections[0].closeCode, 1000);
  EXPECT_EQ(connections[0].frames.back().opcode, 8);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wall.connectionCount(), 1u);
}

TEST_F(SignalingConnectionTest, FailedRedialsBackOffOneTwoFourFiveFiveSeconds) {
  TestWall wall;
  wall.scriptUpgrades({UpgradeAnswer::Accept, UpgradeAnswer::Refuse, UpgradeAnswer::Refuse,
                       UpgradeAnswer::Refuse, UpgradeAnswer::Refuse, UpgradeAnswer::Refuse});
  std::vector<int> pauses;
  std::mutex pausesMutex;
  SignalingTimings t = fastTimings();
  t.onPause = [&](int ms) {
    std::lock_guard<std::mutex> lock(pausesMutex);
    pauses.push_back(ms);
  };
  SignalingClient client(t);
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(wall.dropConnection());
  ASSERT_TRUE(log.waitFor("connected peer-6", 1, 5s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard<std::mutex> lock(pausesMutex);
    const double f = 0.04;
    EXPECT_EQ(pauses, (std::vector<int>{static_cast<int>(250 * f), static_cast<int>(1000 * f),
                                        static_cast<int>(2000 * f), static_cast<int>(4000 * f),
                                        static_cast<int>(5000 * f), static_cast<int>(5000 * f)}));
  }
  const auto c = wall.connections();
  ASSERT_EQ(c.size(), 7u);
  const int expected[] = {40, 80, 160, 200, 200};
  for (int i = 0; i < 5; ++i)
    // Real pauses, with room for the wall's own scheduling.
    EXPECT_GE(c[i + 2].acceptedAt - c[i + 1].acceptedAt,
              std::chrono::milliseconds(expected[i] * 3 / 4))
        << "attempt " << i + 2;
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = err.find("Signaling: WebSocket upgrade failed\n", at)) !=
                           std::string::npos;
       ++at)
    ++failures;
  EXPECT_EQ(failures, 5u);
  EXPECT_EQ(log.count("disconnected"), 1u);  // one loss, however many attempts
  EXPECT_EQ(log.count("reconnected"), 1u);

  // The outage in the log: each failed attempt with its cause and the next
  // delay (the first three, then one in ten), and one event at each end.
  const std::string endpoint = "127.0.0.1:" + std::to_string(wall.port()) + "/signal";
  const auto attempts = logs().settledLines("reconnect attempt ");
  std::vector<std::string> ours;
  for (const auto& line : attempts)
    if (line.find(" to " + endpoint + " failed: ") != std::string::npos) ours.push_back(line);
  ASSERT_EQ(ours.size(), 3u) << ::testing::PrintToString(attempts);
  const int next[] = {40, 80, 160};  // pauses after attempts 1, 2, 3
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(ours[i].find(" W ["), std::string::npos) << ours[i];  // at warn level
    EXPECT_NE(ours[i].find("reconnect attempt " + std::to_string(i + 1) + " to " + endpoint +
                           " failed: WebSocket upgrade refused: HTTP/1.1 403"),
              std::string::npos)
        << ours[i];
    EXPECT_NE(ours[i].find(" - next attempt in " + std::to_string(next[i]) + " ms"),
              std::string::npos)
        << ours[i];
  }
  auto forThisWall = [&](const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const auto& e : testing::eventsOfKind(kind))
      if (e["fields"].value("endpoint", "") == endpoint) out.push_back(e);
    return out;
  };
  const auto lost = forThisWall("signaling.lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["level"], "warn");
  EXPECT_EQ(lost[0]["fields"]["reason"], "the connection closed");
  EXPECT_EQ(lost[0]["streamId"], oneStream().front().streamId);
  const auto back = forThisWall("signaling.reconnected");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["fields"]["attempts"], 6);
  EXPECT_GE(back[0]["fields"]["downMs"].get<int>(), 40 + 80 + 160 + 200);
}

// A wall that completes the upgrade and drops the connection at once: each
// such connection counts as a failed dial, so the pauses grow as for refused
// dials; one that lived past the threshold gets the short pause again.
TEST_F(SignalingConnectionTest, ConnectionsLostRightAfterTheUpgradeBackOff) {
  TestWall wall;
  std::vector<int> pauses;
  std::mutex pausesMutex;
  SignalingTimings t = fastTimings();
  t.stableConnectionMs = 400;
  t.onPause = [&](int ms) {
    std::lock_guard<std::mutex> lock(pausesMutex);
    pauses.push_back(ms);
  };
  SignalingClient client(t);
  ASSERT_TRUE(connect(client, wall));
  for (std::size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(wall.waitForConnections(i, 5s));
    ASSERT_TRUE(wall.dropConnection());
  }
  ASSERT_TRUE(wall.waitForConnections(6, 5s));
  ASSERT_TRUE(log.waitFor("connected peer-5"));
  std::this_thread::sleep_for(600ms);  // this one lives
  ASSERT_TRUE(wall.dropConnection());
  ASSERT_TRUE(wall.waitForConnections(7, 5s));
  std::lock_guard<std::mutex> lock(pausesMutex);
  EXPECT_EQ(pauses, (std::vector<int>{40, 80, 160, 200, 200, 10}));
}

TEST_F(SignalingConnectionTest, CloseDuringABackOffPauseReturnsPromptly) {
  TestWall wall;
  wall.scriptUpgrades({UpgradeAnswer::Accept});
  wall.setGreeting(true, 2, 1);
  SignalingTimings t = fastTimings();
  t.reconnectInitialMs = 5000;
  t.pauseStepMs = 50;
  SignalingClient client(t);
  ASSERT_TRUE(connect(client, wall));
  wall.scriptUpgrades({UpgradeAnswer::Refuse, UpgradeAnswer::Refuse});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(wall.dropConnection());
  ASSERT_TRUE(wall.waitForClosed(1, 3s));  // the first redial was refused: now in the 5 s pause
  std::this_thread::sleep_for(30ms);
  const auto start = std::chrono::steady_clock::now();
  client.close();
  // Waiting out the pause would take seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(t.reconnectInitialMs / 2));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(wall.connectionCount(), 2u);
}

// A stop the client chose ends with a close frame and the normal code, so
// the wall can tell it from a dropped connection; the wall's answer ends the
// reader without a redial or a loss reported.
TEST_F(SignalingConnectionTest, CloseSaysGoodbyeWithANormalClosure) {
  TestWall wall;
  SignalingTimings t = fastTimings();
  t.closeLingerMs = 3000;  // the busy machine's wall answers within it
  SignalingClient client(t);
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  const auto start = std::chrono::steady_clock::now();
  client.close();
  // The wall answered at once: close() did not sit out its linger.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(wall.waitForClosed(0, 3s));
  const auto connections = wall.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].closeCode, 1000);
  const auto closes = framesWithOpcode(connections[0], 8);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_TRUE(closes[0].masked);
  EXPECT_EQ(closes[0].payload, std::string("\x03\xE8", 2));
  EXPECT_EQ(connections[0].frames.back().opcode, 8);  // nothing after it
  EXPECT_FALSE(client.sendJson("{}"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wall.connectionCount(), 1u);
  EXPECT_EQ(log.count("disconnected"), 0u);
}

// An abort from another thread ends a connect waiting for an upgrade answer
// that will not come, long before the answer's time limit.
TEST_F(SignalingConnectionTest, AbortEndsAConnectWaitingForTheUpgradeAnswer) {
  TestWall wall;
  wall.scriptUpgrades({UpgradeAnswer::Silent});
  SignalingTimings t = fastTimings();
  t.upgradeAnswerMs = 20000;
  SignalingClient client(t);
  ::testing::internal::CaptureStderr();
  auto connecting = std::async(std::launch::async, [&] { return connect(client, wall); });
  ASSERT_TRUE(wall.waitUntil([](const auto& c) { return !c.empty() && !c[0].upgradeRequest.empty(); },
                             10s));
  const auto start = std::chrono::steady_clock::now();
  client.abortConnect();
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Aborted for good: a later connect dials nothing.
  EXPECT_FALSE(connect(client, wall));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(wall.connectionCount(), 1u);
}

TEST_F(SignalingConnectionTest, SecondConnectWhileRunningDialsNothing) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  EXPECT_TRUE(connect(client, wall));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wall.connectionCount(), 1u);
  client.close();
  EXPECT_FALSE(client.sendJson("{}"));
  // After close the object starts over.
  EXPECT_TRUE(connect(client, wall));
  EXPECT_TRUE(wall.waitForConnections(2, 3s));
}

TEST_F(SignalingConnectionTest, OversizedFrameEndsTheConnectionWithoutWaitingForIt) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  std::string header = "\x81\x7F";
  const std::uint64_t length = kMaxIncomingFrameBytes + 1;
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
  ASSERT_TRUE(wall.sendRaw(header + "only a little"));
  ASSERT_TRUE(wall.waitForClosed(0, 3s));
  EXPECT_FALSE(logs()
                   .waitForLines("frame of 16777217 bytes exceeds the 16777216-byte limit - "
                                 "closing the connection")
                   .empty());
  EXPECT_EQ(wall.connections()[0].closeCode, 1009);  // told why
  ASSERT_TRUE(log.waitFor("disconnected"));
  ASSERT_TRUE(log.waitFor("connected peer-1"));  // and redials as after any loss
}

// Fragments arrive whole around a ping; a masked frame, which only a client
// sends, is refused with 1002 and not acted on.
TEST_F(SignalingConnectionTest, FragmentedMessagesArriveWholeAndMaskedOnesAreRefused) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  ASSERT_TRUE(wall.sendRaw(TestWall::frame(1, R"({"type":"auth_er)", false) +
                           TestWall::frame(9, "mid") +
                           TestWall::frame(0, R"(ror","reason":"expi)", false) +
                           TestWall::frame(0, R"(red_token"})", true)));
  ASSERT_TRUE(log.waitFor("auth expired_token"));
  EXPECT_TRUE(wall.waitUntil(
      [](const auto& c) {
        auto pongs = framesWithOpcode(c[0], 0xA);
        return !pongs.empty() && pongs[0].payload == "mid";
      },
      3s));
  ASSERT_TRUE(wall.sendFrame(1, R"({"type":"stop_stream"})", true, true));
  ASSERT_TRUE(wall.waitForClosed(0, 5s));
  EXPECT_EQ(wall.connections()[0].closeCode, 1002);
  EXPECT_EQ(logs().waitForLines("[sig] a masked frame from the wall - closing the connection").size(), 1u);
  EXPECT_EQ(log.count("stop"), 0u);
}

TEST_F(SignalingConnectionTest, TwoFramesInOneWriteAreDispatchedInOrder) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  ASSERT_TRUE(wall.sendRaw(TestWall::frame(1, R"({"type":"stream_canvas_status","onCanvas":true})") +
                           TestWall::frame(1, R"({"type":"request_reoffer"})")));
  ASSERT_TRUE(log.waitFor("reoffer"));
  const auto events = log.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2], "canvas on");
  EXPECT_EQ(events.back(), "reoffer");
}

TEST_F(SignalingConnectionTest, CloseFromACallbackDoesNotWaitForItself) {
  TestWall wall;
  SignalingClient client(fastTimings());
  SignalingCallbacks callbacks = log.callbacks();
  callbacks.onStopStream = [&] {
    client.close();
    log.add("closed inside");
  };
  ASSERT_TRUE(client.connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "", oneStream(),
                             std::move(callbacks)));
  ASSERT_TRUE(wall.send(R"({"type":"stop_stream"})"));
  ASSERT_TRUE(log.waitFor("closed inside"));
  ASSERT_TRUE(wall.waitForClosed(0, 3s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wall.connectionCount(), 1u);  // closed for good: no redial
  EXPECT_FALSE(client.isConnected());
}

TEST_F(SignalingConnectionTest, DestroyedRightAfterACloseFromACallbackWaitsForTheReader) {
  TestWall wall;
  auto client = std::make_unique<SignalingClient>(fastTimings());
  std::promise<void> closed;
  std::atomic<bool> callbackReturned{false};
  SignalingCallbacks callbacks;
  callbacks.onStopStream = [&, raw = client.get()] {
    raw->close();
    closed.set_value();
    // The owner tears the client down now, while this thread is still in it.
    std::this_thread::sleep_for(100ms);
    callbackReturned = true;
  };
  ASSERT_TRUE(client->connect("127.0.0.1", wall.port(), "/signal", false, "c", "l", "", oneStream(),
                              std::move(callbacks)));
  ASSERT_TRUE(wall.send(R"({"type":"stop_stream"})"));
  ASSERT_EQ(closed.get_future().wait_for(3s), std::future_status::ready);
  client.reset();
  EXPECT_TRUE(callbackReturned.load());
}

TEST_F(SignalingConnectionTest, ForceReconnectTakesTheLossPath) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  client.forceReconnect();
  ASSERT_TRUE(log.waitFor("connected peer-1"));
  EXPECT_EQ(log.count("disconnected"), 1u);
  EXPECT_FALSE(logs().waitForLines("disconnected - will reconnect").empty());
}

TEST_F(SignalingConnectionTest, SocketDroppedBeforeTheReaderTakesItUpIsStillALoss) {
  TestWall wall;
  std::vector<int> pauses;
  std::mutex pausesMutex;
  SignalingTimings t = fastTimings();
  t.onPause = [&](int ms) {
    std::lock_guard<std::mutex> lock(pausesMutex);
    pauses.push_back(ms);
  };
  SignalingClient client(t);
  SignalingCallbacks callbacks = log.callbacks();
  std::atomic<int> reconnects{0};
  // Between a redial and the reader's first read of the new socket: only the
  // hello went out, and the socket is gone before the reader ever reads it.
  callbacks.onReconnected = [&, inner = callbacks.onReconnected] {
    inner();
    if (++reconnects == 1) client.forceReconnect();
  };
  callbacks.onDisconnected = [&, inner = callbacks.onDisconnected] {
    inner();
    EXPECT_FALSE(client.isConnected());
  };
  ASSERT_TRUE(client.connect("127.0.0.1", wall.port(), "/signal", false, "client-1",
                             "Quiet Falcon", "", oneStream(), std::move(callbacks)));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  client.forceReconnect();
  ASSERT_TRUE(log.waitFor("connected peer-2", 1, 5s));
  EXPECT_EQ(log.count("disconnected"), 2u);
  EXPECT_EQ(log.count("reconnected"), 2u);
  {
    std::lock_guard<std::mutex> lock(pausesMutex);
    EXPECT_EQ(pauses, (std::vector<int>{10, 10}));  // the 250 ms pause after each loss
  }
  EXPECT_EQ(wall.connectionCount(), 3u);
  const auto dropped = wall.connections()[1].messages;
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find(R"("type":"hello")"), std::string::npos) << dropped[0];
  EXPECT_TRUE(client.isConnected());
}

TEST_F(SignalingConnectionTest, WriteThatCannotFinishIsNotReportedAsSent) {
  TestWall wall;
  SignalingTimings t = fastTimings();
  t.writeWaitMs = 200;
  SignalingClient client(t);
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  wall.holdReads(true);
  // Larger than every socket buffer between the two ends.
  EXPECT_FALSE(client.sendJson(std::string(kMaxIncomingFrameBytes, 'w')));
  wall.holdReads(false);
  EXPECT_FALSE(logs().waitForLines("write failed - connection lost").empty());
  ASSERT_TRUE(log.waitFor("disconnected"));
  ASSERT_TRUE(log.waitFor("connected peer-1", 1, 5s));
  EXPECT_TRUE(client.sendJson(R"({"type":"after"})"));
}

// A write waiting on a wall that stopped reading holds the socket; close
// (and a forced reconnection) must not wait out the write's limit behind it.
TEST_F(SignalingConnectionTest, CloseDoesNotWaitForAWriteToAStalledWall) {
  TestWall wall;
  SignalingTimings t = fastTimings();
  t.writeWaitMs = 8000;
  SignalingClient client(t);
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  wall.holdReads(true);
  auto writing = std::async(std::launch::async, [&] {
    return client.sendJson(std::string(kMaxIncomingFrameBytes, 'w'));
  });
  // Larger than every socket buffer: the write is still waiting.
  ASSERT_EQ(writing.wait_for(500ms), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  client.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(t.writeWaitMs / 2));
  EXPECT_FALSE(writing.get());
  wall.holdReads(false);
}

TEST_F(SignalingConnectionTest, WritingToAClosedPeerDoesNotRaiseSigpipe) {
  TestWall wall;
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  wall.setGreeting(false, std::nullopt, std::nullopt);
  wall.scriptUpgrades({UpgradeAnswer::Silent, UpgradeAnswer::Silent, UpgradeAnswer::Silent});
  auto* previous = std::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(wall.dropConnection());
  ASSERT_TRUE(wall.waitForClosed(0, 3s));
  for (int i = 0; i < 20; ++i) {
    client.sendJson(std::string(100000, 'p'));
    std::this_thread::sleep_for(2ms);
  }
  client.close();
  std::signal(SIGPIPE, previous);
  SUCCEED() << "the process is still alive";
}

// A name server that answers "127.0.0.1" unless held. The client looks names
// up on threads it may leave behind, so the state is shared with them and a
// held lookup gives up on its own after a while.
struct ScriptedNameServer {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  std::vector<std::string> asked;

  static std::function<std::string(const std::string&)> lookUp(
      std::shared_ptr<ScriptedNameServer> server) {
    return [server](const std::string& host) {
      std::unique_lock<std::mutex> lock(server->mutex);
      server->asked.push_back(host);
      server->changed.notify_all();
      server->changed.wait_for(lock, 20s, [&] { return !server->hold; });
      return server->hold ? std::string() : std::string("127.0.0.1");
    };
  }
  void setHold(bool held) {
    std::lock_guard<std::mutex> lock(mutex);
    hold = held;
    changed.notify_all();
  }
  bool waitForAsked(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return asked.size() >= count; });
  }
};

class SignalingLookupTest : public SignalingConnectionTest {
 protected:
  SignalingTimings timings(int connectTimeoutMs) {
    SignalingTimings t = fastTimings();
    t.connectTimeoutMs = connectTimeoutMs;
    t.lookUpHost = ScriptedNameServer::lookUp(names);
    return t;
  }
  bool connectByName(SignalingClient& client, const TestWall& wall) {
    return client.connect("wall.invalid", wall.port(), "/signal", false, "c", "l", "",
                          oneStream(), log.callbacks());
  }

  std::shared_ptr<ScriptedNameServer> names = std::make_shared<ScriptedNameServer>();
};

// Names go through the lookup, which counts against the connect time: a name
// server that never answers fails the dial like an unreachable wall.
TEST_F(SignalingLookupTest, HostNamesAreLookedUpWithinTheConnectTime) {
  TestWall wall;
  const SignalingTimings t = timings(400);
  {
    SignalingClient client(t);
    ASSERT_TRUE(connectByName(client, wall));
    ASSERT_TRUE(log.waitFor("connected peer-0"));
    EXPECT_EQ(names->asked, std::vector<std::string>{"wall.invalid"});
  }
  names->setHold(true);
  SignalingClient client(t);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connectByName(client, wall));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Signaling: getaddrinfo failed for wall.invalid:" + std::to_string(wall.port()) + "\n");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(logs().waitForLines("looking up wall.invalid failed: no answer within 400 ms").empty());
  EXPECT_EQ(wall.connectionCount(), 1u);
  names->setHold(false);
}

// A redial whose lookup hangs: close() leaves the lookup behind instead of
// waiting for the name server.
TEST_F(SignalingLookupTest, CloseDoesNotWaitForANameLookup) {
  TestWall wall;
  SignalingClient client(timings(60000));
  ASSERT_TRUE(connectByName(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  names->setHold(true);
  client.forceReconnect();
  ASSERT_TRUE(names->waitForAsked(2));
  const auto start = std::chrono::steady_clock::now();
  client.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the lookup is held for good";
  names->setHold(false);
}

}  // namespace
}  // namespace halvit
