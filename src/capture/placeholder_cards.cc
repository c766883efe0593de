/*
 * Draws still pictures on an off-screen canvas and returns their pixels as BGRA bytes. The two
 * warning cards only build a list of text lines; renderWarningCard takes the sizes from
 * cardMetrics, paints frame and sign, then moves a CardPainter down the card line by line. The
 * private card bypasses that layout and places its shapes as fractions of the canvas. cardMetrics
 * adds up the block height before anything is drawn, so its sum and the drawing loop have to use
 * the same line heights and gaps, or the block is no longer centred.
 */
#include "capture/placeholder_cards.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "capture/image_encoding.h"
#include "os/canvas.h"

namespace halvit {
namespace {

constexpr uint32_t kPrivateBackground = 0xFF444040;  // also the mask's eye holes
constexpr uint32_t kPrivateMask = 0xFF201E1E;
constexpr uint32_t kPrivateText = 0xFFD2D2D6;
constexpr uint32_t kCardBackground = 0xFF1A1614;  // also the mark inside the sign
constexpr uint32_t kCardAccent = 0xFFF0B040;
constexpr uint32_t kCardBody = 0xFFE4E4E8;
constexpr uint32_t kCardDetail = 0xFFB2B2B8;
constexpr uint32_t kCardSmall = 0xFF929298;

// Fontconfig substitutes the platform's sans face where this one is missing.
constexpr const char* kCardFontFamily = "Segoe UI";

// Sign 1.05 u plus its gap of 0.4 u.
constexpr double kSignBlock = 1.45;
constexpr double kSignSize = 1.05;
// Both gaps are in units and are used twice: in the block sum of cardMetrics and as gapBefore of
// the card lines. A line given another gap shifts the block off centre.
constexpr double kTitleGap = 0.26;
constexpr double kSmallGap = 0.3;

// Line heights follow the font size, not the unit, so they stay right when a font size sits at its
// lower limit.
double titleLineHeight(double size) { return 1.35 * size; }
double textLineHeight(double size) { return 1.4 * size; }

// The running state of a card being drawn: its canvas and the top of the
// next line.
struct CardPainter {
  // Borrowed: the canvas has to outlive the painter.
  os::Canvas& canvas;
  double y = 0;

  void drawCardLine(const std::string& text, double size, uint32_t colour, bool bold,
                    double lineHeight) {
    // A missing font leaves the line out; the shapes still make the card.
    canvas.drawText(text, {kCardFontFamily, size, bold}, colour,
                    {0, y, static_cast<double>(canvas.width()), lineHeight},
                    os::VerticalAlign::Top);
    // Advances whether or not the text was drawn, so the lines below keep their places.
    y += lineHeight;
  }

