// The real program killed while it streams: started again, it restores the
// source under its old stream id and says the last run did not end cleanly;
// after an orderly exit the next start restores without that note. A wall
// signed in to with a typed PIN after a start with --host is the one the next
// start without it goes back to.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/cert_pin_store.h"
#include "support/log_capture.h"
#include "ui-host/child_process.h"
#include "ui-host/drive_script.h"
#include "ui-host/program_copy.h"
#include "ui-host/window_steps.h"
#include "support/loopback.h"
#include "wall/host_port.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"
#include "wall/webrtc_answerer.h"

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
      const std::string scope = "host:127.0.0.1:" + std::to_string(api_.port());
      if (doc.is_object() && doc.contains("systems") && doc["systems"].contains(scope)) return doc["systems"][scope];
    }
    return nullptr;
  }

  static std::string logOf(const testing::ChildProcess& client) { return testing::programLog(client); }
  static bool waitForLog(const testing::ChildProcess& client, const std::string& text) {
    return testing::waitForProgramLog(client, text, 60s);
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

  static std::string logOf(const testing::ChildProcess& client) { return testing::programLog(client); }
  static bool waitForLog(const testing::ChildProcess& client, const std::string& text,
                         std::chrono::seconds limit = 90s) {
    return testing::waitForProgramLog(client, text, limit);
  }

  // The PIN typed into the window as a user would, once the box has the focus.
  static void typePin(const testing::ChildProcess& client, const std::string& pin) {
    typeWhen(client, "unknown cmd: test.pinFocused", pin);
  }
  // Text typed into the window, then Return, once the page said `ready`.
  static void typeWhen(const testing::ChildProcess& client, const std::string& ready, const std::string& text) {
    testing::typeIntoWindowWhen(client, ready, text);
  }

  // The product page's steps a user takes, said back as commands the
  // program logs as unknown: "pinFocused.<port>" when the PIN box has the
  // focus; the first display shared once signed in when `share`; once a
  // source labelled Kept is live, "shown.cardN.headerN.boxN" (1: the Wall
  // view's card, the header and the address box write `address` once, never
  // doubly bracketed) and "addressFocused" with the address box focused for
  // typing; once a typed address was answered, "answer.<signedIn|signedOut>
  // .<oneWall|didNotAnswer|other>.<unreachable|reached>.<advice|noAdvice>"
  // (what the page says anywhere: "Could not reach"/"Wall unreachable", the
  // re-pair advice); 15 s after a refused certificate was first said,
  // "certificate.<kept|gone>.<onWallOnce|notOnWallOnce>.<unreachable|reached>
  // .<advice|noAdvice>"; 15 s after an unread settings file was first said,
  // "settings.<kept|gone>.<onWallOnce|notOnWallOnce>" (the Wall view shows the
  // notice, and once), then "settings.mended" once the notice went.
  static std::string pageSteps(bool share, const std::string& address) {
    return "const share = " + std::string(share ? "true" : "false") + ", address = " + json(address).dump() +
           ";\n" + R"JS(
(() => {
  const said = new Set();
  const say = (what) => { if (!said.has(what)) { said.add(what); HV.send('test.' + what); } };
  let started = false, live = false, typedAt = 0, refusedAt = 0, unreadAt = 0, unreadSaid = false;
  const once = (text) => (text.split(address).length === 2 && !text.includes('[[') ? 1 : 0);
  // The notice is seen on the Wall view, and said there once.
  const onWallOnce = (id) => {
    const notice = document.getElementById(id);
    if (!notice || HV.currentView !== 'wall' || !notice.getClientRects().length) return false;
    const copies = Array.from(document.querySelectorAll('.content [role=alert], .content [role=status]'))
      .filter((el) => el.textContent === notice.textContent && el.getClientRects().length);
    return copies.length === 1;
  };
  const pageSays = () => {
    const body = document.body.innerText;
    return (/Could not reach|Wall unreachable/.test(body) ? 'unreachable' : 'reached') + '.' +
      (/certSha256|pinnedCertificates|re-pair/.test(body) ? 'advice' : 'noAdvice');
  };
  const showWall = () => {
    HV.show('wall');
    setTimeout(() => {
      const card = (document.getElementById('signin-card') || {}).textContent || '';
      const header = document.getElementById('wall-status').textContent;
      const box = document.getElementById('control-host');
      say('shown.card' + once(card) + '.header' + once(header) + '.box' + once(box.value));
      box.focus(); box.select();
      if (document.activeElement === box) say('addressFocused');
    }, 500);
  };
  document.addEventListener('submit', (e) => { if (e.target.id === 'connect-form') typedAt = Date.now(); }, true);
  setInterval(() => {
    const auth = HV.events.auth || {};
    const pin = document.getElementById('pin');
    if (pin && document.activeElement === pin) say('pinFocused.' + auth.controlPort);
    const error = document.getElementById('address-error');
    if (typedAt && !HV.wall.connecting && (error || Date.now() - typedAt > 15000)) {
      const text = error ? error.textContent : '';
      say('answer.' + (auth.status === 'authed' ? 'signedIn' : 'signedOut') + '.' +
          (text.includes('Only one wall per address can be trusted') ? 'oneWall'
            : text.includes('did not answer') ? 'didNotAnswer' : 'other') + '.' + pageSays());
    }
    if (!refusedAt && document.getElementById('certificate-banner')) { refusedAt = Date.now(); HV.show('wall'); }
    if (refusedAt && Date.now() - refusedAt > 15000) {
      say('certificate.' + (document.getElementById('certificate-banner') ? 'kept' : 'gone') + '.' +
          (onWallOnce('certificate-banner') ? 'onWallOnce' : 'notOnWallOnce') + '.' + pageSays());
    }
    const unread = document.getElementById('settings-banner');
    if (!unreadAt && unread) { unreadAt = Date.now(); HV.show('wall'); }
    if (unreadAt && !unreadSaid && Date.now() - unreadAt > 15000) {
      unreadSaid = true;
      say('settings.' + (unread ? 'kept' : 'gone') + '.' + (onWallOnce('settings-banner') ? 'onWallOnce' : 'notOnWallOnce'));
    } else if (unreadSaid && !unread) {
      say('settings.mended');
    }
  }, 200);
  HV.on('auth', (e) => { if (share && e.status === 'authed' && !started) { started = true; HV.send('listDisplays'); } });
  HV.on('displays', (e) => {
    if (started === true && e.items.length) { started = 'sent'; HV.send('startDisplay', { index: e.items[0].index, audio: false, fps: 15, label: 'Kept' }); }
  });
  HV.on('state', (e) => {
    if (!live && (e.sources || []).some((s) => s.label === 'Kept' && !s.missing)) { live = true; showWall(); }
  });
})();
)JS";
  }
  // The raw text of config.json (empty when there is none).
  std::string settingsText() const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "config.json") return testing::readFile(it->path());
    return {};
  }
  // The certSha256 of the knownSystems entry of `systemId`.
  std::string keptCertificate(const std::string& systemId) const {
    const json settings = settingsFile();
    if (!settings.is_object()) return {};
    for (const auto& known : settings.value("knownSystems", json::array()))
      if (known.value("systemId", "") == systemId) return known.value("certSha256", "");
    return {};
  }
  // Requests the wall served with certificate `cert` that carried a session cookie.
  static std::size_t withToken(const test::TestWallApi& api, const std::string& cert) {
    std::size_t n = 0;
    for (const auto& r : api.requests())
      n += r.certSha256 == cert && r.header("Cookie").find("halvit_session=") != std::string::npos;
    return n;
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
  const std::string firstScope = "host:127.0.0.1:" + std::to_string(api_.port());
  const json first = sessions["systems"].value(firstScope, json::object());
  ASSERT_EQ(first.value("entries", json::array()).size(), 1u) << sessions.dump();
  EXPECT_EQ(first["entries"][0].value("streamId", ""), shared[0]);
  const json second = sessions["systems"].value("host:127.0.0.1:" + std::to_string(otherApi.port()), json::object());
  EXPECT_TRUE(second.value("entries", json::array()).empty()) << sessions.dump();
  for (const auto& [scope, system] : sessions["systems"].items()) {
    if (scope == firstScope) continue;
    for (const auto& entry : system.value("entries", json::array()))
      EXPECT_NE(entry.value("streamId", ""), shared[0]) << "saved under " << scope;
  }
}

