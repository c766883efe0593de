// Every language the UI offers is drawn with real glyphs: the product page in
// the real web view draws each character of its own texts, the program's
// texts it translates and the window's shell texts, one at a time, in the
// page's font and language, and compares it with the box drawn for a code
// point no font has. A character drawn as that box has no font on this
// machine. The same check with the CJK fonts hidden must find them missing.
// The shell texts the native side draws itself (with Pango) must find a font
// for every character too.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "os/web_window.h"
#include "ui-host/shell_texts.h"
#include "ui-host/ui_language.h"
#include "ui-host/webview_host.h"
#include "ui-host/window_driver.h"
#include "wall/app_folder.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Records the page's commands; the check's report arrives as "test.glyphs".
class GlyphReportBridge final : public IUiBridge {
 public:
  void attachUi(UiSender) override {}
  void handleMessage(const std::string& text) override {
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string cmd = message.value("cmd", "");
    if (cmd == "getState") started_ = true;
    if (cmd == "test.glyphs") report_ = message;
  }
  bool started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  json report() {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  json report_;
};

// The shell texts per tag, English included.
json shellTexts() {
  std::vector<std::string> tags = supportedUiLanguages();
  tags.insert(tags.begin(), "en");
  json out = json::object();
  for (const auto& tag : tags) {
    json texts = json::array();
    for (const auto& english : shellTextsInEnglish()) texts.push_back(translateShellTextTo(tag, english));
    out[tag] = texts;
  }
  return out;
}

// For each tag: the characters checked and those drawn as the missing-glyph box.
const char kCheck[] = R"js(
(function (shell) {
  const family = getComputedStyle(document.body).fontFamily;
  const programKeys = Object.values(HV.programTexts).flatMap((table) => Object.keys(table));
  const result = {};
  for (const tag of Object.keys(shell)) {
    // The element's language picks the fallback fonts, as it does for the page.
    const canvas = document.createElement('canvas');
    canvas.lang = tag;
    canvas.dir = (HV.rightToLeft || []).includes(tag) ? 'rtl' : 'ltr';
    canvas.width = 96;
    canvas.height = 96;
    document.body.append(canvas);
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.font = '48px ' + family;
    ctx.textAlign = 'center';
    const paint = (ch) => {
      ctx.clearRect(0, 0, 96, 96);
      ctx.fillText(ch, 48, 64);
      return ctx.getImageData(0, 0, 96, 96).data;
    };
    const same = (a, b) => a.every((v, i) => v === b[i]);
    // U+0378 is unassigned: every font lacks it.
    const box = paint('\u0378');
    const texts = Object.values(HV.pageTexts.en).concat(Object.values(HV.pageTexts[tag] || {}),
      Object.values(HV.programTexts[tag] || {}), tag === 'en' ? programKeys : [], shell[tag]);
    const chars = new Set();
    for (const text of texts) {
      for (const ch of String(text)) if (!/[\p{White_Space}\p{Cc}\p{Cf}]/u.test(ch)) chars.add(ch);
    }
    const missing = Array.from(chars).filter((ch) => same(paint(ch), box));
    result[tag] = { checked: chars.size, missing: missing.join(''), boxDrawn: !same(box, paint('')) };
    canvas.remove();
  }
  window.chrome.webview.postMessage({ cmd: 'test.glyphs', result });
})
)js";

// The product page, checked; null when it did not report in time.
json checkPage(const std::string& name) {
  test::ScopedAppFolders folders(name);
  GlyphReportBridge bridge;
  WebViewHost host(bridge);
  const WebViewHost::Options options = testing::pageWindow(HALVIT_UI_DIR, "glyphs", folders.appFolder(), 800, 560);
  bool asked = false;
  const std::string script = std::string(kCheck) + "(" + shellTexts().dump() + ");";
  const auto step = [&]() -> bool {
    if (!bridge.started()) return false;
    if (!asked) {
      host.window()->runScript(script);
      asked = true;
    }
    return !bridge.report().is_null();
  };
  // The page starts within seconds; 120 s leaves room for a loaded machine.
  const testing::WindowRun run = testing::runWindowUntil(host, options, step, 120s);
  EXPECT_EQ(run.result, 0);
  if (!run.finished) return json();
  return bridge.report()["result"];
}

