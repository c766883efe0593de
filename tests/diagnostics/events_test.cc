#include "diagnostics/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/cert_pin_store.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "diagnostics/server_clock.h"
#include "support/test_https_server.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::RecordedRequest;
using test::TestHttpsServer;

constexpr char kLogPath[] = "/api/client-log";

// Every upload entry the server received, in arrival order.
std::vector<json> uploadedEntries(const TestHttpsServer& server) {
  std::vector<json> out;
  for (const auto& r : server.requests(kLogPath)) {
    const json batch = json::parse(r.body);
    for (const auto& e : batch.at("entries")) out.push_back(e);
  }
  return out;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class EventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logs_ = new testing::LogCapture("events"); }
  static void TearDownTestSuite() {
    delete logs_;
    logs_ = nullptr;
  }
  void SetUp() override {
    setCertPinStore(std::make_shared<MemoryCertPinStore>());
    clearEventQueueForTest();
    server_.on(kLogPath, test::reply(200, "{}"));
  }
  void TearDown() override {
    stopEventUpload();
    clearEventQueueForTest();
  }
  static testing::LogCapture* logs_;
  TestHttpsServer server_;
};
testing::LogCapture* EventsTest::logs_ = nullptr;

TEST_F(EventsTest, EntryCarriesSortedKeysBothTimesAndTheCallersLevelWord) {
  TestHttpsServer clockServer;
  clockServer.on("/api/server-time", [](const RecordedRequest&) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return test::reply(200, "{\"serverTime\":" + std::to_string(now + 60000) + "}");
  });
  ASSERT_TRUE(ServerClock::syncOnce(clockServer.baseUrl(), 1));

  emitEvent("capture.fallback", "capture", "warning", "fell back to x11 \xC3\xA9",
            json{{"zeta", 1}, {"alpha", json{{"b", 2}, {"a", 1}}}}, "stream-1", "client-9");
  startEventUpload(server_.baseUrl());
  ASSERT_TRUE(server_.waitForRequests(1, 5s, kLogPath));
  const auto req = server_.requests(kLogPath).at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.headerCount("Content-Type"), 1u);
  EXPECT_EQ(req.header("Content-Type"), "application/json");

  // Compact, keys in byte order at every level, raw UTF-8.
  const std::string prefix =
      "{\"entries\":[{\"cat\":\"capture\",\"clientId\":\"client-9\",\"fields\":{\"alpha\":{\"a\":1,"
      "\"b\":2},\"zeta\":1},\"kind\":\"capture.fallback\",\"level\":\"warning\",\"msg\":\"fell "
      "back to x11 \xC3\xA9\",\"source\":\"feedlink-client\",\"streamId\":\"stream-1\",\"ts\":";
  EXPECT_EQ(req.body.substr(0, prefix.size()), prefix);
  const json e = json::parse(req.body).at("entries").at(0);
  EXPECT_EQ(e.at("v"), 1);
  EXPECT_EQ(e.at("ts").get<std::int64_t>() - e.at("ts_local").get<std::int64_t>(),
            ServerClock::offsetMs());
  EXPECT_GT(ServerClock::offsetMs(), 59000);
}

TEST_F(EventsTest, OptionalKeysAreLeftOutWhenEmpty) {
  struct Case {
    json fields;
    bool hasFields;
  } cases[] = {{json::array({1, 2}), false},
               {json::object(), false},
               {json(nullptr), false},
               {json{{"n", 1}}, true}};
  for (const auto& c : cases) emitEvent("k", "", "info", "m", c.fields, "", "");
  emitEventNoFields("", "cat", "error", "no fields", "", "c");
  emitInfoEvent("kind.info", "cat", "informed", "s", "");
  startEventUpload(server_.baseUrl());
  ASSERT_TRUE(waitUntil([&] { return uploadedEntries(server_).size() == 6; }));
  const auto entries = uploadedEntries(server_);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].contains("fields"), cases[i].hasFields) << i;
    EXPECT_FALSE(entries[i].contains("cat"));
    EXPECT_FALSE(entries[i].contains("streamId"));
    EXPECT_FALSE(entries[i].contains("clientId"));
  }
  EXPECT_FALSE(entries[4].contains("kind"));
  EXPECT_EQ(entries[4].at("level"), "error");
  EXPECT_EQ(entries[4].at("clientId"), "c");
  EXPECT_EQ(entries[5].at("level"), "info");
  EXPECT_EQ(entries[5].at("streamId"), "s");
  EXPECT_FALSE(entries[5].contains("fields"));
}