// The page shows what streams. Two displays shared with wall A; another
// wall's address typed: A's sources stop (A's signalling wall sees both
// connections close) and the Sources view then shows them parked under A,
// none live and no "Stop all", before anything is done at the new wall.
TEST_F(WallRemembered, TheSourcesOfTheWallLeftBehindShowParkedUnderItOnceTheyStop) {
  test::TestWall otherWall;
  test::TestWallApi otherApi{{.pin = "8765", .systemId = "test-wall-0002"}};
  otherApi.setSignaling(otherWall.port(), "/", false);
  otherApi.patchSourceConfig({{"joinRequestsEnabled", false}});
  // The page says when the address box has the focus, and once the address
  // typed was answered, what the Sources view lists each time it changes:
  // "sources.live<N>.parked<N>.<stopAll|noStopAll>.<underA|notUnderA>".
  const std::string aAddress = api_.address();
  const std::string script = "const aAddress = " + json(aAddress).dump() + ";\n" + R"JS(
(() => {
  const said = new Set();
  const say = (what) => { if (!said.has(what)) { said.add(what); HV.send('test.' + what); } };
  let shared = 0, asked = false, typed = false;
  setInterval(() => {
    const auth = HV.events.auth || {};
    const pin = document.getElementById('pin');
    if (pin && document.activeElement === pin) say('pinFocused.' + auth.controlPort);
    if (!typed || HV.wall.connecting) return;
    const rows = Array.from(document.querySelectorAll('#source-list li.source'));
    const states = rows.map((r) => r.querySelector('[data-state]').dataset.state);
    const heading = document.querySelector('#source-list .wall-group');
    say('sources.live' + states.filter((x) => x === 'live').length + '.parked' + states.filter((x) => x === 'parked').length +
      '.' + (document.getElementById('stop-all').hidden ? 'noStopAll' : 'stopAll') +
      '.' + (heading && heading.textContent.includes(aAddress) && heading === rows[0].previousElementSibling ? 'underA' : 'notUnderA'));
  }, 200);
  document.addEventListener('submit', (e) => { if (e.target.id === 'connect-form') typed = true; }, true);
  HV.on('auth', (e) => { if (e.status === 'authed' && !shared) { shared = 1; HV.send('listDisplays'); } });
  HV.on('displays', (e) => {
    if (shared !== 1 || e.items.length < 2) return;
    shared = 2;
    e.items.slice(0, 2).forEach((d, i) => HV.send('startDisplay', { index: d.index, audio: false, fps: 15, label: 'Kept ' + i }));
  });
  HV.on('state', (e) => {
    if (asked || (e.sources || []).filter((s) => !s.missing && s.connected).length < 2) return;
    asked = true;
    HV.show('wall');
    setTimeout(() => {
      const box = document.getElementById('control-host');
      box.focus(); box.select();
      if (document.activeElement === box) say('addressFocused');
    }, 300);
  });
})();
)JS";
  test::WebRtcAnswerer answerer(wall_);
  auto client = launchWith("left-behind", {"--host", aAddress}, script);
  ASSERT_TRUE(client->spawned());
  typeWhen(*client, "unknown cmd: test.pinFocused." + std::to_string(api_.port()), "4321");
  ASSERT_TRUE(wall_.waitForMessages("hello", 2, 120s)) << logOf(*client);
  // The wall asks each connection for its offer (again while the page has
  // not seen both live), as a wall with viewers does.
  const auto liveBy = std::chrono::steady_clock::now() + 120s;
  while (logOf(*client).find("unknown cmd: test.addressFocused") == std::string::npos &&
         std::chrono::steady_clock::now() < liveBy) {
    for (int i : {0, 1}) wall_.sendTo(i, R"({"type":"request_reoffer"})");
    std::this_thread::sleep_for(5s);
  }

  typeWhen(*client, "unknown cmd: test.addressFocused", otherApi.address());
  ASSERT_TRUE(wall_.waitForClosed(0, 60s)) << logOf(*client);
  ASSERT_TRUE(wall_.waitForClosed(1, 60s)) << logOf(*client);
  // Once both stopped, the page has been told in a moment; before, it kept
  // them live until a sign-in to the new wall.
  EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.sources.live0.parked2.noStopAll.underA", 30s)) << logOf(*client);
  EXPECT_EQ(logOf(*client).find("unknown cmd: test.sources.live0.parked2.stopAll"), std::string::npos);

  // The new wall is signed in to with its own PIN; nothing of A's reaches it.
  typeWhen(*client, "unknown cmd: test.pinFocused." + std::to_string(otherApi.port()), "8765");
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (otherApi.issuedTokens().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(otherApi.issuedTokens().empty()) << logOf(*client);
  EXPECT_TRUE(otherWall.messagesOfType("hello").empty());
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();
}

