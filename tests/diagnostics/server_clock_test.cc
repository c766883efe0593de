/*
 * Tests the choice of the best time sample, the parsing of the server's answer, and the
 * process-wide clock that syncs to a server over HTTPS. Most tests register a handler on a
 * loopback server that stamps its answer with our own time plus a chosen lead, so the offset to
 * expect is known in advance. Results are read back through the static accessors of ServerClock
 * and through its log lines. Because that clock is static state, the fixture resets it before and
 * after each test. The log capture lives for the whole suite, which is why several tests count
 * lines relative to an earlier count.
 */
#include "diagnostics/server_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>

#include "diagnostics/cert_pin_store.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/test_https_server.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::TestHttpsServer;

// System-clock milliseconds since the epoch, the form in which the handlers send serverTime.
// Server and client run on the same machine, so the lead a handler adds is the true offset.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A server-time endpoint whose clock runs `aheadMs` in front of ours.
TestHttpsServer::Handler clockAhead(std::int64_t aheadMs, int delayMs = 0) {
  // Captures by value, so the handler stays usable after clockAhead returns. The time is read anew
  // for each request and before the delay: with a lead of 2500, a request handled at 1000000 is
  // answered with 1002500, however long the reply is then held.
  return [=](const RecordedRequest&) {
    return test::reply(200, "{\"serverTime\":" + std::to_string(nowMs() + aheadMs) + "}", delayMs);
  };
}

// Gives each test a freshly reset clock and an empty certificate pin store. Resetting on both
// sides keeps an offset from leaking in from, or out to, tests that use the same static clock.
class ServerClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logs_ = new testing::LogCapture("server-clock"); }
  static void TearDownTestSuite() {
    delete logs_;
    logs_ = nullptr;
  }
  void SetUp() override {
    // A new store for each test, so that pins recorded for one test's server cannot affect the
    // next one.
    setCertPinStore(std::make_shared<MemoryCertPinStore>());
    ServerClock::resetForTest();
  }
  void TearDown() override { ServerClock::resetForTest(); }
  // Static because gtest builds a new fixture object for each test while the capture spans the
  // suite. SetUpTestSuite allocates it and TearDownTestSuite deletes it.
  static testing::LogCapture* logs_;
};
testing::LogCapture* ServerClockTest::logs_ = nullptr;

// Feeds the samples in order, the way a sync would meet them. Index 0 wins against no sample,
// index 1 wins with 12 against 40, index 2 ties at 12 and must not replace it, and 90 and 15 lose.
TEST(ServerClockSamples, ShortestRoundTripWinsAndTheEarlierOnATie) {
  const std::int64_t rtts[] = {40, 12, 12, 90, 15};
  std::optional<ServerTimeSample> best;
  int bestIndex = -1;
  for (int i = 0; i < 5; ++i) {
    // The offset encodes the index (index 1 gives 100), so the last check shows that the offset
    // kept belongs to the winning round trip.
    const ServerTimeSample s{rtts[i], i * 100};
    if (isBetterSample(s, best)) {
      best = s;
      bestIndex = i;
    }
  }
  EXPECT_EQ(bestIndex, 1);
  EXPECT_EQ(best->offsetMs, 100);
}

// A body counts only if it is an object with a numeric serverTime. A fraction is cut off, not
// rounded (.9 still gives ...123), and 0 is the lowest value accepted here. 9223372036854775807
// fits a signed 64-bit integer and is still refused, so the upper limit is one of plausibility,
// not just of the type.
TEST(ServerClockParse, AcceptsPlausibleTimesOnly) {
  struct Case {
    std::string body;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"{\"serverTime\":1765000000123}", 1765000000123},
      {"{\"serverTime\":1765000000123.9,\"x\":[1]}", 1765000000123},
      {"{\"serverTime\":0}", 0},
      {"{\"serverTime\":\"1765000000123\"}", std::nullopt},
      {"{\"serverTime\":null}", std::nullopt},
      {"{\"serverTime\":true}", std::nullopt},
      {"{\"serverTime\":18446744073709551615}", std::nullopt},
      {"{\"serverTime\":9223372036854775807}", std::nullopt},
      {"{\"serverTime\":-9223372036854775808}", std::nullopt},
      {"{\"serverTime\":-5}", std::nullopt},
      {"{\"serverTime\":1e300}", std::nullopt},
      {"{\"serverTime\":99999999999999999999999999}", std::nullopt},
      {"{\"time\":1765000000123}", std::nullopt},
      {"[1765000000123]", std::nullopt},
      {"1765000000123", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseServerTime(c.body), c.ms) << c.body;
}