TEST_F(EventsTest, LocalRecordNormalisesTheLevelAndHonoursTheMinimum) {
  emitEvent("t.debug", "test", "debug", "quiet detail", json{{"x", 1}}, "", "");
  emitEvent("t.warning", "test", "warning", "loud", json::array({1}), "", "");
  emitEvent("t.fields", "test", "info", "with fields", json{{"x", 1}}, "st", "");
  const auto warn = logs_->waitForLines("{t.warning}");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(" W [halvit]"), std::string::npos) << warn[0];
  EXPECT_TRUE(logs_->settledLines("{t.debug}").empty());

  json warnRecord, fieldsRecord;
  for (const auto& l : logs_->eventLines()) {
    const json r = json::parse(l);
    if (r.value("kind", "") == "t.warning") warnRecord = r;
    if (r.value("kind", "") == "t.fields") fieldsRecord = r;
  }
  EXPECT_EQ(warnRecord.at("level"), "warn");
  EXPECT_FALSE(warnRecord.contains("fields"));
  EXPECT_FALSE(warnRecord.contains("streamId"));
  EXPECT_EQ(fieldsRecord.at("fields"), json({{"x", 1}}));
  EXPECT_EQ(fieldsRecord.at("streamId"), "st");

  // The upload takes all three, the caller's level words unchanged.
  startEventUpload(server_.baseUrl());
  ASSERT_TRUE(waitUntil([&] { return uploadedEntries(server_).size() == 3; }));
  const auto entries = uploadedEntries(server_);
  EXPECT_EQ(entries[0].at("level"), "debug");
  EXPECT_EQ(entries[1].at("level"), "warning");
}

TEST_F(EventsTest, FullQueueDropsTheOldestAndBatchesKeepQueueOrder) {
  for (int i = 0; i < 5001; ++i) emitEventNoFields("t.n", "test", "trace", std::to_string(i), "", "");
  EXPECT_EQ(queuedEventCount(), kEventQueueCapacity);
  startEventUpload(server_.baseUrl());
  ASSERT_TRUE(waitUntil([&] { return uploadedEntries(server_).size() == 5000; }, 20s));
  const auto reqs = server_.requests(kLogPath);
  const auto first = json::parse(reqs.at(0).body).at("entries");
  ASSERT_EQ(first.size(), kEventBatchSize);
  EXPECT_EQ(first.at(0).at("msg"), "1");
  EXPECT_EQ(first.at(199).at("msg"), "200");
  for (const auto& r : reqs) EXPECT_LE(json::parse(r.body).at("entries").size(), kEventBatchSize);
  const auto entries = uploadedEntries(server_);
  for (std::size_t i = 0; i < entries.size(); ++i)
    ASSERT_EQ(entries[i].at("msg"), std::to_string(i + 1)) << i;
}

TEST_F(EventsTest, EntriesFromManyThreadsKeepEachThreadsOrder) {
  startEventUpload(server_.baseUrl());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 150; ++i)
        emitEventNoFields("t.mt", "test", "trace", std::to_string(i), std::to_string(t), "");
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(waitUntil([&] { return uploadedEntries(server_).size() == 600; }));
  int next[4] = {0, 0, 0, 0};
  for (const auto& e : uploadedEntries(server_)) {
    const int t = std::stoi(e.at("streamId").get<std::string>());
    EXPECT_EQ(e.at("msg"), std::to_string(next[t]++));
  }
}

TEST_F(EventsTest, EmptyBaseUrlDiscardsAndASecondStartRedirects) {
  startEventUpload("");
  for (int i = 0; i < 3; ++i) emitInfoEvent("t.lost", "test", "lost", "", "");
  ASSERT_TRUE(waitUntil([] { return queuedEventCount() == 0; }));
  TestHttpsServer second;
  second.on(kLogPath, test::reply(200, "{}"));
  startEventUpload(second.baseUrl());
  emitInfoEvent("t.kept", "test", "kept", "", "");
  ASSERT_TRUE(waitUntil([&] { return uploadedEntries(second).size() == 1; }));
  EXPECT_EQ(uploadedEntries(second)[0].at("kind"), "t.kept");
  EXPECT_TRUE(server_.requests().empty());
}