// The wall in use typed again in another spelling of its address (IPv4
// forms the host reader takes, IPv6 forms, the case of a host name, a port
// given or left out): the page learns the end of each request from the
// program's answer to it, never by comparing what was typed with the
// program's form, so "Contacting…" always ends; a spelling of the same wall
// keeps the sign-in and the box then shows the program's one form.
TEST_F(WallRemembered, EverySpellingOfTheWallInUseIsAnsweredAndKeepsTheSignIn) {
  // Wall B at the IPv6 loopback and wall C known by a name, both PIN only.
  const bool v6 = test::ipv6LoopbackAvailable();
  std::unique_ptr<test::TestWallApi> b;
  if (v6) b = std::make_unique<test::TestWallApi>(test::TestWallApi::Options{.pin = "6543", .systemId = "test-wall-0006", .ipv6 = true});
  test::TestWallApi c{{.freshCertificate = true, .pin = "5432", .systemId = "test-wall-0003"}};
  for (test::TestWallApi* api : {b.get(), &c})
    if (api) api->patchSourceConfig({{"joinRequestsEnabled", false}});
  const std::string script = R"JS(
(() => {
  const said = new Set();
  const say = (what) => { if (!said.has(what)) { said.add(what); HV.send('test.' + what); } };
  let typed = 0, pending = false, wallAtTyping = '';
  const wallOf = (a) => a.host + ' ' + a.controlPort;
  const focusBox = () => {
    HV.show('wall');
    setTimeout(() => {
      const box = document.getElementById('control-host');
      box.focus(); box.select();
      if (document.activeElement === box) say('ready.' + (typed + 1));
    }, 300);
  };
  document.addEventListener('submit', (e) => {
    if (e.target.id !== 'connect-form') return;
    typed += 1; pending = true; wallAtTyping = wallOf(HV.events.auth || {});
  }, true);
  setInterval(() => {
    const auth = HV.events.auth || {};
    const pin = document.getElementById('pin');
    if (pin && document.activeElement === pin) say('pinFocused.' + auth.controlPort);
    if (!pending || HV.wall.connecting || document.getElementById('connecting')) return;
    pending = false;
    const box = document.getElementById('control-host');
    say('answered.' + typed + '.' + (auth.status === 'authed' ? 'signedIn' : 'signedOut') + '.' +
      (wallOf(auth) === wallAtTyping ? 'sameWall' : 'otherWall') + '.' +
      (box.value === HV.formatHostPort(auth.host, auth.controlPort) ? 'boxShown' : 'boxOther') + '.' +
      (document.getElementById('address-error') ? 'error' : 'noError'));
    if (auth.status === 'authed') focusBox();
  }, 200);
  HV.on('auth', (e) => { if (e.status === 'authed' && !pending && !said.has('ready.' + (typed + 1))) focusBox(); });
})();
)JS";
  auto client = launchWith("spellings", {"--host", api_.address()}, script);
  ASSERT_TRUE(client->spawned());
  typeWhen(*client, "unknown cmd: test.pinFocused." + std::to_string(api_.port()), "4321");

  int typed = 0;
  // Types `text` into the address box and checks what came of it: the same
  // wall (by the program's own reader) keeps the sign-in, another is
  // answered all the same.
  const auto retype = [&](const std::string& text, const std::string& host, int port, const test::TestWallApi& inUse,
                          const std::string& inUseHost) {
    ++typed;
    typeWhen(*client, "unknown cmd: test.ready." + std::to_string(typed), text);
    const bool same = canonicalHost(host) == canonicalHost(inUseHost) && (port == 0 || port == inUse.port());
    // Another wall by the reader's key is answered all the same: taken if
    // something answers there, else said not to answer, the wall in use kept.
    const std::string want = "unknown cmd: test.answered." + std::to_string(typed) + "." +
                             (same ? "signedIn.sameWall.boxShown.noError" : "");
    // Before, the page spun until the program's own form was typed again.
    const bool answered = waitForLog(*client, want, 60s);
    EXPECT_TRUE(answered) << text << ": " << want << "\n" << logOf(*client);
    return answered;
  };
  const std::string p = std::to_string(api_.port());
  for (const auto& [text, host] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:" + p, "127.0.0.1"}, {"127.1:" + p, "127.1"}, {"2130706433:" + p, "2130706433"},
           {"0x7f.0.0.1:" + p, "0x7f.0.0.1"}, {"0177.0.0.1:" + p, "0177.0.0.1"},
           {"127.000.000.001:" + p, "127.000.000.001"}, {"127.0.0.1.:" + p, "127.0.0.1."},
           {"[::ffff:127.0.0.1]:" + p, "::ffff:127.0.0.1"}, {"[::FFFF:7F00:1]:" + p, "::FFFF:7F00:1"}})
    ASSERT_TRUE(retype(text, host, api_.port(), api_, "127.0.0.1"));
  ASSERT_TRUE(retype("127.0.0.1", "127.0.0.1", 0, api_, "127.0.0.1"));  // the port in use

  if (b) {
    const std::string q = std::to_string(b->port());
    typeWhen(*client, "unknown cmd: test.ready." + std::to_string(++typed), b->address());
    typeWhen(*client, "unknown cmd: test.pinFocused." + q, "6543");
    for (const auto& [text, host] : std::vector<std::pair<std::string, std::string>>{
             {"[0:0::1]:" + q, "0:0::1"}, {"[0:0:0:0:0:0:0:1]:" + q, "0:0:0:0:0:0:0:1"},
             {"[0000::0001]:" + q, "0000::0001"}, {"[::1]:" + q, "::1"}})
      ASSERT_TRUE(retype(text, host, b->port(), *b, "::1"));
    for (const std::string text : {"::1", "[::1]", "0:0::1"}) ASSERT_TRUE(retype(text, text, 0, *b, "::1"));
  }

  // A wall known by a name: its name in any case is the same wall.
  const std::string r = std::to_string(c.port());
  typeWhen(*client, "unknown cmd: test.ready." + std::to_string(++typed), "localhost:" + r);
  typeWhen(*client, "unknown cmd: test.pinFocused." + r, "5432");
  for (const std::string text : {"LOCALHOST", "LocalHost"})
    ASSERT_TRUE(retype(text + ":" + r, text, c.port(), c, "localhost"));
  ASSERT_TRUE(retype("localhost", "localhost", 0, c, "localhost"));
  // With its final dot last: where the reader takes it for another wall,
  // that request is answered as any other wall's.
  ASSERT_TRUE(retype("localhost.:" + r, "localhost.", c.port(), c, "localhost"));

  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();
  if (!v6) GTEST_SKIP() << "this machine has no ::1 on its loopback: the IPv6 spellings were not typed";
}

