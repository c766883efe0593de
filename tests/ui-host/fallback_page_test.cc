// The page shown when the browser engine cannot show the UI: its colours,
// the two links where they are drawn and hit, the error code in the failure
// text, the UI language, and the layout at another DPI.
#include "ui-host/fallback_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace halvit {
namespace {

// Reads one pixel as 0xFFRRGGBB from rows of four bytes per pixel with no padding: (2, 2) in a
// page 1000 wide starts at byte (2 * 1000 + 2) * 4 = 8008. The alpha byte is not read but set to
// 0xFF. Nothing checks the bounds, so the point has to lie in the image.
std::uint32_t pixel(const std::vector<std::uint8_t>& bgra, int width, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return 0xFF000000u | (bgra[i + 2] << 16) | (bgra[i + 1] << 8) | bgra[i];
}

// Whether any pixel of the rectangle has the colour (within a little).
bool rectangleHas(const std::vector<std::uint8_t>& bgra, int width, const os::RectF& r, std::uint32_t colour) {
  // The edges are cut to whole pixels and the right and bottom ones are left out. The rectangle
  // has to lie within the image, since pixel() does not check.
  for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y)
    for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x) {
      const std::uint32_t p = pixel(bgra, width, x, y);
      bool near = true;
      // Each channel may be off by up to 23, so a green of 0x5F (95) accepts 72 to 118.
      for (int shift : {0, 8, 16}) near = near && std::abs(int((p >> shift) & 0xFF) - int((colour >> shift) & 0xFF)) < 24;
      if (near) return true;
    }
  return false;
}

// A rectangle without area fails too, so a link that was never laid out does not pass as being on
// the page.
bool inside(const os::RectF& r, int width, int height) {
  return r.x >= 0 && r.y >= 0 && r.x + r.width <= width && r.y + r.height <= height && r.width > 0 && r.height > 0;
}

TEST(FallbackPage, BothModesDrawTheirLinksInTheLinkColourWhereTheyAreHit) {
  const struct {
    bool dark;
    std::uint32_t background;
    std::uint32_t link;
  } palettes[] = {{false, 0xFFF7F8FA, 0xFF005FB8}, {true, 0xFF10233A, 0xFF7CC0FF}};
  for (const auto mode : {FallbackMode::runtimeMissing, FallbackMode::startFailure})
    for (const auto& p : palettes) {
      auto canvas = os::Canvas::create(1000, 700);
      ASSERT_NE(canvas, nullptr);
      FallbackPageOptions o;
      o.mode = mode;
      o.dark = p.dark;
      const FallbackLinks links = paintFallbackPage(*canvas, o);
      const auto bgra = canvas->readBgra();
      // A point this close to the corner is clear of the text and the button, so it shows the
      // plain background, compared exactly.
      EXPECT_EQ(pixel(bgra, 1000, 2, 2), p.background);
      for (const auto& r : links.link) EXPECT_TRUE(inside(r, 1000, 700));
      EXPECT_TRUE(rectangleHas(bgra, 1000, links.link[0], p.link)) << "dark " << p.dark;
      EXPECT_FALSE(rectangleHas(bgra, 1000, links.link[1], p.link));  // the footer is body text
      // Nothing is drawn in the link colour outside the button.
      const os::RectF above{0, 0, 1000, links.link[0].y};
      // Searches the full width from the top of the page down to the button.
      EXPECT_FALSE(rectangleHas(bgra, 1000, above, p.link));
      // The button above the footer, both centred on the page.
      EXPECT_LT(links.link[0].y + links.link[0].height, links.link[1].y + 1);
      // 500 is the middle of the 1000 pixel wide page.
      for (const auto& r : links.link) EXPECT_NEAR(r.x + r.width / 2, 500, 2);
      EXPECT_EQ(fallbackLinkAt(links, links.link[0].x + 5, links.link[0].y + 5), 0);
      EXPECT_EQ(fallbackLinkAt(links, links.link[1].x + links.link[1].width - 5, links.link[1].y + 5), 1);
      EXPECT_EQ(fallbackLinkAt(links, 2, 2), -1);
      // One pixel to the left of the button at its own height already misses, so the hit area is
      // the button and not the whole row.
      EXPECT_EQ(fallbackLinkAt(links, links.link[0].x - 1, links.link[0].y + 5), -1);
    }
}

