// The wall API client against the test wall: what each call sends, and how
// each answer (accepted, refused, not JSON, wrongly typed, none) reads.
#include "wall/wall_api_client.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/server_clock.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "wall/test_wall_api.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::reply;
using test::TestWallApi;

// Runs WallApiClient over HTTPS against a TestWallApi in the same process and checks both ends:
// the requests the wall recorded and the answer struct the client returned. clientFor aims a
// client at a wall, and signedIn builds the target, with certificate and token, that a session
// check needs. The wall answers from its own state, set up through Options, unless scriptNext has
// queued an answer beforehand. An httpStatus of 0 means that no HTTP answer was had, be it for a
// lost connection or for a request the client held back.
constexpr char kClientId[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
constexpr char kLabel[] = "Quiet Falcon 3E";

class WallApiClientTest : public ::testing::Test {
 protected:
  // The pin store is set for the whole process; clearing it keeps a store left by another test
  // from deciding which certificates are accepted here.
  void SetUp() override { setCertPinStore(nullptr); }
  std::unique_ptr<WallApiClient> clientFor(const TestWallApi& wall) {
    auto c = std::make_unique<WallApiClient>(kClientId, kLabel);
    c->setEndpoint(wall.host(), wall.port());
    return c;
  }
  // The wall `c` points at, signed in with `token` over the wall's certificate.
  static WallTarget signedIn(const WallApiClient& c, const TestWallApi& wall, const std::string& token) {
    // The target is a copy taken at the client's present endpoint, so a later setEndpoint leaves
    // it pointing at the earlier wall.
    WallTarget target = c.target();
    target.pin = wall.certSha256();
    target.token = token;
    return target;
  }
  // Captures the log from the start of the test, so a count of 0 for a token covers the sign-in as
  // well as the calls after it.
  testing::LogCapture log_{"wall-api"};
};

TEST_F(WallApiClientTest, EndpointAndBaseUrl) {
  WallApiClient c(kClientId, kLabel);
  // Port 0 selects the default port 8443; any other port given here is kept as it is.
  c.setEndpoint("10.0.0.5", 0);
  EXPECT_EQ(c.baseUrl(), "https://10.0.0.5:8443");
  c.setEndpoint("10.0.0.5", 9443);
  EXPECT_EQ(c.baseUrl(), "https://10.0.0.5:9443");
  // An address already in brackets must not get a second pair.
  c.setEndpoint("[fd00::5]", 9443);
  EXPECT_EQ(c.baseUrl(), "https://[fd00::5]:9443");
  // A bare IPv6 address would otherwise swallow the port.
  c.setEndpoint("::1", 9443);
  EXPECT_EQ(c.baseUrl(), "https://[::1]:9443");
}

TEST_F(WallApiClientTest, PinSignInSendsTheIdentityAndThePinAsText) {
  TestWallApi::Options o;
  // The leading zeros matter: sent as a number, this PIN would arrive as 42.
  o.pin = "0042";
  TestWallApi wall(o);
  auto c = clientFor(wall);
  const AuthResponse r = c->authWithPin("0042");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.httpStatus, 200);
  ASSERT_EQ(wall.issuedTokens().size(), 1u);
  EXPECT_EQ(r.token, wall.issuedTokens()[0]);
  EXPECT_EQ(r.clientId, kClientId);
  EXPECT_EQ(r.clientLabel, kLabel);

  const auto req = wall.requests("/api/source-auth").at(0);
  EXPECT_EQ(req.method, "POST");
  // The body is compared as a whole string, so a change in key order or spacing fails here too,
  // not just a wrong value.
  EXPECT_EQ(req.body, std::string(R"({"clientId":")") + kClientId +
                          R"(","clientLabel":"Quiet Falcon 3E","pin":"0042"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "HalvitSourceClient/1.0");
  EXPECT_EQ(req.headerCount("Cookie"), 0u);
  EXPECT_EQ(req.headerCount("Authorization"), 0u);
}

