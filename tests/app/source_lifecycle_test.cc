// Sources on the test wall through their whole life: every control command
// on a live stream, the developer starts, a removal on the wall, a window
// closed and opened again, and a clean exit followed by a restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/launch_helpers.h"
#include "app/wall_controller_fixture.h"
#include "capture/x11_fixture.h"
#include "media/media_fixtures.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class SourceLifecycleTest : public WallControllerTest {
 protected:
  void SetUp() override {
    WallControllerTest::SetUp();
    api_.setSignaling(wall_.port(), "/", false);
  }

  // The saved list of the test wall, kept by its address.
  std::string scope() const { return addressScope(api_.host(), api_.port()); }

  // Two displays, so that two display sources never claim the same one.
  static AppServices twoDisplays() {
    AppServices s = fixedServices();
    s.listDisplays = [] {
      std::vector<DisplayInfo> all(2);
      for (int i = 0; i < 2; ++i) {
        all[i].index = i;
        all[i].name = "Screen-" + std::to_string(i);
        all[i].width = 1920;
        all[i].height = 1080;
        all[i].primary = i == 0;
      }
      return all;
    };
    return s;
  }

  // A controller signed in to the test wall with a PIN, its restore done.
  AppController& signedIn(AppServices services = twoDisplays()) {
    make(std::move(services), api_.host(), api_.port()).attachUi(ui_.sender());
    controller_->stopSessionSupervisor();
    connect(api_);
    // A sign-in kept from the last run restores on the page's first request.
    if (controller_->authState() == AppController::authed)
      sendJson({{"cmd", "getState"}});
    else
      run({{"cmd", "login"}, {"pin", "4321"}});
    EXPECT_FALSE(waitForStatus("authed").is_null());
    waitForWorkers();
    return *controller_;
  }
  // Ends the controller as the program's exit does.
  void exitCleanly() {
    controller_->shutdown();
    controller_.reset();
  }

  bool logged(const std::string& line) {
    const auto logs = ui_.logs();
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  bool waitLogged(const std::string& line, std::chrono::milliseconds limit = 30s) {
    return waitUntil([&] { return logged(line); }, limit);
  }
  std::string dumpLogs() { return json(ui_.logs()).dump(1); }

  bool live(const std::string& id) {
    const auto ids = controller_->liveStreamIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // Live, and its record updated after the start (the session is filed first).
  bool running(const std::string& id) {
    const auto records = controller_->sourceRecords();
    const auto it = records.find(id);
    return live(id) && it != records.end() && !it->second.missing;
  }
  // Sends a start command and returns the id of the one source it added, once live.
  std::string startLive(json command) {
    std::set<std::string> before;
    for (const auto& [id, record] : controller_->sourceRecords()) before.insert(id);
    sendJson(command);
    std::string added;
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& [id, record] : controller_->sourceRecords())
        if (!before.count(id)) added = id;
      return !added.empty() && running(added);
    })) << command.dump() << dumpLogs();
    return added;
  }
  std::string startDisplay(int index, const std::string& label) {
    return startLive({{"cmd", "startDisplay"}, {"index", index}, {"label", label}, {"audio", false}});
  }

  json stateEntry(const std::string& id) {
    controller_->publishState();
    const json state = ui_.eventsNamed("state").back();
    for (const auto& e : state["sources"])
      if (e["streamId"] == id) return e;
    return nullptr;
  }
  // The stream ids of the wall's hello messages, in arrival order.
  std::vector<std::string> hellos() {
    std::vector<std::string> ids;
    for (const auto& m : wall_.messagesOfType("hello")) {
      const json hello = json::parse(m);
      for (const auto& stream : hello["streams"]) ids.push_back(stream.value("streamId", ""));
    }
    return ids;
  }
  std::size_t hellosOf(const std::string& id) {
    const auto all = hellos();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), id));
  }
  std::vector<std::string> releasedSlots() {
    std::vector<std::string> ids;
    for (const auto& r : api_.requests("/api/release-slot"))
      ids.push_back(json::parse(r.body).value("streamId", ""));
    return ids;
  }
  const SavedSource* savedEntry(const SavedSystem& saved, const std::string& id) {
    for (const auto& e : saved.entries)
      if (e.streamId == id) return &e;
    return nullptr;
  }
  // The answerer decodes frames of the latest connection.
  bool decoding() {
    wall_.send(R"({"type":"request_reoffer"})");
    return answerer_.waitFor([](const ReceivedMedia& m) { return m.connected && m.videoFrames >= 5; },
                             30s);
  }

  TestWall wall_;
  WebRtcAnswerer answerer_{wall_};
  TestWallApi api_{{.slots = 4}};
};