  // x is the middle of the sign and top its apex. The base is 1.15 times the size: a size of 84
  // gives a triangle 84 high and 96.6 wide.
  void drawWarningTriangle(double x, double top, double size, uint32_t colour) {
    const os::PointF corners[] = {
        {x, top}, {x + 0.575 * size, top + size}, {x - 0.575 * size, top + size}};
    canvas.fillPolygon(corners, 3, colour);
    // Bar and dot share this width. The floor of 2 pixels takes over below a size of 20, where a
    // tenth would be too thin to see.
    const double w = std::max(0.1 * size, 2.0);
    // The exclamation mark is painted in the card's background colour and so looks cut out of the
    // sign. The bar covers 34% to 68% of the height and the dot starts at 76%.
    canvas.fillRectangle({x - w / 2, top + 0.34 * size, w, 0.34 * size}, kCardBackground);
    canvas.fillEllipse({x - w / 2, top + 0.76 * size, w, w}, kCardBackground);
  }
};

std::vector<uint8_t> finish(const os::Canvas& canvas) {
  return bitmapToBgra(canvas, canvas.width(), canvas.height());
}

struct CardLine {
  std::string text;
  enum Kind { Title, Body, Detail, Small } kind;
  double gapBefore = 0;  // in units
};

// The layout reserves room for one title, bodyLines lines at body size and one small line.
// bodyLines therefore has to equal the number of Body and Detail entries in the list.
std::vector<uint8_t> renderWarningCard(int width, int height, const CardLine* lines, size_t count,
                                       int bodyLines) {
  if (width < 1 || height < 1) return {};
  ensureImageRuntime();
  auto canvas = os::Canvas::create(width, height);
  if (!canvas) return {};
  const CardMetrics m = cardMetrics(width, height, bodyLines);
  canvas->clear(kCardBackground);
  // Inset by half the pen so that the stroke's outer edge meets the canvas edge. At 1280 by 720
  // the border is 7.2, so the rectangle starts at 3.6 and is 1272.8 wide.
  canvas->strokeRectangle({m.border / 2, m.border / 2, width - m.border, height - m.border},
                          m.border, kCardAccent);

  CardPainter painter{*canvas};
  painter.drawWarningTriangle(width / 2.0, m.blockTop, kSignSize * m.unit, kCardAccent);
  // Text starts below the sign and its gap: at 1280 by 720 with two body lines, 196.7 + 116 =
  // 312.7.
  painter.y = m.blockTop + kSignBlock * m.unit;
  for (size_t i = 0; i < count; ++i) {
    const CardLine& line = lines[i];
    painter.y += line.gapBefore * m.unit;
    switch (line.kind) {
      case CardLine::Title:
        painter.drawCardLine(line.text, m.titleSize, kCardAccent, true,
                             titleLineHeight(m.titleSize));
        break;
      case CardLine::Body:
        painter.drawCardLine(line.text, m.bodySize, kCardBody, false, textLineHeight(m.bodySize));
        break;
      case CardLine::Detail:
        painter.drawCardLine(line.text, m.bodySize, kCardDetail, false,
                             textLineHeight(m.bodySize));
        break;
      case CardLine::Small:
        painter.drawCardLine(line.text, m.smallSize, kCardSmall, false,
                             textLineHeight(m.smallSize));
        break;
    }
  }
  return finish(*canvas);
}

}  // namespace

// At 1280 by 720 with two body lines the unit is 80, the fonts are 44, 27.2 and 21.6, the block is
// 326.6 high and blockTop is (720 - 326.6) / 2 = 196.7.
CardMetrics cardMetrics(int width, int height, int bodyLines) {
  CardMetrics m;
  // The tighter side decides, so a portrait 1080 by 1920 card gets 67.5 from its width, not 213.3
  // from its height.
  m.unit = std::min(height / 9.0, width / 16.0);
  m.border = std::max(0.09 * m.unit, 2.0);
  // The lower limits keep text legible on small cards, where the text then takes a larger share of
  // the height than the unit suggests.
  m.titleSize = std::max(0.55 * m.unit, 13.0);
  m.bodySize = std::max(0.34 * m.unit, 10.0);
  m.smallSize = std::max(0.27 * m.unit, 9.0);
  const double block = titleLineHeight(m.titleSize) + kSignBlock * m.unit + kTitleGap * m.unit +
                       bodyLines * textLineHeight(m.bodySize) + kSmallGap * m.unit +
                       textLineHeight(m.smallSize);
  // When the block is taller than the card the centred top would be negative; the limit keeps the
  // sign in view and lets the last lines run off the bottom instead.
  m.blockTop = std::max((height - block) / 2, 0.25 * m.unit);
  return m;
}

std::vector<uint8_t> renderPrivateCard(int width, int height) {
  if (width < 1 || height < 1) return {};
  ensureImageRuntime();
  auto canvas = os::Canvas::create(width, height);
  if (!canvas) return {};
  canvas->clear(kPrivateBackground);
  // Shapes scale with the shorter side, so the mask keeps its proportions on any aspect ratio. At
  // 1280 by 720 it is 374.4 wide and about 172 high, centred at y 324.
  const double m = std::min(width, height);
  const double maskWidth = 0.52 * m;
  const double maskHeight = 0.46 * maskWidth;
  const double centre = 0.45 * height;
  const double half = 0.5 * maskHeight;
  const double midX = 0.5 * width;
  canvas->fillEllipse({midX - 0.5 * maskWidth, centre - half, maskWidth, maskHeight},
                      kPrivateMask);
  const double eyeWidth = 0.26 * maskWidth;
  // One pass for each eye, 0.21 of the mask width left and right of the middle. Painting them in
  // the background colour makes them look like holes.
  for (const double side : {-1.0, 1.0}) {
    canvas->fillEllipse(
        {midX + side * 0.21 * maskWidth - 0.5 * eyeWidth, centre - 0.5 * half, eyeWidth, half},
        kPrivateBackground);
  }
  const double fontSize = std::max(0.07 * m, 12.0);
  // The mask ends at centre + 0.5 maskHeight, so the text box begins 0.2 maskHeight below it.
  canvas->drawText("PRIVATE", {kCardFontFamily, fontSize, true}, kPrivateText,
                   {0, centre + 0.7 * maskHeight, static_cast<double>(width), 1.6 * fontSize},
                   os::VerticalAlign::Center);
  return finish(*canvas);
}

std::vector<uint8_t> renderRegionHeldCard(int width, int height, int regionWidth,
                                          int regionHeight, int displayWidth, int displayHeight) {
  // Both sides have to be known; one bad value switches headline and detail to the wording for an
  // unreadable size.
  const bool displayKnown = displayWidth >= 1 && displayHeight >= 1;
  char detail[256];
  if (displayKnown) {
    std::snprintf(detail, sizeof detail,
                  "Region was set for %d\u00D7%d  \u00B7  display is now %d\u00D7%d", regionWidth,
                  regionHeight, displayWidth, displayHeight);
  } else {
    std::snprintf(detail, sizeof detail,
                  "Region was set for %d\u00D7%d  \u00B7  current size unknown", regionWidth,
                  regionHeight);
  }
  const CardLine lines[] = {
      {"REGION NEEDS UPDATING", CardLine::Title, 0},
      {displayKnown ? "Display resolution changed" : "Display resolution could not be read",
       CardLine::Body, kTitleGap},
      {detail, CardLine::Detail, 0},
      {"Capture held \u2014 re-select the region in Halvit Source", CardLine::Small, kSmallGap},
  };
  // Two body lines: the Body entry and the Detail entry, which share a font size.
  return renderWarningCard(width, height, lines, std::size(lines), 2);
}

std::vector<uint8_t> renderNoDesktopCard(int width, int height) {
  const CardLine lines[] = {
      {"NO DESKTOP ATTACHED", CardLine::Title, 0},
      {"This PC has no active session, so there is nothing to capture", CardLine::Body,
       kTitleGap},
      {"Capture resumes automatically when someone signs in. The source is still connected.",
       CardLine::Small, kSmallGap},
  };
  return renderWarningCard(width, height, lines, std::size(lines), 1);
}

}  // namespace halvit
