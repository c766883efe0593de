// The main window with a real web view: the page and the logic talk only
// through the bridge, other origins never reach it, the UI scheme serves
// nothing outside its folder, and closing ends the loop.
#include "ui-host/webview_host.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "os/gui_loop.h"
#include "os/web_engine.h"
#include "os/web_view_loader.h"
#include "os/web_window.h"
#include "support/log_capture.h"
#include "ui-host/fallback_page.h"
#include "ui-host/child_process.h"
#include "ui-host/page_bridge.h"
#include "ui-host/recovery_budget.h"
#include "ui-host/window_driver.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

class RecordingBridge : public IUiBridge {
 public:
  void attachUi(UiSender sender) override { sender_ = std::move(sender); }
  void handleMessage(const std::string& text) override { messages.push_back(json::parse(text)); }
  void send(const std::string& text) { sender_(text); }
  // The messages whose "cmd" is `cmd`.
  std::vector<json> commands(const std::string& cmd) const {
    std::vector<json> out;
    for (const auto& m : messages)
      if (m.is_object() && m.value("cmd", "") == cmd) out.push_back(m);
    return out;
  }
  std::vector<json> messages;

 private:
  UiSender sender_;
};

// A UI folder made from the test page, with a secret beside it and links out of it.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("halvit-webview-host-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "ui");
    fs::copy(HALVIT_TEST_PAGE, root_ / "ui", fs::copy_options::recursive);
    std::ofstream(root_ / "secret.txt") << "secret";
    fs::create_symlink("../secret.txt", root_ / "ui" / "link-out.txt");
    options.uiFolder = (root_ / "ui").string();
    options.title = "host test";
    options.width = 800;
    options.height = 600;
    options.startQuery = "?echo=1";
    options.onForeignMessage = [this](const std::string& source, const std::string& text) {
      foreign.emplace_back(source, text);
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the window until `step` (called every 50 ms on the GUI thread)
  // returns true or `limit` passes, then closes it; returns run's result.
  // Scenarios that load the page many times take a limit of their own: on a
  // busy machine each load takes seconds.
  int runUntil(const std::function<bool()>& step, std::chrono::seconds limit = 60s) {
    const testing::WindowRun run = testing::runWindowUntil(host, options, step, limit);
    EXPECT_TRUE(run.finished) << "the scenario did not finish within " << limit.count() << " s";
    return run.result;
  }

  void script(const std::string& js) { host.window()->runScript(js); }

  fs::path root_;
  RecordingBridge bridge;
  WebViewHost host{bridge};
  WebViewHost::Options options;
  std::vector<std::pair<std::string, std::string>> foreign;
};

TEST_F(HostFixture, PageAndLogicTalkOnlyThroughTheBridge) {
  int stage = 0;
  bool destroyed = false;
  options.onWindowDestroyed = [&] { destroyed = true; };
  const int result = runUntil([&] {
    switch (stage) {
      case 0:  // the page asked for the state on load
        if (bridge.commands("getState").empty()) return false;
        // The logic's threads send at any time.
        std::thread([this] { bridge.send(R"({"event":"hello","text":"\u00e9 </script>"})"); }).join();
        script(R"(window.chrome.webview.postMessage({cmd: 'setTitleBarDark', dark: false});
                  window.chrome.webview.postMessage({cmd: 'x'});
                  window.chrome.webview.postMessage('just text');)");
        ++stage;
        return false;
      default:
        return !bridge.commands("echo").empty() && !bridge.commands("x").empty() &&
               std::count(bridge.messages.begin(), bridge.messages.end(), json("just text")) == 1;
    }
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(destroyed);
  const auto echoes = bridge.commands("echo");
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0]["data"], json({{"event", "hello"}, {"text", "\u00e9 </script>"}}));
  // The host keeps its own command; a short text goes on to the logic.
  EXPECT_TRUE(bridge.commands("setTitleBarDark").empty());
  EXPECT_EQ(bridge.commands("x").size(), 1u);
  EXPECT_TRUE(foreign.empty());
}

