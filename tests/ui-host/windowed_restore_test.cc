// The real program killed while it streams: started again, it restores the
// source under its old stream id and says the last run did not end cleanly;
// after an orderly exit the next start restores without that note. A wall
// signed in to with a typed PIN after a start with --host is the one the next
// start without it goes back to.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "ui-host/child_process.h"
#include "ui-host/drive_script.h"
#include "ui-host/program_copy.h"
#include "support/loopback.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

class WindowedRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makePrivateFolder(runtime_);
    api_.setSignaling(wall_.port(), "/", false);
  }

  // One run of the program; settings, saved sources and sign-in persist
  // between runs in one home folder.
  std::unique_ptr<testing::ChildProcess> launch(const std::string& name, bool startDisplay) {
    std::ofstream(install_.uiFolder() / "drive.js") << testing::signInAndStartScript(startDisplay, "Survivor");
    const fs::path home = home_;
    const fs::path runtime = runtime_;
    return std::make_unique<testing::ChildProcess>(
        install_.exe(), std::vector<std::string>{"--host", "127.0.0.1:" + std::to_string(api_.port())},
        name,
        testing::ChildProcess::Options{
            .ownProcessGroup = true, .beforeSpawn = [home, runtime](const fs::path& dir) {
              ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
              ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
              ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
              ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            }});
  }

  // The stream ids the wall was greeted with, in order.
  std::vector<std::string> hellos() const {
    std::vector<std::string> ids;
    for (const auto& m : wall_.messagesOfType("hello")) {
      const json hello = json::parse(m);
      for (const auto& stream : hello["streams"]) ids.push_back(stream.value("streamId", ""));
    }
    return ids;
  }

  // The saved record of the test wall, or null before the first save.
  json savedSystem() const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != "sessions.json") continue;
      const json doc = json::parse(testing::readFile(it->path()), nullptr, false);
      if (doc.is_object() && doc.contains("systems") && doc["systems"].contains("test-wall-0001"))
        return doc["systems"]["test-wall-0001"];
    }
    return nullptr;
  }

  static std::string logOf(const testing::ChildProcess& client) {
    std::string text;
    for (const auto& file : testing::filesWithPrefix(client.dir() / "logs" / "feedlink-client", "Log_"))
      text += testing::readFile(file);
    return text;
  }
  static bool waitForLog(const testing::ChildProcess& client, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (logOf(client).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  testing::ProgramCopy install_{HALVIT_CLIENT_EXE, HALVIT_TEST_PAGE, "windowed-restore"};
  fs::path home_ = install_.dir() / "home";
  fs::path runtime_ = install_.dir() / "xdg";
  test::TestWall wall_;
  test::TestWallApi api_{{.trusted = true}};
};

TEST_F(WindowedRestore, AKilledRunComesBackUnderItsOldStreamIds) {
  std::string id;
  {
    auto first = launch("restore-first", true);
    ASSERT_TRUE(first->spawned());
    ASSERT_TRUE(wall_.waitForMessages("hello", 1, 120s)) << first->err();
    id = hellos().front();
    // Killed once the running source is saved.
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool saved = false;
    while (!saved && std::chrono::steady_clock::now() < until) {
      const json system = savedSystem();
      saved = system.is_object() && system["entries"].size() == 1 &&
              system["entries"][0].value("streamId", "") == id &&
              !system["entries"][0].value("missing", true);
      if (!saved) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(saved) << savedSystem().dump();
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(30s), -1) << "died of the signal";
  }
  EXPECT_FALSE(savedSystem().value("cleanShutdown", true));

  {
    auto second = launch("restore-after-crash", false);
    ASSERT_TRUE(wall_.waitForMessages("hello", 2, 120s)) << logOf(*second);
    EXPECT_EQ(hellos().at(1), id) << "the same stream";
    EXPECT_TRUE(waitForLog(*second, "restoring 1 saved capture(s) - previous run did not exit cleanly"))
        << logOf(*second);
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(60s), 0) << second->err();
    // The stop signal saves before the window closes.
    EXPECT_NE(logOf(*second).find("session ending (logoff / restart / shutdown) - saving clean "
                                  "shutdown marker"),
              std::string::npos);
  }
  EXPECT_TRUE(savedSystem().value("cleanShutdown", false)) << savedSystem().dump();

  auto third = launch("restore-after-exit", false);
  ASSERT_TRUE(wall_.waitForMessages("hello", 3, 120s)) << logOf(*third);
  EXPECT_EQ(hellos().at(2), id);
  ASSERT_TRUE(waitForLog(*third, "restoring 1 saved capture(s)")) << logOf(*third);
  EXPECT_EQ(logOf(*third).find("did not exit cleanly"), std::string::npos);
  for (const std::string& greeted : hellos()) EXPECT_EQ(greeted, id) << "one stream, never a new one";
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(60s), 0) << third->err();
}

