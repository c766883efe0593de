// Signaling over TLS: the wall's certificate is pinned on first contact and a
// changed one is refused; SNI for names; a bounded handshake.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "diagnostics/cert_pin_store.h"
#include "support/log_capture.h"
#include "stream/signaling_client.h"
#include "stream/signaling_test_util.h"
#include "stream/websocket_frame.h"
#include "wall/test_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::TestWall;
using testing::CallbackLog;
using testing::fastTimings;

// The static is built at the first call and then shared by the tests of this process, so a search
// may have to tell its lines from those of an earlier test. Searches here therefore name a
// certificate fingerprint.
testing::LogCapture& logs() {
  static testing::LogCapture capture("signaling-tls");
  return capture;
}

// SetUp gives each test a fresh pin store, so a host met in one test is a first contact again in
// the next. A test that needs a pin sets it itself before it connects.
class SignalingTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called for its side effect: the capture has to exist before a client logs its first line.
    logs();
    setCertPinStore(std::make_shared<MemoryCertPinStore>());
  }
  void TearDown() override { setCertPinStore(nullptr); }

  // Dials the wall's own port with TLS on and one stream, and reports into log. The host can be
  // replaced so that the same wall is reached by name instead of by address.
  bool connect(SignalingClient& client, const TestWall& wall, const std::string& host = "127.0.0.1") {
    return client.connect(host, wall.port(), "/signal", true, "c", "l", "", {{"s", "l", "screen"}},
                          log.callbacks());
  }

  // The callbacks hold a pointer to this log. As a fixture member it outlives the clients, which
  // are locals of the test bodies.
  CallbackLog log;
};

TEST_F(SignalingTlsTest, FirstContactPinsTheCertificateAndMessagesFlow) {
  TestWall wall(TestWall::Options{.tls = true});
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  // value_or turns a missing pin into an ordinary mismatch instead of an access to an empty
  // optional.
  EXPECT_EQ(certPinStore()->find("127.0.0.1").value_or(""), wall.certSha256());
  EXPECT_FALSE(logs().waitForLines("certificate of 127.0.0.1 pinned on first contact: " +
                                   wall.certSha256())
                   .empty());
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  ASSERT_TRUE(wall.sendFrame(9, "t"));
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(log.waitFor("reoffer"));
  // A big message crosses TLS whole, in several records.
  EXPECT_TRUE(client.sendJson(std::string(300000, 'z')));
  // The test sends one message itself, so the one at index 0 is the client's own and the big one
  // is found at index 1.
  ASSERT_TRUE(wall.waitForMessages("", 2, 3s));
  EXPECT_EQ(wall.messages()[1], std::string(300000, 'z'));
  EXPECT_TRUE(wall.connections()[0].serverName.empty());  // no SNI for an address
  // A redial to the same wall passes the pin.
  client.forceReconnect();
  // The second connection is announced as peer-1, so the line left by the first one cannot satisfy
  // this wait.
  ASSERT_TRUE(log.waitFor("connected peer-1"));
}

// A TLS service that is not a wall (the upgrade refused) pins nothing: the
// wall at that host is then met as a first contact of its own.
TEST_F(SignalingTlsTest, APeerThatDoesNotAnswerAsAWallPinsNothing) {
  TestWall other(TestWall::Options{.tls = true, .freshCertificate = true, .upgrade = test::UpgradeAnswer::Refuse});
  {
    // The inner scope destroys the first client before the store is checked and the second one
    // dials.
    SignalingClient client(fastTimings());
    EXPECT_FALSE(connect(client, other));
  }
  EXPECT_FALSE(certPinStore()->find("127.0.0.1").has_value());
  EXPECT_TRUE(logs().settledLines("pinned on first contact: " + other.certSha256()).empty());

  TestWall wall(TestWall::Options{.tls = true});
  // Without two different certificates the rest would prove nothing: a pin wrongly kept from the
  // first peer would match the wall too.
  ASSERT_NE(wall.certSha256(), other.certSha256());
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  EXPECT_EQ(certPinStore()->find("127.0.0.1").value_or(""), wall.certSha256());
}

TEST_F(SignalingTlsTest, MatchingPinConnects) {
  TestWall wall(TestWall::Options{.tls = true});
  // Set before the client dials, so the handshake takes the comparing path and not that of a first
  // contact.
  certPinStore()->set("127.0.0.1", wall.certSha256());
  SignalingClient client(fastTimings());
  EXPECT_TRUE(connect(client, wall));
}

