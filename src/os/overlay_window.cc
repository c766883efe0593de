/*
 * Shows an undecorated GTK window, fills it with a caller's BGRA picture and reports pointer,
 * Escape and close events to one handler. create() builds and realizes the window unshown;
 * present() converts a picture into a cairo surface, shows the window if needed and queues a
 * redraw, and the draw callback later paints that surface. The signal callbacks hold a raw pointer
 * to Impl, so the destructor disconnects them before it destroys the window. The handler may
 * destroy the overlay from inside its own call.
 */
#include "os/overlay_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstring>
#include <utility>

namespace halvit::os {

struct OverlayWindow::Impl {
  GtkWidget* window = nullptr;
  cairo_surface_t* frame = nullptr;  // premultiplied, as cairo draws it
  InputHandler onInput;
  OverlayCursor cursor = OverlayCursor::cross;
  bool hasCursor = false;

  void report(OverlayInput::Kind kind, double x, double y) {
    // A copy: the handler may destroy this window and with it `onInput`.
    InputHandler handler = onInput;
    // Truncates to whole pixels. Nothing may touch `this` after the call, so the signal callbacks
    // just return a constant afterwards.
    if (handler) handler({kind, static_cast<int>(x), static_cast<int>(y)});
  }

  static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // SOURCE replaces the window's pixels, alpha included, instead of blending over what was
    // there.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Until the first frame arrives, the window is painted black at alpha 150 / 255, about 0.59.
    if (self->frame == nullptr) {
      cairo_set_source_rgba(cr, 0, 0, 0, 150.0 / 255.0);
      cairo_paint(cr);
      return TRUE;
    }
    const int fw = cairo_image_surface_get_width(self->frame);
    const int fh = cairo_image_surface_get_height(self->frame);
    const int ww = gtk_widget_get_allocated_width(widget);
    const int wh = gtk_widget_get_allocated_height(widget);
    // Stretches a frame whose size differs from the window's: 960 x 540 in a 1920 x 1080 window
    // scales by 2 on both axes.
    if (fw > 0 && fh > 0 && (fw != ww || fh != wh)) cairo_scale(cr, double(ww) / fw, double(wh) / fh);
    cairo_set_source_surface(cr, self->frame, 0, 0);
    cairo_paint(cr);
    return TRUE;
  }
  static gboolean press(GtkWidget*, GdkEventButton* e, gpointer data) {
    // A double click also delivers a GDK_2BUTTON_PRESS event; the type test keeps it from being
    // reported as one more press.
    if (e->button == 1 && e->type == GDK_BUTTON_PRESS)
      static_cast<Impl*>(data)->report(OverlayInput::Kind::press, e->x, e->y);
    return TRUE;
  }
  static gboolean release(GtkWidget*, GdkEventButton* e, gpointer data) {
    if (e->button == 1) static_cast<Impl*>(data)->report(OverlayInput::Kind::release, e->x, e->y);
    return TRUE;
  }
  static gboolean motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    static_cast<Impl*>(data)->report(OverlayInput::Kind::move, e->x, e->y);
    return TRUE;
  }
  static gboolean key(GtkWidget*, GdkEventKey* e, gpointer data) {
    if (e->keyval != GDK_KEY_Escape) return FALSE;
    static_cast<Impl*>(data)->report(OverlayInput::Kind::escape, 0, 0);
    return TRUE;
  }
  static gboolean closing(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->report(OverlayInput::Kind::closed, 0, 0);
    return TRUE;  // the owner destroys the window
  }
};

std::unique_ptr<OverlayWindow> OverlayWindow::create(const std::string& title,
                                                     const ScreenRect& area, bool translucent,
                                                     InputHandler onInput) {
  // gtk_init_check returns false, instead of ending the process, when there is no display to open.
  if (!gtk_init_check(nullptr, nullptr) || area.width < 1 || area.height < 1) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->onInput = std::move(onInput);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = w;
  gtk_window_set_title(GTK_WINDOW(w), title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  gtk_widget_set_app_paintable(w, TRUE);
  // The visual has to be chosen before the window is realized. Without an RGBA visual or a
  // compositor the default one stays.
  if (translucent) {
    GdkScreen* screen = gtk_widget_get_screen(w);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
        visual != nullptr && gdk_screen_is_composited(screen))
      gtk_widget_set_visual(w, visual);
  }
  gtk_widget_set_size_request(w, area.width, area.height);
  gtk_window_move(GTK_WINDOW(w), area.x, area.y);
  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                               GDK_POINTER_MOTION_MASK | GDK_KEY_PRESS_MASK);
  Impl* raw = impl.get();
  g_signal_connect(w, "draw", G_CALLBACK(&Impl::draw), raw);
  g_signal_connect(w, "button-press-event", G_CALLBACK(&Impl::press), raw);
  g_signal_connect(w, "button-release-event", G_CALLBACK(&Impl::release), raw);
  g_signal_connect(w, "motion-notify-event", G_CALLBACK(&Impl::motion), raw);
  g_signal_connect(w, "key-press-event", G_CALLBACK(&Impl::key), raw);
  g_signal_connect(w, "delete-event", G_CALLBACK(&Impl::closing), raw);
  // Creates the native window without showing it, so setCursor and nativeId work before the first
  // present().
  gtk_widget_realize(w);
  gtk_window_move(GTK_WINDOW(w), area.x, area.y);
  return std::unique_ptr<OverlayWindow>(new OverlayWindow(std::move(impl)));
}