// A wall at the IPv6 loopback, given as "[::1]:port": the picture reaches
// it; the card, the header and the address box write the address once
// bracketed; typing it again keeps the sign-in; after a restart it is the
// same wall, its display restored without a PIN.
TEST_F(WallRemembered, AWallAtTheIPv6LoopbackIsOneWallWithAPicture) {
  if (!test::ipv6LoopbackAvailable()) GTEST_SKIP() << "this machine has no ::1 on its loopback";
  test::TestWall v6Wall({.ipv6 = true});
  test::WebRtcAnswerer answerer(v6Wall);
  test::TestWallApi v6Api{{.systemId = "test-wall-0006", .ipv6 = true}};
  v6Api.setSignaling(v6Wall.port(), "/", false);
  v6Api.patchSourceConfig({{"joinRequestsEnabled", false}});
  const std::string address = v6Api.address();
  ASSERT_EQ(address, "[::1]:" + std::to_string(v6Api.port()));
  const auto framesAfter = [&](long long before) {
    return answerer.waitFor([&](const test::ReceivedMedia& m) { return m.videoFrames >= before + 10; }, 90s);
  };
  std::string id;
  {
    auto first = launchWith("ipv6-first", {"--host", address}, pageSteps(true, address));
    ASSERT_TRUE(first->spawned());
    typeWhen(*first, "unknown cmd: test.pinFocused." + std::to_string(v6Api.port()), "4321");
    ASSERT_TRUE(v6Wall.waitForMessages("hello", 1, 120s)) << logOf(*first);
    id = json::parse(v6Wall.messagesOfType("hello").front())["streams"][0].value("streamId", "");
    ASSERT_TRUE(v6Wall.send(R"({"type":"request_reoffer"})"));
    EXPECT_TRUE(framesAfter(0)) << "frames " << answerer.media().videoFrames << "\n" << logOf(*first);
    bool onIpv6 = false;
    for (const std::string& m : v6Wall.messagesOfType("ice_candidate"))
      onIpv6 = onIpv6 || json::parse(m).value("candidate", "").find(" ::1 ") != std::string::npos;
    EXPECT_TRUE(onIpv6) << "a candidate on ::1";
    EXPECT_TRUE(waitForLog(*first, "unknown cmd: test.shown.card1.header1.box1")) << logOf(*first);

    // The same address typed again: the same wall, still signed in.
    typeWhen(*first, "unknown cmd: test.addressFocused", address);
    EXPECT_TRUE(waitForLog(*first, "unknown cmd: test.answer.signedIn.other.reached")) << logOf(*first);
    EXPECT_EQ(v6Api.requests("/api/source-auth").size(), 1u) << "no second PIN";
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(60s), 0) << first->err();
  }
  const json settings = settingsFile();
  EXPECT_EQ(settings.value("lastHost", ""), "::1") << settings.dump();
  EXPECT_EQ(settings.value("controlPort", 0), v6Api.port()) << settings.dump();

  // Started again without an address: the same wall, its display back under
  // its stream id, and the picture with it.
  auto second = launchWith("ipv6-second", {}, pageSteps(false, address));
  ASSERT_TRUE(second->spawned());
  ASSERT_TRUE(v6Wall.waitForMessages("hello", 2, 120s)) << logOf(*second);
  EXPECT_EQ(json::parse(v6Wall.messagesOfType("hello").at(1))["streams"][0].value("streamId", ""), id);
  const long long before = answerer.media().videoFrames;
  ASSERT_TRUE(v6Wall.send(R"({"type":"request_reoffer"})"));
  EXPECT_TRUE(framesAfter(before)) << logOf(*second);
  EXPECT_TRUE(waitForLog(*second, "unknown cmd: test.shown.card1.header1.box1")) << logOf(*second);
  EXPECT_EQ(v6Api.requests("/api/source-auth").size(), 1u) << "no PIN after the restart";
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(60s), 0) << second->err();
}

// Another wall at the address of the wall in use (another port, another
// certificate): the page says plainly that only one wall per address can be
// trusted, never that it could not reach it nor how to undo the pin; the
// first wall stays signed in with its display live, nothing is sent to the
// second and config.json is not touched.
TEST_F(WallRemembered, ASecondWallAtTheSameAddressIsRefusedAndTheFirstStaysInUse) {
  test::TestWall otherWall;
  test::TestWallApi otherApi{{.freshCertificate = true, .pin = "8765", .systemId = "test-wall-0002"}};
  otherApi.setSignaling(otherWall.port(), "/", false);
  ASSERT_NE(otherApi.certSha256(), api_.certSha256());
  const std::string address = api_.address();
  auto client = launchWith("same-address", {"--host", address}, pageSteps(true, address));
  ASSERT_TRUE(client->spawned());
  typeWhen(*client, "unknown cmd: test.pinFocused." + std::to_string(api_.port()), "4321");
  ASSERT_TRUE(wall_.waitForMessages("hello", 1, 120s)) << logOf(*client);
  ASSERT_TRUE(waitForLog(*client, "session token persisted")) << logOf(*client);
  ASSERT_EQ(keptCertificate("test-wall-0001"), api_.certSha256()) << settingsText();
  const std::string kept = settingsText();

  typeWhen(*client, "unknown cmd: test.addressFocused", otherApi.address());
  EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.answer.signedIn.oneWall.reached.noAdvice")) << logOf(*client);
  std::this_thread::sleep_for(3s);  // what a sign-out or a switch would have done by now
  const auto connections = wall_.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_FALSE(connections[0].closedAt.has_value()) << "the first wall's display stays live";
  EXPECT_EQ(api_.requests("/api/source-auth").size(), 1u);
  EXPECT_EQ(withToken(otherApi, otherApi.certSha256()), 0u) << "no token to the second wall";
  EXPECT_TRUE(otherWall.messagesOfType("hello").empty());
  EXPECT_EQ(settingsText(), kept) << "config.json unchanged";
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();
}