// The product page, with a few steps of its own: it reports (as commands the
// program logs as unknown) when the PIN box has the focus and which sources
// it lists as parked, and shares the first display once signed in.
class WallRemembered : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makePrivateFolder(runtime_);
    api_.setSignaling(wall_.port(), "/", false);
    api_.patchSourceConfig({{"joinRequestsEnabled", false}});  // a PIN card only
    const fs::path index = install_.uiFolder() / "index.html";
    std::string page = testing::readFile(index);
    const auto head = page.find("</head>");
    ASSERT_NE(head, std::string::npos);
    page.insert(head, "<script src=\"drive.js\" defer></script>\n");
    fs::remove(index);  // a fresh file, whatever the copy was
    std::ofstream(index) << page;
  }

  std::unique_ptr<testing::ChildProcess> launch(const std::string& name, std::vector<std::string> args,
                                                bool share) {
    return launchWith(name, std::move(args), std::string(R"JS(
(() => {
  const share = )JS") + (share ? "true" : "false") + R"JS(;
  const said = new Set();
  const say = (what) => { if (!said.has(what)) { said.add(what); HV.send('test.' + what); } };
  setInterval(() => {
    const pin = document.getElementById('pin');
    if (pin && document.activeElement === pin) say('pinFocused');
  }, 200);
  let started = false;
  HV.on('auth', (e) => { if (share && e.status === 'authed') HV.send('listDisplays'); });
  HV.on('displays', (e) => {
    if (!share || started || !e.items.length) return;
    started = true;
    HV.send('startDisplay', { index: e.items[0].index, audio: false, fps: 15, label: 'Kept' });
  });
  HV.on('state', (e) => {
    for (const s of e.sources || []) if (s.reason === 'parked') say('parked.' + s.label);
  });
})();
)JS");
  }
  std::unique_ptr<testing::ChildProcess> launchWith(const std::string& name, std::vector<std::string> args,
                                                    const std::string& script) {
    std::ofstream(install_.uiFolder() / "drive.js") << script;
    const fs::path home = home_;
    const fs::path runtime = runtime_;
    return std::make_unique<testing::ChildProcess>(
        install_.exe(), std::move(args), name,
        testing::ChildProcess::Options{
            .ownProcessGroup = true, .beforeSpawn = [home, runtime](const fs::path& dir) {
              ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
              ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
              ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
              ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
              ::unsetenv("HALVIT_DECK_APP_LANGUAGE");
            }});
  }

  static std::string logOf(const testing::ChildProcess& client) {
    std::string text;
    for (const auto& file : testing::filesWithPrefix(client.dir() / "logs" / "feedlink-client", "Log_"))
      text += testing::readFile(file);
    return text;
  }
  static bool waitForLog(const testing::ChildProcess& client, const std::string& text,
                         std::chrono::seconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (logOf(client).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The PIN typed into the window as a user would, once the box has the focus.
  static void typePin(const testing::ChildProcess& client, const std::string& pin) {
    typeWhen(client, "unknown cmd: test.pinFocused", pin);
  }
  // Text typed into the window, then Return, once the page said `ready`.
  static void typeWhen(const testing::ChildProcess& client, const std::string& ready, const std::string& text) {
    ASSERT_TRUE(waitForLog(client, ready)) << logOf(client);
    const std::string window = testing::commandOutput(
        "timeout 30 xdotool search --sync --onlyvisible --pid " + std::to_string(client.pid()) +
        " 2>/dev/null | head -n1");
    ASSERT_FALSE(window.empty()) << "no window of the program";
    const std::string id = window.substr(0, window.find_first_not_of("0123456789"));
    ASSERT_EQ(std::system(("xdotool windowactivate --sync " + id + " type --delay 60 '" + text +
                           "' 2>/dev/null && xdotool key Return").c_str()),
              0);
  }

  json settingsFile() const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "config.json")
        return json::parse(testing::readFile(it->path()), nullptr, false);
    return nullptr;
  }
  std::vector<std::string> hellos() const {
    std::vector<std::string> ids;
    for (const auto& m : wall_.messagesOfType("hello")) {
      const json hello = json::parse(m);
      for (const auto& stream : hello["streams"]) ids.push_back(stream.value("streamId", ""));
    }
    return ids;
  }

  testing::ProgramCopy install_{HALVIT_CLIENT_EXE, HALVIT_UI_DIR, "wall-remembered"};
  fs::path home_ = install_.dir() / "home";
  fs::path runtime_ = install_.dir() / "xdg";
  test::TestWall wall_;
  test::TestWallApi api_;  // PIN sign-in only
};