TEST_F(SignalingTlsTest, ChangedCertificateIsRefusedAndThePinKept) {
  TestWall wall(TestWall::Options{.tls = true, .freshCertificate = true});
  // 64 characters is the length of a SHA-256 in hex, so the refusal comes from the mismatch and
  // not from a malformed pin.
  const std::string pinned(64, 'a');
  certPinStore()->set("127.0.0.1", pinned);
  SignalingClient client(fastTimings());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(connect(client, wall));
  // The whole output is compared, so a second line from the client would fail the test as well.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Signaling: TLS handshake failed to 127.0.0.1:" + std::to_string(wall.port()) + "\n");
  EXPECT_EQ(certPinStore()->find("127.0.0.1").value_or(""), pinned);
  EXPECT_FALSE(logs().waitForLines("certificate fingerprint " + wall.certSha256() +
                                   " does not match the one pinned for 127.0.0.1")
                   .empty());
  // Leaves time for a late upgrade request to arrive; checked at once, the list could look empty
  // merely because it was read too early.
  std::this_thread::sleep_for(50ms);
  for (const auto& c : wall.connections()) EXPECT_TRUE(c.upgradeRequest.empty());
}

TEST_F(SignalingTlsTest, CertificateChangedBetweenRedialsKeepsBeingRefused) {
  TestWall wall(TestWall::Options{.tls = true, .freshCertificate = true});
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  // Copied before the certificate is replaced, so the last check compares the pin with the first
  // certificate.
  const std::string pinned = wall.certSha256();
  wall.replaceCertificate();
  ::testing::internal::CaptureStderr();
  client.forceReconnect();
  // Four connections are the accepted one plus three redials.
  ASSERT_TRUE(wall.waitForConnections(4, 3s));  // several refused redials
  client.close();
  // Taken after close(), and searched for a part rather than compared whole, because the number of
  // failed redials varies from run to run.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Signaling: TLS handshake failed to 127.0.0.1:"), std::string::npos);
  // Several redials fail, but the loss of the one working connection is reported once.
  EXPECT_EQ(log.count("disconnected"), 1u);
  EXPECT_EQ(log.count("reconnected"), 0u);
  EXPECT_EQ(certPinStore()->find("127.0.0.1").value_or(""), pinned);
  const auto connections = wall.connections();
  // Starts at 1 because connection 0 was accepted and did send its upgrade request.
  for (std::size_t i = 1; i < connections.size(); ++i)
    EXPECT_TRUE(connections[i].upgradeRequest.empty());
}

// A connection that carries a wall's token is held to the certificate kept
// for that wall: another is refused even where the host's pin alone would
// take it (a first contact), before any upgrade request or hello.
TEST_F(SignalingTlsTest, AConnectionHeldToAKeptCertificateTakesNoOther) {
  TestWall wall(TestWall::Options{.tls = true, .freshCertificate = true});
  // The last row shows that a kept value which can match no certificate refuses the connection; it
  // does not count as having none.
  const struct {
    const char* what;
    std::string kept;
    bool connects;
  } cases[] = {
      {"the kept certificate", wall.certSha256(), true},
      {"another than the kept one", std::string(64, 'a'), false},
      {"not a fingerprint", "kept", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new store per case keeps each one a first contact. The pin made by the first case would
    // otherwise still be found in the two refused ones.
    setCertPinStore(std::make_shared<MemoryCertPinStore>());
    // The wall serves all three cases and its connection list keeps growing, so each case checks
    // from this index on.
    const std::size_t before = wall.connections().size();
    SignalingClient client(fastTimings());
    client.holdToCertificate(k.kept);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(connect(client, wall), k.connects);
    ::testing::internal::GetCapturedStderr();
    client.close();
    EXPECT_EQ(certPinStore()->find("127.0.0.1").has_value(), k.connects);
    const auto connections = wall.connections();
    for (std::size_t i = before; i < connections.size(); ++i)
      EXPECT_EQ(connections[i].upgradeRequest.empty(), !k.connects);
  }
}

TEST_F(SignalingTlsTest, HostNameIsSentAsSni) {
  TestWall wall(TestWall::Options{.tls = true});
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall, "localhost"));
  EXPECT_EQ(wall.connections()[0].serverName, "localhost");
  // The pin is filed under the name as dialed, not under the address it resolves to.
  EXPECT_EQ(certPinStore()->find("localhost").value_or(""), wall.certSha256());
}

