// The product page in the real window, used from the keyboard: once the
// program has answered, the address box of the first card has the focus, and
// the first real Tab pressed in the window moves it on to Connect with the
// ring shown, rather than only bringing the keys into the web view. A box
// reached with Tab under the sticky share bar is moved up into sight. Signed
// in to the test wall with a display streaming, every view is walked with
// real Tabs, and every step shows its ring without moving the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_controller.h"
#include "os/web_window.h"
#include "ui-host/webview_host.h"
#include "ui-host/window_driver.h"
#include "wall/app_folder.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Passes the page's commands to the controller and keeps the page's focus
// reports ("test.focus"), which the controller never sees.
class FocusWatch final : public IUiBridge {
 public:
  explicit FocusWatch(AppController& controller) : controller_(controller) {}
  void attachUi(UiSender sender) override { controller_.attachUi(std::move(sender)); }
  void handleMessage(const std::string& text) override {
    const json message = json::parse(text, nullptr, false);
    if (message.is_object() && message.value("cmd", "") == "test.focus") {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = message;
      return;
    }
    controller_.handleMessage(text);
  }
  json last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  AppController& controller_;
  std::mutex mutex_;
  json last_;
};

// Posts where the focus is.
const char kReportFocus[] = R"js(
(function () {
  const el = document.activeElement;
  window.chrome.webview.postMessage({ cmd: 'test.focus', id: el ? el.id : '', tag: el ? el.tagName : '',
    connect: !!el && el.type === 'submit' && !!el.closest('#connect-form'),
    ring: !!el && el.matches(':focus-visible'), windowFocus: document.hasFocus() });
})();
)js";

TEST(PageKeyboard, TheFirstTabMovesOnFromTheFirstField) {
  test::ScopedAppFolders folders("page-keyboard");
  AppController controller("client-1", "Test Client", "", 8443);
  FocusWatch watch(controller);
  WebViewHost host(watch);
  const WebViewHost::Options options = testing::pageWindow(HALVIT_UI_DIR, "keyboard", folders.appFolder(), 800, 560);

  int stage = 0;
  int tick = 0;
  json atStart;
  const auto step = [&]() -> bool {
    // Twice a second is enough, and keeps a busy machine's web process free.
    if (++tick % 10) return false;
    host.window()->runScript(kReportFocus);
    const json last = watch.last();
    if (last.is_null()) return false;
    if (stage == 0) {
      if (last.value("id", "") != "control-host") return false;
      atStart = last;
      const std::string id = std::to_string(host.window()->nativeWindowId());
      // A real key, through the X server, to the window the user sees.
      if (std::system(("xdotool windowactivate --sync " + id + " key Tab 2>/dev/null").c_str()) != 0)
        ADD_FAILURE() << "xdotool could not press Tab";
      ++stage;
      return false;
    }
    return last.value("connect", false);
  };
  // The page and the program answer within seconds; the limit leaves room for a loaded machine.
  const testing::WindowRun run = testing::runWindowUntil(host, options, step, 90s);
  EXPECT_EQ(run.result, 0);
  controller.shutdown();
  EXPECT_EQ(atStart.value("id", ""), "control-host") << "the first card's field did not take the focus";
  ASSERT_TRUE(run.finished) << "after the first Tab the focus is at " << watch.last().dump();
  EXPECT_TRUE(watch.last().value("ring", false)) << "the focus moved without its ring";
  EXPECT_TRUE(watch.last().value("windowFocus", false));
}

// In Add source, with the view at its top, the name field has the focus;
// real Tabs move it on to the sound box and then the pointer box, each of
// which was under the share bar: where each is drawn then.
const char kOpenAddSource[] = R"js(
(function () {
  const tile = document.querySelector('#picker .tile');
  if (HV.currentView !== 'add') HV.show('add');
  if (!tile) return;
  tile.click();
  const content = document.querySelector('.content');
  content.scrollTop = 0;
  const bar = document.querySelector('.footer-bar').getBoundingClientRect();
  const box = document.getElementById('opt-audio').closest('label').getBoundingClientRect();
  document.getElementById('opt-label').focus();
  content.scrollTop = 0;
  window.chrome.webview.postMessage({ cmd: 'test.focus', id: 'ready', covered: box.bottom > bar.top });
})();
)js";
const char kReportBoxes[] = R"js(
(function () {
  const el = document.activeElement;
  const bar = document.querySelector('.footer-bar').getBoundingClientRect();
  const r = (el.closest('label') || el).getBoundingClientRect();
  window.chrome.webview.postMessage({ cmd: 'test.focus', id: el ? el.id : '', top: r.top, bottom: r.bottom,
    barTop: bar.top, height: window.innerHeight });
})();
)js";

