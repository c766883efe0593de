// The UI's commands driven through handleMessage with good, missing and
// wrongly typed fields, checking the events and log texts that come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/controller_fixture.h"
#include "wall/client_identity.h"
#include "wall/client_settings.h"

namespace halvit {
namespace {

using nlohmann::json;
using test::ControllerTest;
using ::testing::ElementsAre;

// Each test builds a controller with attached() or make(), hands it command text and compares the
// recorded events, the controller's getters or the files stored in the test's own folder. ui_
// gathers everything since the last clear(), so a test clears it before a step whose exact output
// it counts. Replies given on the calling thread are checked right after send(), while work handed
// to a worker needs waitFor(), waitUntil() or shutdown() first. The fixture's fixed lists, empty
// host and zero statistics period keep events that no command caused out of the counts.
class CommandTableTest : public ControllerTest {};

// Lets a real AudioMixer hold inputs without any sound device. Rate and channel count equal those
// the mixer is built with further down, 48000 and 2.
class Silence final : public IAudioSource {
 public:
  bool start() override { return true; }
  void stop() override {}
  int sampleRate() const override { return 48000; }
  int channels() const override { return 2; }
  // Reports success with zeroed samples on every call, so the input never runs short. The count is
  // taken as 16-bit values, and the destination must have room for that many.
  bool read(std::int16_t* destination, std::size_t samples) override {
    std::fill(destination, destination + samples, 0);
    return true;
  }
};

TEST_F(CommandTableTest, MessagesOutsideTheProtocolAreReportedNotThrown) {
  attached();
  // The table separates two failures. Text that does not parse, or parses to something other than
  // an object such as [1,2], is bad JSON; an object whose cmd is absent or not a string is an
  // unknown command with an empty name. Names are matched with their case, so GetState is unknown.
  struct Case {
    std::string text;
    std::string log;
  } cases[] = {
      {"not json", "error: bad message JSON"},
      {"", "error: bad message JSON"},
      {"[1,2]", "error: bad message JSON"},
      {"\"getState\"", "error: bad message JSON"},
      {"{\"cmd\":\"x\xff\"}", "error: bad message JSON"},
      {"{}", "error: unknown cmd: "},
      {R"({"cmd":5})", "error: unknown cmd: "},
      {R"({"cmd":"bogus"})", "error: unknown cmd: bogus"},
      {R"({"cmd":"GetState"})", "error: unknown cmd: GetState"},
  };
  for (const auto& c : cases) {
    ui_.clear();
    send(c.text);
    EXPECT_THAT(ui_.logs(), ElementsAre(c.log)) << c.text;
    // The log line must be the only thing sent: a state event beside it would raise the count to
    // 2.
    EXPECT_EQ(ui_.texts().size(), 1u) << c.text;
  }
  EXPECT_FALSE(log_.settledLines("unknown cmd: bogus").empty());
}

TEST_F(CommandTableTest, CommandsBeforeAttachOnlyReachTheLog) {
  // make() leaves out attachUi(), so the controller has no sender and ui_ must stay empty.
  make();
  send(R"({"cmd":"bogus"})");
  send(R"({"cmd":"getState"})");
  EXPECT_TRUE(ui_.texts().empty());
  EXPECT_FALSE(log_.settledLines("unknown cmd: bogus").empty());
}

// What the program said before the page was there (a restore at start)
// comes with the page's first request, oldest first, also what it heard.
TEST_F(CommandTableTest, LogLinesFromBeforeThePageComeWithTheState) {
  AppController& c = make();
  c.logToUi("info", "restoring 1 saved capture(s)");
  c.attachUi(ui_.sender());
  // This line is sent to the page at once and is kept in the history as well, which is why two
  // lines are expected below.
  c.logToUi("warn", "heard");
  ui_.clear();
  send(R"({"cmd":"getState"})");
  // The sixth event appears because there is history to send; with nothing logged, the same
  // command answers with the first five alone.
  EXPECT_THAT(ui_.names(), ElementsAre("state", "auth", "settings", "codecs", "encoders", "logHistory"));
  const json lines = ui_.eventsNamed("logHistory").at(0)["lines"];
  ASSERT_EQ(lines.size(), 2u) << lines;
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["msg"], "restoring 1 saved capture(s)");
  EXPECT_EQ(lines[1]["msg"], "heard");
  EXPECT_GT(lines[1]["at"].get<std::int64_t>(), 0);
  // Bounded: the oldest lines go.
  for (std::size_t i = 0; i < AppController::kLogHistoryLines; ++i) c.logToUi("info", "line " + std::to_string(i));
  ui_.clear();
  send(R"({"cmd":"getState"})");
  const json bounded = ui_.eventsNamed("logHistory").at(0)["lines"];
  ASSERT_EQ(bounded.size(), AppController::kLogHistoryLines);
  EXPECT_EQ(bounded[0]["msg"], "line 0");
}

TEST_F(CommandTableTest, GetStateSendsFiveEventsInOrder) {
  attached();
  send(R"({"cmd":"getState"})");
  EXPECT_THAT(ui_.names(), ElementsAre("state", "auth", "settings", "codecs", "encoders"));
  const json state = ui_.eventsNamed("state")[0];
  EXPECT_EQ(state["client"]["label"], "Test Client");
  // The empty host and port 8443 are the defaults of make(), not values read from a stored file.
  EXPECT_EQ(state["signal"]["host"], "");
  EXPECT_EQ(state["signal"]["port"], 8443);
  EXPECT_EQ(state["app"]["build"], "1.0.0.52");

  ui_.clear();
  // The narrower requests answer with their one event and do not pull the rest of the state along.
  send(R"({"cmd":"getAuthState"})");
  EXPECT_THAT(ui_.names(), ElementsAre("auth"));
  ui_.clear();
  send(R"({"cmd":"getSettings"})");
  EXPECT_THAT(ui_.names(), ElementsAre("settings"));
}

TEST_F(CommandTableTest, SetLabelRenamesTheClientAndStoresIt) {
  auto& c = attached();
  // An absent, an empty and a mistyped label are all dropped without an event, so ui_ needs no
  // clear() between the rounds or before the valid command.
  for (const char* ignored : {R"({"cmd":"setLabel"})", R"({"cmd":"setLabel","label":""})",
                              R"({"cmd":"setLabel","label":7})"}) {
    send(ignored);
    EXPECT_TRUE(ui_.texts().empty()) << ignored;
    EXPECT_EQ(c.clientLabel(), "Test Client");
  }
  send(R"({"cmd":"setLabel","label":"Studio Left"})");
  EXPECT_THAT(ui_.names(), ElementsAre("auth", "state"));
  EXPECT_EQ(ui_.eventsNamed("auth")[0]["clientLabel"], "Studio Left");
  EXPECT_EQ(ui_.eventsNamed("state")[0]["client"]["label"], "Studio Left");
  // Reading the identity back from the folder shows that the new label was written and that the
  // client id was kept with it.
  const ClientIdentity stored = loadClientIdentity();
  EXPECT_EQ(stored.clientId, "client-1");
  EXPECT_EQ(stored.clientLabel, "Studio Left");
}

TEST_F(CommandTableTest, SetSignalKeepsWhatIsMissingOrMistyped) {
  auto& c = attached();
  send(R"({"cmd":"setSignal","host":"10.1.2.3","port":9000})");
  EXPECT_THAT(ui_.logs(), ElementsAre("info: signal set to 10.1.2.3:9000"));
  // The whole object is compared, so an additional key under "signal" fails here as well.
  EXPECT_EQ(ui_.eventsNamed("state")[0]["signal"], (json{{"host", "10.1.2.3"}, {"port", 9000}}));
  ui_.clear();
  // A port given as text is not converted: "9443" counts as mistyped and 9000 stays. The command
  // still reports the endpoint in force, unchanged as it is.
  send(R"({"cmd":"setSignal","host":5,"port":"9443"})");
  EXPECT_THAT(ui_.logs(), ElementsAre("info: signal set to 10.1.2.3:9000"));
  // Each field stands alone: the new port is taken while the host from the first command remains.
  send(R"({"cmd":"setSignal","port":7000})");
  EXPECT_EQ(c.controlHost(), "10.1.2.3");
  EXPECT_EQ(c.signalPort(), 7000);
  // The API client's endpoint stays where it was.
  EXPECT_EQ(c.apiHost(), "");
}

TEST_F(CommandTableTest, SetSettingsChangesWhatIsGivenWithItsTypeAndStoresIt) {
  auto& c = attached();
  // One command mixes a valid switch, a mistyped one and a valid text. "no" is not a boolean, so
  // autoRecoverMissing keeps its true while the other two change; one bad field does not reject
  // the command.
  send(R"({"cmd":"setSettings","developerMode":true,"autoRecoverMissing":"no",
           "autoRecoveryMatchMode":"loose"})");
  // The switches show the change; Activity gets no line about it.
  EXPECT_THAT(ui_.names(), ElementsAre("settings", "state"));
  EXPECT_THAT(ui_.logs(), ElementsAre());
  EXPECT_EQ(ui_.eventsNamed("settings")[0],
            (json{{"event", "settings"},
                  {"autoRecoverMissing", true},
                  {"autoRecoveryMatchMode", "loose"},
                  {"developerMode", true},
                  {"saveProblem", nullptr}}));
  EXPECT_TRUE(c.developerMode());
  // Loaded afresh from storage, so the check does not rest on the controller's memory.
  const ClientSettings stored = loadClientSettings();
  EXPECT_TRUE(stored.developerMode);
  EXPECT_TRUE(stored.autoRecoverMissing);
  EXPECT_EQ(stored.autoRecoveryMatchMode, "loose");

