// Keeping "sessions.json" in step with the sources: a list that cannot be
// written is reported, and the next change writes it; a file that does not
// read is said once, never written over, and gets the run's list once it is
// mended or moved away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "app/controller_fixture.h"
#include "app/saved_source_store.h"
#include "app/wall_controller_fixture.h"
#include "os/utf.h"
#include "support/file_bytes.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ControllerTest;
using test::TestWallApi;
using test::WallControllerTest;

class SourceSavingTest : public ControllerTest {};

using testing::fileBytes;

// A display that is not on this machine, removed on the wall: a restore
// lists it as missing and starts nothing.
SavedSource offWallDisplay(const std::string& streamId) {
  SavedSource s;
  s.streamId = streamId;
  s.label = streamId;
  s.displayIndex = 7;
  s.disconnected = true;
  s.missing = true;
  return s;
}

class UnreadSavedSources : public WallControllerTest {
 protected:
  // Three walls' lists, the signed-in wall's first (the second one's at
  // `second`, when given), with a stray comma.
  void writeDamagedLists(const TestWallApi& first, const TestWallApi* second = nullptr) {
    scopeA_ = addressScope(first.host(), first.port());
    scopeB_ = second ? addressScope(second->host(), second->port()) : "host:10.0.0.2:8443";
    const auto list = [](std::vector<std::string> ids) {
      SavedSystem s;
      for (const auto& id : ids) s.entries.push_back(offWallDisplay(id));
      return serializeSavedSystem(s);
    };
    good_ = {{"systems",
              {{scopeA_, list({"a-1", "a-2", "a-3", "a-4"})},
               {scopeB_, list({"b-1", "b-2"})},
               {"host:10.0.0.3:8443", list({"c-1"})}}},
             {"version", 2}};
    const std::string text = good_.dump(2);
    damaged_ = text.substr(0, text.rfind('}')) + ",}";
    fs::create_directories(fs::path(sessionsFilePath()).parent_path());
    std::ofstream(sessionsFilePath(), std::ios::binary) << damaged_;
  }
  // The Activity lines so far (the history a page is given when it loads)
  // that hold `needle`, as "level: text".
  std::vector<std::string> linesSaying(const std::string& needle) {
    ui_.clear();
    controller_->publishLogHistory();
    std::vector<std::string> out;
    for (const auto& e : ui_.eventsNamed("logHistory"))
      for (const auto& l : e["lines"])
        if (l.value("msg", "").find(needle) != std::string::npos)
          out.push_back(l.value("level", "") + ": " + l.value("msg", ""));
    return out;
  }
  std::set<std::string> recordIds(AppController& c) {
    std::set<std::string> ids;
    for (const auto& [id, record] : c.sourceRecords()) ids.insert(id);
    return ids;
  }
  // The run's sources: one shared after the sign-in, changed twice.
  void shareOneAndChangeIt(AppController& c) {
    SourceOptions options;
    options.label = "Run";
    c.insertSourceRecordForTest(makeSavedSource("run-1", options, nullptr, nullptr));
    addSession("run-1", options);
    send(R"({"cmd":"renameSource","streamId":"run-1","label":"Run 2"})");
    send(R"({"cmd":"renameSource","streamId":"run-1","label":"Run 3"})");
  }

  json good_;
  std::string damaged_;
  std::string scopeA_;
  std::string scopeB_;
};

