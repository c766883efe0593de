// The real program's window and a wall known by the certificate kept for
// its address: the same wall typed under a second name and at the address
// it moved to is that wall (signed in, its display back, the page saying
// so), while another machine at the address it left gets nothing of it.
// And a kept file that does not read is said in the page's words, the toast
// keeping off the notice that lasts.
//
// With HALVIT_TEST_SHOTS naming a folder, each run also keeps screenshots of
// the window there (in the language HALVIT_TEST_SHOTS_LANGUAGE names).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/image_codec.h"
#include "os/x11_capture.h"
#include "support/loopback.h"
#include "ui-host/child_process.h"
#include "ui-host/program_copy.h"
#include "ui-host/window_steps.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

class WindowedWall : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makePrivateFolder(runtime_);
    const fs::path index = install_.uiFolder() / "index.html";
    std::string page = testing::readFile(index);
    const auto head = page.find("</head>");
    ASSERT_NE(head, std::string::npos);
    page.insert(head, "<script src=\"drive.js\" defer></script>\n");
    fs::remove(index);  // a fresh file, whatever the copy was
    std::ofstream(index) << page;
    // An 800 x 560 window, as the smallest the page is laid out for.
    const fs::path data = home_ / "data" / "HalvitDeck" / "source-client";
    for (const fs::path& f : {home_, home_ / "data", home_ / "data" / "HalvitDeck", data})
      fs::create_directory(f), fs::permissions(f, fs::perms::owner_all);
    std::ofstream(data / "window.json") << R"({"version":1,"x":40,"y":40,"w":800,"h":560,"dpi":96,"maximized":false})";
    fs::permissions(data / "window.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  std::unique_ptr<testing::ChildProcess> launch(const std::string& name, std::vector<std::string> args,
                                                const std::string& script, const std::string& language = "en") {
    std::ofstream(install_.uiFolder() / "drive.js")
        << "const shots = " << (shotsFolder().empty() ? "false" : "true") << ";\n" << script;
    const fs::path home = home_;
    const fs::path runtime = runtime_;
    const std::string tag = shotsFolder().empty() ? language : shotsLanguage();
    return std::make_unique<testing::ChildProcess>(
        install_.exe(), std::move(args), name,
        testing::ChildProcess::Options{
            .ownProcessGroup = true, .beforeSpawn = [home, runtime, tag](const fs::path& dir) {
              ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
              ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
              ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
              ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
              ::setenv("HALVIT_DECK_APP_LANGUAGE", tag.c_str(), 1);
            }});
  }

  static std::string shotsFolder() {
    const char* folder = std::getenv("HALVIT_TEST_SHOTS");
    return folder ? folder : "";
  }
  static std::string shotsLanguage() {
    const char* tag = std::getenv("HALVIT_TEST_SHOTS_LANGUAGE");
    return tag && *tag ? tag : "en";
  }
  // A screenshot of the program's window, when asked for, once the page
  // said `ready`.
  static void shot(const testing::ChildProcess& client, const std::string& ready, const std::string& name) {
    if (shotsFolder().empty()) return;
    if (!testing::waitForProgramLog(client, ready)) return;
    std::this_thread::sleep_for(700ms);  // the view drawn
    const std::string geometry = testing::commandOutput(
        "xdotool search --onlyvisible --pid " + std::to_string(client.pid()) +
        " 2>/dev/null | head -n1 | xargs -r xdotool getwindowgeometry --shell");
    const auto value = [&](const std::string& key) {
      const auto at = geometry.find(key + "=");
      return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    const int x = value("X"), y = value("Y"), w = value("WIDTH"), h = value("HEIGHT");
    if (x < 0 || y < 0 || w <= 0 || h <= 0) return;
    os::HRESULT hr = 0;
    std::string error;
    auto reader = os::X11ScreenReader::open(os::X11ScreenReader::Method::GetImage, &hr, &error);
    if (!reader || reader->read(x, y, w, h) != 0) return;
    const auto png = os::encodePngBgra(reader->pixels(), w, h, reader->stride());
    if (!png.ok()) return;
    std::ofstream(fs::path(shotsFolder()) / (name + "-" + shotsLanguage() + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.bytes.data()), static_cast<std::streamsize>(png.bytes.size()));
  }

  json settingsFile() const {
    const fs::path file = home_ / "config" / "HalvitDeck" / "source-client" / "config.json";
    return fs::exists(file) ? json::parse(testing::readFile(file), nullptr, false) : json();
  }
  json sessionsFile() const {
    const fs::path file = home_ / "config" / "HalvitDeck" / "source-client" / "sessions.json";
    return fs::exists(file) ? json::parse(testing::readFile(file), nullptr, false) : json();
  }
  // The tokens of the hellos a signaling wall was greeted with, in order.
  static std::vector<std::string> helloTokens(const test::TestWall& wall) {
    std::vector<std::string> tokens;
    for (const auto& m : wall.messagesOfType("hello")) tokens.push_back(json::parse(m).value("token", ""));
    return tokens;
  }

  testing::ProgramCopy install_{HALVIT_CLIENT_EXE, HALVIT_UI_DIR, "windowed-wall"};
  fs::path home_ = install_.dir() / "home";
  fs::path runtime_ = install_.dir() / "xdg";
};