TEST_F(SourceLifecycleTest, EachControlCommandActsOnALiveSource) {
  PatternCaptures patterns;
  auto& c = signedIn();
  const std::string side = startDisplay(1, "Side");
  const std::string id = startDisplay(0, "Stage");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(decoding());
  const auto onSession = [&](const std::function<void(SourceSession&)>& look) {
    EXPECT_TRUE(c.withSource(id, look));
  };

  sendJson({{"cmd", "renameSource"}, {"streamId", id}, {"label", "Lobby"}});
  EXPECT_EQ(c.sourceRecords().at(id).label, "Lobby");
  EXPECT_EQ(savedEntry(loadSavedSystem(scope()), id)->label, "Lobby");
  ASSERT_TRUE(wall_.waitForMessages("rename_stream", 1, 10s));
  const json rename = json::parse(wall_.messagesOfType("rename_stream").back());
  EXPECT_EQ(rename["streamId"], id);
  EXPECT_EQ(rename["streamLabel"], "Lobby");

  sendJson({{"cmd", "setQuality"}, {"streamId", id}, {"maxBitrateKbps", 800}, {"maxFps", 12}});
  onSession([](SourceSession& s) {
    EXPECT_EQ(s.maxBitrateKbps(), 800);
    EXPECT_EQ(s.maxFps(), 12);
  });

  sendJson({{"cmd", "setPrivate"}, {"streamId", id}, {"private", true}});
  EXPECT_EQ(stateEntry(id)["private"], true);
  EXPECT_EQ(stateEntry(side)["private"], false);
  sendJson({{"cmd", "setPrivacyAll"}, {"private", false}});
  EXPECT_EQ(stateEntry(id)["private"], false);
  sendJson({{"cmd", "setPrivacyAll"}, {"private", true}});
  EXPECT_EQ(stateEntry(side)["private"], true);
  EXPECT_EQ(stateEntry(id)["private"], true);

  sendJson({{"cmd", "focusSource"}, {"streamId", id}});
  EXPECT_TRUE(logged("info: focusSource ignored (not a window source): " + id));

  sendJson({{"cmd", "addAudioInput"}, {"streamId", id}, {"kind", "system"}});
  ASSERT_TRUE(logged("info: added audio input system")) << dumpLogs();
  sendJson({{"cmd", "addAudioInput"}, {"streamId", id}, {"kind", "system"}});
  EXPECT_TRUE(logged("error: could not add audio input system"));
  int input = -1;
  onSession([&](SourceSession& s) {
    ASSERT_EQ(s.audioInputs().size(), 1u);
    input = s.audioInputs()[0].id;
  });
  sendJson({{"cmd", "setAudioGain"}, {"streamId", id}, {"inputId", input}, {"gain", 7.5}});
  sendJson({{"cmd", "setAudioMuted"}, {"streamId", id}, {"inputId", input}, {"muted", true}});
  onSession([](SourceSession& s) {
    ASSERT_EQ(s.audioInputs().size(), 1u);
    EXPECT_FLOAT_EQ(s.audioInputs()[0].gain, 4.0f);
    EXPECT_TRUE(s.audioInputs()[0].muted);
  });
  EXPECT_EQ(stateEntry(id)["audioInputs"].size(), 1u);
  sendJson({{"cmd", "removeAudioInput"}, {"streamId", id}, {"inputId", input}});
  onSession([](SourceSession& s) { EXPECT_TRUE(s.audioInputs().empty()); });

  // A reconnect is only for a source the wall removed: a live one stays as it is.
  run({{"cmd", "reconnectSource"}, {"streamId", id}});
  EXPECT_TRUE(live(id));
  EXPECT_EQ(hellosOf(id), 1u);

  const std::size_t connections = wall_.connectionCount();
  run({{"cmd", "stopSource"}, {"streamId", id}});
  EXPECT_TRUE(logged("info: stopped " + id));
  EXPECT_EQ(releasedSlots(), std::vector<std::string>{id});
  EXPECT_EQ(api_.reservedSlots(), 1);
  EXPECT_EQ(c.sourceRecords().count(id), 0u);
  EXPECT_EQ(savedEntry(loadSavedSystem(scope()), id), nullptr);
  EXPECT_TRUE(wall_.waitForClosed(static_cast<int>(connections) - 1, 10s)) << "its stream ends";

  run({{"cmd", "stopAllSources"}});
  EXPECT_TRUE(logged("info: removed all sources (1)"));
  EXPECT_EQ(api_.reservedSlots(), 0);
  EXPECT_TRUE(c.sourceRecords().empty());
  EXPECT_TRUE(loadSavedSystem(scope()).entries.empty());
}

