// Launching sources against the test wall: a start command becomes a reserved
// slot, a live stream and a "state" entry with its statistics; refusals leave
// a waiting record with its reason; replacing keeps the stream id, in place or
// by a restart; a failed switch brings the old content back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"
#include "support/loopback.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::PatternCaptures;
using test::waitUntil;
using test::ReceivedMedia;
using test::TestWall;
using test::TestWallApi;
using test::WebRtcAnswerer;

// Fixture for launch tests. Each test creates its own TestWallApi, which answers the slot requests
// over HTTP, while wall_ takes the signaling connections and answerer_ receives the media sent to
// it. Commands go in through sendJson, and results are read from the logs and "state" events
// collected in ui_ and from the controller's source records.
class SourceLaunchTest : public test::ControllerTest {
 protected:
  // A controller pointed at the test wall's API, with the wall's signaling
  // and a loopback-only ICE configuration already known.
  AppController& onWall(int apiPort) {
    auto& c = make(fixedServices(), "127.0.0.1", apiPort);
    c.setSourceConfig(test::loopbackWallConfig(wall_.port()));
    c.attachUi(ui_.sender());
    return c;
  }

  // Matches the whole line, with its "info: " or "error: " prefix. Logs pile up until ui_.clear(),
  // so a line from an earlier step satisfies the wait at once; tests that expect the same line
  // twice must clear in between.
  bool waitForLog(const std::string& line, std::chrono::milliseconds limit = 30s) {
    return waitUntil(
        [&] {
          for (const auto& l : ui_.logs())
            if (l == line) return true;
          return false;
        },
        limit);
  }
  // Looks once without waiting, so it suits only lines that must already be there when a line
  // waited for before it has arrived.
  bool logged(const std::string& line) {
    for (const auto& l : ui_.logs())
      if (l == line) return true;
    return false;
  }
  // Gives an empty string for no record and also for more than one, so it can serve as a wait
  // condition and never picks one of several at random. A record alone does not mean that the
  // source is live.
  std::string onlyStreamId() {
    const auto records = controller_->sourceRecords();
    return records.size() == 1 ? records.begin()->first : std::string();
  }
  // Publishes first so that the event reflects the present moment. It relies on the event having
  // reached ui_ when publishState returns, since back() needs at least one.
  json lastState() {
    controller_->publishState();
    return ui_.eventsNamed("state").back();
  }
  // The pointer leads into the given state, so the caller must keep that json in a variable for as
  // long as it uses the entry. Passing the result of lastState() directly would leave it dangling.
  static const json* entryOf(const json& state, const std::string& id) {
    for (const auto& e : state["sources"])
      if (e["streamId"] == id) return &e;
    return nullptr;
  }
  // Takes its argument by value because it fills it in: the command name and "audio": false
  // overwrite whatever the caller gave, while an index from the caller is kept and defaults to 0.
  void startDisplay(json extra = json::object()) {
    extra["cmd"] = "startDisplay";
    extra["index"] = extra.value("index", 0);
    extra["audio"] = false;
    sendJson(extra);
  }
  // Has the wall ask for a new offer, then waits until the answerer is connected and has at least
  // five video frames. A connection without pictures is not enough.
  bool streaming(std::chrono::milliseconds limit = 30s) {
    wall_.send(R"({"type":"request_reoffer"})");
    return answerer_.waitFor([](const ReceivedMedia& m) { return m.connected && m.videoFrames >= 5; },
                             limit);
  }

  // wall_ must be declared before answerer_, which is built on it: members are constructed in this
  // order and destroyed in reverse, so the answerer goes first.
  TestWall wall_;
  WebRtcAnswerer answerer_{wall_};
};