TEST(PageKeyboard, ABoxReachedWithTabIsNotLeftUnderTheShareBar) {
  test::ScopedAppFolders folders("page-keyboard-bar");
  AppController controller("client-1", "Test Client", "", 8443);
  FocusWatch watch(controller);
  WebViewHost host(watch);
  const WebViewHost::Options options = testing::pageWindow(HALVIT_UI_DIR, "keyboard", folders.appFolder(), 1280, 800);

  int stage = 0;
  int tick = 0;
  bool covered = false;
  std::vector<json> seen;
  const auto tab = [&] {
    const std::string id = std::to_string(host.window()->nativeWindowId());
    if (std::system(("xdotool windowactivate --sync " + id + " key Tab 2>/dev/null").c_str()) != 0)
      ADD_FAILURE() << "xdotool could not press Tab";
  };
  const auto step = [&]() -> bool {
    if (++tick % 10) return false;
    const json last = watch.last();
    const std::string at = last.is_object() ? last.value("id", "") : "";
    if (stage == 0) {
      // The program has answered and listed the displays.
      host.window()->runScript(kOpenAddSource);
      if (at != "ready") return false;
      covered = last.value("covered", false);
      tab();
      ++stage;
      return false;
    }
    host.window()->runScript(kReportBoxes);
    const std::string want = stage == 1 ? "opt-audio" : "opt-cursor";
    if (at != want) return false;
    seen.push_back(last);
    if (stage == 2) return true;
    tab();
    ++stage;
    return false;
  };
  const testing::WindowRun run = testing::runWindowUntil(host, options, step, 120s);
  EXPECT_EQ(run.result, 0);
  controller.shutdown();
  ASSERT_TRUE(run.finished) << "the focus is at " << watch.last().dump();
  EXPECT_TRUE(covered) << "the sound box was not under the bar to begin with: nothing is shown here";
  for (const json& box : seen) {
    EXPECT_LE(box["bottom"].get<double>(), box["barTop"].get<double>()) << box.dump();
    EXPECT_GE(box["top"].get<double>(), 0) << box.dump();
  }
}

// Brings the page to a signed-in program in developer mode with a test
// pattern twice and a display shared, through the page's own commands, once each;
// run again and again until it is there.
const char kGoLive[] = R"js(
(function () {
  const done = window.__walkSteps || (window.__walkSteps = {});
  const once = (what, cmd, fields) => { if (!done[what]) { done[what] = true; HV.send(cmd, fields); } };
  const auth = HV.events.auth || {};
  if (auth.status === 'unauth') once('signIn', 'loginTrusted');
  if (auth.status !== 'authed') return;
  if (!HV.developerMode()) { once('developer', 'setSettings', { developerMode: true }); return; }
  once('pattern', 'startSynthetic', { count: 2, width: 640, height: 360, fps: 30, codec: HV.chosenCodec() });
  once('list', 'listDisplays');
  const displays = (HV.events.displays || {}).items || [];
  if (displays.length) once('share', 'startDisplay', { index: displays[0].index, audio: false, fps: 15, label: 'Main screen' });
})();
)js";

// Where the focus is after a key, and whether its ring is to be seen: the
// page has the window's focus, the control matches :focus-visible, draws a
// ring of 2 px or more (a switch on its track) and lies inside the window,
// and whether the window itself was scrolled, header and all.
const char kReportRing[] = R"js(
(function (seq) {
  const el = document.activeElement;
  const inPage = document.hasFocus() && !!el && el !== document.body && el !== document.documentElement;
  let ring = false;
  let name = '';
  let why = '';
  if (inPage) {
    const drawn = el.matches('.switch input') ? el.nextElementSibling : el;
    const s = getComputedStyle(drawn);
    const r = drawn.getBoundingClientRect();
    ring = el.matches(':focus-visible') && s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 &&
      r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth;
    name = el.tagName + '#' + el.id + ' ' + (el.getAttribute('aria-label') || el.textContent || '').trim().slice(0, 30);
    why = [el.matches(':focus-visible'), s.outlineStyle, s.outlineWidth, Math.round(r.top), Math.round(r.bottom), innerHeight].join(' ');
  }
  const live = ((HV.events.state || {}).sources || []).filter((s) => s.connected && s.contentState === 'live');
  window.chrome.webview.postMessage({ cmd: 'test.focus', seq, inPage, ring, name, why, view: HV.currentView,
    live: live.length, ready: live.length >= 3 && HV.developerMode(),
    moved: document.scrollingElement.scrollTop !== 0 || document.scrollingElement.scrollLeft !== 0 });
})
)js";

struct WalkSize {
  int width;
  int height;
};

void PrintTo(const WalkSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }

class PageKeyboardWalk : public ::testing::TestWithParam<WalkSize> {};

