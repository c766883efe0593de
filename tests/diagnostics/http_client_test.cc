#include "diagnostics/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include <chrono>

#include "diagnostics/cert_pin_store.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/test_https_server.h"

namespace halvit {
namespace {

using test::ScriptedResponse;
using test::TestHttpsServer;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logs_ = new testing::LogCapture("http-client"); }
  static void TearDownTestSuite() {
    delete logs_;
    logs_ = nullptr;
  }
  void SetUp() override {
    pins_ = std::make_shared<MemoryCertPinStore>();
    setCertPinStore(pins_);
  }
  static testing::LogCapture* logs_;
  std::shared_ptr<MemoryCertPinStore> pins_;
};
testing::LogCapture* HttpClientTest::logs_ = nullptr;

TEST_F(HttpClientTest, ReturnsStatusAndBodyOfEveryStatus) {
  TestHttpsServer server;
  server.on("/ok", test::reply(200, "{\"a\":1}"));
  server.on("/missing", test::reply(404, "no such thing"));
  server.on("/empty", test::reply(204, ""));
  const std::string binary("\x00\x01\xff", 3);
  server.on("/bin", test::reply(500, binary));
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {{"/ok", 200, "{\"a\":1}"}, {"/missing", 404, "no such thing"},
               {"/empty", 204, ""},       {"/bin", 500, binary},
               {"/unscripted", 404, "not found"}};
  for (const auto& c : cases) {
    const HttpResponse r = httpRequest("GET", server.baseUrl() + c.path, {}, "", 0);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  const auto reqs = server.requests("/ok");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("User-Agent"), "HalvitSourceClient/1.0");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // Answers must come from the wall, not from a cache on the way.
  EXPECT_EQ(reqs[0].headerCount("Pragma"), 1u);
  EXPECT_EQ(reqs[0].header("Pragma"), "no-cache");
  EXPECT_EQ(reqs[0].headerCount("Cache-Control"), 1u);
  EXPECT_EQ(reqs[0].header("Cache-Control"), "no-cache");
}

TEST_F(HttpClientTest, GivenHeadersGoFirstInOrderThenTheDefaults) {
  TestHttpsServer server;
  server.on("/api/x", test::reply(200, "ok"));
  ASSERT_EQ(httpRequest("POST", server.baseUrl() + "/api/x",
                        {"X-First: 1", "cache-control: no-store", "X-Second: 2"}, "{}", 0)
                .status,
            200);
  const auto reqs = server.requests("/api/x");
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  for (const auto& h : reqs[0].headers)
    if (h.first.rfind("X-", 0) == 0 || h.first == "cache-control" || h.first == "Content-Type")
      names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"X-First", "cache-control", "X-Second",
                                             "Content-Type"}));
  // The caller's own cache rule is not doubled.
  EXPECT_EQ(reqs[0].headerCount("Cache-Control"), 1u);
  EXPECT_EQ(reqs[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(reqs[0].header("Pragma"), "no-cache");
}

TEST_F(HttpClientTest, ExactlyOneContentTypeOnTheWire) {
  TestHttpsServer server;
  server.on("/api/x", test::reply(200, "ok"));
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    std::string body;
    std::size_t contentTypes;
    std::string contentType;
  } cases[] = {
      {"POST", {}, "{\"k\":1}", 1, "application/json"},
      {"POST", {"Content-Type: application/json"}, "{}", 1, "application/json"},
      {"POST", {"content-type: text/plain"}, "hi", 1, "text/plain"},
      {"PUT", {"X-Extra: 1", "CONTENT-TYPE:application/x-ndjson"}, "{}\n", 1,
       "application/x-ndjson"},
      {"GET", {}, "", 0, ""},
      {"POST", {}, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto before = server.requests().size();
    const HttpResponse r = httpRequest(c.method, server.baseUrl() + "/api/x", c.headers, c.body, 0);
    EXPECT_EQ(r.status, 200);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& got = reqs.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headerCount("Content-Type"), c.contentTypes) << c.method << " " << c.body;
    EXPECT_EQ(got.header("Content-Type"), c.contentType);
    for (const auto& h : c.headers)
      EXPECT_EQ(got.headerCount(h.substr(0, h.find(':'))), 1u) << h;
  }
}