TEST_F(ServerClockTest, OffsetComesFromTheShortestRoundTrip) {
  // Each answer is stamped on arrival; the quick third answer carries the
  // offset the sync must keep.
  TestHttpsServer server;
  // Atomic because the handler runs while this thread is waiting inside syncOnce.
  std::atomic<int> n{0};
  // Delay and lead are paired by index. Only the third answer is quick, and the nearest other
  // lead, 40000, is 37.5 s away from 2500, so keeping a wrong sample cannot slip through the
  // tolerance below.
  const int delays[] = {250, 200, 10, 300, 150};
  const std::int64_t aheads[] = {-90000, -50000, 2500, 40000, 70000};
  server.on("/api/server-time", [&](const RecordedRequest& r) {
    const int i = n++ % 5;
    return clockAhead(aheads[i], delays[i])(r);
  });
  EXPECT_TRUE(ServerClock::syncOnce(server.baseUrl(), 5));
  EXPECT_EQ(n.load(), 5);
  // The answer is stamped when the request arrives, before the round trip's
  // midpoint by up to half of it.
  const auto line = logs_->waitForLines("[clock] synced to Halvit Deck System: offset=");
  ASSERT_EQ(line.size(), 1u);
  std::smatch m;
  // The sign is optional for the offset only, and the trailing $ requires the rtt to end the line.
  ASSERT_TRUE(std::regex_search(line[0], m, std::regex("offset=(-?\\d+)ms rtt=(\\d+)ms$")))
      << line[0];
  const std::int64_t offset = std::stoll(m[1]), rtt = std::stoll(m[2]);
  EXPECT_EQ(offset, ServerClock::offsetMs());
  // The next shortest delay is 150 ms, so an rtt below that can only come from the answer held for
  // 10 ms.
  EXPECT_LT(rtt, 150);
  // With an rtt of 14 and the request arriving after 2 ms, the stamp lies 5 ms before the midpoint
  // and the offset comes out as 2495. The limit is then 14 / 2 + 2 = 9 ms, the extra 2 ms being
  // for rounding.
  EXPECT_LE(std::llabs(offset - 2500), rtt / 2 + 2);
  EXPECT_TRUE(ServerClock::synced());
}

TEST_F(ServerClockTest, NegativeOffsetIsLoggedWithItsSign) {
  TestHttpsServer server;
  server.on("/api/server-time", clockAhead(-7000));
  EXPECT_TRUE(ServerClock::syncOnce(server.baseUrl(), 1));
  // An early stamp pushes the offset further below -7000, so only the upper side needs a limit.
  EXPECT_LT(ServerClock::offsetMs(), -6900);
  EXPECT_EQ(logs_->waitForLines("synced to Halvit Deck System: offset=-").size(), 1u);
}

// A round in which no answer yields a sample must leave the clock as it was. The first bad answer
// carries a numeric time but has status 500, so the status has to be checked as well as the body.
TEST_F(ServerClockTest, BadAnswersCountAsNoSampleAndKeepTheLastOffset) {
  TestHttpsServer server;
  server.on("/api/server-time", clockAhead(5000));
  ASSERT_TRUE(ServerClock::syncOnce(server.baseUrl(), 2));
  // Kept exactly, since the later comparison is for equality: a failed round may not shift the
  // offset even by a millisecond.
  const std::int64_t good = ServerClock::offsetMs();
  ASSERT_GT(good, 4900);

  std::atomic<int> i{0};
  const ScriptedResponse bad[] = {
      test::reply(500, "{\"serverTime\":1}"),
      test::reply(200, "{\"serverTime\":\"soon\"}"),
      test::reply(200, "{\"serverTime\":1e308}"),
      test::reply(200, "{\"serverTime\":18446744073709551615}"),
      test::reply(200, "<html>"),
  };
  // Registering the path again swaps in the bad answers. The counter reaching 5 shows that each of
  // them was served once.
  server.on("/api/server-time", [&](const RecordedRequest&) { return bad[i++ % 5]; });
  const auto before = logs_->settledLines("server-time sync failed (no sample)").size();
  EXPECT_TRUE(ServerClock::syncOnce(server.baseUrl(), 5));  // an earlier sync succeeded
  EXPECT_EQ(i.load(), 5);
  EXPECT_EQ(ServerClock::offsetMs(), good);
  EXPECT_EQ(logs_->waitForLines("[clock] server-time sync failed (no sample)", before + 1).size(),
            before + 1);
}

// Both calls must return false without touching the network, and the offset stays at the 0 that
// the reset left.
TEST_F(ServerClockTest, EmptyUrlOrNoSamplesMakesNoRequest) {
  TestHttpsServer server;
  server.on("/api/server-time", clockAhead(1000));
  EXPECT_FALSE(ServerClock::syncOnce("", 5));
  EXPECT_FALSE(ServerClock::syncOnce(server.baseUrl(), 0));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(ServerClock::offsetMs(), 0);
}

TEST_F(ServerClockTest, UnreachableServerStillStartsTheResyncThread) {
  // Nothing listens on this port, so each sync fails to connect and gives no sample.
  const std::string url = "https://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
  const auto before = logs_->settledLines("server-time sync failed (no sample)").size();
  // The first sync happens inside the call, so its failure is already logged on return. False
  // reports that failed sync, not a failure to start the thread.
  EXPECT_FALSE(ServerClock::startWithIntervalMs(url, 100, 1));
  EXPECT_EQ(logs_->settledLines("server-time sync failed (no sample)").size(), before + 1);
  // The thread retries after the interval.
  EXPECT_GE(logs_->waitForLines("server-time sync failed (no sample)", before + 3).size(),
            before + 3);
  ServerClock::stop();
  EXPECT_FALSE(ServerClock::synced());
}

