// The "state" event's source entries: saved records with their flags and
// reasons, a session without a transport, the order of the entries, and the
// event's other members.
#include <gtest/gtest.h>

#include "app/controller_fixture.h"
#include "capture/capture_factory.h"
#include "wall/client_settings.h"

namespace halvit {
namespace {

using json = nlohmann::json;

// Each test sets up records and sessions, then reads what the page would get: state() publishes
// and returns the event, entry() picks one source out of it, and record() builds a saved source to
// start from.
class StateEventTest : public test::ControllerTest {
 protected:
  // Needs an attached UI, since nothing is sent without one and back() on an empty list is
  // undefined. The sender keeps earlier events, so the last one is the one just published.
  json state() {
    controller_->publishState();
    return ui_.eventsNamed("state").back();
  }
  // Gives null for an id that is not listed. Check is_object() before reading members:
  // subscripting a const json that is not an object, or by a key it lacks, is an error in the
  // library and not a test failure.
  static json entry(const json& state, const std::string& id) {
    for (const auto& e : state["sources"])
      if (e["streamId"] == id) return e;
    return nullptr;
  }
  // Marked missing, as a source with no running session; the label is derived from the id, so
  // "b-window" gets "L-b-window" and mixed-up entries show.
  static SavedSource record(const std::string& id) {
    SavedSource r;
    r.streamId = id;
    r.label = "L-" + id;
    r.missing = true;
    return r;
  }
};

TEST_F(StateEventTest, NothingIsSentBeforeAUiAttachesAndNoRecordsGiveAnEmptyList) {
  auto& c = make(fixedServices(), "127.0.0.1");
  c.publishState();
  EXPECT_TRUE(ui_.texts().empty());
  c.attachUi(ui_.sender());
  const json s = state();
  // The nine keys checked below plus "sources" make ten, so a member added to the event fails here
  // until it is listed.
  EXPECT_EQ(s.size(), 10u);
  EXPECT_EQ(s["sources"], json::array());
  for (const char* key : {"event", "signal", "client", "privacy", "halvit", "restoring",
                          "capabilities", "app", "wall"})
    EXPECT_TRUE(s.contains(key)) << key;
  EXPECT_EQ(s["signal"], json({{"host", "127.0.0.1"}, {"port", 8443}}));
  EXPECT_EQ(s["wall"]["host"], "127.0.0.1") << "the wall in use";
  EXPECT_EQ(s["privacy"], false);
  // The UI's About line names the X11 facility, not the back-end's id.
  const json& caps = s["capabilities"];
  EXPECT_EQ(caps["displayBackendName"], captureBackendText(caps["displayBackend"].get<std::string>()));
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // "X11 ".
  EXPECT_EQ(caps["displayBackendName"].get<std::string>().rfind("X11 ", 0), 0u) << caps;
}

// What a saved record shows for its flags, the wall's reachability and the
// recorded refusal.
TEST_F(StateEventTest, SavedRecordsShowTheirFlagsAndReasons) {
  // How the reason is chosen: an unreachable wall gives "offline" in place of the recorded text,
  // unless the source was removed on the wall, which keeps its own. So row two turns "noslot" into
  // "offline", and row three still shows "error" though the wall is unreachable too. In all six
  // rows searching equals pending, with recovery on or off.
  const struct {
    const char* name;
    bool autoRecover;
    bool reachable;
    bool disconnected;
    bool pending;
    const char* recorded;
    bool searching;
    const char* reason;
  } cases[] = {
      {"refused while reachable", true, true, false, true, "noslot", true, "noslot"},
      {"offline outranks the recorded reason", true, false, false, true, "noslot", true, "offline"},
      {"removed on the wall", true, false, true, false, "error", false, "error"},
      {"removed, nothing recorded", true, true, true, false, "", false, ""},
      {"recovery off, not pending", false, true, false, false, "", false, ""},
      {"recovery off, pending", false, true, false, true, "", true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ClientSettings settings;
    settings.autoRecoverMissing = k.autoRecover;
    // Written before make(), so the setting is in place for the controller this row builds.
    saveClientSettings(settings);
    auto& c = make();
    c.attachUi(ui_.sender());
    c.setWallReachable(k.reachable);
    SavedSource r = record("s1");
    r.disconnected = k.disconnected;
    r.pendingConnect = k.pending;
    // The refusal is handed over beside the record, not as one of its fields.
    c.insertSourceRecordForTest(r, k.recorded);
    const json shown = state();
    const json e = entry(shown, "s1");
    ASSERT_TRUE(e.is_object());
    // The live session's entry further down has the same 43 members, so the page gets one shape
    // for both; a new member changes both counts.
    EXPECT_EQ(e.size(), 43u);
    EXPECT_EQ(e["wall"], shown["wall"]) << "a record of the wall in use names it";
    EXPECT_EQ(e["missing"], true);
    EXPECT_EQ(e["inactive"], k.disconnected);
    EXPECT_EQ(e["pending"], k.pending);
    EXPECT_EQ(e["searching"], k.searching);
    EXPECT_EQ(e["reason"], k.reason);
    EXPECT_EQ(e["connected"], false);
    EXPECT_EQ(e["encoderHonored"], true);
    // Each row gets a fresh controller, so no record or reachability carries over. The events in
    // ui_ do stay, which is why state() takes the last.
    controller_->shutdown();
    controller_.reset();
  }
}

TEST_F(StateEventTest, SavedEntriesTakeTheirRecordsValuesInStreamIdOrder) {
  auto& c = make();
  c.attachUi(ui_.sender());
  SavedSource window = record("b-window");
  window.kind = "window";
  window.window.hwnd = 0x1a2b;
  window.crop = {0, 0, 640, 360, 1920, 1080};
  window.codec = "h264";
  window.maxFps = 15;
  SavedSource file = record("a-file");
  file.kind = "synthetic";
  file.synthetic.kbps = 8000;
  file.synthetic.linkFallback = true;
  file.synthetic.linkKbps = 2500;
  SavedSource display = record("c-display");
  display.displayIndex = 2;
  // Inserted as b, a, c and expected as a, b, c: the order comes from the stream id, not from the
  // order of insertion.
  c.insertSourceRecordForTest(window);
  c.insertSourceRecordForTest(file);
  c.insertSourceRecordForTest(display);
  const json s = state();
  ASSERT_EQ(s["sources"].size(), 3u);
  EXPECT_EQ(s["sources"][0]["streamId"], "a-file");
  EXPECT_EQ(s["sources"][1]["streamId"], "b-window");
  EXPECT_EQ(s["sources"][2]["streamId"], "c-display");

  const json w = entry(s, "b-window");
  // The handle is written in lower-case hex behind "hwnd:", the same form a start request's
  // windowId is read from.
  EXPECT_EQ(w["sourceKey"], "hwnd:0x1a2b");
  EXPECT_EQ(w["kind"], "window");
  EXPECT_EQ(w["area"], true);
  EXPECT_EQ(w["codec"], "h264");
  EXPECT_EQ(w["maxFps"], 15);
  EXPECT_EQ(w["label"], "L-b-window");
  const json f = entry(s, "a-file");
  EXPECT_EQ(f["kind"], "synthetic");
  EXPECT_EQ(f["fileKbps"], 8000);
  EXPECT_EQ(f["linkFallback"], true);
  EXPECT_EQ(f["linkKbps"], 2500);
  EXPECT_EQ(entry(s, "c-display")["sourceKey"], "display:2");
}

// A live session is shown from the session alone; without a transport it
// contributes zeros, empty encoder texts and "as requested".
TEST_F(StateEventTest, ALiveSessionWithoutTransportShowsZeros) {
  auto& c = make();
  c.attachUi(ui_.sender());
  SavedSource r = record("live");
  r.kind = "synthetic";
  r.pendingConnect = true;
  // The record is given a pending flag, a missing flag and a refusal on purpose: with a session of
  // the same id none of them may show, so the entry must say false, false and an empty reason.
  c.insertSourceRecordForTest(r, "error");
  SourceOptions o;
  o.kind = kSourceSynthetic;
  o.label = "Pattern";
  o.maxFps = 12;
  addSession("live", o);
  // A session without a record is not shown.
  addSession("orphan");
  const json s = state();
  ASSERT_EQ(s["sources"].size(), 1u);
  const json e = entry(s, "live");
  EXPECT_EQ(e.size(), 43u);
  EXPECT_EQ(e["wall"], s["wall"]) << "a live source streams to the wall in use";
  // The session's label, not the record's "L-live".
  EXPECT_EQ(e["label"], "Pattern");
  EXPECT_EQ(e["kind"], "display") << "synthetic sessions show as displays";
  EXPECT_EQ(e["missing"], false);
  EXPECT_EQ(e["pending"], false);
  EXPECT_EQ(e["reason"], "");
  EXPECT_EQ(e["connected"], false);
  EXPECT_EQ(e["maxFps"], 0) << "no transport holds the cap";
  EXPECT_EQ(e["sendKbps"], 0);
  EXPECT_EQ(e["encodeWidth"], 0);
  EXPECT_EQ(e["encoderKey"], "");
  EXPECT_EQ(e["encoderHonored"], true);
  EXPECT_EQ(e["audioInputs"], json::array());
  EXPECT_EQ(e["linkFps"], 0);
}

// A video file is named as one, with its path, whether it streams or waits;
// a test pattern keeps the kinds it always had.
TEST_F(StateEventTest, AVideoFileIsAFileLiveAndSaved) {
  // Four sources cover both kinds of synthetic source, each saved and live. What tells a video
  // file from a test pattern is whether a file path is set.
  auto& c = make();
  c.attachUi(ui_.sender());
  SavedSource saved = record("a-saved");
  saved.kind = "synthetic";
  saved.synthetic.file = "/media/talk.mov";
  c.insertSourceRecordForTest(saved);
  SavedSource pattern = record("b-pattern");
  pattern.kind = "synthetic";
  c.insertSourceRecordForTest(pattern);
  SavedSource live = record("c-live");
  live.kind = "synthetic";
  live.synthetic.file = "/media/talk.mov";
  c.insertSourceRecordForTest(live);
  SourceOptions o;
  o.kind = kSourceSynthetic;
  // Set on the session's options as well as on the record, because a live entry is built from the
  // session.
  o.file = "/media/talk.mov";
  addSession("c-live", o);
  SavedSource livePattern = record("d-live-pattern");
  livePattern.kind = "synthetic";
  c.insertSourceRecordForTest(livePattern);
  SourceOptions p;
  p.kind = kSourceSynthetic;
  addSession("d-live-pattern", p);

  const json s = state();
  // A file has the same kind and key in both states. A pattern's change places: saved it is kind
  // "synthetic" with key "display:0", live it is kind "display" with key "synthetic:0". Code that
  // matches sources by key has to expect both.
  const struct {
    const char* id;
    const char* kind;
    const char* key;
  } cases[] = {
      {"a-saved", "file", "file:/media/talk.mov"},
      {"b-pattern", "synthetic", "display:0"},
      {"c-live", "file", "file:/media/talk.mov"},
      {"d-live-pattern", "display", "synthetic:0"},
  };
  for (const auto& k : cases) {
    const json e = entry(s, k.id);
    ASSERT_TRUE(e.is_object()) << k.id;
    EXPECT_EQ(e["kind"], k.kind) << k.id;
    EXPECT_EQ(e["sourceKey"], k.key) << k.id;
  }
}

}  // namespace
}  // namespace halvit