// The wall's certificate changes: the page keeps saying why (not only for a
// moment, never "could not reach"). Re-paired as the page says (its
// knownSystems certSha256 emptied), the next run keeps the new certificate
// in config.json; a third certificate is then refused and the kept session
// token never goes to it.
TEST_F(WallRemembered, ARePairedWallKeepsItsNewCertificateAndNoOtherGetsTheToken) {
  const std::string address = api_.address();
  const std::string first = api_.certSha256();
  {
    auto run = launchWith("repair-first", {"--host", address}, pageSteps(true, address));
    ASSERT_TRUE(run->spawned());
    typeWhen(*run, "unknown cmd: test.pinFocused." + std::to_string(api_.port()), "4321");
    ASSERT_TRUE(wall_.waitForMessages("hello", 1, 120s)) << logOf(*run);
    ASSERT_TRUE(waitForLog(*run, "session token persisted")) << logOf(*run);
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(60s), 0) << run->err();
  }
  ASSERT_EQ(keptCertificate("test-wall-0001"), first) << settingsText();

  // The wall's certificate changed.
  api_.replaceCertificate();
  const std::string second = api_.certSha256();
  {
    auto run = launchWith("repair-changed", {}, pageSteps(false, address));
    ASSERT_TRUE(run->spawned());
    EXPECT_TRUE(waitForLog(*run, "unknown cmd: test.certificate.kept.onWallOnce.reached.advice")) << logOf(*run);
    EXPECT_EQ(withToken(api_, second), 0u) << "no token over the changed certificate";
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(60s), 0) << run->err();
  }
  EXPECT_EQ(keptCertificate("test-wall-0001"), first) << settingsText();
  EXPECT_EQ(wall_.messagesOfType("hello").size(), 1u) << "nothing streamed to the changed wall";

  // Re-paired as the page says: its knownSystems certSha256 emptied (and any
  // pin of the host removed) while the program is not running.
  {
    json settings = settingsFile();
    ASSERT_TRUE(settings.is_object());
    for (auto& known : settings["knownSystems"])
      if (known.value("host", "") == "127.0.0.1") known["certSha256"] = "";
    if (settings.contains("pinnedCertificates")) {
      json pins = json::array();
      for (const auto& pin : settings["pinnedCertificates"])
        if (pin.value("host", "") != "127.0.0.1") pins.push_back(pin);
      settings["pinnedCertificates"] = pins;
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "config.json") {
        const fs::path file = it->path();
        std::ofstream(file, std::ios::trunc) << settings.dump(2);
        break;
      }
  }
  {
    auto run = launchWith("repair-after", {}, pageSteps(false, address));
    ASSERT_TRUE(run->spawned());
    ASSERT_TRUE(wall_.waitForMessages("hello", 2, 120s)) << "signed in with the kept token: " << logOf(*run);
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(60s), 0) << run->err();
  }
  EXPECT_EQ(keptCertificate("test-wall-0001"), second) << "the new certificate kept: " << settingsText();
  EXPECT_EQ(api_.requests("/api/source-auth").size(), 1u) << "no second PIN";

  // A third certificate: refused, and the token is not sent to it.
  api_.replaceCertificate();
  const std::string third = api_.certSha256();
  {
    auto run = launchWith("repair-third", {}, pageSteps(false, address));
    ASSERT_TRUE(run->spawned());
    EXPECT_TRUE(waitForLog(*run, "unknown cmd: test.certificate.kept.onWallOnce.reached.advice")) << logOf(*run);
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(60s), 0) << run->err();
  }
  EXPECT_EQ(withToken(api_, third), 0u) << "the kept token never went over the third certificate";
  EXPECT_EQ(wall_.messagesOfType("hello").size(), 2u) << "nothing streamed to the third";
  EXPECT_EQ(keptCertificate("test-wall-0001"), second) << settingsText();
}

// A settings file that does not read (a stray comma after an edit): the
// window says so where the user looks first, the Wall view and a notice over
// every view, for as long as it lasts, never writes over the file, and the
// notice goes once the file is mended.
TEST_F(WallRemembered, AnUnreadSettingsFileIsSaidUntilMendedAndNeverWritten) {
  const fs::path folder = home_ / "config" / "HalvitDeck" / "source-client";
  for (const fs::path& f : {home_, home_ / "config", home_ / "config" / "HalvitDeck", folder})
    testing::makePrivateFolder(f);
  const fs::path file = folder / "config.json";
  const std::string broken = "{\"lastHost\": \"127.0.0.1\", \"controlPort\": " + std::to_string(api_.port()) + ",}\n";
  std::ofstream(file) << broken;
  const std::string address = api_.address();
  auto client = launchWith("unread-settings", {"--host", address}, pageSteps(false, address));
  ASSERT_TRUE(client->spawned());
  EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.settings.kept.onWallOnce")) << logOf(*client);
  EXPECT_EQ(testing::readFile(file), broken) << "never written over";

  // Mended: the notice goes.
  {
    std::ofstream mended(file.string() + ".new");
    mended << "{\"lastHost\": \"127.0.0.1\", \"controlPort\": " << api_.port() << "}\n";
  }
  fs::rename(file.string() + ".new", file);
  EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.settings.mended")) << logOf(*client);
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();
}