TEST_F(ServerClockTest, ResyncsEveryIntervalUntilStoppedAndStartsAgain) {
  ServerClock::stop();  // without a start: returns at once
  TestHttpsServer server;
  std::atomic<std::int64_t> ahead{3000};
  // Builds the handler anew for each request so that it picks up the current value of `ahead`;
  // passing clockAhead(ahead) directly would fix the lead at 3000.
  server.on("/api/server-time", [&](const RecordedRequest& r) { return clockAhead(ahead)(r); });
  ASSERT_TRUE(ServerClock::startWithIntervalMs(server.baseUrl(), 150, 2));
  EXPECT_NEAR(static_cast<double>(ServerClock::offsetMs()), 3000, 100);

  // The server's clock jumps; a re-sync picks it up without another start.
  ahead = -4000;
  // Polls instead of sleeping a fixed time. Three seconds leave room for about 20 intervals of 150
  // ms before the check below fails.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (ServerClock::offsetMs() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_NEAR(static_cast<double>(ServerClock::offsetMs()), -4000, 100);

  // A second start while running keeps the running thread's settings.
  TestHttpsServer other;
  other.on("/api/server-time", clockAhead(9000));
  // The second start still does its own first sync, one sample against `other`, which is the
  // single request counted below. Later requests keep going to the first server.
  EXPECT_TRUE(ServerClock::startWithIntervalMs(other.baseUrl(), 150, 1));
  ASSERT_TRUE(server.waitForRequests(server.requests().size() + 2, 3s));
  EXPECT_EQ(other.requests().size(), 1u);

  ServerClock::stop();
  // Counted after stop has returned. The 400 ms wait covers more than two intervals, so a thread
  // still running would show up as a further request.
  const auto afterStop = server.requests().size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server.requests().size(), afterStop);

  // start, stop, start: a fresh thread with the new settings.
  EXPECT_TRUE(ServerClock::startWithIntervalMs(other.baseUrl(), 150, 1));
  // One request came from the ignored start and one comes from this start's own sync, so reaching
  // four takes two re-syncs by the new thread.
  EXPECT_TRUE(other.waitForRequests(4, 3s));
  EXPECT_EQ(server.requests().size(), afterStop);
  EXPECT_NEAR(static_cast<double>(ServerClock::offsetMs()), 9000, 100);
}

// A stop must interrupt the wait, not sit it out. The 10 s limit is generous for a slow machine
// yet far below the interval, and the single request is the one made by start itself.
TEST_F(ServerClockTest, StopWakesALongIntervalAtOnce) {
  TestHttpsServer server;
  server.on("/api/server-time", clockAhead(0));
  ASSERT_TRUE(ServerClock::start(server.baseUrl(), 3600, 1));
  const auto t0 = std::chrono::steady_clock::now();
  ServerClock::stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the interval is an hour";
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ServerClockTest, OffsetIsTakenAgainstTheMidpointOfTheRoundTrip) {
  // The server holds each answer kHoldMs and stamps it with the moment halfway
  // through the hold, so the answer's time sits at the round trip's midpoint
  // up to half the network's share of it; measuring against either end of
  // the round trip would be kHoldMs / 2 off.
  constexpr int kHoldMs = 300;
  // Both signs are tried, so that an error in the direction of the midpoint correction cannot
  // cancel out.
  for (const std::int64_t ahead : {2500, -2500}) {
    TestHttpsServer server;
    server.on("/api/server-time", [=](const RecordedRequest&) {
      return test::reply(200,
                         "{\"serverTime\":" + std::to_string(nowMs() + ahead + kHoldMs / 2) + "}",
                         kHoldMs);
    });
    const std::string needle = "[clock] synced to Halvit Deck System: offset=";
    const auto before = logs_->settledLines(needle).size();
    // For a lead of 2500 and an rtt of 304 with 2 ms each way, the stamp is 2 + 2500 + 150 = 2652
    // after sending and the midpoint is at 152, which gives exactly 2500. The limit below is then
    // (304 - 300) / 2 + 3 = 5 ms.
    ASSERT_TRUE(ServerClock::syncOnce(server.baseUrl(), 1));
    const auto lines = logs_->waitForLines(needle, before + 1);
    ASSERT_EQ(lines.size(), before + 1) << ahead;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines.back(), m, std::regex("offset=(-?\\d+)ms rtt=(\\d+)ms$")))
        << lines.back();
    const std::int64_t offset = std::stoll(m[1]), rtt = std::stoll(m[2]);
    EXPECT_EQ(offset, ServerClock::offsetMs());
    // A round trip cannot be shorter than the hold. Asserted first because the limit below
    // subtracts the hold from the rtt.
    ASSERT_GE(rtt, kHoldMs);
    // Whole-millisecond readings on both sides add up to 3 ms of rounding.
    EXPECT_LE(std::llabs(offset - ahead), (rtt - kHoldMs) / 2 + 3) << "rtt " << rtt;
  }
}

}  // namespace
}  // namespace halvit
