// User texts and the wire form of events: sorted compact JSON that never
// throws, whatever bytes a window title or a wall message carries.
#include "diagnostics/ui_text.h"

#include <gtest/gtest.h>

#include "app/ui_event.h"

namespace halvit {
namespace {

using nlohmann::json;

TEST(UiTextTest, JsonForm) {
  EXPECT_TRUE(UiText().toJson().is_null());
  EXPECT_EQ(UiText("Login failed").toJson(), (json{{"key", "Login failed"}, {"vars", json::object()}}));
  UiText t("Login failed ({status})", {{"status", 403}});
  EXPECT_EQ(t.toJson()["vars"]["status"], 403);
  t.clear();
  EXPECT_TRUE(t.toJson().is_null());
  EXPECT_EQ(t.vars, json::object());
}

TEST(UiEventTest, SortedCompactUtf8AndNeverThrows) {
  json e = {{"event", "log"}, {"msg", "Caf\xC3\xA9 \xE2\x98\x83"}, {"level", "info"}, {"Z", 1}};
  EXPECT_EQ(serializeEvent(e), "{\"Z\":1,\"event\":\"log\",\"level\":\"info\",\"msg\":\"Caf\xC3\xA9 \xE2\x98\x83\"}");
  json bad = {{"event", "windows"}, {"title", std::string("a\xff\xfe" "b")}};
  std::string text;
  ASSERT_NO_THROW(text = serializeEvent(bad));
  EXPECT_EQ(text, "{\"event\":\"windows\",\"title\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"}");
  EXPECT_NO_THROW(json::parse(text));
}

}  // namespace
}  // namespace halvit