// A saved-sources file with three walls' lists and a stray comma: the window
// says so (a lasting notice naming the file, a line in Activity and in the
// log), sharing a display leaves the file byte for byte, and once the file
// is mended the run's display is written beside every list it held (moved
// away, the file takes the run's display alone); the notice then goes.
TEST_F(WallRemembered, AnUnreadSavedSourcesFileIsSaidAndKeptUntilMendedOrMovedAway) {
  for (const bool mend : {true, false}) {
    SCOPED_TRACE(mend ? "mended" : "moved away");
    home_ = install_.dir() / (mend ? "home-mended" : "home-moved");
    const fs::path folder = home_ / "config" / "HalvitDeck" / "source-client";
    for (const fs::path& f : {home_, home_ / "config", home_ / "config" / "HalvitDeck", folder})
      testing::makePrivateFolder(f);
    const fs::path file = folder / "sessions.json";
    const auto list = [](const std::string& prefix, int n) {
      json entries = json::array();
      for (int i = 1; i <= n; ++i)
        entries.push_back({{"streamId", prefix + std::to_string(i)}, {"kind", "display"}, {"label", prefix + std::to_string(i)},
                           {"displayIndex", 7}, {"disconnected", true}, {"missing", true}});
      return json{{"cleanShutdown", true}, {"entries", entries}, {"hostHint", ""}};
    };
    const std::string scopeA = "host:127.0.0.1:" + std::to_string(api_.port());
    const json good = {{"systems",
                        {{scopeA, list("a-", 4)}, {"host:127.0.0.1:1", list("b-", 2)},
                         {"host:127.0.0.2:2", list("c-", 1)}}},
                       {"version", 2}};
    const std::string goodText = good.dump(2);
    const std::string damaged = goodText.substr(0, goodText.rfind('}')) + ",}";
    std::ofstream(file, std::ios::binary) << damaged;

    const std::string script = R"JS(
(() => {
  const said = new Set();
  const say = (what) => { if (!said.has(what)) { said.add(what); HV.send('test.' + what); } };
  let started = false, seen = false;
  setInterval(() => {
    const auth = HV.events.auth || {};
    const pin = document.getElementById('pin');
    if (pin && document.activeElement === pin) say('pinFocused.' + auth.controlPort);
    const banner = document.getElementById('kept-file-banner-0');
    if (banner && banner.textContent.includes('sessions.json') && banner.textContent.includes('Mend the file')) {
      seen = true;
      const activity = HV.activity.entries.filter((e) => e.level === 'error' && e.text.includes('cannot be read') && e.text.includes('sessions.json'));
      say('kept.banner.activity' + activity.length);
    } else if (seen && !banner) {
      say('mended');
    }
  }, 200);
  HV.on('auth', (e) => { if (e.status === 'authed' && !started) { started = true; HV.send('listDisplays'); } });
  HV.on('displays', (e) => {
    if (started === true && e.items.length) { started = 'sent'; HV.send('startDisplay', { index: e.items[0].index, audio: false, fps: 15, label: 'Kept' }); }
  });
  HV.on('state', (e) => { if ((e.sources || []).some((s) => s.label === 'Kept' && !s.missing)) say('live'); });
})();
)JS";
    const std::size_t hellosBefore = hellos().size();
    auto client = launchWith(mend ? "unread-sessions-mended" : "unread-sessions-moved",
                             {"--host", api_.address()}, script);
    ASSERT_TRUE(client->spawned());
    typeWhen(*client, "unknown cmd: test.pinFocused." + std::to_string(api_.port()), "4321");
    ASSERT_TRUE(wall_.waitForMessages("hello", hellosBefore + 1, 120s)) << logOf(*client);
    const std::string shared = hellos().back();
    EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.kept.banner.activity1")) << logOf(*client);
    ASSERT_TRUE(waitForLog(*client, "unknown cmd: test.live")) << logOf(*client);
    std::this_thread::sleep_for(3s);  // what a save of the shared display would have written by now
    EXPECT_EQ(testing::readFile(file), damaged) << "written over";
    const std::string log = logOf(*client);
    std::size_t lines = 0;
    const std::string line = "A file the program keeps cannot be read: " + file.string();
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << "said once in the log";

    const fs::path moved = folder / "sessions.json.broken";
    if (mend) {
      std::ofstream(file.string() + ".new", std::ios::binary) << goodText;
      fs::rename(file.string() + ".new", file);
    } else {
      fs::rename(file, moved);
    }
    EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.mended")) << logOf(*client);
    // The run's display, written once the file reads again.
    std::set<std::string> ids;
    const auto until = std::chrono::steady_clock::now() + 60s;
    json doc;
    while (std::chrono::steady_clock::now() < until) {
      doc = json::parse(testing::readFile(file), nullptr, false);
      ids.clear();
      if (doc.is_object())
        for (const auto& e : doc["systems"].value(scopeA, json::object()).value("entries", json::array()))
          ids.insert(e.value("streamId", ""));
      if (ids.count(shared)) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(ids.count(shared)) << testing::readFile(file);
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(60s), 0) << client->err();

    doc = json::parse(testing::readFile(file), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << testing::readFile(file);
    ids.clear();
    for (const auto& e : doc["systems"][scopeA]["entries"]) ids.insert(e.value("streamId", ""));
    if (mend) {
      EXPECT_EQ(ids, (std::set<std::string>{shared, "a-1", "a-2", "a-3", "a-4"})) << doc.dump();
      EXPECT_EQ(doc["systems"]["host:127.0.0.1:1"], good["systems"]["host:127.0.0.1:1"]) << doc.dump();
      EXPECT_EQ(doc["systems"]["host:127.0.0.2:2"], good["systems"]["host:127.0.0.2:2"]) << doc.dump();
    } else {
      EXPECT_EQ(ids, std::set<std::string>{shared}) << doc.dump();
      EXPECT_EQ(doc["systems"].size(), 1u) << doc.dump();
      EXPECT_EQ(testing::readFile(moved), damaged) << "the file moved away is as it was";
    }
  }
}

// The page's steps for the two-wall runs below: the first display shared
// once signed in at port `share` ("Kept"); the address box focused for
// typing once that share is live, and after each address or PIN typed whose
// entry in `focusAfter` is true ("addressFocused.<n>");
// the PIN box's focus per wall; and what the page shows each time it
// changes: "at<n>.<wall port>.<sign-in status>.live<k>" (n the address boxes
// focused so far, k the live sources).
// The steps both runs below share: say(what) reports once, as a command the
// program logs as unknown; askAddress() shows the Wall view and focuses its
// address box for typing ("addressFocused.<n>", n counting the calls).
constexpr char kAddressSteps[] = R"JS(
  const said = new Set();
  const say = (what) => { if (!said.has(what)) { said.add(what); HV.send('test.' + what); } };
  let asked = 0;
  const askAddress = () => {
    asked += 1;
    const n = asked;
    HV.show('wall');
    setTimeout(() => {
      const box = document.getElementById('control-host');
      box.focus(); box.select();
      if (document.activeElement === box) say('addressFocused.' + n);
    }, 300);
  };
)JS";

static std::string twoWallSteps(int share, const std::string& focusAfter) {
  return "const sharePort = " + std::to_string(share) + ", focusAfter = " + focusAfter + ";\n(() => {" +
         kAddressSteps + R"JS(
  let started = false, live = false, typed = 0;
  document.addEventListener('submit', (e) => {
    if ((e.target.id === 'pin-form' || e.target.id === 'connect-form') && focusAfter[typed++]) setTimeout(askAddress, 200);
  }, true);
  setInterval(() => {
    const auth = HV.events.auth || {};
    const pin = document.getElementById('pin');
    if (pin && document.activeElement === pin) say('pinFocused.' + auth.controlPort);
    const sources = (HV.events.state || {}).sources || [];
    say('at' + asked + '.' + auth.controlPort + '.' + auth.status + '.live' + sources.filter((s) => !s.missing).length);
  }, 100);
  HV.on('auth', (e) => {
    if (e.status === 'authed' && e.controlPort === sharePort && !started) { started = true; HV.send('listDisplays'); }
  });
  HV.on('displays', (e) => {
    if (started === true && e.items.length) { started = 'sent'; HV.send('startDisplay', { index: e.items[0].index, audio: false, fps: 15, label: 'Kept' }); }
  });
  HV.on('state', (e) => {
    if (!live && (e.sources || []).some((s) => s.label === 'Kept' && !s.missing)) { live = true; askAddress(); }
  });
})();
)JS";
}