  // A command naming a single setting must not write the others back to their defaults:
  // developerMode is still true in the stored settings afterwards.
  send(R"({"cmd":"setSettings","autoRecoverMissing":false})");
  EXPECT_FALSE(loadClientSettings().autoRecoverMissing);
  EXPECT_TRUE(loadClientSettings().developerMode);
}

TEST_F(CommandTableTest, DeveloperCommandsNeedDeveloperMode) {
  auto& c = attached();
  // Both forms are refused by the mode check before their fields matter, so the one with a file
  // path gives the same line as the one with a count.
  send(R"({"cmd":"startSynthetic","count":4})");
  send(R"({"cmd":"startSynthetic","source":"file","path":"/tmp/a.mp4"})");
  EXPECT_THAT(ui_.logs(), ElementsAre("error: startSynthetic ignored (developer mode off)",
                                      "error: startSynthetic ignored (developer mode off)"));
  ui_.clear();
  // Unlike startSynthetic, these three are refused without a log line; the empty ui_ at the end of
  // the test depends on that.
  send(R"({"cmd":"pickVideoFile"})");
  send(R"({"cmd":"probeVideoFile","path":"/tmp/a.mp4"})");
  send(R"({"cmd":"transcodeVideoFile","path":"/tmp/a.mp4"})");
  EXPECT_EQ(c.runningWorkers(), 0u);
  EXPECT_FALSE(c.transcodeRunning());
  // Cancelling needs no developer mode.
  send(R"({"cmd":"cancelTranscode"})");
  // The request is remembered even though no transcode is running.
  EXPECT_TRUE(c.transcodeCancelRequested());
  // The controller is shut down before the final check so that a late message from a worker would
  // still be counted. TearDown() calls shutdown() again, so it has to tolerate being repeated.
  c.shutdown();
  EXPECT_TRUE(ui_.texts().empty());
}