TEST_F(SourceLaunchTest, StartDisplayBecomesAReservedSlotALiveStreamAndAStateEntry) {
  TestWallApi api;
  auto& c = onWall(api.port());
  startDisplay();
  // The record is filed before the stream runs, so its id is available early and is needed to
  // build the log line awaited next.
  ASSERT_TRUE(waitUntil([&] { return !onlyStreamId().empty(); }));
  const std::string id = onlyStreamId();
  ASSERT_TRUE(waitForLog("info: resumed 'Screen-0' (" + id + ")")) << json(ui_.logs()).dump();
  EXPECT_TRUE(logged("info: added 'Screen-0' (" + id + ")"));

  ASSERT_EQ(api.reservedSlots(), 1);
  const json reserve = json::parse(api.requests("/api/reserve-slot").at(0).body);
  EXPECT_EQ(reserve["streamId"], id);
  EXPECT_EQ(reserve["sourceType"], "screen");
  EXPECT_EQ(reserve["clientId"], "client-1");

  ASSERT_TRUE(streaming()) << "the wall decodes the display";
  // The statistics step of the preview loop, once a second.
  for (int i = 0; i < 4; ++i) {
    // Each pass waits slightly more than a second between ticks, so that the frame and bitrate
    // figures checked below have several intervals behind them.
    c.withSource(id, [](SourceSession& s) { s.transport->tick(); });
    std::this_thread::sleep_for(1100ms);
  }
  // A starved capture may read as stalled for a while on a busy machine.
  for (int i = 0; i < 15; ++i) {
    // Allows up to 15 further ticks, leaving as soon as the content reads "live". If it never
    // does, nothing fails here; the contentState check further down reports it.
    const json now = lastState();
    const json* entry = entryOf(now, id);
    if (entry && (*entry)["contentState"] == "live") break;
    c.withSource(id, [](SourceSession& s) { s.transport->tick(); });
    std::this_thread::sleep_for(1100ms);
  }
  const json state = lastState();
  const json* e = entryOf(state, id);
  ASSERT_NE(e, nullptr) << state.dump();
  // Pins the number of fields in a source entry: adding or dropping one in the "state" event means
  // changing this count too.
  EXPECT_EQ(e->size(), 43u);
  EXPECT_EQ((*e)["wall"], state["wall"]) << "streams to the wall in use";
  EXPECT_EQ((*e)["label"], "Screen-0");
  EXPECT_EQ((*e)["kind"], "display");
  EXPECT_EQ((*e)["sourceKey"], "display:0");
  EXPECT_EQ((*e)["codec"], "vp8");
  EXPECT_EQ((*e)["encoder"], "auto");
  EXPECT_EQ((*e)["connected"], true);
  EXPECT_EQ((*e)["missing"], false);
  EXPECT_EQ((*e)["pending"], false);
  EXPECT_GT((*e)["width"].get<int>(), 0);
  EXPECT_GT((*e)["encodeWidth"].get<int>(), 0);
  EXPECT_GT((*e)["capturedFps"].get<int>(), 0);
  EXPECT_GT((*e)["encodeFps"].get<int>(), 0);
  EXPECT_GT((*e)["sendKbps"].get<int>(), 0);
  EXPECT_NE((*e)["encoderName"], "");
  EXPECT_EQ((*e)["contentState"], "live");
  EXPECT_GT((*e)["contentSince"].get<std::int64_t>(), 1700000000000);
  EXPECT_EQ((*e)["audioInputs"], json::array());
  EXPECT_EQ(state["halvit"]["online"], true);

  const SavedSource record = c.sourceRecords().at(id);
  EXPECT_FALSE(record.missing);
  EXPECT_FALSE(record.pendingConnect);
  EXPECT_EQ(record.displayName, "Screen-0");
  // The saved list is looked up by the wall's host and port. It must hold the source while the
  // controller still runs, and without the clean marker, which belongs to an orderly exit.
  const SavedSystem saved = loadSavedSystem(addressScope("127.0.0.1", api.port()));
  ASSERT_EQ(saved.entries.size(), 1u);
  EXPECT_EQ(saved.entries[0].streamId, id);
  EXPECT_FALSE(saved.entries[0].missing);
  EXPECT_FALSE(saved.cleanShutdown);
  EXPECT_EQ(saved.hostHint, "127.0.0.1:" + std::to_string(api.port()));
}