// Runs between A (the program's --host) and a second wall B that asks for
// a PIN of its own: signed in at A with its display shared, then B's
// address and PIN typed, B holding its answer to the PIN until
// `answerB_` is set or `limit` has passed.
class WallRememberedThenB : public WallRemembered {
 protected:
  void SetUp() override {
    WallRemembered::SetUp();
    otherApi_.setSignaling(otherWall_.port(), "/", false);
    otherApi_.patchSourceConfig({{"joinRequestsEnabled", false}});
  }
  // `focusAfter`: twoWallSteps's, from A's PIN on (A's PIN, B, B's PIN, ...).
  std::unique_ptr<testing::ChildProcess> pinOfBTyped(const std::string& name, const std::string& focusAfter,
                                                     std::chrono::seconds limit) {
    auto client = launchWith(name, {"--host", api_.address()}, twoWallSteps(api_.port(), focusAfter));
    EXPECT_TRUE(client->spawned());
    typeWhen(*client, "unknown cmd: test.pinFocused." + a_, "4321");
    EXPECT_TRUE(wall_.waitForMessages("hello", 1, 120s)) << logOf(*client);
    otherApi_.holdNext("/api/source-auth", [this, limit] {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!answerB_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    });
    typeWhen(*client, "unknown cmd: test.addressFocused.1", otherApi_.address());
    typeWhen(*client, "unknown cmd: test.pinFocused." + b_, "8765");
    return client;
  }

  std::atomic<bool> answerB_{false};  // outlives the wall that waits on it
  test::TestWall otherWall_;
  test::TestWallApi otherApi_{{.pin = "8765", .systemId = "test-wall-0002"}};
  const std::string a_ = std::to_string(api_.port());
  const std::string b_ = std::to_string(otherApi_.port());
};