TEST_F(CommandTableTest, DeveloperCommandsCheckTheirFields) {
  auto& c = attached();
  send(R"({"cmd":"setSettings","developerMode":true})");
  ui_.clear();
  // With developer mode on, a file source still needs a path that is a non-empty string; absent
  // and numeric paths give the same error.
  send(R"({"cmd":"startSynthetic","source":"file"})");
  send(R"({"cmd":"startSynthetic","source":"file","path":3})");
  EXPECT_THAT(ui_.logs(), ElementsAre("error: startSynthetic: no video file",
                                      "error: startSynthetic: no video file"));
  // Empty or mistyped paths start nothing.
  send(R"({"cmd":"probeVideoFile"})");
  send(R"({"cmd":"transcodeVideoFile","path":false})");
  EXPECT_EQ(c.runningWorkers(), 0u);
  EXPECT_FALSE(c.transcodeRunning());
  // A re-encode runs on a worker, which clears the running flag when done.
  send(R"({"cmd":"transcodeVideoFile","path":"/tmp/a.mp4","codec":"hevc"})");
  // ui_ was not cleared, so the two startSynthetic errors count: the third log line is the first
  // one from the re-encode.
  ui_.waitFor("log", 3);
  c.shutdown();
  EXPECT_FALSE(c.transcodeRunning());
}

