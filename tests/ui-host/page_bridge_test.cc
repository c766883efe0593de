// The host's half of the page bridge: which addresses are UI pages, which
// posts are the UI's, and the delivery script's quoting of any text.
#include "ui-host/page_bridge.h"

#include <gtest/gtest.h>

#include <set>

namespace halvit {
namespace {

TEST(PageBridge, OnlyPagesOfTheUiOriginAreUiPages) {
  struct Case {
    std::string address;
    bool ui;
  };
  const Case cases[] = {
      {"halvit-deck://ui/index.html?lang=fr", true},
      {"halvit-deck://ui/", true},
      {"halvit-deck://ui", false},
      {"halvit-deck://ui.example.com/index.html", false},
      {"halvit-deck://uix/index.html", false},
      {"halvit-deck://ui@evil/index.html", false},
      {"HALVIT-DECK://UI/index.html", false},  // WebKit reports the scheme and host lower-case
      {"https://ui/index.html", false},
      {"http://127.0.0.1/halvit-deck://ui/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUiAddress(c.address), c.ui) << c.address;
}

TEST(PageBridge, APostIsTheUisOnlyWithTheRunsToken) {
  const std::string token = newBridgeToken();
  struct Case {
    std::string posted;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {R"({"t":")" + token + R"(","m":"{\"cmd\":\"getState\"}"})", R"({"cmd":"getState"})"},
      {R"({"m":"{\"cmd\":\"getState\"}","t":")" + token + R"("})", R"({"cmd":"getState"})"},
      {R"({"t":"0000","m":"{\"cmd\":\"getState\"}"})", std::nullopt},
      {R"({"t":")" + token + R"(x","m":"{}"})", std::nullopt},
      {R"({"m":"{\"cmd\":\"getState\"}"})", std::nullopt},
      {R"({"t":")" + token + R"(","m":{"cmd":"getState"}})", std::nullopt},  // m must be the JSON text
      {R"({"cmd":"getState"})", std::nullopt},
      {R"("{\"cmd\":\"getState\"}")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapPagePost(c.posted, token), c.message) << c.posted;
  EXPECT_EQ(unwrapPagePost(R"({"t":"","m":"{}"})", ""), std::nullopt);
}

TEST(PageBridge, TokensDifferPerRun) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    const std::string token = newBridgeToken();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 20u);
}

TEST(PageBridge, TheScriptCarriesTheTokenAndTheDeliveryQuotesEveryText) {
  const std::string token = newBridgeToken();
  EXPECT_NE(bridgeScript(token).find('"' + token + '"'), std::string::npos);
  // A text cannot break out of its string literal, whatever it holds.
  const std::string script = deliveryScript({R"({"a":"x"}]);alert(1);//)", "\"\\\n\u2028", "\xFF"});
  EXPECT_EQ(script,
            R"(window.__halvitDeckReceive&&window.__halvitDeckReceive(["{\"a\":\"x\"}]);alert(1);//","\"\\\n)"
            "\u2028"
            R"(",")" "\xEF\xBF\xBD" R"("]);)");
}

}  // namespace
}  // namespace halvit