// The sign-in restores nothing and says why once, on the page (a lasting
// notice naming the file), in Activity and in the log; the run's changes
// leave the file byte for byte.
TEST_F(UnreadSavedSources, AreSaidOnceAndNeverWrittenOver) {
  TestWallApi wall;
  writeDamagedLists(wall);
  auto& c = connectedTo(wall);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  EXPECT_TRUE(c.sourceRecords().empty());
  shareOneAndChangeIt(c);
  controller_->superviseWallSession();
  waitForWorkers();

  EXPECT_EQ(fileBytes(sessionsFilePath()), damaged_) << "written over";
  const json kept = lastAuth().value("keptFiles", json::array());
  ASSERT_EQ(kept.size(), 1u) << lastAuth().dump();
  // The reader's reason, in the page's words with its values.
  const json reason = kept[0]["vars"]["problem"];
  ASSERT_TRUE(reason.is_object()) << kept.dump();
  EXPECT_EQ(reason["key"], "{path} is not valid JSON (line {line}, column {column})") << kept.dump();
  EXPECT_EQ(reason["vars"]["path"], sessionsFilePath());
  const auto said = linesSaying("A file the program keeps cannot be read: " + sessionsFilePath() + " is not valid JSON");
  EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(linesSaying(""));
  if (!said.empty()) {
    EXPECT_EQ(said[0].rfind("error: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("Mend the file or move it away"), std::string::npos) << said[0];
  }
  // The page words the line as it words the notice: the reason with its values.
  for (const json& e : ui_.eventsNamed("log"))
    if (e.value("msg", "").find("A file the program keeps cannot be read") != std::string::npos)
      EXPECT_EQ(e["text"], kept[0]) << e.dump();
  EXPECT_TRUE(linesSaying("could not save the sources").empty()) << "held, not failed";
  EXPECT_EQ(log_.count("A file the program keeps cannot be read: " + sessionsFilePath()), 1);
}

// Said from the start, before any sign-in reads the lists.
TEST_F(UnreadSavedSources, AreSaidAtTheStartBeforeAnySignIn) {
  writeDamagedLists(TestWallApi());
  attached();
  controller_->publishAuth();
  EXPECT_EQ(lastAuth().value("keptFiles", json::array()).size(), 1u) << lastAuth().dump();
  EXPECT_EQ(linesSaying("A file the program keeps cannot be read: " + sessionsFilePath()).size(), 1u);
  EXPECT_EQ(fileBytes(sessionsFilePath()), damaged_);
}

// Switching walls while the file does not read: each wall's sources stay
// with it for the run (parked with the wall left, back with its sign-in),
// the file is not touched, and once mended every wall's list in it is
// there beside what the run shared.
TEST_F(UnreadSavedSources, StayWithTheirWallAcrossASwitchAndComeOnceMended) {
  TestWallApi a;
  TestWallApi::Options other;
  other.systemId = "test-wall-0002";
  other.pin = "8765";
  TestWallApi b(other);
  writeDamagedLists(a, &b);
  auto& c = connectedTo(a);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  shareOneAndChangeIt(c);

  connect(b);
  run({{"cmd", "login"}, {"pin", "8765"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  EXPECT_TRUE(c.sourceRecords().empty()) << "nothing of the first wall's under the second";
  connect(a);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(c.authState(), AppController::authed);
  EXPECT_EQ(recordIds(c), std::set<std::string>{"run-1"}) << "the run's source back with its wall";
  EXPECT_EQ(fileBytes(sessionsFilePath()), damaged_) << "written over";

  std::ofstream(sessionsFilePath() + ".new", std::ios::binary) << good_.dump(2);
  fs::rename(sessionsFilePath() + ".new", sessionsFilePath());
  controller_->superviseWallSession();
  waitForWorkers();
  const json doc = json::parse(fileBytes(sessionsFilePath()), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << fileBytes(sessionsFilePath());
  const auto idsOf = [&](const std::string& wall) {
    std::set<std::string> ids;
    for (const json& e : doc["systems"][wall]["entries"]) ids.insert(e.value("streamId", ""));
    return ids;
  };
  EXPECT_EQ(idsOf(scopeA_), (std::set<std::string>{"run-1", "a-1", "a-2", "a-3", "a-4"}));
  EXPECT_EQ(idsOf(scopeB_), (std::set<std::string>{"b-1", "b-2"}));
  EXPECT_EQ(doc["systems"]["host:10.0.0.3:8443"], good_["systems"]["host:10.0.0.3:8443"]);
}

// Mended, the file gets the run's list beside every wall's list it held,
// and what it held for this wall is restored (listed); moved away, it gets
// the run's list alone. Either way the notice goes.
TEST_F(UnreadSavedSources, GetTheRunsListOnceMendedOrMovedAway) {
  for (const bool mend : {true, false}) {
    SCOPED_TRACE(mend ? "mended" : "moved away");
    TestWallApi wall;
    writeDamagedLists(wall);
    auto& c = connectedTo(wall);
    run({{"cmd", "login"}, {"pin", "4321"}});
    ASSERT_EQ(c.authState(), AppController::authed);
    shareOneAndChangeIt(c);
    ASSERT_EQ(fileBytes(sessionsFilePath()), damaged_);

    const fs::path moved = sessionsFilePath() + ".broken";
    if (mend) {
      std::ofstream(sessionsFilePath() + ".new", std::ios::binary) << good_.dump(2);
      fs::rename(sessionsFilePath() + ".new", sessionsFilePath());
    } else {
      fs::rename(sessionsFilePath(), moved);
    }
    controller_->superviseWallSession();
    waitForWorkers();

    const json doc = json::parse(fileBytes(sessionsFilePath()), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << fileBytes(sessionsFilePath());
    std::set<std::string> ids;
    for (const json& e : doc["systems"][scopeA_]["entries"]) ids.insert(e.value("streamId", ""));
    const std::set<std::string> expected =
        mend ? std::set<std::string>{"run-1", "a-1", "a-2", "a-3", "a-4"} : std::set<std::string>{"run-1"};
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(recordIds(c), expected) << "what the file held for this wall is the run's again";
    for (const json& e : doc["systems"][scopeA_]["entries"]) {
      if (e.value("streamId", "") == "run-1") {
        EXPECT_EQ(e.value("label", ""), "Run 3");
      }
    }
    if (mend) {
      EXPECT_EQ(doc["systems"][scopeB_], good_["systems"][scopeB_]);
      EXPECT_EQ(doc["systems"]["host:10.0.0.3:8443"], good_["systems"]["host:10.0.0.3:8443"]);
    } else {
      EXPECT_EQ(doc["systems"].size(), 1u);
      EXPECT_EQ(fileBytes(moved), damaged_) << "the file moved away is as it was";
    }
    EXPECT_TRUE(lastAuth().value("keptFiles", json::array()).empty()) << lastAuth().dump();

    // A source the user stops is gone from the list; the others stay.
    send(R"({"cmd":"stopSource","streamId":"run-1"})");
    waitForWorkers();
    ids.clear();
    const json after = json::parse(fileBytes(sessionsFilePath()));
    for (const json& e : after["systems"][scopeA_]["entries"]) ids.insert(e.value("streamId", ""));
    std::set<std::string> left = expected;
    left.erase("run-1");
    EXPECT_EQ(ids, left);

    controller_->shutdown();
    controller_.reset();
    ui_.clear();
    fs::remove(moved);
    fs::remove(sessionsFilePath());
  }
}

// Two displays shared while the file did not read, which the mended file
// also holds under older stream ids: each saved entry is the source already
// live on its display, not a second one. Nothing is started again, the wall
// gets the older ids' slots back, and the list holds each display once.
TEST_F(UnreadSavedSources, AnEntryOfASourceAlreadyLiveIsThatSourceOnceMended) {
  TestWallApi wall;
  AppServices services = fixedServices();
  services.listDisplays = [] {
    std::vector<DisplayInfo> displays(2);
    for (int i = 0; i < 2; ++i) {
      displays[i].index = i;
      displays[i].name = "Screen-" + std::to_string(i);
      displays[i].width = 1920;
      displays[i].height = 1080;
    }
    return displays;
  };
  services.makeSession = [](std::string, TransportConfig, SourceOptions) { return std::unique_ptr<SourceSession>(); };
  make(services, wall.host(), wall.port()).attachUi(ui_.sender());
  controller_->stopSessionSupervisor();
  const auto display = [](const std::string& id, const std::string& label, int index) {
    SourceOptions options;
    options.label = label;
    options.displayIndex = index;
    SavedSource s = makeSavedSource(id, options, nullptr, nullptr);
    s.displayName = "Screen-" + std::to_string(index);
    return std::make_pair(s, options);
  };
  SavedSystem older;
  older.entries = {display("older-left", "LEFT", 0).first, display("older-right", "RIGHT", 1).first};
  const std::string good = json{{"systems", {{addressScope(wall.host(), wall.port()), serializeSavedSystem(older)}}},
                                {"version", 2}}
                               .dump(2);
  fs::create_directories(fs::path(sessionsFilePath()).parent_path());
  std::ofstream(sessionsFilePath(), std::ios::binary) << good.substr(0, good.rfind('}')) << ",}";
  connect(wall);
  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_EQ(controller_->authState(), AppController::authed);

  for (const auto& [record, options] : {display("left", "LEFT", 0), display("right", "RIGHT", 1)}) {
    controller_->insertSourceRecordForTest(record);
    addSession(record.streamId, options);
  }
  std::ofstream(sessionsFilePath() + ".new", std::ios::binary) << good;
  fs::rename(sessionsFilePath() + ".new", sessionsFilePath());
  controller_->superviseWallSession();
  waitForWorkers();

  EXPECT_EQ(recordIds(*controller_), (std::set<std::string>{"left", "right"}));
  std::set<std::string> reserved;
  for (const auto& r : wall.requests("/api/reserve-slot")) reserved.insert(json::parse(r.body).value("streamId", ""));
  EXPECT_EQ(reserved.count("older-left") + reserved.count("older-right"), 0u) << "started again";
  std::set<std::string> released;
  for (const auto& r : wall.requests("/api/release-slot")) released.insert(json::parse(r.body).value("streamId", ""));
  EXPECT_EQ(released, (std::set<std::string>{"older-left", "older-right"}));
  const json doc = json::parse(fileBytes(sessionsFilePath()), nullptr, false);
  std::multiset<std::string> saved;
  for (const json& e : doc["systems"][addressScope(wall.host(), wall.port())]["entries"])
    saved.insert(e.value("displayName", ""));
  EXPECT_EQ(saved, (std::multiset<std::string>{"Screen-0", "Screen-1"})) << doc.dump();
  controller_->publishState();
  EXPECT_EQ(ui_.eventsNamed("state").back()["sources"].size(), 2u);
}

TEST_F(SourceSavingTest, AListThatCannotBeWrittenIsReportedAndWrittenAtTheNextChange) {
  // The enumeration hands the window's title over as it gets it.
  auto title = std::make_shared<std::string>("caf\xE9 menu");  // Latin-1 bytes
  AppServices services = fixedServices();
  services.listWindows = [title] {
    WindowInfo w;
    w.hwnd = 0x3a00007;
    w.title = *title;
    w.processName = "menu";
    w.width = 800;
    w.height = 600;
    return std::vector<WindowInfo>{w};
  };
  auto& c = make(services);
  SourceOptions options;
  options.kind = kSourceWindow;
  options.hwnd = 0x3a00007;
  options.label = "Menu";
  SavedSource record = makeSavedSource("s-1", options, nullptr, nullptr);
  c.insertSourceRecordForTest(record);
  addSession("s-1", options);

  send(R"({"cmd":"renameSource","streamId":"s-1","label":"Menu board"})");
  EXPECT_EQ(log_.count("could not save the sources to"), 1) << "a refused write is said";
  EXPECT_TRUE(loadSavedSystem("local").entries.empty());

  *title = os::latin1ToUtf8(*title);
  send(R"({"cmd":"renameSource","streamId":"s-1","label":"Menu board 2"})");
  EXPECT_EQ(log_.count("could not save the sources to"), 1);
  const SavedSystem saved = loadSavedSystem("local");
  ASSERT_EQ(saved.entries.size(), 1u) << "the next change writes the list";
  EXPECT_EQ(saved.entries[0].label, "Menu board 2");
  EXPECT_EQ(saved.entries[0].window.title, "caf\u00E9 menu");
}

}  // namespace
}  // namespace halvit