// A start the wall does not take leaves a saved record that waits, with the
// reason the "state" event shows.
TEST_F(SourceLaunchTest, RefusedStartsWaitWithTheirReason) {
  PatternCaptures patterns;
  // The reason in the body outranks the status: a 503 with "slot_unavailable" counts as a full
  // wall just like a 409, whereas a 502 with another reason is merely "unanswered". That value
  // stays internal, and the page gets an empty reason for it. An empty tail means the log line
  // ends after "waiting to connect".
  const struct {
    const char* name;
    bool answers;
    test::ScriptedResponse answer;
    const char* reason;
    const char* tail;
    const char* shown;  // the reason the page reads: a server error reads as waiting
  } cases[] = {
      {"wall full", true,
       test::reply(409, R"({"ok":false,"reason":"slot_unavailable","message":"full"})"), "noslot",
       "no renderer slot available (wall full)", "noslot"},
      {"wall full, said with a server error", true,
       test::reply(503, R"({"ok":false,"reason":"slot_unavailable"})"), "noslot",
       "no renderer slot available (wall full)", "noslot"},
      {"other refusal", true, test::reply(403, R"({"ok":false,"reason":"not_allowed"})"), "error", "", "error"},
      {"server error", true, test::reply(500, "Internal Server Error"), "unanswered", "", ""},
      {"server error with a reason of its own", true, test::reply(502, R"({"ok":false,"reason":"upstream"})"),
       "unanswered", "", ""},
      {"no answer", false, {}, "offline", "Halvit Deck System offline; will connect when reachable", "offline"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh API for each case keeps a scripted answer from carrying over into the next one.
    TestWallApi api;
    if (k.answers) api.scriptAlways("/api/reserve-slot", k.answer);
    // For the case without an answer the controller is pointed at a port where nothing listens,
    // although the API object still exists.
    const int port = k.answers ? api.port() : test::unusedLoopbackPort();
    ui_.clear();
    auto& c = onWall(port);
    startDisplay({{"label", "Left"}});
    // Only a wall that says it is full is called full.
    ASSERT_TRUE(waitForLog(std::string("info: 'Left' waiting to connect") + (*k.tail ? " - " : "") + k.tail))
        << json(ui_.logs()).dump();
    const std::string id = onlyStreamId();
    EXPECT_EQ(c.inactiveReasons().at(id), k.reason);
    EXPECT_TRUE(c.liveStreamIds().empty());
    // Reachable means that some HTTP answer came, even a 500; only the case without an answer
    // leaves the wall unreachable.
    EXPECT_EQ(c.wallReachable(), k.answers);
    const json state = lastState();
    const json* e = entryOf(state, id);
    ASSERT_NE(e, nullptr);
    // Compares with k.shown and not k.reason, because the two differ for server errors:
    // "unanswered" inside, empty in the event.
    EXPECT_EQ((*e)["reason"], k.shown);
    EXPECT_EQ((*e)["missing"], true);
    EXPECT_EQ((*e)["pending"], true);
    EXPECT_EQ((*e)["searching"], true);
    EXPECT_EQ((*e)["connected"], false);
    const SavedSystem saved = loadSavedSystem(addressScope("127.0.0.1", port));
    ASSERT_EQ(saved.entries.size(), 1u);
    EXPECT_TRUE(saved.entries[0].missing);
    EXPECT_TRUE(saved.entries[0].pendingConnect);
    // The controller is ended before the sessions file is removed, so that it cannot write the
    // file again. Without the removal a waiting record could be loaded in a later case, and
    // onlyStreamId would then find two records and return nothing.
    controller_->shutdown();
    controller_.reset();
    std::filesystem::remove(sessionsFilePath());
  }
}

// The new start names neither codec nor encoder, so nothing forces a restart. The single slot
// request, the single connection and the unchanged creation time together show that the stream was
// kept, while the record takes over the new display index.
TEST_F(SourceLaunchTest, ReplacingWithTheSameCodecSwitchesInPlace) {
  PatternCaptures patterns;
  TestWallApi api;
  auto& c = onWall(api.port());
  startDisplay({{"label", "First"}});
  ASSERT_TRUE(waitUntil([&] { return c.liveStreamIds().size() == 1; }));
  const std::string id = onlyStreamId();
  const std::int64_t created = c.sourceRecords().at(id).createdAt;
  ASSERT_TRUE(streaming());

  startDisplay({{"index", 1}, {"label", "Second"}, {"replaceStreamId", id}});
  ASSERT_TRUE(waitForLog("info: replaced source in place: 'Second' (kept on wall)"));
  EXPECT_EQ(c.liveStreamIds(), std::vector<std::string>{id});
  EXPECT_EQ(c.sourceRecords().size(), 1u);
  EXPECT_EQ(c.sourceRecords().at(id).displayIndex, 1);
  EXPECT_EQ(c.sourceRecords().at(id).createdAt, created);
  EXPECT_EQ(api.requests("/api/reserve-slot").size(), 1u) << "the slot is kept";
  // The slot and connection stay, so the wall learns of the new label through a rename message.
  ASSERT_TRUE(wall_.waitForMessages("rename_stream", 1, 5s));
  EXPECT_NE(wall_.messagesOfType("rename_stream").back().find("Second"), std::string::npos);
  EXPECT_EQ(wall_.connectionCount(), 1u) << "the transport is kept";
}

TEST_F(SourceLaunchTest, ReplacingWithAnotherCodecOrEncoderRestartsUnderTheSameId) {
  PatternCaptures patterns;
  TestWallApi api;
  auto& c = onWall(api.port());
  startDisplay({{"label", "Cam"}});
  ASSERT_TRUE(waitUntil([&] { return c.liveStreamIds().size() == 1; }));
  const std::string id = onlyStreamId();

  // The cases build on each other, so their order matters: vp8/auto becomes vp9/auto, then
  // vp9/software, then vp8/auto again. They also show that names are accepted in any of the cases
  // used ("VP9", "Software") and stored in lower case, and that an empty string selects the
  // default instead of keeping the current value.
  const struct {
    json request;
    const char* changes;
    const char* codec;
  } cases[] = {
      {{{"codec", "VP9"}}, "codec (vp8 -> vp9)", "vp9"},
      {{{"codec", "vp9"}, {"encoder", "Software"}}, "encoder (auto -> software)", "vp9"},
      {{{"codec", ""}, {"encoder", ""}}, "codec (vp9 -> vp8) and encoder (software -> auto)", "vp8"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.changes);
    // Needed because the first two cases both end with "reconnected 'Cam' on vp9"; the old line
    // would otherwise satisfy the second wait before the restart is done.
    ui_.clear();
    json request = k.request;
    request["label"] = "Cam";
    request["replaceStreamId"] = id;
    startDisplay(request);
    ASSERT_TRUE(waitForLog(std::string("info: replace changes ") + k.changes +
                           " - reconnecting 'Cam' (same stream)"))
        << json(ui_.logs()).dump();
    ASSERT_TRUE(waitForLog(std::string("info: reconnected 'Cam' on ") + k.codec));
    EXPECT_EQ(c.liveStreamIds(), std::vector<std::string>{id});
    std::string codec;
    // Reads the codec from the running session, since the log line alone would not prove that the
    // new transport uses it.
    c.withSource(id, [&](SourceSession& s) { codec = s.config.codec; });
    EXPECT_EQ(codec, k.codec);
  }
  EXPECT_EQ(c.sourceRecords().size(), 1u);
}

// A switch whose new capture fails has already dropped the old one: the
// stream is restarted with what it showed before, and the new content is
// added beside it.
TEST_F(SourceLaunchTest, AFailedSwitchRestartsTheOldContentAndAddsTheNewBeside) {
  PatternCaptures patterns;
  TestWallApi api;
  auto& c = onWall(api.port());
  startDisplay({{"label", "Kept"}});
  ASSERT_TRUE(waitUntil([&] { return c.liveStreamIds().size() == 1; }));
  const std::string id = onlyStreamId();

  // The codec is unchanged, so the switch is tried in place and fails only when the broken
  // display's capture starts.
  startDisplay({{"index", test::kBrokenDisplay}, {"label", "Broken"}, {"replaceStreamId", id}});
  // Its capture did not start: the wall, which gave the slot, is not full.
  ASSERT_TRUE(waitForLog("info: 'Broken' waiting to connect"))
      << json(ui_.logs()).dump();
  EXPECT_TRUE(logged("info: replace target gone - starting a fresh source"));
  EXPECT_TRUE(logged("info: reconnected 'Kept' on vp8"));

  bool capturing = false;
  int index = -1;
  // Being listed as live is not proof of a picture, so the session itself is examined: it must
  // have a capture again, and on display 0, where "Kept" started.
  ASSERT_TRUE(c.withSource(id, [&](SourceSession& s) {
    capturing = s.capture != nullptr;
    index = s.options.displayIndex;
  }));
  EXPECT_TRUE(capturing) << "the old stream would show a frozen picture";
  EXPECT_EQ(index, 0);
  const auto records = c.sourceRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at(id).label, "Kept");
  // The id of the added source is not known beforehand; with exactly two records it is the one
  // that differs from the kept id.
  for (const auto& [other, record] : records)
    if (other != id) {
      EXPECT_EQ(record.label, "Broken");
      EXPECT_TRUE(record.pendingConnect);
      EXPECT_EQ(c.inactiveReasons().at(other), "error");
    }
}