// The view shows nothing until its web process has started and painted;
// the window's own first frame already says that the program is starting.
TEST_F(HostFixture, TheWindowShowsItsStartingStateFromItsFirstFrameUntilThePageIsDrawn) {
  testing::LogCapture log("webview-host-starting");
  bool hiddenBeforePage = false;
  EXPECT_EQ(runUntil([&] {
              if (bridge.commands("getState").empty()) {
                if (!host.window()->startingStateShown()) hiddenBeforePage = true;
                return false;
              }
              return !host.window()->startingStateShown();
            }),
            0);
  EXPECT_FALSE(hiddenBeforePage) << "the starting state went before the page spoke";
  const auto lines = log.textLines();
  const auto find = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const auto paint = find("ui: first paint ");
  const auto message = find("ui: first page message ");
  const auto drawn = find("ui: page drawn ");
  ASSERT_NE(paint, lines.end()) << "no first paint logged";
  ASSERT_NE(message, lines.end());
  ASSERT_NE(drawn, lines.end());
  EXPECT_LT(paint - lines.begin(), message - lines.begin()) << "the window painted only after the page";
  EXPECT_LT(message - lines.begin(), drawn - lines.begin());
}

// Under load a page can speak seconds before it is drawn (its process busy
// after its first message): the starting state stays over it until then.
TEST_F(HostFixture, AStartingPageThatSpeaksButCannotDrawKeepsTheStartingState) {
  std::ofstream(root_ / "ui" / "drive.js") << R"JS(
window.chrome.webview.postMessage({cmd: 'test.busy'});
for (const until = Date.now() + 3000; Date.now() < until;) {}
window.chrome.webview.postMessage({cmd: 'test.free'});
)JS";
  bool hiddenWhileBusy = false;
  EXPECT_EQ(runUntil([&] {
              if (bridge.commands("test.busy").empty()) return false;
              if (bridge.commands("test.free").empty()) {
                if (!host.window()->startingStateShown()) hiddenWhileBusy = true;
                return false;
              }
              return !host.window()->startingStateShown();
            }),
            0);
  EXPECT_FALSE(hiddenWhileBusy) << "the starting state went while the page could not be drawn";
}

// Under load the window can be seconds late painting what the page drew:
// the starting state stays until a frame of the window has been painted
// with the page, whatever the page says of its own drawing. Here the page
// says it is drawn as soon as it runs, while the window paints nothing.
TEST_F(HostFixture, APageDrawnWhileTheWindowCannotPaintKeepsTheStartingState) {
  std::ofstream(root_ / "ui" / "drive.js") << R"JS(
window.chrome.webview.postMessage({cmd: 'pageDrawn'});
window.chrome.webview.postMessage({cmd: 'test.saidDrawn'});
)JS";
  bool held = false;
  bool released = false;
  bool hiddenWhileHeld = false;
  std::chrono::steady_clock::time_point said;
  EXPECT_EQ(runUntil([&] {
              if (!held) {
                // After the first frame, which starts the web engine, and before the page runs.
                if (!host.window()->painted()) return false;
                EXPECT_TRUE(bridge.commands("test.saidDrawn").empty()) << "the page ran before the window was held";
                host.window()->holdPainting(true);
                held = true;
                return false;
              }
              if (!released) {
                if (!host.window()->startingStateShown()) hiddenWhileHeld = true;
                if (bridge.commands("test.saidDrawn").empty()) return false;
                if (said == std::chrono::steady_clock::time_point{}) said = std::chrono::steady_clock::now();
                // The host has had the message for a while.
                if (std::chrono::steady_clock::now() - said < 2s) return false;
                host.window()->holdPainting(false);
                released = true;
                return false;
              }
              return !host.window()->startingStateShown();
            }),
            0);
  EXPECT_TRUE(released);
  EXPECT_FALSE(hiddenWhileHeld) << "the starting state went while no frame of the page could be painted";
}