// The product page's steps a user takes, said back as commands the program
// logs as unknown ("test.<what>"): "pinFocused.<host>:<port>" when the PIN
// box has the focus; the first display shared once signed in;
// "addressFocused.<host>:<port>" once a display labelled Kept is live at the
// wall in use, signed in, with the address box focused for typing;
// "proven.<address>" when the page is told a wall is the one kept at
// another address; "answer.<signedIn|signedOut>.<host>:<port>.<certificate|other>"
// once a typed address was answered without a switch. With screenshots, the
// Activity view is shown for a while first ("shot.<host>:<port>").
const char kKnownByCertificate[] = R"JS(
(() => {
  const said = new Set();
  const say = (what) => { if (!said.has(what)) { said.add(what); HV.send('test.' + what); } };
  const key = () => { const a = HV.events.auth || {}; return a.host + ':' + a.controlPort; };
  const asked = new Set();
  let started = false;
  const askAddress = (k) => {
    HV.show('wall');
    setTimeout(() => {
      const box = document.getElementById('control-host');
      box.focus(); box.select();
      if (document.activeElement === box) say('addressFocused.' + k);
    }, 400);
  };
  setInterval(() => {
    const auth = HV.events.auth || {};
    const pin = document.getElementById('pin');
    if (pin && document.activeElement === pin) say('pinFocused.' + key());
    const attempt = auth.attempt;
    if (attempt && attempt.error) {
      const why = JSON.stringify(attempt.error);
      say('answer.' + (auth.status === 'authed' ? 'signedIn' : 'signedOut') + '.' + key() + '.' +
          (/certificate/.test(why) ? 'certificate' : 'other'));
    }
  }, 200);
  HV.on('log', (e) => {
    if (e.text && /so it is that wall/.test(e.text.key)) say('proven.' + e.text.vars.address);
  });
  HV.on('auth', (e) => { if (e.status === 'authed' && !started) { started = true; HV.send('listDisplays'); } });
  HV.on('displays', (e) => {
    if (started === true && e.items.length) { started = 'sent'; HV.send('startDisplay', { index: e.items[0].index, audio: false, fps: 15, label: 'Kept' }); }
  });
  HV.on('state', (e) => {
    const k = key();
    const live = (e.sources || []).some((s) => s.label === 'Kept' && !s.missing);
    if (!live || asked.has(k) || (HV.events.auth || {}).status !== 'authed') return;
    asked.add(k);
    if (shots && asked.size > 1) {
      HV.show('activity');
      say('shot.' + k);
      // The toasts of these steps' own commands are no words of the page.
      for (const ms of [200, 500]) setTimeout(() => document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()), ms);
      setTimeout(() => askAddress(k), 5000);
    } else {
      askAddress(k);
    }
  });
})();
)JS";

