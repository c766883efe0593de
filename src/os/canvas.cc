/*
 * Draws shapes, text and images onto an in-memory Cairo surface and hands the finished pixels back
 * as BGRA bytes. Canvas::create builds the surface and one drawing context, which the later calls
 * share through impl_, so results stack up in call order. Colours and images come in with straight
 * alpha while the surface holds premultiplied pixels; drawImage converts on the way in and
 * readBgra on the way out. Text passes through styledLayout, which yields nothing without a
 * matching font, and is then placed by Pango's logical extents. Calls that change the clip or the
 * transform put it back before they return.
 */
#include "os/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

namespace halvit::os {
namespace {

// Splits 0xAARRGGBB into Cairo's 0 to 1 range with straight alpha; Cairo premultiplies by itself.
// 0x80FF0000 becomes red 1.0 at alpha 128/255, about 0.5.
void setColour(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                        (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

// Whether fontconfig can offer any face for the family, its substitutes
// included. Only an installation without usable fonts answers false.
bool fontMatches(const std::string& family, bool bold) {
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return false;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  // Both substitution steps must come before FcFontMatch: the first applies the configured aliases
  // and fallbacks, the second fills in properties the pattern leaves unset.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  bool found = false;
  if (match) {
    FcChar8* file = nullptr;
    // The file string belongs to `match`, so it is tested here, before the pattern is destroyed. A
    // match without a file path counts as no font.
    found = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file && *file;
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return found;
}

// A layout in the style's font; null when no font matches. `bold` is the
// weight a bold style gets.
PangoLayout* styledLayout(cairo_t* cr, const TextStyle& style, PangoWeight bold);
void setReadingOrder(PangoLayout* layout, bool rightToLeft);

}  // namespace

// Initialises fontconfig once, even when several threads arrive together. The result is kept, so a
// failed first attempt is not retried and later calls return false as well.
bool ensureCanvasRuntime() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = FcInit() == FcTrue; });
  return ready;
}

// Owns the Cairo surface and the context drawing on it. The pointers start as null and the
// destructor checks them, so create() can return early at either step and still release what it
// had made.
struct Canvas::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  int width = 0;
  int height = 0;

  ~Impl() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
  }
};

