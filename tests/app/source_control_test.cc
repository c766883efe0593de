// The commands on existing sources: stop, reconnect, rename, privacy for all
// and quality caps, on records without sessions and on sessions that were
// made but not started.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/controller_fixture.h"

namespace halvit::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test calls attached() first, plants records with insertSourceRecordForTest or sessions with
// addSession, then feeds JSON commands through send and checks the log lines, the records, the
// sessions or the published state events.
class SourceControlTest : public ControllerTest {
 protected:
  // The label is derived from the id, so "gone" becomes "L-gone", the text the reconnect test
  // looks for in the log. Records start as missing, and only the disconnected flag varies between
  // tests.
  static SavedSource record(const std::string& id, bool disconnected = false) {
    SavedSource r;
    r.streamId = id;
    r.label = "L-" + id;
    r.missing = true;
    r.disconnected = disconnected;
    return r;
  }
  // Compares whole lines, so the expected text must include the "info: " or "error: " prefix.
  bool logged(const std::string& line) {
    for (const auto& l : ui_.logs())
      if (l == line) return true;
    return false;
  }
  // Waits for a line a detached worker writes.
  bool waitLogged(const std::string& line) {
    // Gives up after 200 polls of 25 ms, about 5 seconds, and returns as soon as the line shows
    // up.
    for (int i = 0; i < 200; ++i) {
      if (logged(line)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

TEST_F(SourceControlTest, StoppingAnUnknownIdReportsItAndPublishesNothing) {
  attached();
  send(R"({"cmd":"stopSource","streamId":"nope"})");
  // The wait must come before the state check, which would otherwise pass simply because the
  // worker had not run yet.
  ASSERT_TRUE(waitLogged("error: no such source: nope"));
  EXPECT_TRUE(ui_.eventsNamed("state").empty());
}

TEST_F(SourceControlTest, StoppingARecordOnlySourceDropsItsRecord) {
  auto& c = attached();
  c.insertSourceRecordForTest(record("s1", true), "error");
  c.insertSourceRecordForTest(record("s2"));
  send(R"({"cmd":"stopSource","streamId":"s1"})");
  ASSERT_TRUE(waitLogged("info: stopped s1"));
  const auto records = c.sourceRecords();
  EXPECT_EQ(records.count("s1"), 0u);
  EXPECT_EQ(records.count("s2"), 1u);
  // The inactive reason must go with the record, or a stale entry would remain for an id that no
  // longer exists.
  EXPECT_EQ(c.inactiveReasons().count("s1"), 0u);
}

TEST_F(SourceControlTest, StopAllCountsSessionsAndRecordsOnce) {
  auto& c = attached();
  send(R"({"cmd":"stopAllSources"})");
  // Waiting here also keeps the first command from seeing the sources added below.
  ASSERT_TRUE(waitLogged("info: remove all: no sources"));

  c.insertSourceRecordForTest(record("a"));
  c.insertSourceRecordForTest(record("b"));
  // "b" now has both a record and a session. Records {a, b} and sessions {b, c} make 3 distinct
  // ids, not 4.
  addSession("b");
  addSession("c");
  send(R"({"cmd":"stopAllSources"})");
  ASSERT_TRUE(waitLogged("info: removed all sources (3)"));
  EXPECT_TRUE(c.sourceRecords().empty());
  EXPECT_TRUE(c.liveStreamIds().empty());
}

TEST_F(SourceControlTest, ReconnectOnlyBringsBackASourceTheWallRemoved) {
  auto& c = attached();
  c.insertSourceRecordForTest(record("gone", true));
  c.insertSourceRecordForTest(record("waiting"));
  send(R"({"cmd":"reconnectSource","streamId":"waiting"})");
  send(R"({"cmd":"reconnectSource","streamId":"gone"})");
  send(R"({"cmd":"reconnectSource","streamId":"none"})");
  ASSERT_TRUE(waitLogged("info: reconnecting 'L-gone' - matching its capture again"));
  ASSERT_TRUE(waitLogged("error: reconnectSource: no such source: none"));
  const auto records = c.sourceRecords();
  EXPECT_FALSE(records.at("gone").disconnected);
  EXPECT_TRUE(records.at("gone").pendingConnect);
  // Reconnecting clears disconnected and sets pendingConnect, but the source stays missing at this
  // point.
  EXPECT_TRUE(records.at("gone").missing);
  EXPECT_FALSE(records.at("waiting").pendingConnect);
  for (const auto& l : ui_.logs()) EXPECT_EQ(l.find("'L-waiting'"), std::string::npos) << l;
}

TEST_F(SourceControlTest, RenameReachesRecordAndSession) {
  auto& c = attached();
  c.insertSourceRecordForTest(record("r"));
  SourceSession& live = addSession("live");
  send(R"({"cmd":"renameSource","streamId":"r","label":"Lobby"})");
  send(R"({"cmd":"renameSource","streamId":"live","label":"Stage"})");
  send(R"({"cmd":"renameSource","streamId":"x","label":"Y"})");
  // There is no wait here, so the rename must have taken effect by the time send returns.
  EXPECT_EQ(c.sourceRecords().at("r").label, "Lobby");
  EXPECT_EQ(live.options.label, "Stage");
  EXPECT_TRUE(logged("info: renamed source r -> 'Lobby'"));
  EXPECT_TRUE(logged("error: renameSource: no such source: x"));
}

// The session's state callback fires inside the sessions lock; privacy for
// all must finish and publish instead of waiting on that lock again.
TEST_F(SourceControlTest, PrivacyForAllMasksEverySessionWithoutDeadlock) {
  auto& c = attached();
  SourceSession& a = addSession("a");
  SourceSession& b = addSession("b");
  b.onStateChanged = [&c] { c.requestStatePush(); };
  // The command runs on its own thread so that this one can time out if it hangs.
  auto done = std::async(std::launch::async, [this] {
    send(R"({"cmd":"setPrivacyAll","private":true})");
  });
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "privacy for all deadlocked";
    // A plain return would hang too, because the destructor of a future from std::async blocks
    // until its task ends.
    std::abort();
  }
  EXPECT_TRUE(a.isPrivate.load());
  EXPECT_TRUE(b.isPrivate.load());
  EXPECT_TRUE(logged("info: PRIVACY ON - all sources private (mask)"));
  const auto states = ui_.waitFor("state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["privacy"], true);

  send(R"({"cmd":"setPrivacyAll","private":false})");
  EXPECT_FALSE(a.isPrivate.load());
  EXPECT_TRUE(logged("info: privacy off - all sources live"));
}

TEST_F(SourceControlTest, QualityValuesOfTheWrongTypeAreRefused) {
  attached();
  addSession("s");
  // A null error means that no particular error line is expected; such a case still has to run
  // without throwing and publish state. 1e300 and -5 are extreme but of numeric type, so they
  // belong to this group.
  const struct {
    const char* command;
    const char* error;
  } cases[] = {
      {R"({"cmd":"setQuality","streamId":"s"})", nullptr},
      {R"({"cmd":"setQuality","streamId":"s","maxBitrateKbps":"fast"})",
       "error: setQuality: maxBitrateKbps must be a number"},
      {R"({"cmd":"setQuality","streamId":"s","maxFps":[30]})",
       "error: setQuality: maxFps must be a number"},
      {R"({"cmd":"setQuality","streamId":"s","maxBitrateKbps":1e300,"maxFps":-5})", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    // Counted before sending, so events left from earlier cases cannot satisfy the check: with 2
    // already there, a third must arrive.
    const std::size_t before = ui_.eventsNamed("state").size();
    EXPECT_NO_THROW(send(k.command));
    if (k.error) {
      EXPECT_TRUE(logged(k.error));
    }
    // Whatever the keys, a live session's state is published again.
    EXPECT_GT(ui_.waitFor("state", before + 1).size(), before);
  }
}

}  // namespace
}  // namespace halvit::test