TEST_F(CommandTableTest, StartRequestsWithoutASourceStartNothing) {
  auto& c = attached();
  // A window id has to be text with the "hwnd:" prefix and a handle other than zero: a bare
  // prefix, the number 4660 and "hwnd:0x0" all fail. A device id only has to be a non-empty
  // string.
  struct Case {
    const char* command;
    const char* log;
  } cases[] = {
      {R"({"cmd":"startWindow"})", "error: startWindow: bad windowId"},
      {R"({"cmd":"startWindow","windowId":"notepad"})", "error: startWindow: bad windowId"},
      {R"({"cmd":"startWindow","windowId":"hwnd:"})", "error: startWindow: bad windowId"},
      {R"({"cmd":"startWindow","windowId":4660})", "error: startWindow: bad windowId"},
      {R"({"cmd":"selectWindowArea","windowId":"hwnd:0x0"})", "error: selectWindowArea: bad windowId"},
      {R"({"cmd":"startDevice"})", "error: startDevice: missing deviceId"},
      {R"({"cmd":"startDevice","deviceId":["/dev/video0"]})", "error: startDevice: missing deviceId"},
      {R"({"cmd":"selectDeviceArea","deviceId":""})", "error: selectDeviceArea: missing deviceId"},
  };
  for (const auto& k : cases) {
    ui_.clear();
    send(std::string(k.command));
    EXPECT_THAT(ui_.logs(), ElementsAre(k.log)) << k.command;
    // The ids are checked before any work is handed off, so no worker may have been started for a
    // refused request.
    EXPECT_EQ(c.runningWorkers(), 0u) << k.command;
  }
}

TEST_F(CommandTableTest, SessionCommandsForAnUnknownStreamChangeNothing) {
  attached();
  // One real session exists, so a command that fell back to the only source at hand would be
  // noticed.
  addSession("s1");
  for (const char* cmd : {"setPrivate", "focusSource", "setQuality", "addAudioInput",
                          "removeAudioInput", "setAudioGain", "setAudioMuted"}) {
    ui_.clear();
    sendJson(json{{"cmd", cmd}, {"streamId", "s9"}});
    EXPECT_THAT(ui_.logs(), ElementsAre("error: no such source: s9")) << cmd;
    EXPECT_TRUE(ui_.eventsNamed("state").empty()) << cmd;
    // A missing or mistyped id names no stream either.
    ui_.clear();
    // A numeric id is read as an empty one, hence the error text that ends after the colon.
    sendJson(json{{"cmd", cmd}, {"streamId", 1}});
    EXPECT_THAT(ui_.logs(), ElementsAre("error: no such source: ")) << cmd;
  }
  ui_.clear();
  // updateRegion differs from the loop's commands: it reports the missing source and then its own
  // refusal, so two lines are expected in this order.
  send(R"({"cmd":"updateRegion","streamId":"s9"})");
  EXPECT_THAT(ui_.logs(), ElementsAre("error: no such source: s9",
                                      "error: updateRegion: not a live display region: s9"));
}