TEST_F(HttpClientTest, NoServerGivesStatusZeroAndLogsTheConnectError) {
  const int port = test::unusedLoopbackPort();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/server-time";
  const HttpResponse r = httpRequest("GET", url, {}, "", 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(logs_->waitForLines("[http] GET " + url + " failed: cannot connect (curl error 7)").size(), 1u);
}

TEST_F(HttpClientTest, MalformedUrlsAreLoggedAndNotRequested) {
  for (const std::string& url : std::vector<std::string>{
           "127.0.0.1:8443/api/x", "ftp://127.0.0.1/x", "https://[::1/x",
        "https://" + std::string(300, 'h') + "/x", "https://127.0.0.1/" + std::string(2100, 'p')}) {
    EXPECT_EQ(httpRequest("GET", url, {}, "", 0).status, 0);
    EXPECT_EQ(logs_->waitForLines("[http] bad url: " + url).size(), 1u) << url;
  }
}

TEST_F(HttpClientTest, ReceiveTimeoutEndsASlowRequest) {
  TestHttpsServer server;
  server.on("/slow", test::reply(200, "late", 4000));
  const auto t0 = std::chrono::steady_clock::now();
  const HttpResponse r = httpRequest("GET", server.baseUrl() + "/slow", {}, "", 300);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(logs_->waitForLines("/slow failed: no answer in time (curl error ").size(), 1u);
}

// An answer is used whole or not at all: a body that breaks off after the
// head is a failure whose line says how much came and how it ended.
TEST_F(HttpClientTest, BodyThatBreaksOffIsAFailureThatSaysWhatHappened) {
  TestHttpsServer server;
  const std::string body = "{\"entries\":[1,2,3,4,5,6,7,8,9]}";
  ScriptedResponse cut = test::reply(200, body);
  cut.bodyBytesSent = 12;  // then hangs up
  ScriptedResponse stalled = test::reply(503, body);
  stalled.bodyBytesSent = 5;
  stalled.stallMs = 5000;  // outlasts the receive time-out
  // Chunked bodies, written out by hand: one whose last chunk never ends,
  // one whose chunk size is no number.
  ScriptedResponse chunkCut = test::reply(200, "5\r\n{\"a\":\r\n10\r\n1}");
  ScriptedResponse chunkBad = test::reply(200, "5\r\n{\"a\":\r\nzz\r\n1}\r\n0\r\n\r\n");
  for (ScriptedResponse* r : {&chunkCut, &chunkBad}) {
    r->announceLength = false;
    r->headers = {"Transfer-Encoding: chunked"};
  }
  server.on("/cut", cut);
  server.on("/stalled", stalled);
  server.on("/chunk-cut", chunkCut);
  server.on("/chunk-bad", chunkBad);
  struct Case {
    const char* path;
    std::string said;
  } cases[] = {
      {"/cut", "/cut failed: the answer was cut short: 12 of 31 bytes of its body arrived"},
      {"/stalled", "/stalled failed: the answer stalled: nothing more came for 300 ms after 5 of 31 "
                   "bytes of its body"},
      {"/chunk-cut", "/chunk-cut failed: its chunked body broke off after "},
      {"/chunk-bad", "/chunk-bad failed: its chunked body broke off after "},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const HttpResponse r = httpRequest("GET", server.baseUrl() + c.path, {}, "", 300);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << c.path;
    EXPECT_EQ(r.status, 0) << c.path;
    EXPECT_EQ(r.body, "") << c.path;
    EXPECT_EQ(logs_->waitForLines(c.said).size(), 1u) << c.path;
  }
  // The same server's whole answers are taken as they are.
  server.on("/whole", test::reply(200, body));
  EXPECT_EQ(httpRequest("GET", server.baseUrl() + "/whole", {}, "", 300).body, body);
}

// A server that drips its answer, a byte now and then, is never silent for
// the receive time-out: the request still ends at its deadline (each step's
// time-out in turn: 3 + 3 + 5 s and the receive time-out), with one line
// that says so, and the next request goes on as usual.
TEST_F(HttpClientTest, AnAnswerThatKeepsDrippingEndsAtTheDeadline) {
  TestHttpsServer server;
  ScriptedResponse drip = test::reply(200, std::string(400, 'd'));
  drip.dripMs = 150;  // 60 s for the whole body, never 300 ms without a byte
  ScriptedResponse chunks = drip;
  chunks.chunked = true;
  server.on("/drip", drip);
  server.on("/chunks", chunks);
  server.on("/poll", test::reply(200, "{}"));
  auto request = [&](const std::string& path) {
    const auto t0 = std::chrono::steady_clock::now();
    const HttpResponse r = httpRequest("GET", server.baseUrl() + path, {}, "", 300);
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  };
  auto dripped = std::async(std::launch::async, request, "/drip");
  auto chunked = std::async(std::launch::async, request, "/chunks");
  for (auto* done : {&dripped, &chunked}) {
    const auto [r, took] = done->get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    EXPECT_GE(took, 11300ms);
    EXPECT_LT(took, 40s);
  }
  for (const char* path : {"/drip", "/chunks"})
    EXPECT_EQ(logs_->waitForLines(std::string(path) + " failed: no whole answer within 11300 ms (").size(), 1u)
        << path;
  EXPECT_EQ(logs_->settledLines("bytes of its body had come)").size(), 2u);
  EXPECT_EQ(request("/poll").first.body, "{}");
}

TEST_F(HttpClientTest, ConnectionDroppedWithoutAnswerIsAConnectionError) {
  TestHttpsServer server;
  ScriptedResponse drop;
  drop.dropConnection = true;
  server.on("/drop", drop);
  EXPECT_EQ(httpRequest("GET", server.baseUrl() + "/drop", {}, "", 0).status, 0);
  EXPECT_EQ(logs_->waitForLines("/drop failed: connection broken off (curl error ").size(), 1u);
}

// A first contact pins nothing: whatever answers at a mistyped port must not
// hold the host. What it showed is noted for a sign-in to pin; once the host
// is pinned, another certificate is refused and the refusal is reported.
TEST_F(HttpClientTest, FirstContactPinsNothingAndAPinnedHostRefusesAnotherCertificate) {
  TestHttpsServer other(TestHttpsServer::Options{.freshCertificate = true});
  other.on("/api/session", test::reply(404, ""));
  EXPECT_EQ(httpRequest("GET", other.baseUrl() + "/api/session", {}, "", 0).status, 404);
  EXPECT_FALSE(pins_->find("127.0.0.1"));
  EXPECT_EQ(presentedCertificate("127.0.0.1", other.port()), other.certSha256());

  TestHttpsServer wall;
  wall.on("/api/session", test::reply(200, "{}"));
  EXPECT_EQ(httpRequest("GET", wall.baseUrl() + "/api/session", {}, "", 0).status, 200);
  EXPECT_FALSE(pins_->find("127.0.0.1"));
  EXPECT_EQ(presentedCertificate("127.0.0.1", wall.port()), wall.certSha256());
  pins_->pinIfAbsent("127.0.0.1", wall.certSha256());  // as a sign-in does
  // Same certificate again.
  EXPECT_EQ(httpRequest("GET", wall.baseUrl() + "/api/session", {}, "", 0).status, 200);

  // Another certificate on the same host: refused before any request is sent.
  std::vector<CertificateRefusal> refusals;
  setCertificateRefusalListener([&](const CertificateRefusal& r) { refusals.push_back(r); });
  TestHttpsServer impostor(TestHttpsServer::Options{.freshCertificate = true});
  impostor.on("/api/sign-in", test::reply(200, "{}"));
  ASSERT_NE(impostor.certSha256(), wall.certSha256());
  const std::string secretToken = "tok-5f3a9c";
  const std::string secretPin = "482913";
  const HttpResponse r =
      httpRequest("POST", impostor.baseUrl() + "/api/sign-in", {"Authorization: Bearer " + secretToken},
                  "{\"pin\":\"" + secretPin + "\"}", 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_EQ(pins_->find("127.0.0.1"), wall.certSha256());
  const auto lines = logs_->waitForLines("/api/sign-in failed: TLS failed (curl error ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(") - tls: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("certificate fingerprint " + impostor.certSha256() +
                          " does not match the one pinned for 127.0.0.1"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find(secretToken), std::string::npos);
  EXPECT_EQ(lines[0].find(secretPin), std::string::npos);
  setCertificateRefusalListener(nullptr);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].host, "127.0.0.1");
  EXPECT_EQ(refusals[0].presented, impostor.certSha256());
  EXPECT_EQ(refusals[0].pinned, wall.certSha256());
}

