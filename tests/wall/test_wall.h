#pragma once
// The test wall: a loopback stand-in for the wall that source clients talk
// to. This class is the wall's side of the signaling WebSocket (its HTTPS
// API is TestWallApi, test_wall_api.h):
//
//  - listens on 127.0.0.1 (or ::1) at a free port, plain or TLS (self-signed, the
//    process's shared test certificate unless a fresh one is asked for);
//  - answers the HTTP upgrade as scripted (proper 101, 101 without
//    Sec-WebSocket-Accept, a refusal, silence, or any answer given), optionally with frames in
//    the same write right behind the 101;
//  - greets each hello with "connected" (peer id "peer-<connection index>",
//    versions as configured; greeting can be switched off), answers pings
//    with pongs unless told not to;
//  - records everything the client sends, per connection, with steady-clock
//    times: the upgrade request bytes, the SNI name, every frame raw and
//    unmasked, the text messages, and when the connection opened and closed;
//  - can be driven from the test: text frames, any frame (fragments, masked,
//    pings, close), raw bytes (bad lengths, split frames), abrupt closes;
//  - answers the client's close frame with its own and hangs up.
//
// Any thread may call any member. Sends go to the latest live connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvit::test {

using WallClock = std::chrono::steady_clock;

enum class UpgradeAnswer {
  Accept,            // "101 Switching Protocols" with Sec-WebSocket-Accept
  AcceptWithoutKey,  // the same without Sec-WebSocket-Accept
  Refuse,            // "403 Forbidden", then the connection is closed
  Silent,            // no answer at all; the connection stays open
  Custom,            // Options::customUpgrade as it is, then frames as after a 101
};

struct ClientFrame {
  WallClock::time_point at;
  std::string raw;  // the frame's bytes as they came off the wire
  std::uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;  // unmasked
};

struct WallConnection {
  int index = 0;
  WallClock::time_point acceptedAt;
  std::optional<WallClock::time_point> closedAt;
  std::string upgradeRequest;  // up to and including the blank line
  std::string serverName;      // the SNI name the client sent (TLS only)
  std::vector<ClientFrame> frames;
  std::vector<std::string> messages;  // payloads of text frames, in order
  // The code of the client's close frame (1005 when it carried none), which
  // the wall answers before it hangs up; none when the connection ended
  // without one, what a wall records as 1006.
  std::optional<int> closeCode;
};

class TestWall {
 public:
  struct Options {
    bool tls = false;
    bool freshCertificate = false;  // a certificate of its own instead of the shared one
    UpgradeAnswer upgrade = UpgradeAnswer::Accept;
    // The answer of UpgradeAnswer::Custom, "{accept}" in it replaced by the
    // Sec-WebSocket-Accept for the request's key.
    std::string customUpgrade;
    bool greet = true;  // answer each hello with "connected"
    std::optional<int> protocolVersion = 2;
    std::optional<int> minProtocolVersion = 1;
    bool answerPings = true;
    // Receive buffer of each connection in bytes (0: the system's own, which
    // grows to many megabytes): small, a wall holding reads stalls the client soon.
    int receiveBufferBytes = 0;
    bool ipv6 = false;  // listens on ::1 instead of 127.0.0.1
    std::string ipv4 = "127.0.0.1";  // or another loopback address (a wall that moved)
  };

  TestWall();
  explicit TestWall(Options options);
  ~TestWall();
  TestWall(const TestWall&) = delete;
  TestWall& operator=(const TestWall&) = delete;

  int port() const;
  // SHA-256 of the certificate's DER encoding, lower-case hex; empty without TLS.
  std::string certSha256() const;

  // Upgrade answers for the next connections, in order; then Options::upgrade.
  void scriptUpgrades(std::vector<UpgradeAnswer> answers);
  // Bytes written together with the next 101 answer.
  void sendAfterNextUpgrade(std::string bytes);
  // Versions of later greetings (nullopt leaves the field out); greeting on or off.
  void setGreeting(bool greet, std::optional<int> protocolVersion,
                   std::optional<int> minProtocolVersion);
  void setAnswerPings(bool answer);
  // Later TLS connections get a freshly made certificate (a wall whose key changed).
  void replaceCertificate();
  // Stops (or resumes) reading the client's frames, so its sends back up.
  void holdReads(bool hold);

  // To the latest live connection; false when there is none.
  bool send(const std::string& text);  // one unmasked text frame
  // To connection `index` (WallConnection::index) while it is live.
  bool sendTo(int index, const std::string& text);
  bool sendFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                 bool masked = false);
  bool sendRaw(std::string bytes);
  // Closes the latest live connection's TCP socket without a close frame.
  bool dropConnection();

  std::vector<WallConnection> connections() const;
  std::size_t connectionCount() const;
  // Text messages of every connection, in arrival order.
  std::vector<std::string> messages() const;
  // Those whose "type" is `type`.
  std::vector<std::string> messagesOfType(const std::string& type) const;

  // Waits until `ready` (given the connections so far) holds; false on time-out.
  bool waitUntil(const std::function<bool(const std::vector<WallConnection>&)>& ready,
                 std::chrono::milliseconds timeout) const;
  bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForMessages(const std::string& type, std::size_t count,
                       std::chrono::milliseconds timeout) const;
  bool waitForClosed(int index, std::chrono::milliseconds timeout) const;

  void stop();

  // {"minProtocolVersion":..,"peerId":..,"protocolVersion":..,"type":"connected"}
  static std::string connectedMessage(const std::string& peerId, std::optional<int> protocolVersion,
                                      std::optional<int> minProtocolVersion);
  // A server frame: FIN as given, unmasked unless asked, shortest length form.
  static std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                           bool masked = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The wall deciding when a client offers, as a real wall does: each hello is
// answered with a request for an offer on its own connection (a client
// streaming several sources has a connection for each). One thread at a time.
class HelloAnswers {
 public:
  explicit HelloAnswers(TestWall& wall) : wall_(wall) {}
  // Asks for an offer for each hello not yet answered; the count asked now.
  std::size_t answer();
  // The live connections whose hello was answered.
  std::vector<int> answeredLive() const;

 private:
  TestWall& wall_;
  std::map<int, std::size_t> answeredOn_;  // hellos answered, by connection
  std::vector<int> live_;
};

}  // namespace halvit::test