// Stop all ends each stream's connection with a close frame and the normal
// code, so the wall can tell the user's stop from a dropped connection.
TEST_F(SourceLifecycleTest, StopAllClosesEachStreamNormally) {
  PatternCaptures patterns;
  signedIn();
  const std::set<std::string> ids = {startDisplay(0, "Stage"), startDisplay(1, "Side")};
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_FALSE(ids.count(""));
  run({{"cmd", "stopAllSources"}});
  EXPECT_TRUE(logged("info: removed all sources (2)")) << dumpLogs();
  ASSERT_TRUE(wall_.waitUntil(
      [](const std::vector<WallConnection>& all) {
        return std::all_of(all.begin(), all.end(),
                           [](const WallConnection& c) { return c.closedAt.has_value(); });
      },
      10s));
  // The last connection of each stream is the one the stop ended.
  std::map<std::string, WallConnection> last;
  for (const WallConnection& c : wall_.connections()) {
    ASSERT_FALSE(c.messages.empty());
    const json hello = json::parse(c.messages.front());
    last[hello["streams"][0].value("streamId", "")] = c;
  }
  ASSERT_EQ(last.size(), 2u);
  for (const auto& [id, connection] : last) {
    EXPECT_TRUE(ids.count(id)) << id;
    EXPECT_EQ(connection.closeCode, 1000) << id;
  }
}

TEST_F(SourceLifecycleTest, DeveloperStartsAddNumberedLiveSources) {
  auto& c = signedIn();
  run({{"cmd", "startSynthetic"}, {"count", 2}});
  EXPECT_TRUE(logged("error: startSynthetic ignored (developer mode off)"));
  EXPECT_TRUE(c.sourceRecords().empty());

  sendJson({{"cmd", "setSettings"}, {"developerMode", true}});
  run({{"cmd", "startSynthetic"}, {"count", 2}, {"width", 320}, {"height", 180}, {"fps", 30}});
  std::map<std::string, std::string> labels;
  for (const auto& [id, record] : c.sourceRecords()) labels[record.label] = id;
  ASSERT_EQ(labels.size(), 2u) << dumpLogs();
  for (const char* label : {"Synth 1", "Synth 2"}) {
    ASSERT_EQ(labels.count(label), 1u) << label;
    const std::string& id = labels[label];
    EXPECT_TRUE(live(id)) << label << dumpLogs();
    EXPECT_EQ(c.sourceRecords().at(id).kind, "synthetic");
    EXPECT_GE(hellosOf(id), 1u) << label;
  }

  run({{"cmd", "startSynthetic"}, {"source", "file"}, {"path", "/nonexistent/clip.webm"}, {"count", 2}});
  bool refused = false;
  for (const auto& l : ui_.logs()) refused |= l.rfind("error: Cannot stream 'clip.webm': ", 0) == 0;
  EXPECT_TRUE(refused) << dumpLogs();
  EXPECT_EQ(c.sourceRecords().size(), 2u) << "nothing is added for a file that cannot stream";

  HALVIT_FIXTURE_OR_SKIP(file, "vp9_opus");
  run({{"cmd", "startSynthetic"}, {"source", "file"}, {"path", file}, {"count", 2}});
  const std::string base = std::filesystem::path(file).stem().string();
  for (const std::string& label : {base + " 1", base + " 2"}) {
    std::string id;
    for (const auto& [streamId, record] : c.sourceRecords())
      if (record.label == label) id = streamId;
    ASSERT_FALSE(id.empty()) << label << dumpLogs();
    EXPECT_TRUE(waitUntil([&] { return running(id); })) << label << dumpLogs();
    EXPECT_EQ(c.sourceRecords().at(id).synthetic.file, file);
  }
}