// Events emitted while one wall is in use go to it, also those still queued
// when another is set: the wall set since gets only its own.
TEST_F(EventsTest, EventsQueuedForOneWallGoToThatWallAfterASwitch) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.on(kLogPath, [released](const RecordedRequest&) {
    released.wait();  // the first batch is held while more events queue up
    return test::reply(200, "{}");
  });
  TestHttpsServer next;
  next.on(kLogPath, test::reply(200, "{}"));
  startEventUpload(server_.baseUrl());
  emitInfoEvent("t.first", "test", "first", "", "");
  ASSERT_TRUE(server_.waitForRequests(1, 5s, kLogPath));
  emitInfoEvent("t.queued", "test", "queued", "", "");
  startEventUpload(next.baseUrl());
  emitInfoEvent("t.next", "test", "next", "", "");
  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return uploadedEntries(server_).size() == 2 && uploadedEntries(next).size() == 1; }))
      << uploadedEntries(server_).size() << " " << uploadedEntries(next).size();
  EXPECT_EQ(uploadedEntries(server_)[1].at("kind"), "t.queued");
  EXPECT_EQ(uploadedEntries(next)[0].at("kind"), "t.next");
}

TEST_F(EventsTest, FailedBatchesAreSentOnceAndDropped) {
  server_.on(kLogPath, test::reply(503, "busy"));
  startEventUpload(server_.baseUrl());
  emitInfoEvent("t.a", "test", "a", "", "");
  ASSERT_TRUE(server_.waitForRequests(1, 5s, kLogPath));
  emitInfoEvent("t.b", "test", "b", "", "");
  ASSERT_TRUE(server_.waitForRequests(2, 5s, kLogPath));
  std::this_thread::sleep_for(300ms);
  const auto entries = uploadedEntries(server_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("kind"), "t.a");
  EXPECT_EQ(entries[1].at("kind"), "t.b");
  EXPECT_EQ(queuedEventCount(), 0u);

  // A wall that is down: the batch is tried once and gone.
  startEventUpload("https://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
  emitInfoEvent("t.c", "test", "c", "", "");
  ASSERT_TRUE(waitUntil([] { return queuedEventCount() == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queuedEventCount(), 0u);
}

// Last in this process: a stop switches the HTTPS client into its
// shutting-down mode for good.
TEST_F(EventsTest, StopSendsAtMostOneMoreBatchAndAStartResendsTheRest) {
  stopEventUpload();  // without a start: nothing to stop
  TestHttpsServer slow;
  slow.on(kLogPath, test::reply(200, "{}", 10000));
  startEventUpload(slow.baseUrl());
  emitInfoEvent("t.first", "test", "first", "", "");
  ASSERT_TRUE(slow.waitForRequests(1, 5s, kLogPath));  // the thread now waits for the answer
  for (int i = 0; i < 450; ++i) emitEventNoFields("t.n", "test", "trace", std::to_string(i), "", "");
  stopEventUpload();

  // The server records a request on its own thread, which on a busy machine
  // can come after the client has given up waiting for the answer.
  ASSERT_TRUE(slow.waitForRequests(2, 5s, kLogPath));
  const auto sent = slow.requests(kLogPath);
  ASSERT_EQ(sent.size(), 2u);
  const auto last = json::parse(sent[1].body).at("entries");
  ASSERT_EQ(last.size(), kEventBatchSize);
  EXPECT_EQ(last.at(0).at("msg"), "0");
  EXPECT_EQ(queuedEventCount(), 250u);

  // The rest was emitted for the slow server: it goes there, also after
  // another start.
  slow.on(kLogPath, test::reply(200, "{}"));
  startEventUpload(slow.baseUrl());
  ASSERT_TRUE(waitUntil([&] { return uploadedEntries(slow).size() == 1 + 200 + 250; }));
  const auto resent = uploadedEntries(slow);
  EXPECT_EQ(resent.at(201).at("msg"), "200");
  EXPECT_EQ(resent.back().at("msg"), "449");
  EXPECT_TRUE(server_.requests(kLogPath).empty());
}

}  // namespace
}  // namespace halvit
