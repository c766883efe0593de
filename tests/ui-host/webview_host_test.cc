// The main window with a real web view: the page and the logic talk only
// through the bridge, other origins never reach it, the UI scheme serves
// nothing outside its folder, and closing ends the loop.
#include "ui-host/webview_host.h"

#include <gtest/gtest.h>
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

#include "os/web_window.h"
#include "support/log_capture.h"
#include "ui-host/page_bridge.h"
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
  // returns true or a minute passes, then closes it; returns run's result.
  int runUntil(const std::function<bool()>& step) {
    const testing::WindowRun run = testing::runWindowUntil(host, options, step, 60s);
    EXPECT_TRUE(run.finished) << "the scenario did not finish within a minute";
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
    if (parent == ::getpid()) pids.push_back(std::stoi(name));
  }
  return pids;
}

TEST_F(HostFixture, AWebProcessThatDiesIsReloadedAndThePageAsksAgain) {
  bool killed = false;
  const int result = runUntil([&] {
    if (!killed) {
      if (bridge.commands("getState").empty()) return false;
      const auto pids = webProcesses();
      if (pids.empty()) return false;
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      killed = true;
    }
    return bridge.commands("getState").size() >= 2;
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(killed) << "no web process found";
  EXPECT_EQ(bridge.commands("getState").size(), 2u);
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
