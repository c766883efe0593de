/*
 * Answers four desktop questions through GDK, each going through one helper that starts GTK on
 * demand. Without a display that helper yields null, and the callers then fall back to false, an
 * empty result or 96 DPI. Nothing is cached, so each call reports the desktop as it is then.
 */
#include "os/desktop_screen.h"

#include <gtk/gtk.h>

namespace halvit::os {
namespace {

GdkScreen* screen() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return gdk_screen_get_default();
}

}  // namespace

bool desktopComposited() {
  GdkScreen* s = screen();
  return s != nullptr && gdk_screen_is_composited(s) && gdk_screen_get_rgba_visual(s) != nullptr;
}

std::vector<std::uint8_t> desktopSnapshot(const ScreenRect& area) {
  if (screen() == nullptr || area.width < 1 || area.height < 1) return {};
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y,
                                                 area.width, area.height);
  if (pixbuf == nullptr) return {};
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* rows = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> bgra;
  // Another size or fewer than three channels leaves the result empty, so a non-empty one holds
  // exactly width * height * 4 bytes.
  if (width == area.width && height == area.height && channels >= 3) {
    bgra.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      // Source rows may be padded: 5 RGB pixels take 15 bytes but may sit 16 apart, while the
      // output rows are a tight 20.
      const guchar* in = rows + static_cast<std::size_t>(y) * stride;
      std::uint8_t* out = bgra.data() + static_cast<std::size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x, in += channels, out += 4) {
        // Pixbufs store RGB, so 10, 20, 30 becomes 30, 20, 10, 255.
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
    }
  }
  g_object_unref(pixbuf);
  return bgra;
}

ScreenRect desktopWorkArea(int x, int y) {
  if (screen() == nullptr) return {};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (monitor == nullptr) return {};
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

double desktopDpi() {
  GdkScreen* s = screen();
  // GDK also reports -1 when no resolution is set, so both cases reach the fallback.
  const double dpi = s != nullptr ? gdk_screen_get_resolution(s) : -1;
  return dpi > 0 ? dpi : 96.0;
}

}  // namespace halvit::os
