// The window's Connect box in the real window, against the real program,
// in Arabic and Japanese at 800x560: what is typed goes to the program's
// reader of addresses as typed, and the box says the program's answer in the
// page's language, with the text as typed. A picture of the last answer is
// kept beside the test program for a person to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_controller.h"
#include "os/image_codec.h"
#include "os/web_window.h"
#include "os/x11_capture.h"
#include "ui-host/child_process.h"
#include "ui-host/webview_host.h"
#include "ui-host/window_driver.h"
#include "wall/app_folder.h"
#include "wall/host_key.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Passes the page's commands to the controller, keeps the address requests
// it posted, and the page's reports ("test.connect"), which the controller
// never sees.
class ConnectWatch final : public IUiBridge {
 public:
  explicit ConnectWatch(AppController& controller) : controller_(controller) {}
  void attachUi(UiSender sender) override { controller_.attachUi(std::move(sender)); }
  void handleMessage(const std::string& text) override {
    const json message = json::parse(text, nullptr, false);
    if (message.is_object() && message.value("cmd", "") == "test.connect") {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = message;
      return;
    }
    if (message.is_object() && message.value("cmd", "") == "setControlHost") {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(message);
    }
    controller_.handleMessage(text);
  }
  json last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  std::vector<json> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  AppController& controller_;
  std::mutex mutex_;
  json last_;
  std::vector<json> requests_;
};

// Types the `n`th text into the box and presses Connect.
std::string typeAndConnect(const std::string& text, std::size_t n) {
  return "(function () { const box = document.getElementById('control-host'); box.value = " + json(text).dump() +
         "; box.dispatchEvent(new Event('input', { bubbles: true }));"
         " document.getElementById('connect-form').requestSubmit(); window.typedTexts = " + std::to_string(n) +
         "; })();";
}

// Posts what the box says, and after how many texts typed.
const char kReport[] = R"js(
(function () {
  if (!window.HV || !HV.events || !HV.events.auth) return;
  const error = document.getElementById('address-error');
  window.chrome.webview.postMessage({ cmd: 'test.connect', typed: window.typedTexts || 0,
    waiting: HV.wall.connecting !== null, said: error ? error.textContent : '',
    box: (document.getElementById('control-host') || {}).value || '', lang: document.documentElement.lang });
})();
)js";

// The window's picture as the X server shows it.
bool keepPicture(unsigned long window, const fs::path& file) {
  std::istringstream geometry(testing::commandOutput("xdotool getwindowgeometry --shell " + std::to_string(window)));
  int x = 0, y = 0, width = 0, height = 0;
  for (std::string line; std::getline(geometry, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (name == "X") x = value;
    if (name == "Y") y = value;
    if (name == "WIDTH") width = value;
    if (name == "HEIGHT") height = value;
  }
  os::HRESULT hr = 0;
  std::string error;
  auto reader = os::X11ScreenReader::open(os::X11ScreenReader::Method::GetImage, &hr, &error);
  if (width <= 0 || height <= 0 || !reader || reader->read(x, y, width, height) != 0) return false;
  const auto png = os::encodePngBgra(reader->pixels(), width, height, reader->stride());
  if (!png.ok()) return false;
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.bytes.data()), static_cast<std::streamsize>(png.bytes.size()));
  return true;
}

class ConnectBox : public ::testing::TestWithParam<std::string> {};

TEST_P(ConnectBox, ATypedAddressIsAnsweredByTheProgramInThePagesLanguage) {
  const std::string tag = GetParam();
  test::ScopedAppFolders folders("connect-box-" + tag);
  AppController controller("client-1", "Test Client", "", 8443);
  ConnectWatch watch(controller);
  WebViewHost host(watch);
  WebViewHost::Options options = testing::pageWindow(HALVIT_UI_DIR, "connect", folders.appFolder(), 800, 560);
  options.startQuery = "?lang=" + tag;
  options.rightToLeft = tag == "ar";

  // Each refused by the program's reader, so nothing is dialled; the last
  // is the one pictured.
  const std::vector<std::string> texts = {"wall:0", "ftp://127.0.0.1", "  ", "wss://::1:8080/signal", "fd00::a:8443"};
  std::vector<json> answers;
  std::size_t next = 0;
  bool typed = false;
  bool pictured = false;
  int tick = 0;
  const auto step = [&]() -> bool {
    // Twice a second is enough, and keeps a busy machine's web process free.
    if (++tick % 10) return false;
    host.window()->runScript(kReport);
    const json last = watch.last();
    if (last.is_null()) return false;
    if (!typed) {
      host.window()->runScript(typeAndConnect(texts[next], next + 1));
      typed = true;
      return false;
    }
    // The answer to this text: reported after it was typed, no longer waiting.
    if (last.value("typed", 0u) != next + 1 || last.value("waiting", true) || last.value("said", "").empty())
      return false;
    answers.push_back(last);
    typed = false;
    if (++next < texts.size()) return false;
    pictured = keepPicture(host.window()->nativeWindowId(),
                           fs::current_path() / ("connect_box_" + tag + ".png"));
    return true;
  };
  // The page and the program answer within seconds; the limit leaves room for a loaded machine.
  const testing::WindowRun run = testing::runWindowUntil(host, options, step, 120s);
  controller.shutdown();
  EXPECT_EQ(run.result, 0);
  ASSERT_TRUE(run.finished) << answers.size() << " answers; the page last said " << watch.last().dump();
  EXPECT_TRUE(pictured);

  const std::vector<json> requests = watch.requests();
  ASSERT_EQ(requests.size(), texts.size());
  ASSERT_EQ(answers.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const std::string trimmed = texts[i] == "  " ? "" : texts[i];
    EXPECT_EQ(requests[i].value("address", "(none)"), trimmed);
    EXPECT_FALSE(requests[i].contains("host"));
    const json& answer = answers[i];
    EXPECT_EQ(answer.value("lang", ""), tag);
    EXPECT_EQ(answer.value("box", ""), trimmed);
    // The program's words, in the page's language, not in English.
    int port = 0;
    const UiText english = addressProblemText(readWallAddress(trimmed, port), trimmed);
    const std::string said = answer.value("said", "");
    EXPECT_NE(said, english.english());
    for (const auto& [name, value] : english.vars.items())
      EXPECT_NE(said.find(value.get<std::string>()), std::string::npos) << said << " drops " << name;
    EXPECT_EQ(said.find("written"), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, ConnectBox, ::testing::Values("ar", "ja"));

}  // namespace
}  // namespace halvit
