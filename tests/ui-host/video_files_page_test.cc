// The product page in the real web view, wired to a real controller: a
// developer checks a video file the wall cannot take as it is, re-encodes it
// and streams the result, all through the page's own controls. The probe and
// the re-encode are the real ones, on a fixture file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_controller.h"
#include "media/media_fixtures.h"
#include "os/web_window.h"
#include "ui-host/webview_host.h"
#include "ui-host/window_driver.h"
#include "wall/app_folder.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The controller behind the page, watched: the commands the page posts and
// the events it is sent. The page reports what it shows with "test.dom",
// which the controller never sees.
class WatchedController final : public IUiBridge {
 public:
  explicit WatchedController(AppController& controller) : controller_(controller) {}
  void attachUi(UiSender sender) override {
    controller_.attachUi([this, sender](const std::string& text) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(json::parse(text));
      }
      sender(text);
    });
  }
  void handleMessage(const std::string& text) override {
    const json message = json::parse(text, nullptr, false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (message.is_object() && message.value("cmd", "") == "test.dom") {
        reports_.push_back(message);
        return;
      }
      commands_.push_back(message);
    }
    controller_.handleMessage(text);
  }
  std::vector<json> commands(const std::string& cmd) {
    return matching(commands_, "cmd", cmd);
  }
  std::vector<json> events(const std::string& name) { return matching(events_, "event", name); }
  // The page's report of `stage`, or null.
  json report(const std::string& stage) {
    const auto found = matching(reports_, "stage", stage);
    return found.empty() ? json() : found.back();
  }

 private:
  std::vector<json> matching(const std::vector<json>& list, const char* key,
                             const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<json> out;
    for (const json& m : list)
      if (m.is_object() && m.value(key, "") == value) out.push_back(m);
    return out;
  }

  AppController& controller_;
  std::mutex mutex_;
  std::vector<json> commands_;
  std::vector<json> events_;
  std::vector<json> reports_;
};

// Waits in the page until `selector` matches, then posts what `read` (a JS
// expression over the element `el`) gives as the report of `stage`, and runs
// `then` (JS).
std::string reportWhenShown(const std::string& stage, const std::string& selector,
                            const std::string& read, const std::string& then = "") {
  return "(function poll() {"
         "  const el = document.querySelector(" + json(selector).dump() + ");"
         "  if (!el) { setTimeout(poll, 50); return; }"
         "  window.chrome.webview.postMessage({cmd: 'test.dom', stage: " + json(stage).dump() +
         ", data: (" + read + ")});" + then +
         "})();";
}

TEST(VideoFilesPage, ADeveloperReencodesAFileAndStreamsTheResult) {
  test::ScopedAppFolders folders("video-files-page");
  HALVIT_FIXTURE_OR_SKIP(fixture, "vp9_opus");
  const fs::path media = folders.appFolder() / "media";
  fs::create_directories(media);
  const std::string input = (media / "talk.webm").string();
  fs::copy_file(fixture, input);
  const std::string output = (media / "talk.halvit.mp4").string();

  AppController controller("client-1", "Test Client", "", 8443);
  WatchedController watched(controller);
  WebViewHost host(watched);
  const WebViewHost::Options options = testing::pageWindow(HALVIT_UI_DIR, "video files", folders.appFolder());

  const auto script = [&host](const std::string& js) { host.window()->runScript(js); };
  int stage = 0;
  const std::function<bool()> step = [&]() -> bool {
    switch (stage) {
      case 0:  // the page started and asked for the state
        if (watched.commands("getState").empty()) return false;
        script("window.chrome.webview.postMessage({cmd: 'setSettings', developerMode: true});");
        ++stage;
        return false;
      case 1:  // developer mode shows the files view: check a typed path
        script(reportWhenShown("nav", ".nav[data-view=files]:not([hidden])", "true",
                               "el.click();"
                               "const path = document.getElementById('file-path');"
                               "path.value = " + json(input).dump() + ";"
                               "path.dispatchEvent(new Event('input', {bubbles: true}));"
                               "document.getElementById('probe-form').requestSubmit();"));
        ++stage;
        return false;
      case 2:  // the probe's verdict is shown: re-encode to H.264
        if (watched.report("nav").is_null()) return false;
        script(reportWhenShown("probed", "#file-card [data-verdict]",
                               "{verdict: el.dataset.verdict, text: document.getElementById("
                               "'file-card').textContent}",
                               "const codec = document.getElementById('transcode-codec');"
                               "codec.value = 'h264';"
                               "codec.dispatchEvent(new Event('change', {bubbles: true}));"
                               "document.getElementById('transcode').click();"));
        ++stage;
        return false;
      case 3:  // the finished file is shown and offered: stream it
        if (watched.report("probed").is_null()) return false;
        script(reportWhenShown("done", "#transcode-state[data-state=done] [data-verdict]",
                               "{verdict: el.dataset.verdict, text: document.getElementById("
                               "'transcode-state').textContent}",
                               "document.getElementById('stream-output').click();"));
        ++stage;
        return false;
      default:
        return !watched.commands("startSynthetic").empty();
    }
  };

  const testing::WindowRun run = testing::runWindowUntil(host, options, step, 150s);
  EXPECT_EQ(run.result, 0);
  controller.shutdown();
  ASSERT_TRUE(run.finished) << "stopped at stage " << stage;

  // What the page showed of the original: not sendable as is, and why.
  const json probed = watched.report("probed")["data"];
  EXPECT_EQ(probed["verdict"], "live");
  EXPECT_NE(probed["text"].get<std::string>().find("VP9"), std::string::npos) << probed;

  // The commands its controls posted, with the typed path.
  ASSERT_EQ(watched.commands("probeVideoFile").size(), 1u);
  EXPECT_EQ(watched.commands("probeVideoFile")[0]["path"], input);
  ASSERT_EQ(watched.commands("transcodeVideoFile").size(), 1u);
  EXPECT_EQ(watched.commands("transcodeVideoFile")[0],
            (json{{"cmd", "transcodeVideoFile"}, {"path", input}, {"codec", "h264"}}));

  // The controller's progress reached the page, then the result.
  const auto transcodes = watched.events("videoTranscode");
  ASSERT_GE(transcodes.size(), 2u);
  EXPECT_EQ(transcodes.front()["state"], "running");
  EXPECT_EQ(transcodes.back()["state"], "done");
  EXPECT_TRUE(fs::is_regular_file(output));
  const json done = watched.report("done")["data"];
  EXPECT_EQ(done["verdict"], "passthrough");
  EXPECT_NE(done["text"].get<std::string>().find(output), std::string::npos) << done;

  // Streaming the result asks for the new file.
  const json start = watched.commands("startSynthetic").at(0);
  EXPECT_EQ(start["source"], "file");
  EXPECT_EQ(start["path"], output);
  EXPECT_EQ(start["count"], 1);
}

}  // namespace
}  // namespace halvit