TEST_F(WallRemembered, AWallSignedInToFromTheCommandLineIsTheNextStartsWall) {
  const std::string address = "127.0.0.1:" + std::to_string(api_.port());
  {
    auto first = launch("remembered-first", {"--host", address}, true);
    ASSERT_TRUE(first->spawned());
    typePin(*first, "4321");
    ASSERT_TRUE(wall_.waitForMessages("hello", 1, 120s)) << logOf(*first);
    ASSERT_TRUE(waitForLog(*first, "session token persisted")) << logOf(*first);
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(60s), 0) << first->err();
  }
  const json settings = settingsFile();
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings.value("lastHost", ""), "127.0.0.1") << settings.dump();
  EXPECT_EQ(settings.value("controlPort", 0), api_.port()) << settings.dump();

  // No address given: signed in to the same wall, the display shared again.
  {
    auto second = launch("remembered-second", {}, false);
    ASSERT_TRUE(wall_.waitForMessages("hello", 2, 120s)) << logOf(*second);
    std::string greeted;
    for (const auto& m : wall_.messagesOfType("hello")) greeted += m + "\n";
    const std::vector<std::string> ids = hellos();
    ASSERT_EQ(ids.size(), 2u) << greeted;
    EXPECT_EQ(ids[1], ids[0]) << "the saved source under its stream id";
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(60s), 0) << second->err();
  }

  // The wall no longer takes the sign-in: its saved source is listed as
  // waiting for the next one, and nothing is started.
  for (const std::string& token : api_.issuedTokens()) api_.revokeToken(token);
  auto third = launch("remembered-third", {}, false);
  EXPECT_TRUE(waitForLog(*third, "unknown cmd: test.parked.Kept")) << logOf(*third);
  EXPECT_EQ(hellos().size(), 2u) << "nothing streams without a sign-in";
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(60s), 0) << third->err();
}