// A session's state change raised inside an operation that holds the
// sessions lock must not publish there: the snapshot takes that lock.
TEST_F(SourceLaunchTest, AStateChangeUnderTheSessionsLockPublishesElsewhere) {
  PatternCaptures patterns;
  TestWallApi api;
  auto& c = onWall(api.port());
  startDisplay({{"label", "Mask"}});
  ASSERT_TRUE(waitUntil([&] { return c.liveStreamIds().size() == 1; }));
  const std::string id = onlyStreamId();
  // With the controller's own push stopped and the earlier events cleared, a state event showing
  // the source as private has to come from the change itself. Calling lastState() here would
  // publish one and hide a missing event.
  c.stopStatePush();
  ui_.clear();
  // The promise is shared with the detached thread, so it stays valid whichever side finishes
  // first. A thread that had to be joined would hang the test in the very deadlock it looks for.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> privacy = done->get_future();
  std::thread([&c, id, done] {
    c.withSource(id, [](SourceSession& s) { s.setPrivate(true); });
    done->set_value();
  }).detach();
  if (privacy.wait_for(10s) != std::future_status::ready) {
    // The controller cannot be torn down past a held lock: end the run here.
    ADD_FAILURE() << "the privacy change deadlocked on the sessions lock";
    // _Exit runs no destructors and need not flush stdio buffers, so the failure message is
    // flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Searches all state events and not just the last one, because the publishing happens elsewhere
  // at a time the test does not control.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& state : ui_.eventsNamed("state"))
      if (const json* e = entryOf(state, id); e && (*e)["private"] == true) return true;
    return false;
  }));
}