// Every view, walked with real Tabs through a whole round and on to its
// start again while the program is signed in to the test wall and a test
// pattern and a display of it stream there, its state arriving every second
// (at 800x560 the second row reaches below the window): each step shows its
// ring, none leaves the page, the round comes back to where it began, and
// the wall decodes the display all the while.
TEST_P(PageKeyboardWalk, EveryStepOfEveryViewShowsTheRing) {
  test::ScopedAppFolders folders("page-keyboard-walk");
  test::TestWall wall;
  test::WebRtcAnswerer answerer{wall};
  test::TestWallApi api({.trusted = true, .slots = 4});
  api.setSignaling(wall.port(), "/", false);
  AppController controller("client-1", "Test Client", "127.0.0.1", api.port());
  FocusWatch program(controller);
  WebViewHost host(program);
  const WalkSize size = GetParam();
  const WebViewHost::Options options =
      testing::pageWindow(HALVIT_UI_DIR, "keyboard walk", folders.appFolder(), size.width, size.height);
  const std::vector<std::string> views = {"sources", "add", "files", "wall", "settings", "activity"};

  long long framesAtStart = -1;
  std::set<int> offersAsked;
  int askedAt = 0;
  std::size_t view = 0;
  bool opening = false;
  int tick = 0;
  int reportAt = 0;
  int seq = 0;
  int asked = -1;
  bool ready = false;
  std::string first;
  std::vector<std::string> round;
  std::vector<std::string> faults;
  std::vector<std::string> walked;
  const auto report = [&] {
    asked = ++seq;
    host.window()->runScript(std::string(kReportRing) + "(" + std::to_string(asked) + ");");
  };
  const auto tab = [&] {
    const std::string id = std::to_string(host.window()->nativeWindowId());
    if (std::system(("xdotool windowactivate --sync " + id + " key Tab 2>/dev/null").c_str()) != 0)
      faults.push_back("xdotool could not press Tab");
  };
  const auto step = [&]() -> bool {
    ++tick;
    const json last = program.last();
    if (!ready) {
      if (tick % 10 == 0) host.window()->runScript(kGoLive);
      // Once a source is on the wall, the wall asks for the offer its
      // viewer needs, and again while the sources are not all live.
      if (tick - askedAt > 200) offersAsked.clear();
      for (const test::WallConnection& connection : wall.connections()) {
        if (connection.closedAt || connection.messages.empty() || !offersAsked.insert(connection.index).second) continue;
        wall.sendTo(connection.index, R"({"type":"request_reoffer"})");
        askedAt = tick;
      }
      if (tick % 10 == 5) report();
      if (!last.is_object() || last.value("seq", 0) != asked || !last.value("ready", false)) return false;
      if (answerer.media().videoFrames < 5) return false;
      framesAtStart = answerer.media().videoFrames;
      ready = true;
      asked = -1;
    }
    if (asked < 0) {
      // A view opened with its heading focused: Tab goes on from its top.
      host.window()->runScript("HV.show('" + views[view] + "'); HV.focusHeading('" + views[view] + "');");
      first.clear();
      round.clear();
      opening = true;
      report();
      return false;
    }
    // The key reaches the page in its own time: where the focus went is asked a little later.
    if (reportAt > 0) {
      if (tick < reportAt) return false;
      reportAt = 0;
      report();
      return false;
    }
    if (!last.is_object() || last.value("seq", 0) != asked) {
      if (tick % 20 == 0) report();  // a report lost to a busy page is asked again
      return false;
    }
    const std::string at = last.value("name", "");
    if (opening) {
      if (last.value("view", "") != views[view] || at.rfind("H1#", 0) != 0) {
        report();
        return false;
      }
      opening = false;
      tab();
      reportAt = tick + 4;
      return false;
    }
    walked.push_back(views[view] + ": " + at);
    if (!last.value("inPage", false)) faults.push_back(views[view] + ": a Tab left the page after " + (round.empty() ? "the heading" : round.back()));
    else if (!last.value("ring", false)) faults.push_back(views[view] + ": no ring on " + at + " (" + last.value("why", "") + ")");
    if (last.value("moved", false)) faults.push_back(views[view] + ": the whole page moved for " + at);
    if (last.value("view", "") != views[view]) faults.push_back(views[view] + ": the view changed to " + last.value("view", ""));
    const bool roundDone = !first.empty() && at == first;
    if (first.empty() && last.value("inPage", false)) first = at;
    round.push_back(at);
    if (roundDone || round.size() > 80) {
      if (!roundDone) faults.push_back(views[view] + ": the Tabs never came back to " + first);
      if (++view == views.size()) return true;
      asked = -1;
      return false;
    }
    tab();
    reportAt = tick + 4;
    return false;
  };
  // A sign-in and a stream, then six views of some twenty stops each, a
  // key and a report a step; a busy machine takes minutes.
  const testing::WindowRun run = testing::runWindowUntil(host, options, step, 480s);
  EXPECT_EQ(run.result, 0);
  controller.shutdown();
  ASSERT_TRUE(run.finished) << "the walk stopped in " << (view < views.size() ? views[view] : "?") << " at "
                            << program.last().dump() << "; the wall decoded " << answerer.media().videoFrames
                            << " frames, said hello " << wall.messagesOfType("hello").size() << " times";
  EXPECT_GT(answerer.media().videoFrames, framesAtStart + 30) << "the sources kept streaming through the walk";
  EXPECT_EQ(program.last().value("live", 0), 3) << "the three sources were live to the end: " << program.last().dump();
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults) << "\nwalked: " << ::testing::PrintToString(walked);
  EXPECT_GT(walked.size(), 30u) << ::testing::PrintToString(walked);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PageKeyboardWalk, ::testing::Values(WalkSize{800, 560}, WalkSize{1280, 800}));

}  // namespace
}  // namespace halvit
