// The page in headless Chromium. Each case of tests/ui/page/page_cases.js
// opens the page with a stand-in for the host's bridge object, delivers
// events (those the controller builds come from its own code here), works
// the controls and checks what the page shows and which commands it posts.
// Every command of the controller's table must be posted by some case.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/codec_choices.h"
#include "app/controller_fixture.h"
#include "app/list_events.h"
#include "app/status_events.h"
#include "stream/protocol_version.h"
#include "support/address_texts.h"
#include "support/test_https_server.h"
#include "ui-host/child_process.h"
#include "wall/host_key.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string contentType(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

// The page's files may be cached across the cases' page loads; they do not
// change during a run.
test::ScriptedResponse file(const fs::path& path, std::string body, bool cacheable = false) {
  test::ScriptedResponse r = test::reply(200, std::move(body));
  r.headers = {"Content-Type: " + contentType(path),
               cacheable ? "Cache-Control: max-age=600" : "Cache-Control: no-store"};
  return r;
}

// The host offers its bridge object before any script of the page runs; the
// stand-in comes first in <head> the same way.
std::string withStandInBridge(std::string html) {
  const auto head = html.find("<head>");
  if (head != std::string::npos)
    html.insert(head + 6, "<script src=\"/__test/fake_webview.js\"></script>");
  return html;
}

// Serves the page's folder, the stand-in and the cases, and the events.
void servePage(test::TestHttpsServer& server, const json& events) {
  const fs::path ui = HALVIT_UI_DIR;
  const fs::path cases = HALVIT_PAGE_TEST_DIR;
  server.on("/__test/events.json", file("events.json", events.dump()));
  server.on("/__test/plan", test::reply(204, ""));
  server.on("/__test/result", test::reply(204, ""));
  server.on("/__test/done", test::reply(204, ""));
  server.onPrefix("/", [ui, cases](const test::RecordedRequest& request) {
    std::string path = request.path == "/" ? "/index.html" : request.path;
    if (path.find("..") != std::string::npos) return test::reply(404, "not found");
    fs::path target = path.rfind("/__test/", 0) == 0 ? cases / path.substr(8) : ui / path.substr(1);
    if (!fs::is_regular_file(target)) return test::reply(404, "not found");
    std::string body = slurp(target);
    if (path == "/index.html") body = withStandInBridge(std::move(body));
    return file(target, std::move(body), path != "/index.html");
  });
}

// The names of the events the controller's code builds.
std::set<std::string> controllerEvents() {
  static const std::regex kName(R"re("event"\s*[,:]\s*"(\w+)"|\["event"\]\s*=\s*"(\w+)")re");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(HALVIT_APP_SOURCES)) {
    if (entry.path().extension() != ".cc") continue;
    const std::string source = slurp(entry.path());
    for (auto it = std::sregex_iterator(source.begin(), source.end(), kName);
         it != std::sregex_iterator(); ++it)
      names.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return names;
}

// The command names of the controller's dispatch table.
std::set<std::string> commandTable() {
  const std::string source = slurp(HALVIT_COMMAND_TABLE);
  static const std::regex kRow(R"re(\{"(\w+)", &CommandTable::)re");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), kRow);
       it != std::sregex_iterator(); ++it)
    names.insert((*it)[1].str());
  return names;
}