TEST_F(WindowedWall, AWallIsKnownAtAnotherAddressByItsCertificateAndAnotherMachineGetsNothingOfIt) {
  test::TestWall wall;
  test::TestWallApi api;  // the process's certificate, which the wall keeps when it moves
  api.setSignaling(wall.port(), "/", false);
  api.patchSourceConfig({{"joinRequestsEnabled", false}});  // a PIN card only
  const int port = api.port();
  const std::string first = "127.0.0.1:" + std::to_string(port);
  auto client = launch("known-by-certificate", {"--host", first}, kKnownByCertificate);
  ASSERT_TRUE(client->spawned());
  testing::typeIntoWindowWhen(*client, "unknown cmd: test.pinFocused." + first, "4321");
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 120s)) << testing::programLog(*client);
  ASSERT_EQ(api.issuedTokens().size(), 1u);
  const std::string token = api.issuedTokens()[0];

  // The same wall under its second name: signed in without a PIN, its display back.
  const std::string second = "localhost:" + std::to_string(port);
  testing::typeIntoWindowWhen(*client, "unknown cmd: test.addressFocused." + first, second);
  EXPECT_TRUE(testing::waitForProgramLog(*client, "unknown cmd: test.proven." + second)) << testing::programLog(*client);
  ASSERT_TRUE(wall.waitForMessages("hello", 2, 120s)) << testing::programLog(*client);
  EXPECT_EQ(helloTokens(wall).back(), token);
  shot(*client, "unknown cmd: test.shot." + second, "second-name");

  // The wall moves: the same certificate and sign-ins at another address.
  test::TestWall movedWall({.ipv4 = "127.0.0.2"});
  test::TestWallApi moved({.ipv4 = "127.0.0.2"});
  moved.continueAs(api);
  moved.setSignaling(movedWall.port(), "/", false);
  moved.patchSourceConfig({{"joinRequestsEnabled", false}});
  api.stop();
  const std::string third = moved.address();
  testing::typeIntoWindowWhen(*client, "unknown cmd: test.addressFocused." + second, third);
  EXPECT_TRUE(testing::waitForProgramLog(*client, "unknown cmd: test.proven." + third)) << testing::programLog(*client);
  ASSERT_TRUE(movedWall.waitForMessages("hello", 1, 120s)) << testing::programLog(*client);
  EXPECT_EQ(helloTokens(movedWall).back(), token);
  EXPECT_TRUE(moved.requests("/api/source-auth").empty()) << "no PIN asked of the moved wall";
  shot(*client, "unknown cmd: test.shot." + third, "moved");

  // Another machine at the address the wall left, naming its id.
  test::TestWall otherWall;
  test::TestWallApi other({.freshCertificate = true, .pin = "8765", .port = port});
  other.setSignaling(otherWall.port(), "/", false);
  testing::typeIntoWindowWhen(*client, "unknown cmd: test.addressFocused." + third, first);
  EXPECT_TRUE(testing::waitForProgramLog(*client, "unknown cmd: test.answer.signedIn." + third + ".certificate"))
      << testing::programLog(*client);
  std::this_thread::sleep_for(3s);  // what a switch to it would have sent by now
  for (const auto& r : other.requests()) {
    EXPECT_TRUE(r.header("Cookie").empty()) << "a token went to " << r.target;
    EXPECT_NE(r.path, "/api/reserve-slot");
  }
  EXPECT_TRUE(otherWall.messagesOfType("hello").empty());
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();

  // Kept: the certificate of each address the wall was met at, none of the
  // other machine's; its list at the address it is in use at now.
  const json settings = settingsFile();
  ASSERT_TRUE(settings.is_object());
  std::map<std::string, std::string> kept;
  for (const auto& k : settings.value("knownSystems", json::array()))
    kept[k.value("host", "") + ":" + std::to_string(k.value("port", 0))] = k.value("certSha256", "");
  for (const std::string& at : {first, second, third})
    EXPECT_EQ(kept[at], moved.certSha256()) << at << ": " << settings.dump();
  EXPECT_EQ(settings.dump().find(other.certSha256()), std::string::npos) << settings.dump();
  const json sessions = sessionsFile();
  ASSERT_TRUE(sessions.is_object());
  for (const auto& [scope, list] : sessions["systems"].items())
    EXPECT_EQ(list.value("entries", json::array()).size(), scope == "host:127.0.0.2:" + std::to_string(moved.port()) ? 1u : 0u)
        << scope;
}