TEST_F(HostFixture, AMinimizedWindowHidesItsViewWhileTextsKeepFlowing) {
  int stage = 0;
  bool hiddenWhileMinimized = false;
  const int result = runUntil([&] {
    os::WebWindow& w = *host.window();
    switch (stage) {
      case 0:
        if (bridge.commands("getState").empty()) return false;
        EXPECT_TRUE(w.viewVisible());
        w.minimize();
        ++stage;
        return false;
      case 1:
        if (!w.minimized()) return false;
        hiddenWhileMinimized = !w.viewVisible();
        std::thread([this] { bridge.send(R"({"event":"while-minimized"})"); }).join();
        ++stage;
        return false;
      case 2:  // the hidden page still answers
        if (bridge.commands("echo").empty()) return false;
        host.showMainWindow();
        ++stage;
        return false;
      default:
        return !w.minimized() && w.viewVisible();
    }
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(hiddenWhileMinimized);
  ASSERT_EQ(bridge.commands("echo").size(), 1u);
  EXPECT_EQ(bridge.commands("echo")[0]["data"]["event"], "while-minimized");
  // Nothing was dropped, so nothing is asked for again.
  EXPECT_EQ(bridge.commands("getState").size(), 1u);
}

TEST_F(HostFixture, OtherOriginsNeverReachTheBridge) {
  int stage = 0;
  std::size_t messagesBefore = 0;
  std::chrono::steady_clock::time_point sentAt;
  const int result = runUntil([&] {
    switch (stage) {
      case 0:
        if (bridge.commands("getState").empty()) return false;
        // A frame of another origin inside the UI page posts to the handler
        // directly, with a guessed token.
        script(R"(const f = document.createElement('iframe');
                  f.src = 'data:text/html,<script>window.webkit.messageHandlers.)" +
               std::string(kBridgeHandler) +
               R"(.postMessage({t: "00", m: JSON.stringify({cmd: "fromFrame"})})</script>';
                  document.body.appendChild(f);)");
        ++stage;
        return false;
      case 1:
        if (foreign.empty()) return false;
        messagesBefore = bridge.messages.size();
        // The view leaves the UI for a page of another origin.
        host.window()->loadHtml(
            R"(<script>
                 window.__halvitDeckReceive = (texts) => window.webkit.messageHandlers.)" +
                std::string(kBridgeHandler) + R"(.postMessage({leaked: texts});
                 window.webkit.messageHandlers.)" +
                std::string(kBridgeHandler) +
                R"(.postMessage({t: "00", m: JSON.stringify({cmd: "fromForeignPage"}),
                                 hasWebview: typeof (window.chrome && window.chrome.webview)});
               </script>)",
            "http://127.0.0.1:9/page.html");
        ++stage;
        return false;
      case 2:
        if (foreign.size() < 2) return false;
        bridge.send(R"({"event":"private"})");
        sentAt = std::chrono::steady_clock::now();
        ++stage;
        return false;
      default:
        // Give a wrongly delivered text ample time to come back.
        return std::chrono::steady_clock::now() - sentAt > 2s;
    }
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(bridge.messages.size(), messagesBefore);
  EXPECT_TRUE(bridge.commands("fromFrame").empty());
  EXPECT_TRUE(bridge.commands("fromForeignPage").empty());
  ASSERT_EQ(foreign.size(), 2u);
  EXPECT_TRUE(isUiAddress(foreign[0].first)) << foreign[0].first;  // the frame's top page
  EXPECT_NE(foreign[0].second.find("fromFrame"), std::string::npos);
  EXPECT_EQ(foreign[1].first, "http://127.0.0.1:9/page.html");
  const json fromPage = json::parse(foreign[1].second);
  EXPECT_EQ(fromPage["hasWebview"], "undefined");  // no bridge script on foreign pages
}

