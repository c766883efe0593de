// The product page in the real window, used from the keyboard: once the
// program has answered, the address box of the first card has the focus, and
// the first real Tab pressed in the window moves it on to Connect with the
// ring shown, rather than only bringing the keys into the web view. A box
// reached with Tab under the sticky share bar is moved up into sight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_controller.h"
#include "os/web_window.h"
#include "ui-host/webview_host.h"
#include "ui-host/window_driver.h"
#include "wall/app_folder.h"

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

}  // namespace
}  // namespace halvit