TEST_F(WallApiClientTest, TrustedSignIn) {
  TestWallApi::Options o;
  // Without this option the wall answers a trusted sign-in with 403 and not_trusted, as the next
  // test shows.
  o.trusted = true;
  TestWallApi wall(o);
  auto c = clientFor(wall);
  const AuthResponse r = c->authTrusted();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.token.empty());
  EXPECT_EQ(wall.requests("/api/source-trusted-auth").at(0).body,
            std::string(R"({"clientId":")") + kClientId + R"(","clientLabel":"Quiet Falcon 3E"})");
}

// Every sign-in answer that is not a 200 with a token is a failure, and only
// a refusal's own texts are read.
TEST_F(WallApiClientTest, SignInRefusalsAndOddAnswers) {
  TestWallApi wall;
  auto c = clientFor(wall);

  AuthResponse r = c->authWithPin("0000");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.httpStatus, 401);
  EXPECT_EQ(r.error, "invalid_pin");
  EXPECT_EQ(r.message, "The PIN is wrong.");
  EXPECT_EQ(r.token, "");

  r = c->authTrusted();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.httpStatus, 403);
  EXPECT_EQ(r.error, "not_trusted");

  struct Case {
    test::ScriptedResponse answer;
    int status;
    const char* error;
    const char* what;
  } cases[] = {
      {reply(200, R"({"token":"","clientId":"x"})"), 200, "", "200 with an empty token"},
      {reply(200, R"({"clientId":"x"})"), 200, "", "200 without a token"},
      {reply(200, R"({"token":42})"), 200, "", "a numeric token"},
      {reply(200, "<html>sign in</html>"), 200, "", "not JSON"},
      {reply(200, R"(["token"])"), 200, "", "an array"},
      {reply(500, "Internal error"), 500, "", "a failure page"},
      {reply(401, R"({"error":7,"message":["x"]})"), 401, "", "wrongly typed texts"},
      {reply(429, R"({"error":"rate_limited","message":"Later."})"), 429, "rate_limited", "refused"},
  };
  // Success takes a 200 and a token that is a non-empty string. {"token":42} therefore keeps its
  // status of 200 but gives ok false and an empty token, and {"error":7} with a 401 gives an empty
  // error text, not "7".
  for (const auto& k : cases) {
    wall.scriptNext("/api/source-auth", k.answer);
    // 4321 is the PIN the wall itself would accept, so a failure here can come only from the
    // scripted answer.
    r = c->authWithPin("4321");
    EXPECT_FALSE(r.ok) << k.what;
    EXPECT_EQ(r.httpStatus, k.status) << k.what;
    EXPECT_EQ(r.error, k.error) << k.what;
    EXPECT_EQ(r.token, "") << k.what;
  }

  // The wall hangs up without an answer, so there is no status to report and httpStatus stays 0.
  test::ScriptedResponse drop;
  drop.dropConnection = true;
  wall.scriptNext("/api/source-trusted-auth", drop);
  r = c->authTrusted();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.httpStatus, 0);
}

TEST_F(WallApiClientTest, SessionCheckCarriesTheTokenOnlyAsTheCookie) {
  TestWallApi wall;
  auto c = clientFor(wall);
  const std::string token = c->authWithPin("4321").token;
  ASSERT_FALSE(token.empty());

  AuthResponse r = c->checkSession(signedIn(*c, wall, token));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.token, token);
  const auto req = wall.requests("/api/source-session").at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.headerCount("Cookie"), 1u);
  EXPECT_EQ(req.header("Cookie"), "halvit_session=" + token);
  EXPECT_EQ(req.headerCount("Content-Type"), 0u);

  wall.revokeToken(token);
  r = c->checkSession(signedIn(*c, wall, token));
  EXPECT_FALSE(r.ok);
  // This refusal is the wall's own, hence the 401. A token the client itself refuses to send has
  // the same error text but status 0.
  EXPECT_EQ(r.httpStatus, 401);
  EXPECT_EQ(r.error, "invalid_token");
  EXPECT_EQ(log_.count(token), 0);
}