OverlayWindow::OverlayWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OverlayWindow::~OverlayWindow() {
  g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  gtk_widget_destroy(impl_->window);
  // The loop may not turn again once the last overlay is answered: the
  // window leaves the screen now, not at its next turn.
  gdk_display_flush(display);
  if (impl_->frame != nullptr) cairo_surface_destroy(impl_->frame);
}

void OverlayWindow::present(const std::uint8_t* bgra, int width, int height) {
  if (bgra == nullptr || width < 1 || height < 1) return;
  if (impl_->frame == nullptr || cairo_image_surface_get_width(impl_->frame) != width ||
      cairo_image_surface_get_height(impl_->frame) != height) {
    if (impl_->frame != nullptr) cairo_surface_destroy(impl_->frame);
    impl_->frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  }
  // Cairo requires a flush before its pixels are written directly and mark_dirty afterwards.
  cairo_surface_flush(impl_->frame);
  unsigned char* out = cairo_image_surface_get_data(impl_->frame);
  const int stride = cairo_image_surface_get_stride(impl_->frame);
  for (int y = 0; y < height; ++y) {
    // Input rows are packed at width * 4 bytes, while cairo picks its own stride, so the two
    // offsets are computed separately.
    const std::uint8_t* in = bgra + static_cast<std::size_t>(y) * width * 4;
    unsigned char* row = out + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width * 4; x += 4) {
      // The input has straight alpha and cairo wants it premultiplied: blue 200 at alpha 128
      // becomes 200 * 128 / 255 = 100.
      const unsigned a = in[x + 3];
      row[x] = static_cast<unsigned char>(in[x] * a / 255);
      row[x + 1] = static_cast<unsigned char>(in[x + 1] * a / 255);
      row[x + 2] = static_cast<unsigned char>(in[x + 2] * a / 255);
      row[x + 3] = static_cast<unsigned char>(a);
    }
  }
  cairo_surface_mark_dirty(impl_->frame);
  if (!gtk_widget_get_visible(impl_->window)) gtk_widget_show(impl_->window);
  gtk_widget_queue_draw(impl_->window);
}

void OverlayWindow::setCursor(OverlayCursor cursor) {
  // `hasCursor` lets the first call through even for cross, the initial value of `cursor`.
  if (impl_->hasCursor && impl_->cursor == cursor) return;
  GdkWindow* window = gtk_widget_get_window(impl_->window);
  if (window == nullptr) return;
  const char* name = "crosshair";
  switch (cursor) {
    case OverlayCursor::cross: name = "crosshair"; break;
    case OverlayCursor::move: name = "move"; break;
    case OverlayCursor::resizeNwse: name = "nwse-resize"; break;
    case OverlayCursor::resizeNs: name = "ns-resize"; break;
    case OverlayCursor::resizeNesw: name = "nesw-resize"; break;
    case OverlayCursor::resizeWe: name = "ew-resize"; break;
  }
  GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(window), name);
  gdk_window_set_cursor(window, c);
  if (c != nullptr) g_object_unref(c);
  impl_->cursor = cursor;
  impl_->hasCursor = true;
}

void OverlayWindow::moveResize(const ScreenRect& area) {
  // A non-resizable GTK window takes its size from the request, so that is changed too. The old
  // frame is stretched until the next present().
  gtk_widget_set_size_request(impl_->window, area.width, area.height);
  gtk_window_resize(GTK_WINDOW(impl_->window), area.width, area.height);
  gtk_window_move(GTK_WINDOW(impl_->window), area.x, area.y);
}

void OverlayWindow::activate() {
  // Can come before any present(); the draw callback then paints the dim fill.
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

std::uint64_t OverlayWindow::nativeId() const {
  GdkWindow* window = gtk_widget_get_window(impl_->window);
  // Gives 0 when the window is not realized or GDK runs on a backend other than X11, such as
  // Wayland.
  return window != nullptr && GDK_IS_X11_WINDOW(window) ? GDK_WINDOW_XID(window) : 0;
}

// Borrowed: this object still destroys the widget.
void* OverlayWindow::toolkitWindow() const { return impl_->window; }

}  // namespace halvit::os