TEST_F(HostFixture, TheUiSchemeServesNothingOutsideItsFolder) {
  bool asked = false;
  const int result = runUntil([&] {
    if (bridge.commands("getState").empty()) return false;
    if (!asked) {
      asked = true;
      script(R"(const paths = ['page.css', 'missing.js', 'link-out.txt', '..%2fsecret.txt',
                               '%2e%2e/secret.txt', '../secret.txt', 'halvit-deck://other/page.css'];
                Promise.all(paths.map((p) => fetch(p).then(
                    (r) => r.text().then((body) => ({status: r.status, body})),
                    () => ({status: 0, body: ''}))))
                  .then((results) => window.chrome.webview.postMessage({cmd: 'fetched', results}));)");
    }
    return !bridge.commands("fetched").empty();
  });
  EXPECT_EQ(result, 0);
  const auto fetched = bridge.commands("fetched");
  ASSERT_EQ(fetched.size(), 1u);
  const json& r = fetched[0]["results"];
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0]["status"], 200);
  EXPECT_EQ(r[1]["status"], 404);
  EXPECT_EQ(r[2]["status"], 403);  // a link leading out
  EXPECT_EQ(r[3]["status"], 403);  // an encoded separator
  for (std::size_t i = 4; i < r.size(); ++i) EXPECT_NE(r[i]["status"], 200) << i;
  for (const auto& one : r) EXPECT_EQ(one["body"].get<std::string>().find("secret"), std::string::npos);
}

TEST_F(HostFixture, AUiFolderWithoutItsPageIsReported) {
  testing::LogCapture log("webview-host-no-page");
  fs::remove(fs::path(options.uiFolder) / "index.html");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runUntil([&] { return std::chrono::steady_clock::now() - started > 1s; }), 0);
  const auto events = testing::eventsOfKind("ui.navigation_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["fields"]["uiDir"], options.uiFolder);
  EXPECT_TRUE(bridge.messages.empty());
}

// The web processes this test started (WebKit runs them as our children).
std::vector<pid_t> webProcesses() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != "Z") pids.push_back(std::stoi(name));
  }
  return pids;
}

void killAll(const std::vector<pid_t>& pids, int sig) {
  for (pid_t pid : pids) ::kill(pid, sig);
}

std::string run(const std::string& command) { return testing::commandOutput(command); }

