#pragma once
// A 32-bit drawing surface with anti-aliased shapes and text (cairo, pango,
// fontconfig). Colours are 0xAARRGGBB. Geometry is in pixels with the origin
// at the top-left corner of the top-left pixel.
//
// A canvas belongs to one thread at a time; separate canvases may be drawn on
// different threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvit::os {

struct PointF {
  double x = 0;
  double y = 0;
};

struct RectF {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct TextStyle {
  std::string family;  // fontconfig resolves missing families and glyphs to fallbacks
  double sizePx = 12;  // em size in pixels
  bool bold = false;
  bool underline = false;
};

// A paragraph's size in pixels.
struct TextBlock {
  double width = 0;
  double height = 0;
};

struct ParagraphLayout {
  double width = 0;          // the lines wrap at word boundaries to this width
  bool wrap = true;          // false keeps one line, whatever its length
  bool rightToLeft = false;  // right-to-left reading order
};

enum class VerticalAlign { Top, Center };

// Loads the font configuration once per process; later calls return at once.
// Safe from any thread. False when no font configuration could be loaded.
bool ensureCanvasRuntime();

class Canvas {
 public:
  // A transparent canvas, or null when the size is not positive or the
  // surface cannot be allocated.
  static std::unique_ptr<Canvas> create(int width, int height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  int width() const;
  int height() const;

  // Shapes are anti-aliased unless switched off.
  void setAntialias(bool on);

  // Replaces every pixel with the colour (no blending).
  void clear(uint32_t argb);
  void fillRectangle(const RectF& rect, uint32_t argb);
  void fillEllipse(const RectF& bounds, uint32_t argb);
  void fillPolygon(const PointF* points, size_t count, uint32_t argb);
  // The pen is centred on the rectangle's outline.
  void strokeRectangle(const RectF& rect, double penWidth, uint32_t argb);

  // One line of text, never wrapped, centred horizontally in `box` and placed
  // at its top or its vertical centre; whatever falls outside `box` is cut.
  // Mixed-direction text runs right to left when asked, else in the order
  // of its first strong character.
  // Returns false, drawing nothing, when no font at all matches the style.
  bool drawText(std::string_view utf8, const TextStyle& style, uint32_t argb, const RectF& box,
                VerticalAlign align, bool rightToLeft = false);

  // A paragraph with each line centred in `layout.width`, its top at
  // (x, y); the size it takes. measureParagraph draws nothing. Both return
  // an empty block when no font matches the style.
  TextBlock measureParagraph(std::string_view utf8, const TextStyle& style, const ParagraphLayout& layout);
  TextBlock drawParagraph(std::string_view utf8, const TextStyle& style, uint32_t argb, double x,
                          double y, const ParagraphLayout& layout);

  // Draws straight-alpha BGRA pixels scaled to fill `target`, blended over
  // what is there.
  void drawImage(const uint8_t* bgra, int width, int height, int stride, const RectF& target);

  // The pixels as tight BGRA with straight alpha (width * height * 4 bytes);
  // empty on failure.
  std::vector<uint8_t> readBgra() const;

 private:
  struct Impl;
  explicit Canvas(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::os