// Two walls, one window: a mistyped address changes nothing kept and is
// said on the page; the display shared with the first wall stops when the
// second is signed in to, is saved with the first alone, and never reaches
// the second.
TEST_F(WallRemembered, SourcesAndTheLastWallStayWithTheWallSignedInTo) {
  test::TestWall otherWall;
  test::TestWallApi otherApi{{.pin = "8765", .systemId = "test-wall-0002"}};
  otherApi.setSignaling(otherWall.port(), "/", false);
  otherApi.patchSourceConfig({{"joinRequestsEnabled", false}});
  const int nobody = test::unusedLoopbackPort();
  // Typed addresses go into the Wall view's box; the page says when the box
  // (or the PIN box, per wall) has the focus and what a typed address came to.
  const std::string script = R"JS(
(() => {
  const said = new Set();
  const say = (what) => { if (!said.has(what)) { said.add(what); HV.send('test.' + what); } };
  let started = false, live = false, asked = 0;
  const askAddress = () => {
    asked += 1;
    HV.show('wall');
    setTimeout(() => {
      const box = document.getElementById('control-host');
      box.focus(); box.select();
      if (document.activeElement === box) say('addressFocused.' + asked);
    }, 300);
  };
  setInterval(() => {
    const auth = HV.events.auth || {};
    const pin = document.getElementById('pin');
    if (pin && document.activeElement === pin) say('pinFocused.' + auth.controlPort);
    const error = document.getElementById('address-error');
    if (error && error.textContent.includes('did not answer') && asked === 1) {
      say('addressSaid.' + (auth.status === 'authed' ? 'stillSignedIn' : 'signedOut'));
      askAddress();
    }
  }, 200);
  HV.on('auth', (e) => { if (e.status === 'authed' && !started) { started = true; HV.send('listDisplays'); } });
  HV.on('displays', (e) => {
    if (started === true && e.items.length) { started = 'sent'; HV.send('startDisplay', { index: e.items[0].index, audio: false, fps: 15, label: 'Kept' }); }
  });
  HV.on('state', (e) => {
    if (!live && (e.sources || []).some((s) => s.label === 'Kept' && !s.missing)) { live = true; askAddress(); }
  });
})();
)JS";
  const std::string address = "127.0.0.1:" + std::to_string(api_.port());
  auto client = launchWith("two-walls", {"--host", address}, script);
  ASSERT_TRUE(client->spawned());
  typeWhen(*client, "unknown cmd: test.pinFocused." + std::to_string(api_.port()), "4321");
  ASSERT_TRUE(wall_.waitForMessages("hello", 1, 120s)) << logOf(*client);
  const std::vector<std::string> shared = hellos();
  ASSERT_EQ(shared.size(), 1u);

  // A mistyped address: nobody listens there.
  typeWhen(*client, "unknown cmd: test.addressFocused.1", "127.0.0.1:" + std::to_string(nobody));
  EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.addressSaid.stillSignedIn")) << logOf(*client);
  json settings = settingsFile();
  EXPECT_EQ(settings.value("lastHost", ""), "127.0.0.1") << settings.dump();
  EXPECT_EQ(settings.value("controlPort", 0), api_.port()) << settings.dump();

  // The other wall, signed in to with its own PIN.
  typeWhen(*client, "unknown cmd: test.addressFocused.2", "127.0.0.1:" + std::to_string(otherApi.port()));
  typeWhen(*client, "unknown cmd: test.pinFocused." + std::to_string(otherApi.port()), "8765");
  ASSERT_TRUE(wall_.waitForClosed(0, 60s)) << "the first wall's stream stopped: " << logOf(*client);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (otherApi.issuedTokens().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(otherApi.issuedTokens().empty()) << logOf(*client);
  std::this_thread::sleep_for(3s);  // what a leftover would have sent by now
  EXPECT_TRUE(otherWall.messagesOfType("hello").empty()) << "nothing of the first wall's reaches the second";
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();

  settings = settingsFile();
  EXPECT_EQ(settings.value("controlPort", 0), otherApi.port()) << "the wall signed in to last: " << settings.dump();
  json sessions;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "sessions.json") sessions = json::parse(testing::readFile(it->path()), nullptr, false);
  ASSERT_TRUE(sessions.is_object());
  const json first = sessions["systems"].value("test-wall-0001", json::object());
  ASSERT_EQ(first.value("entries", json::array()).size(), 1u) << sessions.dump();
  EXPECT_EQ(first["entries"][0].value("streamId", ""), shared[0]);
  const json second = sessions["systems"].value("test-wall-0002", json::object());
  EXPECT_TRUE(second.value("entries", json::array()).empty()) << sessions.dump();
  for (const auto& [scope, system] : sessions["systems"].items()) {
    if (scope == "test-wall-0001") continue;
    for (const auto& entry : system.value("entries", json::array()))
      EXPECT_NE(entry.value("streamId", ""), shared[0]) << "saved under " << scope;
  }
}

}  // namespace
}  // namespace halvit