// The view's widget in the window: the toolkit's view of the web view.
GtkWidget* findWebView(GtkWidget* widget) {
  if (g_signal_lookup("load-changed", G_OBJECT_TYPE(widget))) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = findWebView(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Signals the web processes the moment the first load starts: on
// the GUI thread, before the view can answer the page's request, so the
// load has not committed and there is nothing yet a reload could repeat.
class FirstLoadCatcher {
 public:
  FirstLoadCatcher(WebViewHost::Options& options, int signal) : signal_(signal) {
    options.onWebViewCreated = [this](os::WebWindow&) {
      for (GList* top = gtk_window_list_toplevels(), *t = top; t; t = t->next) {
        if (GtkWidget* view = findWebView(GTK_WIDGET(t->data)); view && !view_) {
          view_ = view;
          g_signal_connect(view, "load-changed", G_CALLBACK(&FirstLoadCatcher::onLoadChanged), this);
        }
        if (!t->next) g_list_free(top);
      }
      return false;
    };
  }
  const std::vector<pid_t>& caught() const { return caught_; }

 private:
  static void onLoadChanged(GtkWidget* view, int event, gpointer data) {
    auto* self = static_cast<FirstLoadCatcher*>(data);
    if (event != 0 || !self->caught_.empty()) return;  // WEBKIT_LOAD_STARTED
    self->caught_ = webProcesses();
    killAll(self->caught_, self->signal_);
    g_signal_handlers_disconnect_by_data(view, self);
  }
  int signal_;
  GtkWidget* view_ = nullptr;
  std::vector<pid_t> caught_;
};

// A key press the web process must answer (pointer moves are never waited for).
void pressKey(WebViewHost& host) {
  const std::string id = std::to_string(host.window()->nativeWindowId());
  run("xdotool windowactivate --sync " + id + " key Tab 2>/dev/null");
}

TEST_F(HostFixture, KilledWebProcessesAreReloadedWithinTheBudgetThenTheWindowOffersToTryAgain) {
  testing::LogCapture log("webview-host-kills");
  int kills = 0;
  std::chrono::steady_clock::time_point lastKill;
  std::size_t askedPastBudget = 0;
  bool retried = false;
  const int result = runUntil([&] {
    const auto asked = bridge.commands("getState").size();
    if (kills <= kRecoveryBudget) {
      // The page of the last recovery asked for the state: kill it again.
      if (asked != static_cast<std::size_t>(kills) + 1) return false;
      const auto pids = webProcesses();
      if (pids.empty()) return false;
      killAll(pids, SIGKILL);
      ++kills;
      lastKill = std::chrono::steady_clock::now();
      return false;
    }
    if (!retried) {
      // Past the budget nothing reloads: wait long enough for a reload to show.
      if (std::chrono::steady_clock::now() - lastKill < 4s) return false;
      askedPastBudget = asked;
      EXPECT_EQ(host.fallbackMode(), FallbackMode::pageLost);
      host.openFallbackLink(0);  // the page's "Try again"
      retried = true;
      return false;
    }
    return asked > askedPastBudget;
  }, 240s);  // seven loads of the page
  EXPECT_EQ(result, 0);
  EXPECT_EQ(kills, kRecoveryBudget + 1);
  EXPECT_EQ(askedPastBudget, static_cast<std::size_t>(kRecoveryBudget) + 1);
  EXPECT_EQ(bridge.commands("getState").size(), static_cast<std::size_t>(kRecoveryBudget) + 2)
      << "trying again brought the page back";
  const auto failures = testing::waitForEvents("ui.process_failed", kRecoveryBudget + 1);
  ASSERT_EQ(failures.size(), static_cast<std::size_t>(kRecoveryBudget) + 1);
  for (int i = 0; i <= kRecoveryBudget; ++i) {
    EXPECT_EQ(failures[i]["fields"]["kind"], "render-process-exited");
    EXPECT_EQ(failures[i]["fields"]["processDescription"], "crashed");
    EXPECT_EQ(failures[i]["fields"]["recoveries"], i);
  }
  EXPECT_NE(failures.back()["msg"].get<std::string>().find(", recovery budget spent"), std::string::npos);
  EXPECT_NE(failures.front()["msg"].get<std::string>().find(", recovering"), std::string::npos);
  EXPECT_EQ(testing::eventsOfKind("ui.recovered").size(), static_cast<std::size_t>(kRecoveryBudget));
}

// A web process held at its page's first load (stopped before the load can
// commit), meanwhile a user pressing keys the engine waits to see answered,
// then let go or killed.
struct FirstLoadHold {
  const char* name;
  std::chrono::seconds hold;
  int signal;  // what ends the hold
  // The failures the window saw: none when the page only came late.
  std::vector<std::string> failures;
};

class HeldAtFirstLoad : public HostFixture, public ::testing::WithParamInterface<FirstLoadHold> {};

const FirstLoadHold kFirstLoadHolds[] = {
    // The page's first message held back 10 s: on a busy machine a slow page
    // is not a dead one; once it goes on it speaks, with no reload between.
    {"released", 10s, SIGCONT, {}},
    // Dead before its page loaded: there is nothing to reload; the page is
    // loaded afresh and speaks.
    {"killed", 3s, SIGKILL, {"render-process-exited"}},
};

INSTANTIATE_TEST_SUITE_P(WebProcess, HeldAtFirstLoad, ::testing::ValuesIn(kFirstLoadHolds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(HeldAtFirstLoad, ThePageSpeaksInTheEnd) {
  const FirstLoadHold& c = GetParam();
  testing::LogCapture log(std::string("webview-host-held-") + c.name);
  FirstLoadCatcher catcher(options, SIGSTOP);
  std::chrono::steady_clock::time_point heldSince;
  bool ended = false;
  int tick = 0;
  const int result = runUntil([&] {
    const std::vector<pid_t>& held = catcher.caught();
    if (held.empty()) return false;
    if (!ended) {
      if (heldSince == std::chrono::steady_clock::time_point{}) heldSince = std::chrono::steady_clock::now();
      if (++tick % 10 == 0) pressKey(host);
      if (std::chrono::steady_clock::now() - heldSince < c.hold) return false;
      killAll(held, c.signal);
      ended = true;
    }
    return !bridge.commands("getState").empty();
  });
  if (!ended) killAll(catcher.caught(), c.signal);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(ended);
  EXPECT_EQ(bridge.commands("getState").size(), 1u);
  const auto failures = c.failures.empty() ? testing::eventsOfKind("ui.process_failed")
                                           : testing::waitForEvents("ui.process_failed", c.failures.size());
  ASSERT_EQ(failures.size(), c.failures.size());
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i]["fields"]["kind"], c.failures[i]);
    EXPECT_EQ(failures[i]["fields"]["recoveries"], static_cast<int>(i));
  }
}

// Once the page has spoken, stops its web processes into `stopped`; true when it did.
bool stopOnceThePageSpoke(const RecordingBridge& bridge, std::vector<pid_t>& stopped) {
  if (bridge.commands("getState").empty()) return false;
  stopped = webProcesses();
  killAll(stopped, SIGSTOP);
  return !stopped.empty();
}

// Stopped for 10 s after the page spoke, then let go: the page answers again.
TEST_F(HostFixture, AWebProcessStoppedAfterThePageSpokeAndLetGoSpeaksAgain) {
  testing::LogCapture log("webview-host-stopped");
  std::vector<pid_t> stopped;
  std::chrono::steady_clock::time_point stoppedAt;
  bool released = false;
  int tick = 0;
  const int result = runUntil([&] {
    if (stopped.empty()) {
      if (stopOnceThePageSpoke(bridge, stopped)) stoppedAt = std::chrono::steady_clock::now();
      return false;
    }
    if (!released) {
      if (++tick % 10 == 0) pressKey(host);
      if (std::chrono::steady_clock::now() - stoppedAt < 10s) return false;
      killAll(stopped, SIGCONT);
      released = true;
      bridge.send(R"({"event":"after"})");
      return false;
    }
    for (const auto& echo : bridge.commands("echo"))
      if (echo["data"] == json({{"event", "after"}})) return true;
    return false;
  });
  if (!released) killAll(stopped, SIGCONT);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(testing::eventsOfKind("ui.page_lost").empty());
}

TEST_F(HostFixture, AWebProcessThatStopsAnsweringIsEndedAndReloaded) {
  testing::LogCapture log("webview-host-hung");
  std::vector<pid_t> stopped;
  int tick = 0;
  const int result = runUntil([&] {
    if (stopped.empty()) {
      stopOnceThePageSpoke(bridge, stopped);
      return false;
    }
    if (++tick % 10 == 0) pressKey(host);
    return bridge.commands("getState").size() >= 2;
  }, 180s);  // the stall limit, then a second load
  killAll(stopped, SIGKILL);  // already gone unless the test failed
  EXPECT_EQ(result, 0);
  EXPECT_EQ(bridge.commands("getState").size(), 2u);
  const auto failures = testing::waitForEvents("ui.process_failed", 1);
  ASSERT_EQ(failures.size(), 1u);  // ending it ourselves is not a second failure
  EXPECT_EQ(failures[0]["fields"]["kind"], "render-process-unresponsive");
  EXPECT_EQ(failures[0]["fields"]["recoveries"], 0);
}

// A way the engine can be missing: its helper programs, or the module that
// brings its libraries into the program.
struct Withheld {
  const char* name;
  struct Setup {
    std::function<void()> install;
    // Part of the one start-up failure logged.
    std::string logged;
  };
  // Takes the engine away under `root`.
  std::function<Setup(const fs::path& root)> withhold;
};

class EngineWithheld : public HostFixture, public ::testing::WithParamInterface<Withheld> {
 protected:
  void TearDown() override {
    ::unsetenv("HALVIT_WEB_ENGINE_DIR");
    ::unsetenv("HALVIT_WEB_VIEW_MODULE");
    HostFixture::TearDown();
  }
};

const Withheld kWithheld[] = {
    {"processes",
     [](const fs::path& root) -> Withheld::Setup {
       const fs::path installed = os::webEngineFolder();
       const fs::path engine = root / "engine";
       fs::create_directories(engine);
       ::setenv("HALVIT_WEB_ENGINE_DIR", engine.c_str(), 1);
       auto install = [=] {
         for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess"})
           fs::create_symlink(installed / name, engine / name);
       };
       return {install, "WebKitGTK processes missing from " + engine.string()};
     }},
    // A file the loader cannot take (as a module whose libraries are not
    // installed), replaced by the real module later.
    {"module",
     [](const fs::path& root) -> Withheld::Setup {
       const fs::path real = os::webViewModulePath();
       const fs::path module = root / "unloadable-web-view.so";
       std::ofstream(module) << "not a shared object\n";
       ::setenv("HALVIT_WEB_VIEW_MODULE", module.c_str(), 1);
       auto install = [=] {
         fs::remove(module);
         fs::create_symlink(real, module);
       };
       // The loader's own reason, which names the file.
       return {install, "WebKitGTK web view module not loaded (" + module.string() + ": "};
     }},
};

INSTANTIATE_TEST_SUITE_P(Engine, EngineWithheld, ::testing::ValuesIn(kWithheld),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EngineWithheld, APageExplainsItAndTheUiStartsOnceItIsInstalled) {
  testing::LogCapture log("webview-host-engine");
  const auto [install, logged] = GetParam().withhold(root_);
  std::vector<std::string> opened;
  options.openLink = [&](const std::string& address) { opened.push_back(address); };

  int stage = 0;
  std::pair<int, int> linkPoint[2] = {{-1, -1}, {-1, -1}};
  std::chrono::steady_clock::time_point installedAt;
  bool viewWhileMissing = true;
  const int result = runUntil([&] {
    switch (stage) {
      case 0: {
        if (host.fallbackMode() != FallbackMode::runtimeMissing) return false;
        viewWhileMissing = host.window()->hasWebView();
        // Find the links where the page was drawn, then click them as a user would.
        for (int y = 0; y < 800; y += 2)
          for (int x = 0; x < 800; x += 4) {
            const int link = host.fallbackLinkAt(x, y);
            if (link >= 0 && linkPoint[link].first < 0) linkPoint[link] = {x + 6, y + 6};
          }
        if (linkPoint[0].first < 0 || linkPoint[1].first < 0) return false;
        const std::string id = std::to_string(host.window()->nativeWindowId());
        for (const auto& p : linkPoint)
          run("xdotool mousemove --window " + id + " " + std::to_string(p.first) + " " +
              std::to_string(p.second) + " click 1 2>/dev/null");
        ++stage;
        return false;
      }
      case 1:
        if (opened.size() < 2) return false;
        install();
        installedAt = std::chrono::steady_clock::now();
        ++stage;
        return false;
      default:
        return !bridge.commands("getState").empty();
    }
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(viewWhileMissing);
  EXPECT_EQ(opened, (std::vector<std::string>{kEngineDownloadAddress, kEngineDeveloperAddress}));
  // Found on two ticks in a row, 3 s apart.
  EXPECT_GE(std::chrono::steady_clock::now() - installedAt, 3s);
  EXPECT_EQ(host.fallbackMode(), FallbackMode::none);
  const auto failed = testing::waitForEvents("ui.init_failed", 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["stage"], "loader");
  EXPECT_EQ(failed[0]["fields"]["hresult"], "0x80070002");
  EXPECT_NE(failed[0].value("msg", "").find(logged), std::string::npos) << failed[0];
  EXPECT_EQ(testing::eventsOfKind("ui.webview_runtime_missing").size(), 1u);
  EXPECT_EQ(testing::waitForEvents("ui.webview_runtime_found", 1).size(), 1u);
}

// Owns the system tray selection of the test display's only screen, as a
// tray host would.
class FakeTrayHost {
 public:
  FakeTrayHost() {
    std::string error;
    EXPECT_TRUE(os::initGui(&error)) << error;
    owner_ = gtk_invisible_new();
    gtk_widget_realize(owner_);
    EXPECT_TRUE(gtk_selection_owner_set(owner_, selection(), GDK_CURRENT_TIME));
  }
  ~FakeTrayHost() {
    gtk_selection_owner_set(nullptr, selection(), GDK_CURRENT_TIME);
    gtk_widget_destroy(owner_);
  }

 private:
  static GdkAtom selection() { return gdk_atom_intern_static_string("_NET_SYSTEM_TRAY_S0"); }
  GtkWidget* owner_ = nullptr;
};

TEST_F(HostFixture, TheTrayIconExistsOnlyWithATrayHostAndClosingHidesToIt) {
  options.trayIcon = true;
  {
    // This display's window manager runs no tray: no icon, and closing closes.
    bool shown = true;
    EXPECT_EQ(runUntil([&] {
                shown = host.trayIconShown();
                return true;
              }),
              0);
    EXPECT_FALSE(shown);
    EXPECT_EQ(host.window(), nullptr);
  }
  FakeTrayHost tray;
  RecordingBridge bridge2;
  WebViewHost second(bridge2);
  bool iconShown = false;
  bool hiddenNotClosed = false;
  struct Step {
    WebViewHost* host;
    int stage = 0;
    bool* iconShown;
    bool* hidden;
  } step{&second, 0, &iconShown, &hiddenNotClosed};
  const guint source = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Step*>(data);
        if (!s->host->window()) return G_SOURCE_CONTINUE;
        if (s->stage++ == 0) {
          *s->iconShown = s->host->trayIconShown();
          s->host->window()->requestClose();  // hides to the tray
          return G_SOURCE_CONTINUE;
        }
        *s->hidden = s->host->window() && !s->host->window()->visible() &&
                     !s->host->window()->viewVisible();
        s->host->exitFromTray();  // closes for real
        return G_SOURCE_REMOVE;
      },
      &step);
  EXPECT_EQ(second.run(options), 0);
  if (step.stage < 2) g_source_remove(source);
  EXPECT_TRUE(iconShown);
  EXPECT_TRUE(hiddenNotClosed);
  EXPECT_EQ(second.window(), nullptr);
}

TEST_F(HostFixture, CloseAsksFirstAndClosingEndsTheLoop) {
  int asked = 0;
  options.onCloseRequested = [&] { return ++asked > 1; };
  bool refusedWhileOpen = false;
  const int result = runUntil([&] {
    if (asked == 0) {
      host.window()->requestClose();  // refused: the window stays
      refusedWhileOpen = host.window() && host.window()->visible();
    }
    return asked == 1;
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(refusedWhileOpen);
  EXPECT_EQ(asked, 2);  // the driver's close was the second ask
  EXPECT_EQ(host.window(), nullptr);
}

}  // namespace
}  // namespace halvit