std::set<std::string> allTags() {
  std::set<std::string> tags(supportedUiLanguages().begin(), supportedUiLanguages().end());
  tags.insert("en");
  return tags;
}

void expectChecked(const json& result, const std::string& tag) {
  ASSERT_TRUE(result.contains(tag)) << tag;
  EXPECT_TRUE(result[tag]["boxDrawn"].get<bool>()) << tag << ": the missing-glyph box draws nothing";
  EXPECT_GT(result[tag]["checked"].get<int>(), 0) << tag;
}

TEST(PageGlyphs, EveryLanguageIsDrawnWithRealGlyphs) {
  const json result = checkPage("page-glyphs");
  ASSERT_FALSE(result.is_null()) << "the page did not report";
  for (const auto& tag : allTags()) {
    SCOPED_TRACE(tag);
    expectChecked(result, tag);
    const std::string missing = result[tag]["missing"].get<std::string>();
    EXPECT_TRUE(missing.empty()) << tag << " draws boxes for: " << missing.substr(0, 60);
  }
}

// The fallback page and the region overlay lay their texts out with Pango in
// "Sans"; a character no font has would be drawn as a box with its code.
TEST(PageGlyphs, TheNativeSideFindsAFontForEveryShellText) {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  ASSERT_NE(map, nullptr);
  PangoContext* context = pango_font_map_create_context(map);
  for (const auto& tag : allTags()) {
    pango_context_set_language(context, pango_language_from_string(tag.c_str()));
    for (const char* font : {"Sans 13", "Sans Bold 22"}) {
      PangoFontDescription* description = pango_font_description_from_string(font);
      for (const auto& english : shellTextsInEnglish()) {
        const std::string text = translateShellTextTo(tag, english);
        PangoLayout* layout = pango_layout_new(context);
        pango_layout_set_font_description(layout, description);
        pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
        EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0) << tag << " in " << font << ": " << text;
        g_object_unref(layout);
      }
      pango_font_description_free(description);
    }
  }
  g_object_unref(context);
}

// Sets an environment variable for the life of the object (the web process
// started meanwhile inherits it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// DejaVu alone, as a machine set up without the CJK fonts has: Japanese,
// Korean and Chinese must show as missing, the other scripts not.
TEST(PageGlyphs, WithoutTheCjkFontsTheirLanguagesAreFoundMissing) {
  const fs::path dir = fs::temp_directory_path() / ("halvit-fonts-" + std::to_string(::getpid()));
  fs::create_directories(dir / "cache");
  {
    std::ofstream conf(dir / "fonts.conf");
    conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
            "<fontconfig>\n  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
            "  <cachedir>" << (dir / "cache").string() << "</cachedir>\n"
            "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n</fontconfig>\n";
  }
  json result;
  {
    ScopedEnv fonts("FONTCONFIG_FILE", (dir / "fonts.conf").string());
    result = checkPage("page-glyphs-hidden");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  ASSERT_FALSE(result.is_null()) << "the page did not report";
  const std::set<std::string> cjk = {"ja", "ko", "zh-Hans", "zh-Hant"};
  for (const auto& tag : allTags()) {
    SCOPED_TRACE(tag);
    expectChecked(result, tag);
    const std::string missing = result[tag]["missing"].get<std::string>();
    if (cjk.count(tag))
      EXPECT_NE(missing, "") << tag << " found drawn without a CJK font";
    else
      EXPECT_TRUE(missing.empty()) << tag << " draws boxes for: " << missing.substr(0, 60);
  }
}

}  // namespace
}  // namespace halvit
