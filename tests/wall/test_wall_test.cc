// The test wall speaks proper WebSocket on its side: checked with a bare
// socket, independent of the client under test.
#include "wall/test_wall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace halvit::test {
namespace {

using namespace std::chrono_literals;

// Drives a TestWall over a plain loopback TCP socket and compares the raw bytes of its upgrade
// answer and frames. RawClient connects in its constructor; a test then sends kSampleRequest,
// takes the answer with readHeader, and only after that exchanges frames through write and read.
// That order matters because readHeader takes bytes from the socket and not from buffer_, so an
// earlier read could swallow part of the header. What the wall itself saw is asked of it
// afterwards, behind a wait.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After three seconds without data recv fails, so a silent wall gives a short result and a
    // failed comparison, not a hung test.
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
  // the whole test process.
  void write(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until `bytes` are buffered (or the socket ends).
  std::string read(std::size_t bytes) {
    char buf[4096];
    // One recv may bring more than was asked for: if 10 bytes arrive for read(4), 4 are returned
    // and 6 wait in buffer_ for the next call. On a timeout or a closed socket the result is
    // shorter than asked.
    while (buffer_.size() < bytes) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    std::string out = buffer_.substr(0, bytes);
    buffer_.erase(0, out.size());
    return out;
  }
  // Takes one byte per recv to stop exactly behind the blank line; a larger recv could take the
  // start of the first frame, which read would then miss.
  std::string readHeader() {
    char c;
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

const char kSampleRequest[] =
    "GET /signal HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::string maskedText(const std::string& text) {
  std::string f = TestWall::frame(1, text, true, true);
  // 0x81 is the FIN bit (0x80) plus opcode 1: a complete text frame with the reserved bits clear.
  f[0] = static_cast<char>(0x81);
  return f;
}

TEST(TestWallTest, AnswersTheUpgradeWithTheAcceptKeyAndGreetsTheHello) {
  TestWall wall;
  RawClient client(wall.port());
  ASSERT_TRUE(client.connected());
  client.write(kSampleRequest);
  const std::string header = client.readHeader();
  EXPECT_EQ(header.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << header;
  // The key/answer pair of the WebSocket protocol's own example.
  EXPECT_NE(header.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
            std::string::npos);
  client.write(maskedText(R"({"type":"hello"})"));
  const std::string greeting = TestWall::connectedMessage("peer-0", 2, 1);
  // An unmasked frame has a two-byte header only up to 125 bytes of payload; a longer greeting
  // would need a larger count here.
  EXPECT_EQ(client.read(2 + greeting.size()), TestWall::frame(1, greeting));
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 3s));
  const auto c = wall.connections();
  EXPECT_EQ(c[0].upgradeRequest, kSampleRequest);
  ASSERT_EQ(c[0].frames.size(), 1u);
  EXPECT_TRUE(c[0].frames[0].masked);
  EXPECT_EQ(c[0].frames[0].payload, R"({"type":"hello"})");
}

TEST(TestWallTest, ScriptedAnswersAndPongs) {
  TestWall wall;
  // The answers are used in the order of connecting: the first connection is refused, the second
  // accepted without its key.
  wall.scriptUpgrades({UpgradeAnswer::Refuse, UpgradeAnswer::AcceptWithoutKey});
  {
    RawClient refused(wall.port());
    refused.write(kSampleRequest);
    EXPECT_EQ(refused.readHeader().rfind("HTTP/1.1 403", 0), 0u);
  }
  RawClient client(wall.port());
  client.write(kSampleRequest);
  const std::string header = client.readHeader();
  EXPECT_NE(header.find(" 101 "), std::string::npos);
  EXPECT_EQ(header.find("Sec-WebSocket-Accept"), std::string::npos);
  std::string ping = TestWall::frame(9, "hi", true, true);
  client.write(ping);
  // A pong (opcode 0xA) has to carry the ping's payload back: two header bytes and "hi" make the 4
  // bytes read.
  EXPECT_EQ(client.read(4), TestWall::frame(0xA, "hi"));
  ASSERT_TRUE(wall.dropConnection());
  EXPECT_TRUE(wall.waitForClosed(1, 3s));
  // The refused connection's end is seen on its own thread, in no set order.
  EXPECT_TRUE(wall.waitForClosed(0, 3s));
}

}  // namespace
}  // namespace halvit::test