TEST_F(SourceLaunchTest, LaunchOptionsGetADefaultLabelAClampedLabelAndTheRegionsReferenceSize) {
  PatternCaptures patterns;
  AppServices services = fixedServices();
  // Two windows without a usable title: the first falls back to its process name, trimmed from "
  // viewer " to "viewer"; the second has no process name either and ends up as "Window".
  services.listWindows = [] {
    WindowInfo blankTitle;
    blankTitle.hwnd = 0x10;
    blankTitle.title = "  \t";
    blankTitle.processName = " viewer ";
    WindowInfo nothing;
    nothing.hwnd = 0x11;
    nothing.title = " ";
    return std::vector<WindowInfo>{blankTitle, nothing};
  };
  // No wall configured: no slot is asked for and the sessions do not start.
  auto& c = make(services, "", 0);
  c.attachUi(ui_.sender());
  const std::string longAscii(70, 'a');
  std::string longTwoByte;
  // Each of these characters takes two bytes in UTF-8, so the label is 600 bytes long. The
  // expected 128 bytes are 64 whole characters: the limit counts characters, as with the 70
  // letters cut to 64, and never splits one.
  for (int i = 0; i < 300; ++i) longTwoByte += "é";
  const struct {
    json command;
    std::string label;
  } cases[] = {
      {{{"cmd", "startDisplay"}, {"index", 3}}, "Display 3"},
      {{{"cmd", "startDisplay"}, {"index", 0}}, "Screen-0"},
      {{{"cmd", "startWindow"}, {"windowId", "hwnd:0x10"}}, "viewer"},
      {{{"cmd", "startWindow"}, {"windowId", "hwnd:0x11"}}, "Window"},
      {{{"cmd", "startDevice"}, {"deviceId", "/dev/video77"}}, "Device"},
      {{{"cmd", "startDisplay"}, {"label", longAscii}}, std::string(64, 'a')},
      {{{"cmd", "startDisplay"}, {"label", longTwoByte}}, longTwoByte.substr(0, 128)},
  };
  // Records from earlier cases remain, so the check looks through all of them. That works only
  // while every expected label in the table is different; a repeated one would be found even if
  // its own start went wrong.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command.dump());
    ui_.clear();
    sendJson(k.command);
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& l : ui_.logs())
        if (l.find("waiting to connect") != std::string::npos) return true;
      return false;
    }));
    bool found = false;
    for (const auto& [id, record] : c.sourceRecords()) found |= record.label == k.label;
    EXPECT_TRUE(found) << k.label;
  }

  ui_.clear();
  // The crop carries only a width and a height; the reference size of 1920 by 1080 must be filled
  // in by the launch.
  sendJson({{"cmd", "startDisplay"}, {"label", "Area"}, {"crop", {{"w", 800}, {"h", 600}}}});
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& [id, record] : c.sourceRecords())
      if (record.label == "Area") return true;
    return false;
  }));
  for (const auto& [id, record] : c.sourceRecords())
    if (record.label == "Area") {
      EXPECT_EQ(record.crop.refW, 1920);
      EXPECT_EQ(record.crop.refH, 1080);
    }
}