// The wall ends the stream: the source stays listed as inactive with its
// slot left alone, no recovery starts it, and a reconnect brings it back
// under the same id.
TEST_F(SourceLifecycleTest, ASourceRemovedOnTheWallTurnsInactiveUntilReconnected) {
  PatternCaptures patterns;
  auto& c = signedIn();
  const std::string id = startDisplay(0, "Stage");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wall_.send(R"({"type":"stop_stream"})"));
  ASSERT_TRUE(waitLogged("info: 'Stage' removed on the Halvit Deck System - now Inactive (kept here "
                         "so its saved placement can be restored)"))
      << dumpLogs();
  EXPECT_FALSE(live(id));
  const SavedSource record = c.sourceRecords().at(id);
  EXPECT_TRUE(record.disconnected);
  EXPECT_TRUE(record.missing);
  EXPECT_FALSE(record.pendingConnect);
  const json entry = stateEntry(id);
  EXPECT_EQ(entry["inactive"], true);
  EXPECT_EQ(entry["searching"], false);
  EXPECT_TRUE(savedEntry(loadSavedSystem(scope()), id)->disconnected);
  EXPECT_TRUE(releasedSlots().empty()) << "the wall dropped the stream itself";

  // The removal kicked the recovery; a pass and more go by without a start.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(live(id));
  EXPECT_EQ(hellosOf(id), 1u);

  run({{"cmd", "reconnectSource"}, {"streamId", id}});
  EXPECT_TRUE(logged("info: reconnecting 'Stage' - matching its capture again"));
  ASSERT_TRUE(waitUntil([&] { return running(id); })) << dumpLogs();
  // The wall reads the hello on its own thread, maybe after the source went live.
  EXPECT_TRUE(waitUntil([&] { return hellosOf(id) >= 2u; })) << "greeted again under its id";
  EXPECT_FALSE(c.sourceRecords().at(id).disconnected);
  EXPECT_TRUE(decoding());
}