// The program's texts the page shows, as the sources write them: every
// pageText("..."), fillPageText("...", values) and UiText("...", vars),
// adjacent literals joined; and the protocol notices, which are put
// together from parts.
std::set<std::string> programTexts() {
  static const std::regex kMarked(R"re(\b(?:pageText|fillPageText|UiText)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
  static const std::regex kPiece(R"re("((?:[^"\\]|\\.)*)")re");
  std::set<std::string> texts;
  for (const auto& entry : fs::recursive_directory_iterator(HALVIT_SOURCES)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    const std::string source = slurp(entry.path());
    for (auto it = std::sregex_iterator(source.begin(), source.end(), kMarked);
         it != std::sregex_iterator(); ++it) {
      const std::string literals = (*it)[1].str();
      std::string text;
      for (auto piece = std::sregex_iterator(literals.begin(), literals.end(), kPiece);
           piece != std::sregex_iterator(); ++piece)
        text += std::regex_replace((*piece)[1].str(), std::regex(R"(\\(.))"), "$1");
      texts.insert(text);
    }
  }
  const ProtocolRange client{kClientProtocolMin, kClientProtocolMax};
  for (const ProtocolRange wall : {ProtocolRange{0, 0}, ProtocolRange{99, 99}}) {
    const std::string message =
        checkProtocolCompatibility(wall, client, kWallPartyName, kClientPartyName).message;
    texts.insert(parseProtocolMismatch(message).key);
  }
  return texts;
}

// The Activity lines whose text the sources do not mark as a page text, as
// "file: text" (the call's text as written). A line the page shows is
// translated like any other program text, so its template must be marked.
std::set<std::string> unmarkedActivityLines(int& calls) {
  static const std::regex kCall(R"re(\blogToUi\(\s*"\w+"\s*,\s*)re");
  static const std::regex kMarkedText(R"re(^(?:\w+\s*\?\s*)?(?:pageText|fillPageText|UiText\(\s*pageText)\()re");
  std::set<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(HALVIT_SOURCES)) {
    if (entry.path().extension() != ".cc") continue;
    const std::string source = slurp(entry.path());
    for (auto it = std::sregex_iterator(source.begin(), source.end(), kCall);
         it != std::sregex_iterator(); ++it) {
      ++calls;
      const std::string rest = source.substr(it->position() + it->length(), 200);
      if (std::regex_search(rest, kMarkedText)) continue;
      const std::string text =
          std::regex_replace(rest.substr(0, rest.find(';')), std::regex(R"(\s+)"), " ");
      lines.insert(entry.path().filename().string() + ": " + text);
    }
  }
  return lines;
}

// Lines whose text is a page text filled in where it is built, not in the call.
const std::set<std::string> kActivityLinesWordedElsewhere = {
    "restore.cc: note)",  // the restore's notes, gathered under its lock
    "app_controller.cc: text.english())",  // a refused certificate: one of two page texts
    "sign_in.cc: warning)",  // said when a sign-in ends: a page text of its caller's
    "status_events.cc: keptFileText(p))",  // a kept file that does not read: the notice's page text
    "wall_in_use.cc: signedOutNotice_)",  // a sign-in held back: the page text the notice shows
};

TEST(PageTexts, EveryActivityLineIsTranslatable) {
  int calls = 0;
  const std::set<std::string> unmarked = unmarkedActivityLines(calls);
  // The scan must still find the calls it checks.
  EXPECT_GT(calls, 50);
  for (const auto& line : unmarked)
    EXPECT_TRUE(kActivityLinesWordedElsewhere.count(line)) << "not a page text: " << line;
}

class PageTest : public test::ControllerTest {
 protected:
  // The events the cases build on, from the controller's own builders.
  json recordedEvents() {
    AppController& controller = attached();
    (void)controller;
    send(R"({"cmd":"getState"})");
    json events = json::object();
    for (const char* name : {"state", "auth", "settings", "encoders"}) {
      const auto found = ui_.waitFor(name);
      if (found.empty())
        ADD_FAILURE() << "no " << name << " event from getState";
      else
        events[name] = found.back();
    }
    // The fixture's controller has no wall (so no supervisor pass adds
    // events); the cases show one at this address.
    events["auth"]["host"] = "127.0.0.1";
    events["state"]["signal"]["host"] = "127.0.0.1";
    events["state"]["wall"]["host"] = "127.0.0.1";

    std::vector<DisplayInfo> displays(2);
    displays[0] = {.index = 0, .name = "Screen-0", .width = 1920, .height = 1080, .primary = true};
    displays[1] = {.index = 1, .name = "Screen-1", .width = 2560, .height = 1440, .primary = false};
    events["displays"] = displaysEvent(displays);

    WindowInfo window;
    window.id = "hwnd:0x2a";
    window.title = "Slides";
    window.processName = "impress";
    window.width = 1280;
    window.height = 720;
    events["windows"] = windowsEvent({window});

    CaptureDeviceInfo camera;
    camera.path = "/dev/video7";
    camera.name = "Desk camera";
    camera.modes = {{640, 480, 30, "YUY2", "640×480 @30 YUY2"},
                    {1280, 720, 30, "MJPG", "1280×720 @30 MJPG"}};
    camera.recommendedModeIndex = 1;
    camera.hasAudioPin = true;
    camera.containerId = "usb-3-1";
    events["devices"] = devicesEvent({camera});

    std::vector<AudioEndpointInfo> microphones(2);
    microphones[0] = {.id = "alsa_input.pci-0",
                      .name = "Built-in microphone",
                      .isDefault = true,
                      .containerId = ""};
    microphones[1] = {.id = "alsa_input.usb-3-1",
                      .name = "Desk camera microphone",
                      .isDefault = false,
                      .containerId = "usb-3-1"};
    events["microphones"] = microphonesEvent(microphones);
    events["audioInputDevices"] = audioInputDevicesEvent(microphones);

    std::vector<WallDecoder> decoders;
    for (const auto& [codec, hardware] :
         std::vector<std::pair<std::string, bool>>{{"vp9", true}, {"h264", false}, {"av1", true}}) {
      decoders.emplace_back();
      decoders.back().codec = codec;
      decoders.back().hardware = hardware;
    }
    events["codecs"] = codecsEvent({"VP9", "H264", "AV1"}, true, decoders, "vp9");
    EncoderInventoryEntry software{.id = "software",
                                   .label = "Software (CPU)",
                                   .vendor = "CPU",
                                   .codecs = {"VP8", "VP9", "AV1"},
                                   .hardware = false,
                                   .captureAdapter = false,
                                   .detail = "libvpx / libaom"};
    EncoderInventoryEntry vaapi{.id = "vaapi",
                                .label = "VA-API",
                                .vendor = "Intel",
                                .codecs = {"H264", "AV1"},
                                .hardware = true,
                                .captureAdapter = true,
                                .detail = "Quick Sync"};
    events["encoders"] = encodersEvent({software, vaapi});

    events["loadHeavy"] = loadEvent(true, "cpu", 93, -1, {"s-live"});
    events["loadCalm"] = loadEvent(false, "cpu", 20, -1, {});
    events["programTexts"] = programTexts();

    // The program's answer to each address text the page may post, from
    // its one reader of addresses, as the window's Connect box gets it.
    std::vector<std::string> texts = testing::addressTexts();
    for (const char* extra : {"wall:99999", "wall:https", "two words"}) texts.push_back(extra);
    json answers = json::array();
    for (const std::string& text : texts) {
      int port = 0;
      const UiText said = addressProblemText(readWallAddress(text, port), text);
      answers.push_back({{"text", text}, {"error", said.toJson()}});
    }
    events["addressAnswers"] = answers;
    return events;
  }
};

TEST_F(PageTest, EveryCaseShowsAndPostsWhatItShould) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
  const json events = recordedEvents();
  ASSERT_FALSE(HasFailure());

  test::TestHttpsServer server(test::TestHttpsServer::Options{.tls = false});
  servePage(server, events);

  const fs::path profile =
      fs::temp_directory_path() / ("halvit-page-profile-" + std::to_string(::getpid()));
  fs::remove_all(profile);
  {
    testing::ChildProcess chromium(
        "/usr/bin/chromium",
        {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile.string(), "--password-store=basic", "--use-mock-keychain",
         // Nothing but 127.0.0.1: no background traffic, and no other name resolves.
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--window-size=1400,900",
         server.baseUrl() + "/__test/harness.html"},
        "chromium", {.ownProcessGroup = true, .beforeSpawn = {}});
    ASSERT_TRUE(chromium.spawned());
    // Some five hundred cases, each on a page of its own: a loaded machine takes minutes.
    const bool done = server.waitForRequests(1, 600s, "/__test/done");
    if (!done) ADD_FAILURE() << "the cases did not finish; browser output:\n" << chromium.err();
  }
  std::error_code ignored;
  fs::remove_all(profile, ignored);
  ASSERT_FALSE(HasFailure());

  const auto plans = server.requests("/__test/plan");
  ASSERT_EQ(plans.size(), 1u);
  const json plan = json::parse(plans[0].body)["cases"];
  ASSERT_FALSE(plan.empty());
  std::map<std::string, json> results;
  for (const auto& r : server.requests("/__test/result")) {
    const json result = json::parse(r.body);
    results[result["name"].get<std::string>()] = result;
  }
  for (const auto& name : plan) {
    SCOPED_TRACE(name.get<std::string>());
    const auto it = results.find(name.get<std::string>());
    ASSERT_NE(it, results.end()) << "no result";
    EXPECT_TRUE(it->second["ok"].get<bool>()) << it->second["detail"].get<std::string>();
  }
  EXPECT_EQ(results.size(), plan.size()) << "case names must be unique";

  const json summary = json::parse(server.requests("/__test/done")[0].body);
  ASSERT_FALSE(summary.contains("error")) << summary["error"];
  std::set<std::string> posted;
  for (const auto& cmd : summary["commands"]) posted.insert(cmd.get<std::string>());
  const std::set<std::string> table = commandTable();
  ASSERT_FALSE(table.empty());
  for (const auto& cmd : table) EXPECT_TRUE(posted.count(cmd)) << "no control posts " << cmd;
  // The host's own command: the title bar follows the page's scheme.
  EXPECT_TRUE(posted.count("setTitleBarDark"));
  // Every event the controller builds is one the page draws from.
  std::set<std::string> listened;
  for (const auto& name : summary["events"]) listened.insert(name.get<std::string>());
  const std::set<std::string> built = controllerEvents();
  ASSERT_FALSE(built.empty());
  for (const auto& name : built) EXPECT_TRUE(listened.count(name)) << "the page ignores " << name;
  for (const auto& cmd : posted)
    EXPECT_TRUE(table.count(cmd) || cmd == "setTitleBarDark")
        << "the program knows no command " << cmd;
}

}  // namespace
}  // namespace halvit