TEST_F(SignalingTlsTest, HandshakeWithASilentPeerGivesUpInBoundedTime) {
  // The wall speaks no TLS and stays silent, so the client's handshake waits for an answer that
  // does not come.
  TestWall wall(TestWall::Options{.tls = false, .upgrade = test::UpgradeAnswer::Silent});
  SignalingTimings t = fastTimings();
  t.tlsHandshakeMs = 300;
  SignalingClient client(t);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connect(client, wall));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Signaling: TLS handshake failed to 127.0.0.1:" + std::to_string(wall.port()) + "\n");
  EXPECT_GE(took, 300ms);
  // The lower bound shows that the timer ended the wait and not an early error; the upper one lies
  // below the 3000 ms of fastTimings, so the 300 ms set here were used.
  EXPECT_LT(took, 2s);
}

TEST_F(SignalingTlsTest, TlsWritesToAClosedPeerDoNotRaiseSigpipe) {
  TestWall wall(TestWall::Options{.tls = true});
  SignalingClient client(fastTimings());
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  // The redials that follow the drop meet silence, so the writes below do not find a working new
  // connection.
  wall.scriptUpgrades({test::UpgradeAnswer::Silent, test::UpgradeAnswer::Silent});
  // The default action of SIGPIPE ends the process, so a raised signal cannot go unnoticed. An
  // inherited ignore setting would hide it.
  auto* previous = std::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(wall.dropConnection());
  ASSERT_TRUE(wall.waitForClosed(0, 3s));
  // The first write after the peer has closed can still succeed, and later ones meet the broken
  // connection. Hence 20 writes with pauses, whose results may differ and are not checked.
  for (int i = 0; i < 20; ++i) {
    client.sendJson(std::string(100000, 'p'));
    std::this_thread::sleep_for(2ms);
  }
  client.close();
  std::signal(SIGPIPE, previous);
}

// A write held up by a wall that reads slowly waits outside the TLS session:
// the wall's messages are read and handled meanwhile, and the session stays
// whole for both directions once the wall reads again.
TEST_F(SignalingTlsTest, MessagesAreReadWhileAWriteWaitsForTheWall) {
  TestWall wall(TestWall::Options{.tls = true, .receiveBufferBytes = 64 * 1024});
  SignalingTimings t = fastTimings();
  // Has to outlast the 2 s wait and the up to 5 s for the reoffer below; the 3000 ms of
  // fastTimings could end the write first.
  t.writeWaitMs = 20000;
  SignalingClient client(t);
  ASSERT_TRUE(connect(client, wall));
  ASSERT_TRUE(log.waitFor("connected peer-0"));
  const std::size_t reoffers = log.count("reoffer");
  wall.holdReads(true);
  // sendJson blocks, so it runs on its own thread. The future is declared after the client and
  // destroyed before it, and its destructor waits for the task, which uses the client by
  // reference.
  auto writing = std::async(std::launch::async, [&] {
    return client.sendJson(std::string(kMaxIncomingFrameBytes, 'w'));
  });
  // Far larger than the socket buffers: the write soon waits for the wall.
  ASSERT_EQ(writing.wait_for(2s), std::future_status::timeout);
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  EXPECT_TRUE(log.waitFor("reoffer", reoffers + 1, 5s));
  // Still pending after the reoffer was logged, which proves that the message was handled during
  // the write and not after it.
  EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout);
  wall.holdReads(false);
  EXPECT_TRUE(writing.get());
  ASSERT_TRUE(wall.waitUntil([](const auto& c) { return c[0].messages.size() >= 2; }, 10s));
  EXPECT_EQ(wall.connections()[0].messages[1], std::string(kMaxIncomingFrameBytes, 'w'));
  // Once the big message has arrived whole, one more reoffer shows that the reading direction
  // survived too.
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  EXPECT_TRUE(log.waitFor("reoffer", reoffers + 2));
  EXPECT_TRUE(client.isConnected());
}

}  // namespace
}  // namespace halvit