// The page's steps: "ready" once it runs; then, while the name it keeps
// for this machine cannot be saved (the file it goes to does not read), it
// renames the machine every 2 s; once a toast says the kept file's line,
// "kept.<translated|english>.<clear|covered>.<isolated|broken>": whether it
// reads in the page's language (not the reader's English), keeps off the
// lasting notice, and holds the path whole in a value of its own.
const char kKeptFileSaid[] = R"JS(
(() => {
  const said = new Set();
  const say = (what) => { if (!said.has(what)) { said.add(what); HV.send('test.' + what); } };
  let renames = 0;
  setTimeout(() => say('ready'), 1000);
  setInterval(() => {
    const toast = Array.from(document.querySelectorAll('#toasts .toast')).find((t) => t.textContent.includes('identity.json'));
    const banner = document.getElementById('kept-file-banner-0');
    if (!toast || !banner) {
      if (said.has('ready') && Date.now() % 2000 < 200) HV.send('setLabel', { label: 'Renamed ' + ++renames });
      return;
    }
    HV.show('activity');
    const a = toast.getBoundingClientRect();
    const b = banner.getBoundingClientRect();
    const covered = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const path = Array.from(toast.querySelectorAll('bdi.value')).some((v) => v.textContent.endsWith('identity.json'));
    say('kept.' + (/is not a text/.test(toast.textContent) ? 'english' : 'translated') + '.' +
        (covered ? 'covered' : 'clear') + '.' + (path ? 'isolated' : 'broken'));
    if (shots) document.querySelectorAll('#toasts .toast').forEach((t) => { if (t !== toast) t.remove(); });
  }, 200);
})();
)JS";

// A kept file found not to read while the program runs (the machine's name
// could not be saved to it): the toast and the Activity line say so in the
// page's language, the reason too, the path whole; the toast never covers
// the notice that lasts until the file is mended.
TEST_F(WindowedWall, AKeptFileThatDoesNotReadIsSaidInThePagesWordsClearOfTheNotice) {
  const fs::path file = home_ / "config" / "HalvitDeck" / "source-client" / "identity.json";
  for (const std::string tag : {"he", "zh-Hans"}) {
    SCOPED_TRACE(tag);
    fs::remove(file);
    auto client = launch("kept-file-" + tag, {}, kKeptFileSaid, tag);
    ASSERT_TRUE(client->spawned());
    ASSERT_TRUE(testing::waitForProgramLog(*client, "unknown cmd: test.ready")) << testing::programLog(*client);
    {
      // Replaced as an editor saves: a new file in its place.
      std::ofstream(file.string() + ".new") << R"({"clientId": "0b7ec6a2-1f3d-4c55-9a10-2e8d3c4b5a61", "clientLabel": 7})";
      fs::permissions(file.string() + ".new", fs::perms::owner_read | fs::perms::owner_write);
      fs::rename(file.string() + ".new", file);
    }
    EXPECT_TRUE(testing::waitForProgramLog(*client, "unknown cmd: test.kept.translated.clear.isolated"))
        << testing::programLog(*client);
    shot(*client, "unknown cmd: test.kept.", "kept-file");
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(60s), 0) << client->err();
  }
}

}  // namespace
}  // namespace halvit