TEST_F(CommandTableTest, SessionCommandsActOnTheLiveSession) {
  attached();
  // The controller owns the session; the reference stays usable only while the session is in its
  // table.
  SourceSession& s = addSession("s1");
  send(R"({"cmd":"setPrivate","streamId":"s1","private":"yes"})");
  EXPECT_TRUE(s.isPrivate.load()) << "a mistyped flag takes its default";
  EXPECT_EQ(ui_.eventsNamed("state").size(), 1u);
  // The default is true, so only a real false can make the source public again.
  send(R"({"cmd":"setPrivate","streamId":"s1","private":false})");
  EXPECT_FALSE(s.isPrivate.load());

  ui_.clear();
  // Without a mixer the audio commands change nothing but still refresh the view.
  send(R"({"cmd":"setAudioGain","streamId":"s1","inputId":0,"gain":"loud"})");
  send(R"({"cmd":"setAudioMuted","streamId":"s1","inputId":0})");
  send(R"({"cmd":"removeAudioInput","streamId":"s1","inputId":2.5})");
  // Three commands, three state events: the view is refreshed even for a gain of "loud" and an
  // input id of 2.5.
  EXPECT_EQ(ui_.eventsNamed("state").size(), 3u);
  EXPECT_TRUE(ui_.logs().empty());

  ui_.clear();
  // Without a mixer the input cannot be added; the failure is logged and the state is sent all the
  // same.
  send(R"({"cmd":"addAudioInput","streamId":"s1","kind":"mic","deviceId":"alsa_input.x"})");
  EXPECT_THAT(ui_.logs(), ElementsAre("error: could not add audio input mic"));
  EXPECT_EQ(ui_.eventsNamed("state").size(), 1u);

  ui_.clear();
  send(R"({"cmd":"focusSource","streamId":"s1"})");
  EXPECT_THAT(ui_.logs(), ElementsAre("info: focusSource ignored (not a window source): s1"));
  ui_.clear();
  send(R"({"cmd":"updateRegion","streamId":"s1"})");
  EXPECT_THAT(ui_.logs(), ElementsAre("error: updateRegion: not a live display region: s1"));
}

TEST_F(CommandTableTest, AudioInputCommandsReachTheSessionsMixer) {
  attached();
  SourceSession& s = addSession("s1");
  // Placed straight into the session, which was never started, so that the commands have something
  // to act on.
  s.mixer = std::make_unique<AudioMixer>(48000, 2);
  const int system = s.mixer->addInput("System audio", "system", std::make_unique<Silence>());
  const int mic = s.mixer->addInput("Microphone", "mic", std::make_unique<Silence>());
  // Returns a copy of the input's present values, so it must be called again after each command.
  // An id of -1 means the mixer has no such input.
  auto input = [&](int id) {
    for (const auto& i : s.mixer->inputs())
      if (i.id == id) return i;
    return AudioMixerInputInfo{-1};
  };
  sendJson({{"cmd", "setAudioGain"}, {"streamId", "s1"}, {"inputId", mic}, {"gain", 2.5}});
  EXPECT_FLOAT_EQ(input(mic).gain, 2.5f);
  // The gain falls back to 1.0 rather than staying at the 2.5 set just before, so a mistyped value
  // does change the input.
  sendJson({{"cmd", "setAudioGain"}, {"streamId", "s1"}, {"inputId", mic}, {"gain", "loud"}});
  EXPECT_FLOAT_EQ(input(mic).gain, 1.0f) << "a mistyped gain is the default";
  sendJson({{"cmd", "setAudioMuted"}, {"streamId", "s1"}, {"inputId", system}});
  EXPECT_TRUE(input(system).muted) << "muting is the default";
  EXPECT_FALSE(input(mic).muted);
  // The right id as text must not be converted, or the microphone would already be gone here.
  sendJson({{"cmd", "removeAudioInput"}, {"streamId", "s1"}, {"inputId", std::to_string(mic)}});
  EXPECT_EQ(s.mixer->inputs().size(), 2u) << "a text id names no input";
  sendJson({{"cmd", "removeAudioInput"}, {"streamId", "s1"}, {"inputId", mic}});
  EXPECT_EQ(input(mic).id, -1);
  // Two gains, one mute and two removals make five, including the removal that matched nothing.
  EXPECT_EQ(ui_.eventsNamed("state").size(), 5u);
  sendJson({{"cmd", "addAudioInput"}, {"streamId", "s1"}, {"kind", "system"}});
  EXPECT_THAT(ui_.logs(), ElementsAre("error: could not add audio input system"))
      << "the mixer already has a system input";
}