// The page offered once the UI could not be brought back: one link, "Try
// again", drawn in the link colour; nothing below it to hit.
TEST(FallbackPage, ALostPageOffersOnlyToTryAgain) {
  auto canvas = os::Canvas::create(1000, 700);
  ASSERT_NE(canvas, nullptr);
  FallbackPageOptions o;
  o.mode = FallbackMode::pageLost;
  o.dark = true;
  // The prefix shows which texts went through the translation.
  o.translate = [](const std::string& english) { return "de:" + english; };
  const FallbackTexts t = fallbackPageTexts(o);
  EXPECT_EQ(t.link, "de:Try again");
  // Empty rather than "de:", so a missing footer is not handed to the translation.
  EXPECT_EQ(t.footer, "");
  const FallbackLinks links = paintFallbackPage(*canvas, o);
  const auto bgra = canvas->readBgra();
  EXPECT_TRUE(inside(links.link[0], 1000, 700));
  EXPECT_TRUE(rectangleHas(bgra, 1000, links.link[0], 0xFF7CC0FF));
  EXPECT_EQ(fallbackLinkAt(links, links.link[0].x + 5, links.link[0].y + 5), 0);
  // Probes every seventh pixel from just under the button to the bottom. The assertion ends the
  // test at the first hit instead of reporting thousands of points.
  for (int y = static_cast<int>(links.link[0].y + links.link[0].height) + 1; y < 700; y += 7)
    for (int x = 0; x < 1000; x += 7) ASSERT_EQ(fallbackLinkAt(links, x, y), -1) << x << "," << y;
}

TEST(FallbackPage, TheTextsFollowTheModeTheLanguageAndTheError) {
  FallbackPageOptions o;
  o.mode = FallbackMode::startFailure;
  // Written with a small "e" here, while the text has to show it in capitals.
  o.error = 0x8007000e;
  FallbackTexts t = fallbackPageTexts(o);
  EXPECT_EQ(t.title, "This window could not be displayed");
  EXPECT_NE(t.body.find("(error 0x8007000E)"), std::string::npos) << t.body;
  EXPECT_EQ(t.link, "Download and reinstall WebKitGTK");
  // Looks for the address from its ninth character on, so the footer may leave out the beginning.
  EXPECT_NE(t.footer.find(std::string(kEngineDeveloperAddress).substr(8)), std::string::npos);

  // The translation gets the text with {code} still in it and returns the marker twice, which
  // shows that the code is put in after translating and replaces one marker only.
  o.translate = [](const std::string& english) {
    return english.find("{code}") != std::string::npos ? std::string("Fehler {code}: {code}") : "de:" + english;
  };
  t = fallbackPageTexts(o);
  EXPECT_EQ(t.body, "Fehler 0x8007000E: {code}");  // only the first
  EXPECT_EQ(t.title, "de:This window could not be displayed");

  o.mode = FallbackMode::runtimeMissing;
  t = fallbackPageTexts(o);
  EXPECT_EQ(t.title, "de:WebKitGTK is required");
  // The error set above is still in the options, but this mode must not show it.
  EXPECT_EQ(t.body.find("0x"), std::string::npos);
  EXPECT_EQ(t.link, "de:Download WebKitGTK");
}

TEST(FallbackPage, AtHigherDpiTheColumnAndTheTextGrow) {
  FallbackPageOptions o;
  auto small = os::Canvas::create(2400, 1400);
  auto large = os::Canvas::create(2400, 1400);
  // The options still have their default DPI here, the base for the comparison with 144.
  const FallbackLinks at96 = paintFallbackPage(*small, o);
  o.dpi = 144;
  const FallbackLinks at144 = paintFallbackPage(*large, o);
  // 144 / 96 = 1.5, with some room for rounding and font metrics.
  EXPECT_NEAR(at144.link[0].height / at96.link[0].height, 1.5, 0.2);
  EXPECT_GT(at144.link[0].width, at96.link[0].width * 1.3);
}

TEST(FallbackPage, RightToLeftKeepsTheLinksCentred) {
  FallbackPageOptions o;
  o.rightToLeft = true;
  // Each text becomes the same mix of Hebrew and Latin letters, so both directions meet within one
  // line.
  o.translate = [](const std::string&) { return std::string("\u05d4\u05d5\u05e8\u05d3\u05ea WebKitGTK"); };
  auto canvas = os::Canvas::create(900, 600);
  const FallbackLinks links = paintFallbackPage(*canvas, o);
  const auto bgra = canvas->readBgra();
  for (const auto& r : links.link) {
    EXPECT_NEAR(r.x + r.width / 2, 450, 2);
    // Either colour will do, because the button is drawn in the link colour and the footer in that
    // of the body text.
    EXPECT_TRUE(rectangleHas(bgra, 900, r, 0xFF005FB8) || rectangleHas(bgra, 900, r, 0xFF586372));
  }
}

}  // namespace
}  // namespace halvit