std::unique_ptr<Canvas> Canvas::create(int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo reports failure through an error object, not a null pointer, hence the status checks;
  // that object is still released by ~Impl.
  if (cairo_surface_status(impl->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
  impl->cr = cairo_create(impl->surface);
  if (cairo_status(impl->cr) != CAIRO_STATUS_SUCCESS) return nullptr;
  impl->width = width;
  impl->height = height;
  cairo_set_antialias(impl->cr, CAIRO_ANTIALIAS_GRAY);
  // Grey-scale anti-aliased text on the pixel grid: cards are scaled and
  // encoded later, where colour fringes of sub-pixel text would show.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
  // The context copies the options, so they can be destroyed right away. Layouts made from this
  // context later pick them up.
  cairo_set_font_options(impl->cr, options);
  cairo_font_options_destroy(options);
  return std::unique_ptr<Canvas>(new Canvas(std::move(impl)));
}

Canvas::Canvas(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl type.
Canvas::~Canvas() = default;

int Canvas::width() const { return impl_->width; }
int Canvas::height() const { return impl_->height; }

// Applies to shapes drawn from now on until the next call. Text keeps the grey anti-aliasing set
// through the font options in create().
void Canvas::setAntialias(bool on) {
  cairo_set_antialias(impl_->cr, on ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
}

void Canvas::clear(uint32_t argb) {
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  // SOURCE replaces the pixels, alpha included. With the default OVER operator a transparent
  // colour would leave the old picture in place.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  setColour(cr, argb);
  cairo_paint(cr);
  cairo_restore(cr);
}

void Canvas::fillRectangle(const RectF& rect, uint32_t argb) {
  cairo_t* cr = impl_->cr;
  cairo_new_path(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  setColour(cr, argb);
  cairo_fill(cr);
}

// Traces a unit circle under a transform that stretches it to `bounds`. An empty box is skipped,
// since scaling by zero would put the context into an error state that stops later drawing.
void Canvas::fillEllipse(const RectF& bounds, uint32_t argb) {
  if (bounds.width <= 0 || bounds.height <= 0) return;
  cairo_t* cr = impl_->cr;
  cairo_new_path(cr);
  cairo_save(cr);
  cairo_translate(cr, bounds.x + bounds.width / 2, bounds.y + bounds.height / 2);
  cairo_scale(cr, bounds.width / 2, bounds.height / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  // The path survives the restore, as it is not part of the saved state, while the scale is undone
  // before filling.
  cairo_restore(cr);
  setColour(cr, argb);
  cairo_fill(cr);
}

void Canvas::fillPolygon(const PointF* points, size_t count, uint32_t argb) {
  if (!points || count < 3) return;
  cairo_t* cr = impl_->cr;
  cairo_new_path(cr);
  cairo_move_to(cr, points[0].x, points[0].y);
  for (size_t i = 1; i < count; ++i) cairo_line_to(cr, points[i].x, points[i].y);
  cairo_close_path(cr);
  setColour(cr, argb);
  cairo_fill(cr);
}

// The line is centred on the edge, half of it outside: a pen of 2 on an edge at x = 10 covers 9 to
// 11.
void Canvas::strokeRectangle(const RectF& rect, double penWidth, uint32_t argb) {
  cairo_t* cr = impl_->cr;
  cairo_new_path(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  cairo_set_line_width(cr, penWidth);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  setColour(cr, argb);
  cairo_stroke(cr);
}

// Draws one unwrapped line, centred horizontally in `box` and cut off at its borders. Returns
// false, with nothing drawn, when no font matches. Without `rightToLeft` the layout keeps Pango's
// own guess of the direction.
bool Canvas::drawText(std::string_view utf8, const TextStyle& style, uint32_t argb,
                      const RectF& box, VerticalAlign align, bool rightToLeft) {
  cairo_t* cr = impl_->cr;
  PangoLayout* layout = styledLayout(cr, style, PANGO_WEIGHT_BOLD);
  if (!layout) return false;
  if (rightToLeft) setReadingOrder(layout, true);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_width(layout, -1);
  pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));

  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  const double textWidth = static_cast<double>(logical.width) / PANGO_SCALE;
  const double textHeight = static_cast<double>(logical.height) / PANGO_SCALE;
  // Extents are in Pango units, hence the division. A text 40 wide in a box at 10 with width 100
  // starts at 10 + 30 = 40. Text wider than the box gets a negative offset and loses the same
  // amount on both sides.
  const double x = box.x + (box.width - textWidth) / 2 - static_cast<double>(logical.x) / PANGO_SCALE;
  double y = box.y - static_cast<double>(logical.y) / PANGO_SCALE;
  if (align == VerticalAlign::Center) y += (box.height - textHeight) / 2;

  cairo_save(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, box.x, box.y, box.width, box.height);
  cairo_clip(cr);
  setColour(cr, argb);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
  return true;
}

namespace {

PangoLayout* styledLayout(cairo_t* cr, const TextStyle& style, PangoWeight bold) {
  if (!ensureCanvasRuntime() || !fontMatches(style.family, style.bold)) return nullptr;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  if (!layout) return nullptr;
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, style.family.c_str());
  pango_font_description_set_weight(font, style.bold ? bold : PANGO_WEIGHT_NORMAL);
  // An absolute size is in pixels, not points, so the font resolution does not alter it.
  pango_font_description_set_absolute_size(font, style.sizePx * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  if (style.underline) {
    PangoAttrList* attributes = pango_attr_list_new();
    // The list takes over the attribute and the layout takes its own reference to the list, so
    // only the list is unreferenced here.
    pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
  }
  return layout;
}

// The base direction, not guessed from the text's first strong character.
void setReadingOrder(PangoLayout* layout, bool rightToLeft) {
  pango_layout_set_auto_dir(layout, FALSE);
  PangoContext* context = pango_layout_get_context(layout);
  // pango_cairo_create_layout gives each layout a context of its own, so the direction stays with
  // this text. The layout has to be told of the change afterwards, or it may keep results computed
  // for the old one.
  pango_context_set_base_dir(context, rightToLeft ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
  pango_layout_context_changed(layout);
}

// Null when no font matches; the caller unrefs the layout.
PangoLayout* paragraphLayout(cairo_t* cr, std::string_view utf8, const TextStyle& style,
                             const ParagraphLayout& shape) {
  PangoLayout* layout = styledLayout(cr, style, PANGO_WEIGHT_SEMIBOLD);
  if (!layout) return nullptr;
  setReadingOrder(layout, shape.rightToLeft);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  if (shape.wrap) {
    // The floor of 1 keeps the width positive: a negative width would switch wrapping off.
    // WORD_CHAR breaks between words and splits a word only when it does not fit on a line alone.
    pango_layout_set_width(layout, static_cast<int>(std::max(1.0, shape.width) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_width(layout, -1);
  }
  pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
  return layout;
}

// Size in whole pixels. For wrapped text the width is that of the laid-out lines, which can be
// less than the wrap width.
TextBlock blockOf(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  return {static_cast<double>(logical.width), static_cast<double>(logical.height)};
}

}  // namespace

// Builds the same layout as drawParagraph, so both report the same size for equal arguments. An
// empty block means no font matched.
TextBlock Canvas::measureParagraph(std::string_view utf8, const TextStyle& style,
                                   const ParagraphLayout& shape) {
  PangoLayout* layout = paragraphLayout(impl_->cr, utf8, style, shape);
  if (!layout) return {};
  const TextBlock block = blockOf(layout);
  g_object_unref(layout);
  return block;
}

// Draws with the top of the text at `y` and returns its size. Unlike drawText it sets no clip, so
// a long unwrapped line runs past shape.width on both sides.
TextBlock Canvas::drawParagraph(std::string_view utf8, const TextStyle& style, uint32_t argb, double x,
                                double y, const ParagraphLayout& shape) {
  PangoLayout* layout = paragraphLayout(impl_->cr, utf8, style, shape);
  if (!layout) return {};
  const TextBlock block = blockOf(layout);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  // A wrapped layout centres within its own width; a single line is centred here.
  const double left = shape.wrap ? x : x + (shape.width - block.width) / 2 - logical.x;
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  setColour(cr, argb);
  cairo_move_to(cr, left, y - logical.y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
  return block;
}

void Canvas::drawImage(const uint8_t* bgra, int width, int height, int stride,
                       const RectF& target) {
  // The row size is computed in 64 bits so that a huge width cannot overflow; a negative stride is
  // rejected by the same test.
  if (!bgra || width < 1 || height < 1 || stride < int64_t{width} * 4 || target.width <= 0 ||
      target.height <= 0) {
    return;
  }
  // Cairo composes premultiplied pixels; the source is straight alpha.
  cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(source) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(source);
    return;
  }
  // Direct pixel access needs a flush before it and mark_dirty after it, so that Cairo does not
  // work from stale contents.
  cairo_surface_flush(source);
  uint8_t* dst = cairo_image_surface_get_data(source);
  const int dstStride = cairo_image_surface_get_stride(source);
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = bgra + static_cast<size_t>(y) * stride;
    auto* out = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dstStride);
    for (int x = 0; x < width; ++x) {
      const uint32_t a = in[4 * x + 3];
      // Adding 127 rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
      const uint32_t r = (in[4 * x + 2] * a + 127) / 255;
      const uint32_t g = (in[4 * x + 1] * a + 127) / 255;
      const uint32_t b = (in[4 * x + 0] * a + 127) / 255;
      // Cairo's ARGB32 is a 32-bit word in native byte order, so the pixel is assembled by shifts
      // and not byte by byte.
      out[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(source);

  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  cairo_new_path(cr);
  // The clip is set in canvas coordinates, before the transform, and limits the paint below to the
  // target.
  cairo_rectangle(cr, target.x, target.y, target.width, target.height);
  cairo_clip(cr);
  cairo_translate(cr, target.x, target.y);
  cairo_scale(cr, target.width / width, target.height / height);
  cairo_set_source_surface(cr, source, 0, 0);
  // Filter and extend belong to the source pattern, so they come after it is set. PAD repeats the
  // border pixels; otherwise scaling would blend the image's edges with transparency.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(source);
}

// Returns tightly packed rows of width * 4 bytes with straight alpha, whatever the surface's
// stride, or an empty vector when the surface has no pixel data.
std::vector<uint8_t> Canvas::readBgra() const {
  std::vector<uint8_t> out;
  cairo_surface_flush(impl_->surface);
  const uint8_t* data = cairo_image_surface_get_data(impl_->surface);
  if (!data) return out;
  const int stride = cairo_image_surface_get_stride(impl_->surface);
  const int width = impl_->width;
  out.resize(static_cast<size_t>(width) * impl_->height * 4);
  for (int y = 0; y < impl_->height; ++y) {
    const auto* in = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* row = out.data() + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const uint32_t p = in[x];
      const uint32_t a = p >> 24;
      uint8_t* o = row + 4 * x;
      // Opaque pixels need no division, and alpha 0 must not reach it; such a pixel comes back as
      // all zeros.
      if (a == 255) {
        o[0] = p & 0xFF;
        o[1] = (p >> 8) & 0xFF;
        o[2] = (p >> 16) & 0xFF;
      } else if (a == 0) {
        o[0] = o[1] = o[2] = 0;
      } else {
        // Undoes the premultiplication, rounded and capped at 255. Precision is lost at partial
        // alpha: the 200 stored as 100 at alpha 128 returns as (25500 + 64) / 128 = 199.
        o[0] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p & 0xFF) * 255 + a / 2) / a));
        o[1] = static_cast<uint8_t>(std::min<uint32_t>(255, (((p >> 8) & 0xFF) * 255 + a / 2) / a));
        o[2] = static_cast<uint8_t>(std::min<uint32_t>(255, (((p >> 16) & 0xFF) * 255 + a / 2) / a));
      }
      o[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

}  // namespace halvit::os