TEST_F(CommandTableTest, UpdateRegionReframesALiveDisplayRegion) {
  auto& c = attached();
  AreaSelectionServices overlay;
  // An empty selection stands for a user who cancels, so the test needs no overlay on a screen.
  overlay.selectOnScreen = [](int, int, int, int, std::uint64_t) { return RegionSelection{}; };
  c.setAreaSelectionServices(std::move(overlay));
  SourceOptions framed;
  // The region is what sets this session apart from one added with default options, which
  // updateRegion refuses.
  framed.region = {10, 20, 640, 360};
  addSession("s2", framed);
  send(R"({"cmd":"updateRegion","streamId":"s2"})");
  // The selection's result does not have to be there when send() returns, so the log line is
  // awaited.
  ui_.waitFor("log");
  EXPECT_THAT(ui_.logs(), ElementsAre("info: area selection canceled"));
}

TEST_F(CommandTableTest, BlockingCommandsRunOnWorkers) {
  // A display list that waits until the test has seen handleMessage return.
  std::mutex gate;
  // Taken before the controller exists, so the first listing is sure to block.
  gate.lock();
  AppServices services = fixedServices();
  services.listDisplays = [&gate] {
    std::lock_guard<std::mutex> lock(gate);
    return std::vector<DisplayInfo>{};
  };
  auto& c = attached(std::move(services));
  send(R"({"cmd":"listDisplays"})");
  // The worker is already counted when handleMessage returns, and it cannot finish while the gate
  // is held, so the value 1 is not a matter of timing.
  EXPECT_EQ(c.runningWorkers(), 1u);
  EXPECT_TRUE(ui_.eventsNamed("displays").empty());
  gate.unlock();
  EXPECT_EQ(ui_.waitFor("displays").size(), 1u);

  // The index given as text is not converted to 1 but falls back to 0, as the label 'Display 0'
  // shows.
  send(R"({"cmd":"startDisplay","index":"1"})");
  send(R"({"cmd":"login","pin":1234})");
  // waitUntil gives a null value if no matching event arrives in time. Only the start of the
  // message is compared, since the text in brackets is not fixed here.
  EXPECT_FALSE(ui_.waitUntil("log", [](const json& e) {
                   return e["msg"].get<std::string>().rfind("added 'Display 0' (", 0) == 0;
                 }).is_null());
  // The sign-in ran on its own worker and ended refused or unanswered.
  EXPECT_FALSE(ui_.waitUntil("auth", [](const json& e) { return e["status"] == "unauth"; }).is_null());
  // The waiting display is retried by the recovery thread, which lists the
  // displays through `gate`: stop it while the gate still exists.
  controller_->shutdown();
  // The services refer to the local gate, which is gone before TearDown() runs. Resetting here
  // also makes TearDown() skip the controller.
  controller_.reset();
}

}  // namespace
}  // namespace halvit
