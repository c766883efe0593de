/*
 * Draws the page shown in place of a web page that cannot be displayed, and tells which of its
 * links a point hits. Painting gets the translated texts from fallbackPageTexts, measures them
 * all, centres the column and then draws from top to bottom. The rectangles it returns fit that
 * one paint: after a change of size, DPI, mode or language, paint again before asking
 * fallbackLinkAt.
 */
#include "ui-host/fallback_page.h"

#include <algorithm>
#include <cstdio>

namespace halvit {

const char kEngineDownloadAddress[] = "https://webkitgtk.org/";
const char kEngineDeveloperAddress[] = "https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0";

namespace {

struct Palette {
  std::uint32_t background, title, body, link;
};

constexpr Palette kLight{0xFFF7F8FA, 0xFF1B222C, 0xFF586372, 0xFF005FB8};
constexpr Palette kDark{0xFF10233A, 0xFFF2F5F8, 0xFFA9B6C6, 0xFF7CC0FF};

constexpr char kFamily[] = "Sans";

}  // namespace

std::string hresultText(std::uint32_t value) {
  // The prefix, eight digits and the ending zero take 11 of the 16 bytes; 5 gives 0x00000005.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

FallbackTexts fallbackPageTexts(const FallbackPageOptions& o) {
  const auto tr = [&o](const std::string& english) { return o.translate ? o.translate(english) : english; };
  const bool missing = o.mode == FallbackMode::runtimeMissing;
  FallbackTexts t;
  // Returning early leaves the footer empty, which painting takes as the sign to leave out the
  // second link.
  if (o.mode == FallbackMode::pageLost) {
    t.title = tr("This window could not be displayed");
    t.body = tr("Its page stopped responding and could not be loaded again.");
    t.link = tr("Try again");
    return t;
  }
  t.title = tr(missing ? "WebKitGTK is required" : "This window could not be displayed");
  t.body = tr(missing ? "This app uses WebKitGTK to display its window, and it is not installed on this "
                        "computer. Install it and this window will load on its own - there is no need to "
                        "restart the app."
                      : "WebKitGTK failed to start (error {code}). Restart the app; if this keeps happening, "
                        "reinstalling WebKitGTK usually fixes it.");
  // The code goes in after translation, so the translator gets the same English text for every
  // failure. A translation without {code} is shown unchanged.
  if (!missing && t.body.size() > 5)
    if (const auto at = t.body.find("{code}"); at != std::string::npos) t.body.replace(at, 6, hresultText(o.error));
  t.link = tr(missing ? "Download WebKitGTK" : "Download and reinstall WebKitGTK");
  t.footer = tr("No internet on this computer? Get the offline installer at "
                "packages.debian.org/bookworm/libwebkit2gtk-4.1-0");
  return t;
}

FallbackLinks paintFallbackPage(os::Canvas& canvas, const FallbackPageOptions& o) {
  // A DPI of zero or less counts as 96. At 144 the scale is 1.5, so px(22) gives 33.
  const double scale = (o.dpi > 0 ? o.dpi : 96) / 96.0;
  const auto px = [scale](double length) { return length * scale; };
  const Palette& colours = o.dark ? kDark : kLight;
  canvas.clear(colours.background);
  const FallbackTexts texts = fallbackPageTexts(o);
  const std::string& title = texts.title;
  const std::string& body = texts.body;
  const std::string& link = texts.link;
  const std::string& footer = texts.footer;

  const os::TextStyle titleStyle{kFamily, px(22), true, false};
  const os::TextStyle bodyStyle{kFamily, px(15), false, false};
  const os::TextStyle linkStyle{kFamily, px(15), true, true};
  const os::TextStyle footerStyle{kFamily, px(13), false, true};

  const double width = canvas.width();
  const double height = canvas.height();
  // At 96 DPI a canvas 1000 wide gets a 560 column at x0 220; one 300 wide gets 236 at 32. Below
  // 120 the floor makes x0 negative.
  const double w = std::max(px(120), std::min(px(560), width - 2 * px(32)));
  const double x0 = (width - w) / 2;
  const os::ParagraphLayout wrapped{w, true, o.rightToLeft};
  const os::ParagraphLayout line{w, false, o.rightToLeft};

  const os::TextBlock titleSize = canvas.measureParagraph(title, titleStyle, wrapped);
  const os::TextBlock bodySize = canvas.measureParagraph(body, bodyStyle, wrapped);
  const os::TextBlock linkSize = canvas.measureParagraph(link, linkStyle, line);
  const os::TextBlock footerSize =
      footer.empty() ? os::TextBlock{} : canvas.measureParagraph(footer, footerStyle, wrapped);
  // These gaps must match the steps y takes while drawing, or the page is no longer centred.
  const double total = titleSize.height + px(12) + bodySize.height + px(24) + linkSize.height +
                       (footer.empty() ? 0 : px(20) + footerSize.height);
  // Text taller than the canvas runs off the bottom, so the title stays in view.
  double y = std::max(px(24), (height - total) / 2);

  canvas.drawParagraph(title, titleStyle, colours.title, x0, y, wrapped);
  y += titleSize.height + px(12);
  canvas.drawParagraph(body, bodyStyle, colours.body, x0, y, wrapped);
  y += bodySize.height + px(24);

  FallbackLinks links;
  const auto hit = [&](const os::TextBlock& size, double top) {
    // The unwrapped link can measure wider than the column, hence the cap. Text of 200 by 20 in a
    // 560 column at 220 gives a rectangle from 396, 208 wide and 28 high.
    const double textWidth = std::min(size.width, w);
    const double left = x0 + (w - textWidth) / 2;
    return os::RectF{left - px(4), top - px(4), textWidth + 2 * px(4), size.height + 2 * px(4)};
  };
  canvas.drawParagraph(link, linkStyle, colours.link, x0, y, line);
  links.link[0] = hit(linkSize, y);
  y += linkSize.height + px(20);
  if (footer.empty()) return links;
  canvas.drawParagraph(footer, footerStyle, colours.body, x0, y, wrapped);
  links.link[1] = hit(footerSize, y);
  return links;
}

int fallbackLinkAt(const FallbackLinks& links, double x, double y) {
  for (int i = 0; i < 2; ++i) {
    const os::RectF& r = links.link[i];
    // The right and bottom edges are outside, so x 10 with width 20 ends just before 30.
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return i;
  }
  return -1;
}

}  // namespace halvit