// One host, one key: brackets, case and the spelling of an IPv6 address
// make no second host with a pin of its own.
TEST(CertPinStore, HostsAreComparedInOneForm) {
  const struct {
    const char* written;
    const char* canonical;
  } forms[] = {
      {"[::1]", "::1"},          {"::1", "::1"},       {"0:0::1", "::1"},
      {"[FD00::5]", "fd00::5"},  {"LOCALHOST", "localhost"}, {" Wall.Example ", "wall.example"},
      {"127.0.0.1", "127.0.0.1"}, {"[Not-IPv6]", "[not-ipv6]"}, {"[[::1]]", "[[::1]]"},
      // Every spelling a resolver dials to one IPv4 address is that address.
      {"127.1", "127.0.0.1"}, {"2130706433", "127.0.0.1"}, {"0x7f.0.0.1", "127.0.0.1"},
      {"0X7F.0.0.1", "127.0.0.1"}, {"0177.0.0.1", "127.0.0.1"}, {"127.000.000.001", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"}, {"0x7f000001", "127.0.0.1"}, {"127.0.0.1.", "127.0.0.1"},
      {"10.0x10.0.010", "10.16.0.8"}, {"0", "0.0.0.0"}, {"255.255.255.255", "255.255.255.255"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"}, {"::ffff:7f00:1", "127.0.0.1"}, {"[::FFFF:7F00:1]", "127.0.0.1"},
      {"0:0:0:0:0:ffff:a00:5", "10.0.0.5"},
      // Not numeric IPv4 hosts: names, kept as written.
      {"256.0.0.1", "256.0.0.1"}, {"1.2.3.4.5", "1.2.3.4.5"}, {"08.0.0.1", "08.0.0.1"},
      {"4294967296", "4294967296"}, {"127.0.0.1..", "127.0.0.1.."}, {"wall.0x1", "wall.0x1"},
      {"1.2.65536", "1.2.65536"},
      // ::/96 in hex, as every other address, not the old IPv4-compatible form.
      {"::127.0.0.1", "::7f00:1"}, {"::0.1.0.2", "::1:2"},
      // A name with its one final dot is the name, as it is to the resolver.
      {"wall.lan.", "wall.lan"}, {"Wall.LAN.", "wall.lan"}, {"localhost.", "localhost"},
      {"256.0.0.1.", "256.0.0.1"}, {"wall.lan..", "wall.lan.."}, {".", "."}, {"::1.", "::1."},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(canonicalHost(f.written), f.canonical) << f.written;
    EXPECT_EQ(canonicalHost(f.canonical), f.canonical) << f.written;
  }

  const std::string a(64, 'a'), b(64, 'b');
  MemoryCertPinStore pins;
  EXPECT_EQ(pins.pinIfAbsent("::1", a), a);
  EXPECT_EQ(pins.find("[::1]").value_or(""), a);
  EXPECT_FALSE(checkServerCertificate(pins, "[::1]", b).accepted);
  EXPECT_EQ(pins.pinIfAbsent("localhost", a), a);
  const auto check = checkServerCertificate(pins, "LOCALHOST", b);
  EXPECT_FALSE(check.accepted);
  EXPECT_TRUE(check.changed);
  EXPECT_NE(check.reason.find("does not match the one pinned for localhost"), std::string::npos);
  // A host met for the first time is let through, and nothing is pinned for it.
  const auto first = checkServerCertificate(pins, "10.0.0.9", b);
  EXPECT_TRUE(first.accepted);
  EXPECT_TRUE(first.firstContact);
  EXPECT_FALSE(pins.find("10.0.0.9"));
}

TEST_F(HttpClientTest, ExpectedFingerprintFromTheCaller) {
  TestHttpsServer wall(TestHttpsServer::Options{.freshCertificate = true});
  wall.on("/x", test::reply(200, "ok"));
  std::string upper = wall.certSha256();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string expected;
    int status;
  } cases[] = {
      {std::string(64, '0'), 0},  // someone else's certificate
      {"not-a-fingerprint", 0},
      {wall.certSha256(), 200},
      {upper, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpRequest("GET", wall.baseUrl() + "/x", {}, "", 0, c.expected).status, c.status)
        << c.expected;
    // A refused certificate is never pinned.
    if (c.status == 0) {
      EXPECT_FALSE(pins_->find("127.0.0.1"));
    }
  }
  EXPECT_EQ(pins_->find("127.0.0.1"), wall.certSha256());
  EXPECT_EQ(logs_->waitForLines("is not the expected " + std::string(64, '0')).size(), 1u);

  // The caller's expectation vouches for a certificate the pin does not know;
  // without it the pin decides.
  const std::string otherPin(64, 'e');
  pins_->set("127.0.0.1", otherPin);
  EXPECT_EQ(httpRequest("GET", wall.baseUrl() + "/x", {}, "", 0, wall.certSha256()).status, 200);
  EXPECT_EQ(httpRequest("GET", wall.baseUrl() + "/x", {}, "", 0).status, 0);
  EXPECT_EQ(pins_->find("127.0.0.1"), otherPin);
}

// A request held to the certificate kept for its wall goes over that one
// alone, and only while the host's pin names it too: a certificate the pin
// does not name is still reported as changed, and nothing is pinned.
TEST_F(HttpClientTest, KeptCertificateOfTheWallTheRequestIsFor) {
  TestHttpsServer wall(TestHttpsServer::Options{.freshCertificate = true});
  wall.on("/x", test::reply(200, "ok"));
  const std::string shown = wall.certSha256();
  const std::string other(64, 'e');
  struct Case {
    const char* what;
    std::optional<std::string> pinned;  // the host's pin
    std::string kept;
    int status;
    bool reported;  // as a changed certificate
  } cases[] = {
      {"kept and pinned", shown, shown, 200, false},
      {"first contact showing the kept one", std::nullopt, shown, 200, false},
      {"first contact showing another", std::nullopt, other, 0, false},
      {"pinned but another kept", shown, other, 0, false},
      {"kept but the host pinned to another", other, shown, 0, true},
      {"not a fingerprint", shown, "kept", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pinned)
      pins_->set("127.0.0.1", *c.pinned);
    else
      pins_->erase("127.0.0.1");
    std::vector<CertificateRefusal> refusals;
    setCertificateRefusalListener([&](const CertificateRefusal& r) { refusals.push_back(r); });
    const std::size_t before = wall.requests().size();
    HttpRequestOptions options;
    options.keptCertSha256 = c.kept;
    EXPECT_EQ(httpRequest("GET", wall.baseUrl() + "/x", {"Cookie: halvit_session=t"}, "", options).status,
              c.status);
    setCertificateRefusalListener(nullptr);
    EXPECT_EQ(wall.requests().size(), before + (c.status == 200 ? 1 : 0)) << "sent over a refused certificate";
    EXPECT_EQ(refusals.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(pins_->find("127.0.0.1"), c.pinned) << "the request pins nothing";
  }
}

TEST_F(HttpClientTest, ExpiredCertificateForAnotherNameIsAcceptedOnFirstContact) {
  TestHttpsServer wall(
      TestHttpsServer::Options{.expiredCertificate = true, .commonName = "wall.example"});
  wall.on("/x", test::reply(200, "ok"));
  EXPECT_EQ(httpRequest("GET", wall.baseUrl() + "/x", {}, "", 0).status, 200);
}

TEST_F(HttpClientTest, TlsToAPlainServerExplainsTheHandshake) {
  TestHttpsServer plain(TestHttpsServer::Options{.tls = false});
  plain.on("/x", test::reply(200, "ok"));
  EXPECT_EQ(httpRequest("GET", plain.baseUrl() + "/x", {}, "", 0).status, 200);
  const std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  EXPECT_EQ(httpRequest("GET", url, {}, "", 0).status, 0);
  const auto tls = logs_->waitForLines("GET " + url + " failed: TLS failed (curl error ");
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_NE(tls[0].find(") - tls: " + describeSecureFailure(kSecureFailureChannelError)),
            std::string::npos)
      << tls[0];
}

TEST_F(HttpClientTest, QueryAndCredentialsStayOutOfFailureLines) {
  const int port = test::unusedLoopbackPort();
  const std::string base = "https://user:pw-77@127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(httpRequest("GET", base + "/api/join?token=tok-99", {}, "", 0).status, 0);
  const auto lines = logs_->waitForLines(
      "GET https://127.0.0.1:" + std::to_string(port) + "/api/join?... failed: cannot connect (curl error 7)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("tok-99"), std::string::npos);
  EXPECT_EQ(lines[0].find("pw-77"), std::string::npos);
}

TEST(DescribeSecureFailure, Texts) {
  const std::string handshake =
      "handshake failed - no shared protocol/cipher, an interception proxy, or nothing speaking "
      "TLS on that port";
  struct Case {
    std::uint32_t flags;
    std::string text;
  } cases[] = {
      {0, "no detail reported"},
      {0x18, "untrusted CA, name mismatch"},
      {0x80000000u, handshake},
      {0x100, "flags 0x100"},
      {0x7f, "revocation check could not complete, malformed certificate, certificate revoked, "
             "untrusted CA, name mismatch, certificate expired, wrong certificate usage"},
      {0x80000020u, "certificate expired, " + handshake},
  };
  for (const auto& c : cases) EXPECT_EQ(describeSecureFailure(c.flags), c.text) << c.flags;
}

TEST(CertFingerprint, Normalisation) {
  const std::string lower(64, 'a');
  EXPECT_EQ(normalizeCertFingerprint(std::string(64, 'A')), lower);
  std::string colons;
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("AA");
  EXPECT_EQ(normalizeCertFingerprint(colons), lower);
  EXPECT_EQ(normalizeCertFingerprint(std::string(63, 'a')), "");
  EXPECT_EQ(normalizeCertFingerprint(std::string(64, 'g')), "");
}

}  // namespace
}  // namespace halvit