// A record without a session (a lost window, a refused start) is replaced
// under its own id; two starts of one id at once reach the wall once.
TEST_F(SourceLaunchTest, AMissingSourceIsReplacedUnderItsIdAndStartsOnce) {
  PatternCaptures patterns;
  TestWallApi api;
  auto& c = onWall(api.port());
  // Builds a record that has no session behind it, with a creation time that no real start would
  // produce, so that its survival can be checked at the end.
  SavedSource missing;
  missing.streamId = "0badf00d-0000-4000-8000-000000000001";
  missing.label = "Lost";
  missing.missing = true;
  missing.createdAt = 1000;
  c.insertSourceRecordForTest(missing, "error");
  // Whichever start comes first is still waiting for its slot when the
  // other comes (kept short: requests after a controller's shutdown in this
  // process wait half a second at most).
  api.scriptAlways("/api/reserve-slot", test::reply(200, R"({"ok":true})", 350));
  // Two identical commands in a row: the 350 ms delay on the slot answer keeps the first start
  // under way when the second arrives. One must go on to connect and the other must give way
  // without a slot request of its own.
  startDisplay({{"label", "Found"}, {"replaceStreamId", missing.streamId}});
  startDisplay({{"label", "Found"}, {"replaceStreamId", missing.streamId}});
  ASSERT_TRUE(waitForLog("info: reconnected 'Found' on vp8")) << json(ui_.logs()).dump();
  EXPECT_TRUE(logged("info: replacing missing source with 'Found' (same stream)"));
  EXPECT_TRUE(logged("info: 'Found' waiting to connect")) << "the second start gave way";
  EXPECT_EQ(api.requests("/api/reserve-slot").size(), 1u);
  EXPECT_EQ(c.liveStreamIds(), std::vector<std::string>{missing.streamId});
  const SavedSource record = c.sourceRecords().at(missing.streamId);
  // The old creation time stays although label and content are new, and the stored "error" reason
  // is gone once the stream is live.
  EXPECT_EQ(record.createdAt, 1000);
  EXPECT_FALSE(record.missing);
  EXPECT_EQ(c.inactiveReasons().count(missing.streamId), 0u);
}

// A restart whose new start fails leaves the stream waiting under its id.
TEST_F(SourceLaunchTest, AFailedRestartLeavesTheStreamWaiting) {
  PatternCaptures patterns;
  TestWallApi api;
  auto& c = onWall(api.port());
  startDisplay({{"label", "Cam"}});
  ASSERT_TRUE(waitUntil([&] { return c.liveStreamIds().size() == 1; }));
  const std::string id = onlyStreamId();
  // Changing the codec together with the broken display forces a restart instead of a switch in
  // place. Unlike a failed switch, this neither brings the old content back nor adds a second
  // record.
  startDisplay({{"index", test::kBrokenDisplay},
                {"codec", "vp9"},
                {"label", "Cam"},
                {"replaceStreamId", id}});
  ASSERT_TRUE(waitForLog("info: 'Cam' waiting to reconnect on vp9")) << json(ui_.logs()).dump();
  EXPECT_TRUE(c.liveStreamIds().empty());
  const auto records = c.sourceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records.at(id).missing);
  EXPECT_TRUE(records.at(id).pendingConnect);
  // The waiting record already holds the requested codec, not the vp8 the stream ran on before.
  EXPECT_EQ(records.at(id).codec, "vp9");
  EXPECT_EQ(c.inactiveReasons().at(id), "error");
}

}  // namespace
}  // namespace halvit