// An answer meant for a wall left since changes nothing of the wall in use,
// and the last wall the user chose is the one used. B's PIN typed and
// answered only after the user went back to A: A stays signed in with its
// display live. Then B, answering its configuration in 7.6 s, typed and A
// typed again before B answered: A stays in use with its display live. B
// chosen once more takes the sign-in it gave without a PIN.
TEST_F(WallRememberedThenB, ALateAnswerOfAWallLeftChangesNothingAndTheLastWallChosenIsUsed) {
  test::TestWallApi& otherApi = otherApi_;
  const std::string& a = a_;
  const std::string& b = b_;
  // B's PIN, answered once the user is back at A (within the 8 s the
  // program waits for it). Typed: A's PIN, B, B's PIN, A, B, A, B.
  auto client = pinOfBTyped("late-answers", "[false, false, true, true, true, true, false]", 7s);
  if (HasFailure()) return;
  typeWhen(*client, "unknown cmd: test.addressFocused.2", api_.address());
  EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.at3." + a + ".authed")) << logOf(*client);
  answerB_ = true;  // back at A
  auto until = std::chrono::steady_clock::now() + 60s;
  while (otherApi.issuedTokens().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  ASSERT_EQ(otherApi.issuedTokens().size(), 1u) << logOf(*client);
  EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.at3." + a + ".authed.live1")) << logOf(*client);
  ASSERT_TRUE(wall_.waitForMessages("hello", 2, 60s)) << logOf(*client);
  const std::size_t streams = wall_.connections().size();
  std::this_thread::sleep_for(3s);  // what B's answer would have changed by now
  const std::string answered = logOf(*client);
  EXPECT_EQ(answered.find("unknown cmd: test.at3." + a + ".unauth"), std::string::npos) << "A signed out: " << answered;
  ASSERT_EQ(wall_.connections().size(), streams);
  EXPECT_FALSE(wall_.connections().back().closedAt.has_value()) << "A's display stopped";

  // B, slow to answer; A typed again before it does.
  otherApi.scriptNext("/api/source-config", test::reply(200, otherApi.sourceConfig().dump(), 7600));
  const std::size_t reads = otherApi.requests("/api/source-config").size();
  typeWhen(*client, "unknown cmd: test.addressFocused.3", otherApi.address());
  typeWhen(*client, "unknown cmd: test.addressFocused.4", api_.address());
  ASSERT_TRUE(waitForLog(*client, "unknown cmd: test.addressFocused.5")) << logOf(*client);
  ASSERT_TRUE(otherApi.waitForRequests(reads + 1, 30s, "/api/source-config"));
  std::this_thread::sleep_for(10s);  // B has answered by now
  const std::string late = logOf(*client);
  EXPECT_NE(late.find("unknown cmd: test.at5." + a + ".authed.live1"), std::string::npos) << late;
  EXPECT_EQ(late.find("unknown cmd: test.at5." + b + "."), std::string::npos) << "B's late answer took over: " << late;
  ASSERT_EQ(wall_.connections().size(), streams);
  EXPECT_FALSE(wall_.connections().back().closedAt.has_value()) << "A's display was parked";
  EXPECT_TRUE(otherWall_.messagesOfType("hello").empty()) << "nothing of A's reached B";
  EXPECT_EQ(api_.requests("/api/source-auth").size(), 1u) << "no second PIN at A";

  // B chosen again: signed in with the answer it gave.
  typeWhen(*client, "unknown cmd: test.addressFocused.5", otherApi.address());
  EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.at5." + b + ".authed")) << logOf(*client);
  EXPECT_EQ(otherApi.requests("/api/source-auth").size(), 1u) << "no second PIN at B";
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();
}

// B's sign-in answered while A's address is half typed: B is signed in
// meanwhile, but the keys stay in the address box, and the Return that ends
// the address takes the user back to A, signed in with its display live.
TEST_F(WallRememberedThenB, ASignInAnsweredWhileAnAddressIsTypedLeavesTheKeysInTheBox) {
  // Typed: A's PIN, B, B's PIN, A.
  auto client = pinOfBTyped("typed-through", "[false, false, true, false]", 60s);
  if (HasFailure()) return;
  const std::string address = api_.address();
  const std::size_t half = address.size() / 2;
  ASSERT_TRUE(waitForLog(*client, "unknown cmd: test.addressFocused.2")) << logOf(*client);
  testing::typeIntoWindow(*client, address.substr(0, half), false);
  answerB_ = true;
  ASSERT_TRUE(waitForLog(*client, "unknown cmd: test.at2." + b_ + ".authed")) << logOf(*client);
  testing::typeIntoWindow(*client, address.substr(half));
  EXPECT_TRUE(waitForLog(*client, "unknown cmd: test.at2." + a_ + ".authed.live1")) << logOf(*client);
  EXPECT_EQ(otherApi_.issuedTokens().size(), 1u) << "B's sign-in was lost";
  EXPECT_EQ(api_.requests("/api/source-auth").size(), 1u) << "no second PIN at A";
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();
}

// Both displays shared while sessions.json did not read, then the file
// mended holding each display under an older stream id: each display stays
// one source (the wall greets two streams, the page lists two, the file
// keeps each once). Then, back at this wall after another while it holds
// its slot requests longer than the program waits (and answers everything
// else), the page never calls it offline, and both sources come back on
// their own once it gives slots again.
TEST_F(WallRemembered, ASourceIsNeverTwiceAndWaitsForItsSlotWhileItsWallAnswers) {
  test::TestWallApi otherApi{{.pin = "8765", .systemId = "test-wall-0002"}};
  const fs::path folder = home_ / "config" / "HalvitDeck" / "source-client";
  for (const fs::path& f : {home_, home_ / "config", home_ / "config" / "HalvitDeck", folder})
    testing::makePrivateFolder(f);
  const fs::path file = folder / "sessions.json";
  const std::string scope = "host:127.0.0.1:" + std::to_string(api_.port());
  json entries = json::array();
  for (int i = 0; i < 2; ++i)
    entries.push_back({{"streamId", "older-" + std::to_string(i)}, {"kind", "display"}, {"label", "Older " + std::to_string(i)},
                       {"displayIndex", i}, {"createdAt", 1000 + i}});
  const std::string good = json{{"systems", {{scope, {{"cleanShutdown", true}, {"entries", entries}, {"hostHint", api_.address()}}}}},
                                {"version", 2}}.dump(2);
  std::ofstream(file, std::ios::binary) << good.substr(0, good.rfind('}')) << ",}";

  const std::string script = std::string("(() => {") + kAddressSteps + R"JS(
  let started = false, mendedAt = 0;
  document.addEventListener('submit', (e) => { if (e.target.id === 'connect-form' && asked === 1) setTimeout(askAddress, 200); }, true);
  setInterval(() => {
    const auth = HV.events.auth || {};
    const pin = document.getElementById('pin');
    if (pin && document.activeElement === pin) say('pinFocused.' + auth.controlPort);
    const state = HV.events.state || {};
    const sources = (state.sources || []).filter((s) => s.reason !== 'parked');
    say('at' + asked + '.' + auth.controlPort + '.sources' + sources.length + '.live' + sources.filter((s) => !s.missing).length);
    if ((state.halvit || {}).online && sources.some((s) => s.reason === 'offline')) say('calledOffline');
    if (!mendedAt && said.has('unread') && !document.getElementById('kept-file-banner-0')) mendedAt = Date.now();
    if (document.getElementById('kept-file-banner-0')) say('unread');
    if (mendedAt && Date.now() - mendedAt > 12000 && asked === 0) askAddress();
  }, 100);
  HV.on('auth', (e) => { if (e.status === 'authed' && !started) { started = true; HV.send('listDisplays'); } });
  HV.on('displays', (e) => {
    if (started !== true || e.items.length < 2) return;
    started = 'sent';
    HV.send('startDisplay', { index: e.items[0].index, audio: false, fps: 15, label: 'LEFT' });
    HV.send('startDisplay', { index: e.items[1].index, audio: false, fps: 15, label: 'RIGHT' });
  });
})();
)JS";
  auto client = launchWith("never-twice", {"--host", api_.address()}, script);
  ASSERT_TRUE(client->spawned());
  typeWhen(*client, "unknown cmd: test.pinFocused." + std::to_string(api_.port()), "4321");
  ASSERT_TRUE(wall_.waitForMessages("hello", 2, 120s)) << logOf(*client);
  ASSERT_TRUE(waitForLog(*client, "unknown cmd: test.unread")) << logOf(*client);
  const std::vector<std::string> shared = hellos();

  // Mended: each saved display is the source already live on it.
  std::ofstream(file.string() + ".new", std::ios::binary) << good;
  fs::rename(file.string() + ".new", file);
  ASSERT_TRUE(waitForLog(*client, "unknown cmd: test.addressFocused.1")) << logOf(*client);
  EXPECT_EQ(hellos(), shared) << "a display greeted twice";
  const std::string log = logOf(*client);
  EXPECT_EQ(log.find(".sources3."), std::string::npos) << log;
  EXPECT_EQ(log.find(".sources4."), std::string::npos) << log;
  const json doc = json::parse(testing::readFile(file), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << testing::readFile(file);
  std::multiset<int> displays;
  for (const auto& e : doc["systems"][scope]["entries"]) displays.insert(e.value("displayIndex", -1));
  EXPECT_EQ(displays, (std::multiset<int>{0, 1})) << doc.dump();

  // Another wall, and back while this one holds every slot request 20 s.
  typeWhen(*client, "unknown cmd: test.addressFocused.1", otherApi.address());
  ASSERT_TRUE(wall_.waitForClosed(1, 60s)) << logOf(*client);
  api_.scriptAlways("/api/reserve-slot", test::reply(200, R"({"ok":true})", 20000));
  const std::size_t asked = api_.requests("/api/reserve-slot").size();
  typeWhen(*client, "unknown cmd: test.addressFocused.2", api_.address());
  ASSERT_TRUE(api_.waitForRequests(asked + 2, 60s, "/api/reserve-slot")) << logOf(*client);
  std::this_thread::sleep_for(10s);  // both have gone unanswered by now, and the wall answered its checks
  api_.clearScripts();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (hellos().size() < shared.size() * 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  const std::vector<std::string> all = hellos();
  EXPECT_EQ(std::multiset<std::string>(all.begin(), all.end()),
            (std::multiset<std::string>{shared[0], shared[0], shared[1], shared[1]}))
      << "both came back under their stream ids: " << logOf(*client);
  const std::string after = logOf(*client);
  EXPECT_EQ(after.find("unknown cmd: test.calledOffline"), std::string::npos) << "a wall that answers called offline";
  EXPECT_EQ(after.find("wall full"), std::string::npos) << after;
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();
}

}  // namespace
}  // namespace halvit