// The captured window closes: the source searches with its slot held, and
// the recovery starts the same stream on a window of the same title.
TEST_F(SourceLifecycleTest, AClosedWindowIsSearchedForAndRecoveredWhenItOpensAgain) {
  AppServices services = twoDisplays();
  services.listWindows = nullptr;  // the test display's own windows
  auto& c = signedIn(std::move(services));
  const std::string title = "Lifecycle fixture window";
  testing::FixtureWindowOptions options;
  options.title = title;
  auto window = std::make_unique<testing::FixtureWindow>(options);
  ASSERT_TRUE(window->waitViewable());
  char windowId[40];
  std::snprintf(windowId, sizeof windowId, "hwnd:0x%llx", static_cast<unsigned long long>(window->id()));
  const std::string id =
      startLive({{"cmd", "startWindow"}, {"windowId", windowId}, {"audio", false}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(c.sourceRecords().at(id).label, title);
  ASSERT_TRUE(decoding());

  sendJson({{"cmd", "focusSource"}, {"streamId", id}});
  EXPECT_TRUE(logged("info: focus window source " + id));

  window->destroy();
  ASSERT_TRUE(waitLogged("info: source lost - '" + title + "' is now Searching (renderer slot held)"))
      << dumpLogs();
  EXPECT_FALSE(live(id));
  EXPECT_TRUE(c.sourceRecords().at(id).missing);
  EXPECT_FALSE(c.sourceRecords().at(id).disconnected);
  EXPECT_EQ(stateEntry(id)["searching"], true);
  EXPECT_EQ(api_.reservedSlots(), 1);
  EXPECT_TRUE(releasedSlots().empty());
  EXPECT_TRUE(savedEntry(loadSavedSystem(scope()), id)->missing);

  // Passes go by without the window; then one of the same title opens.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(live(id));
  options.x = 300;
  options.y = 200;
  options.colour = 0xa03050;
  window = std::make_unique<testing::FixtureWindow>(options);
  ASSERT_TRUE(window->waitViewable());
  ASSERT_TRUE(waitUntil([&] { return running(id); }, 30s)) << dumpLogs();
  EXPECT_EQ(c.sourceRecords().size(), 1u) << "the same source, not a new one";
  EXPECT_FALSE(c.sourceRecords().at(id).missing);
  EXPECT_EQ(c.sourceRecords().at(id).window.hwnd, window->id());
  // The wall reads the hello on its own thread, maybe after the source went live.
  EXPECT_TRUE(waitUntil([&] { return hellosOf(id) >= 2u; })) << "greeted again under its id";
  EXPECT_TRUE(decoding());
}

// After an orderly exit the next sign-in starts what was live under its old
// id, and leaves a source the wall removed unstarted.
TEST_F(SourceLifecycleTest, ACleanExitRestoresOnlyWhatShouldRun) {
  PatternCaptures patterns;
  signedIn();
  const std::string kept = startDisplay(0, "Kept");
  const std::string removed = startDisplay(1, "Removed");
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(removed.empty());
  // The latest connection is the second source's.
  ASSERT_TRUE(wall_.send(R"({"type":"stop_stream"})"));
  ASSERT_TRUE(waitUntil([&] { return controller_->sourceRecords().at(removed).disconnected; }));
  exitCleanly();
  const SavedSystem saved = loadSavedSystem(scope());
  EXPECT_TRUE(saved.cleanShutdown);
  ASSERT_EQ(saved.entries.size(), 2u);
  EXPECT_FALSE(savedEntry(saved, kept)->missing) << "saved as it was: live";

  ui_.clear();
  auto& c = signedIn();
  EXPECT_TRUE(waitLogged("info: restoring 2 saved capture(s)")) << dumpLogs();
  ASSERT_TRUE(waitUntil([&] { return running(kept); })) << dumpLogs();
  // The wall reads the hello on its own thread, maybe after the source went live.
  EXPECT_TRUE(waitUntil([&] { return hellosOf(kept) >= 2u; })) << "greeted again under its id";
  EXPECT_EQ(c.sourceRecords().size(), 2u);
  std::this_thread::sleep_for(4s);  // a recovery pass
  EXPECT_FALSE(live(removed));
  EXPECT_EQ(hellosOf(removed), 1u);
  EXPECT_EQ(stateEntry(removed)["inactive"], true);
  EXPECT_TRUE(loadSavedSystem(scope()).entries.size() == 2u && !loadSavedSystem(scope()).cleanShutdown)
      << "saves after the restore clear the marker again";
}

// While the wall is unreachable a live source shows its capture, but nothing
// of a stream the wall no longer receives: no sent size, rate or content state.
TEST_F(SourceLifecycleTest, AnOutageLeavesNoFiguresOfAStreamNotSent) {
  PatternCaptures patterns;
  signedIn();
  const std::string id = startDisplay(0, "Stage");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(decoding());
  ASSERT_TRUE(waitUntil([&] {
    const json e = stateEntry(id);
    return e["connected"] == true && e["encodeWidth"].get<int>() > 0 && e["contentState"] == "live";
  }, 30s)) << stateEntry(id).dump();

  answerer_.stop();
  wall_.stop();
  ASSERT_TRUE(waitUntil([&] { return stateEntry(id)["connected"] == false; }, 30s));
  const json e = stateEntry(id);
  for (const char* key : {"encodeWidth", "encodeHeight", "encodeFps", "sendKbps", "linkFps", "contentSince"})
    EXPECT_EQ(e[key], 0) << key;
  EXPECT_EQ(e["contentState"], "");
  EXPECT_GT(e["width"].get<int>(), 0) << "the capture goes on and says so";
}

// The end of the user's session saves at once, marked clean, and only once;
// the next change of the list clears the marker again.
TEST_F(SourceLifecycleTest, TheSessionEndSavesOnceMarkedClean) {
  auto& c = signedIn();
  SavedSource record;
  record.streamId = "11111111-2222-4333-8444-555555555555";
  record.label = "Kept";
  record.missing = true;
  c.insertSourceRecordForTest(record);
  c.onSessionEnding();
  c.onSessionEnding();
  const std::string line =
      "info: session ending (logoff / restart / shutdown) - saving clean shutdown marker";
  const auto logs = ui_.logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), line), 1);
  SavedSystem saved = loadSavedSystem(scope());
  EXPECT_TRUE(saved.cleanShutdown);
  ASSERT_EQ(saved.entries.size(), 1u);
  EXPECT_EQ(saved.entries[0].label, "Kept");

  sendJson({{"cmd", "renameSource"}, {"streamId", record.streamId}, {"label", "Renamed"}});
  saved = loadSavedSystem(scope());
  EXPECT_FALSE(saved.cleanShutdown);
  EXPECT_EQ(saved.entries[0].label, "Renamed");
}

}  // namespace
}  // namespace halvit::test