// A request read for one wall goes to that wall, over the certificate kept
// for it, or nowhere: never to the wall set since, nor over another
// certificate at its address.
TEST_F(WallApiClientTest, ARequestGoesOnlyToTheWallAndCertificateItWasReadFor) {
  TestWallApi a;
  TestWallApi b;  // the same address and certificate, another port
  TestWallApi::Options fresh;
  fresh.freshCertificate = true;
  TestWallApi rekeyed(fresh);  // the address, another certificate
  WallApiClient c(kClientId, kLabel);
  // Moves the shared client's endpoint as a side effect; the loop below sets the endpoint again
  // for its own row, so the order in which the table is built does not matter.
  const auto readFor = [&](const TestWallApi& wall) {
    c.setEndpoint(wall.host(), wall.port());
    return signedIn(c, wall, "token-a");
  };
  const auto bare = [](WallTarget t) {
    t.pin.clear();
    return t;
  };
  // Read before the endpoint moves on, so the rows can reuse it as a request prepared for a wall
  // that may no longer be the one set.
  const WallTarget forA = readFor(a);
  const struct {
    const char* what;
    const TestWallApi* setSince;  // the endpoint set after the reading
    WallTarget wall;
    const TestWallApi* reached;  // the one wall that answers, or none
  } cases[] = {
      {"still the wall set", &a, forA, &a},
      {"another wall set since", &b, forA, nullptr},
      {"set again after another", &a, forA, &a},
      {"a certificate other than the one kept", &rekeyed,
       [&] {
         WallTarget t = readFor(rekeyed);
         // The address is that of rekeyed but the certificate that of a, so the connection has to
         // be given up before a request gets through.
         t.pin = a.certSha256();
         return t;
       }(),
       nullptr},
      {"no certificate kept", &a, bare(forA), nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    c.setEndpoint(k.setSince->host(), k.setSince->port());
    // The walls go on counting from row to row, so only the growth since this point says which of
    // them was reached.
    std::map<const TestWallApi*, std::size_t> before;
    for (const TestWallApi* w : {&a, &b, &rekeyed}) before[w] = w->requests().size();
    const AuthResponse r = c.checkSession(k.wall);
    // The 401 shows that the wall really judged the request: it never issued "token-a". A request
    // that was held back gives 0.
    EXPECT_EQ(r.httpStatus, k.reached ? 401 : 0);  // the token is none the walls issued
    for (const TestWallApi* w : {&a, &b, &rekeyed})
      EXPECT_EQ(w->requests().size(), before[w] + (w == k.reached ? 1 : 0));
    // A request without the token is held to the wall it was read for alone.
    const bool readForTheWallSet = k.setSince->port() == k.wall.port;
    // The three walls share one address, so comparing ports is enough to tell them apart. This
    // call is answered in every row but "another wall set since", including the two rows where the
    // certificate stopped the session check. It may add a request to a wall, which is why the
    // counts are taken anew for the next row.
    EXPECT_EQ(c.reserveSlot(bare(k.wall), "s-1", "screen").httpStatus != 0, readForTheWallSet);
  }
  EXPECT_EQ(log_.count("token-a"), 0);
}

// A token that could end the header or add a cookie never reaches the wire.
TEST_F(WallApiClientTest, TokenOutsideTheCookieSetIsRefusedBeforeSending) {
  TestWallApi wall;
  auto c = clientFor(wall);
  // The NUL case needs its explicit length of 3: built from the bare literal, the string would end
  // at "a" and be an ordinary token. The last entry holds bytes outside ASCII.
  for (const std::string& token : std::vector<std::string>{"abc\r\nX-Admin: 1", "abc; other=1", "a b", "a\"b", "a,b", "a\\b",
                                  std::string("a\0b", 3), "caf\xc3\xa9"}) {
    // Address and certificate are the right ones, so nothing but the token's characters can cause
    // the refusal.
    const AuthResponse r = c->checkSession(signedIn(*c, wall, token));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(r.error, "invalid_token");
  }
  EXPECT_TRUE(wall.requests("/api/source-session").empty());
  EXPECT_EQ(log_.count("X-Admin"), 0);
}

TEST_F(WallApiClientTest, JoinLongPollAnswersWhenTheWallDecides) {
  TestWallApi::Options o;
  // An undecided poll may be held this long, far beyond the 5 s allowed below, so a quick answer
  // can only come from the decision.
  o.joinHold = 20s;
  TestWallApi wall(o);
  auto c = clientFor(wall);
  const JoinRequestResponse join = c->requestJoin();
  ASSERT_TRUE(join.ok);
  EXPECT_EQ(join.httpStatus, 200);
  EXPECT_EQ(wall.requests("/api/source-request-join").at(0).body,
            std::string(R"({"clientId":")") + kClientId + R"(","clientLabel":"Quiet Falcon 3E"})");

  // launch::async forces a thread of its own. A deferred call would not start until get(), and
  // wait_for would report deferred, not timeout.
  auto poll = std::async(std::launch::async, [&] { return c->joinStatus(join.requestId); });
  // The decision must fall while the poll is being held; made earlier, it would be answered at
  // once and show nothing about waking a waiting poll.
  ASSERT_TRUE(wall.waitForRequests(2, 5s));  // the join and the held poll
  EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout) << "the poll must be held";
  const auto started = std::chrono::steady_clock::now();
  wall.decideJoin(join.requestId, "approved");
  const JoinStatus s = poll.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(s.status, "approved");
  EXPECT_EQ(s.token, wall.issuedTokens().at(0));
  EXPECT_EQ(s.clientId, kClientId);
  EXPECT_EQ(s.clientLabel, kLabel);
  // The token from an approved join has to work as a session token, just like one from a PIN
  // sign-in.
  EXPECT_TRUE(c->checkSession(signedIn(*c, wall, s.token)).ok);
}

// A poll that outlasts the default receive limit is still answered.
TEST_F(WallApiClientTest, JoinPollHeldLongerThanTheUsualReceiveLimit) {
  TestWallApi::Options o;
  // With no decision the wall answers "pending" once the hold is over. A client that gave up
  // sooner would return "error", as an unanswered poll does. The test takes at least these nine
  // seconds.
  o.joinHold = 9s;
  TestWallApi wall(o);
  auto c = clientFor(wall);
  const JoinRequestResponse join = c->requestJoin();
  ASSERT_TRUE(join.ok);
  EXPECT_EQ(c->joinStatus(join.requestId).status, "pending");
}

TEST_F(WallApiClientTest, JoinIdTravelsPercentEncodedAndIsNeverLogged) {
  TestWallApi::Options o;
  // Keeps the undecided poll short, since this test is about the id and not the waiting.
  o.joinHold = 100ms;
  TestWallApi wall(o);
  auto c = clientFor(wall);
  // Mixes characters that would change the URL's meaning (slash, question mark, percent, hash,
  // space) with the unreserved ones, which must stay as they are.
  const std::string id = "a/../b c?d=%#~x.Y_z-1";
  wall.setNextJoinRequestId(id);
  ASSERT_EQ(c->requestJoin().requestId, id);
  EXPECT_EQ(c->joinStatus(id).status, "pending");
  c->cancelJoin(id);
  EXPECT_EQ(wall.joinState(id), "canceled");
  EXPECT_EQ(c->joinStatus(id).status, "canceled");

  std::vector<std::string> targets;
  for (const auto& r : wall.requests()) targets.push_back(r.method + " " + r.target);
  // The slashes become %2F, so ".." cannot act as a path segment, and the id's own percent sign
  // becomes %25, so that decoding once gives back the exact id.
  const std::string encoded = "a%2F..%2Fb%20c%3Fd%3D%25%23~x.Y_z-1";
  // The whole list is compared, so an extra request or a changed order fails as well.
  EXPECT_EQ(targets, (std::vector<std::string>{"POST /api/source-request-join",
                                               "GET /api/source-join-status/" + encoded,
                                               "POST /api/source-join-cancel/" + encoded,
                                               "GET /api/source-join-status/" + encoded}));
  EXPECT_EQ(wall.requests().at(2).body, "");

  // A failed request's log line names the call, not the id.
  WallApiClient offline(kClientId, kLabel);
  // Nobody listens on this port, so both calls fail and write the log lines that are counted
  // below.
  offline.setEndpoint("127.0.0.1", test::unusedLoopbackPort());
  EXPECT_EQ(offline.joinStatus("secret-request-7").status, "error");
  offline.cancelJoin("secret-request-7");
  EXPECT_EQ(log_.count("/api/source-join-status/<request id> failed"), 1);
  EXPECT_EQ(log_.count("/api/source-join-cancel/<request id> failed"), 1);
  EXPECT_EQ(log_.count("secret-request-7"), 0);
}

TEST_F(WallApiClientTest, JoinAnswersReadWhateverTheStatus) {
  TestWallApi wall;
  auto c = clientFor(wall);
  // The status text counts whatever the HTTP status, so a 404 can still read as "expired"; an
  // answer without a status string reads as "error". A token is passed on only with "approved":
  // the "t" sent with "denied" is dropped. An approval with a numeric token stays "approved" with
  // an empty token, so a caller has to check both.
  struct Case {
    test::ScriptedResponse answer;
    const char* status;
    const char* token;
  } cases[] = {
      {reply(404, R"({"status":"expired"})"), "expired", ""},
      {reply(200, R"({"status":"denied","token":"t"})"), "denied", ""},
      {reply(200, R"({"status":"approved","token":"t1","clientId":"c","clientLabel":"l"})"), "approved", "t1"},
      {reply(200, R"({"status":"approved","token":5})"), "approved", ""},
      {reply(200, "pending"), "error", ""},
      {reply(200, R"({"status":3})"), "error", ""},
      {reply(502, ""), "error", ""},
  };
  for (const auto& k : cases) {
    wall.scriptNext("/api/source-join-status/", k.answer);
    const JoinStatus s = c->joinStatus("r1");
    EXPECT_EQ(s.status, k.status) << k.answer.body;
    EXPECT_EQ(s.token, k.token) << k.answer.body;
  }

  // A 200 alone is no join: the request id must be a non-empty string. The error text is filled
  // only from a JSON refusal, so the plain "busy" leaves it empty.
  const struct {
    test::ScriptedResponse answer;
    int status;
    const char* error;
  } joins[] = {
      {reply(200, R"({"requestId":""})"), 200, ""},
      {reply(200, R"({"requestId":12})"), 200, ""},
      {reply(403, R"({"error":"join_disabled","message":"Joining is off."})"), 403, "join_disabled"},
      {reply(503, "busy"), 503, ""},
  };
  for (const auto& k : joins) {
    wall.scriptNext("/api/source-request-join", k.answer);
    const JoinRequestResponse r = c->requestJoin();
    EXPECT_FALSE(r.ok) << k.answer.body;
    EXPECT_EQ(r.httpStatus, k.status);
    EXPECT_EQ(r.error, k.error);
    EXPECT_EQ(r.requestId, "");
  }
}

// The wall refuses a slot when full; the reason and retry hint let the
// caller try again, and a freed slot is then granted.
TEST_F(WallApiClientTest, SlotRefusalThenRetry) {
  TestWallApi::Options o;
  // With a single slot the second stream is refused until the first one lets go.
  o.slots = 1;
  o.retryAfterMs = 2500;
  TestWallApi wall(o);
  auto c = clientFor(wall);

  SlotReservation r = c->reserveSlot("stream-1", "screen");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(wall.requests("/api/reserve-slot").at(0).body,
            std::string(R"({"clientId":")") + kClientId + R"(","sourceType":"screen","streamId":"stream-1"})");

  r = c->reserveSlot("stream-2", "window");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.httpStatus, 409);
  EXPECT_EQ(r.reason, "slot_unavailable");
  EXPECT_EQ(r.message, "Every slot of the wall is taken.");
  EXPECT_EQ(r.retryAfterMs, 2500);

  c->releaseSlot("stream-1");
  EXPECT_EQ(wall.requests("/api/release-slot").at(0).body,
            std::string(R"({"clientId":")") + kClientId + R"(","streamId":"stream-1"})");
  // The result of releaseSlot is not looked at here, so the wall's own count has to show that the
  // slot was freed.
  EXPECT_EQ(wall.reservedSlots(), 0);
  r = c->reserveSlot("stream-2", "window");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(wall.reservedSlots(), 1);
}

TEST_F(WallApiClientTest, SlotAnswersThatAreNoGrant) {
  TestWallApi wall;
  auto c = clientFor(wall);
  // A grant needs status 200 and ok as the JSON boolean true: the string "true" fails, and so does
  // a true that comes with a 409. The reason and the retry hint are still read from a refusal,
  // where a hint of 900 is kept and the text "soon" gives 0.
  const struct {
    test::ScriptedResponse answer;
    int status;
    const char* reason;
    int retry;
  } cases[] = {
      {reply(200, "{}"), 200, "", 0},
      {reply(200, R"({"ok":"true"})"), 200, "", 0},
      {reply(200, "ok"), 200, "", 0},
      {reply(409, R"({"ok":true,"reason":"slot_unavailable","retryAfterMs":900})"), 409, "slot_unavailable", 900},
      {reply(503, R"({"ok":false,"reason":"maintenance","retryAfterMs":"soon"})"), 503, "maintenance", 0},
  };
  for (const auto& k : cases) {
    wall.scriptNext("/api/reserve-slot", k.answer);
    const SlotReservation r = c->reserveSlot("s", "camera");
    EXPECT_FALSE(r.ok) << k.answer.body;
    EXPECT_EQ(r.httpStatus, k.status) << k.answer.body;
    EXPECT_EQ(r.reason, k.reason) << k.answer.body;
    EXPECT_EQ(r.retryAfterMs, k.retry) << k.answer.body;
  }
  test::ScriptedResponse drop;
  drop.dropConnection = true;
  wall.scriptNext("/api/reserve-slot", drop);
  const SlotReservation none = c->reserveSlot("s", "camera");
  EXPECT_FALSE(none.ok);
  // The status tells a lost connection (0) from a wall that answered and refused.
  EXPECT_EQ(none.httpStatus, 0);
}

TEST_F(WallApiClientTest, ReachabilityAndClockWithAndWithoutAHost) {
  TestWallApi wall;
  // No endpoint is set on this client, so the calls must fail by themselves.
  WallApiClient none(kClientId, kLabel);
  EXPECT_FALSE(none.isReachable());
  EXPECT_FALSE(none.fetchSourceConfig().ok);
  EXPECT_FALSE(none.startClockSync());
  EXPECT_TRUE(wall.requests().empty());

  auto c = clientFor(wall);
  EXPECT_TRUE(c->isReachable());
  // isReachable asks for the source config, and an answer alone is not enough: a 503 counts as
  // unreachable.
  wall.scriptNext("/api/source-config", reply(503, ""));
  EXPECT_FALSE(c->isReachable());
  EXPECT_TRUE(c->startClockSync());
  // The five time requests have already arrived when startClockSync returns, so they can be
  // counted without a wait.
  EXPECT_EQ(wall.requests("/api/server-time").size(), 5u);
  // Stopped through a static call, the clock belongs to no single client; left running, it could
  // carry over into later tests.
  ServerClock::stop();
}

}  // namespace
}  // namespace halvit
