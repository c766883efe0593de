/*
 * Runs a GTK top-level window that shows either a web view from the loaded module or a page the
 * program draws, with a starting state laid over it on request. create() builds the window around
 * an overlay; startWebView() and showDrawnPage() each remove the former content before adding
 * their own. GTK signals reach static handlers that carry the Impl as their data and pass the news
 * to callbacks in the options. The window can be destroyed before this object, so methods test the
 * window pointer before they touch it.
 */
#include "os/web_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <vector>

#include "os/canvas.h"
#include "os/folder_files.h"
#include "os/gui_loop.h"
#include "os/web_view.h"
#include "os/web_view_loader.h"

namespace halvit::os {

// The signal handlers hold a raw pointer to this object, so it must stay at one address while the
// window lives; the destructor disconnects them before it destroys the window.
struct WebWindow::Impl {
  WebWindowOptions options;
  GtkWidget* window = nullptr;  // null once destroyed
  std::unique_ptr<WebView> view;  // made by the web view module
  GtkWidget* page = nullptr;  // the drawn page, while shown
  DrawnPage drawn;
  // The window's one child: the view or the drawn page, under the starting state.
  GtkWidget* overlay = nullptr;
  GtkWidget* starting = nullptr;  // while shown
  std::function<void()> onFirstPaint;
  bool painted = false;
  // The page has been drawn: the starting state goes once a frame of the
  // window is painted with it, not when the frame is only asked for.
  bool startingGoesWhenPainted = false;
  // Set while afterPaint is connected. Both are cleared together by stopWaitingForPaint(), which
  // needs the clock to disconnect the handler.
  GdkFrameClock* paintClock = nullptr;
  gulong afterPaint = 0;

  // Returning FALSE lets GTK go on and draw the window's contents; this handler only watches.
  static gboolean onWindowDraw(GtkWidget*, cairo_t*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->painted) {
      // Set before the callback, so a draw that happens during it cannot report a second first
      // paint.
      self->painted = true;
      if (self->onFirstPaint) self->onFirstPaint();
    }
    // Connecting during a draw ties the handler to the end of the frame now being painted. A
    // nonzero afterPaint keeps a further draw from connecting twice.
    if (self->startingGoesWhenPainted && !self->afterPaint) {
      self->paintClock = gtk_widget_get_frame_clock(self->window);
      if (self->paintClock)
        self->afterPaint = g_signal_connect(self->paintClock, "after-paint", G_CALLBACK(onAfterPaint), self);
    }
    return FALSE;
  }

  static void onAfterPaint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->stopWaitingForPaint();
    self->dropStarting();
  }

  // Also cancels a wait that has not reached the frame clock yet. Without the disconnect, the
  // clock would call the handler again after each later frame.
  void stopWaitingForPaint() {
    startingGoesWhenPainted = false;
    if (afterPaint) g_signal_handler_disconnect(paintClock, afterPaint);
    afterPaint = 0;
    paintClock = nullptr;
  }
  bool minimized = false;
  bool maximized = false;

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Without a callback the window closes. Returning TRUE tells GTK that the event has been dealt
    // with, which keeps the window open.
    const bool close = !self->options.onCloseRequested || self->options.onCloseRequested();
    return close ? FALSE : TRUE;
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The view went with the window; it is released with the window object.
    self->window = nullptr;
    // Runs after the pointer is cleared, so a callback that uses this window object finds the
    // window gone.
    if (self->options.onDestroyed) self->options.onDestroyed();
  }

  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // This event also comes for other changes, such as focus, so the callback runs only when the
    // minimised bit flips. The geometry callback below runs each time.
    if (minimized != self->minimized) {
      self->minimized = minimized;
      if (self->options.onMinimizedChanged) self->options.onMinimizedChanged(minimized);
    }
    if (self->options.onGeometryChanged) self->options.onGeometryChanged();
    return FALSE;
  }

  static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->options.onGeometryChanged) self->options.onGeometryChanged();
    // FALSE lets GTK carry on with its own handling of the new size.
    return FALSE;
  }

  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    auto canvas = Canvas::create(width, height);
    // Without a canvas or a paint function nothing is drawn here, and the window's background
    // shows.
    if (!canvas || !self->drawn.paint) return FALSE;
    self->drawn.paint(*canvas);
    // The surface below borrows these bytes and copies nothing, so the vector has to outlive it.
    // Cairo's ARGB32 is a native 32-bit word, which on a little-endian machine lies in memory as
    // blue, green, red, alpha.
    std::vector<uint8_t> pixels = canvas->readBgra();
    if (pixels.empty()) return FALSE;
    // The page is opaque, so straight and premultiplied alpha agree.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        pixels.data(), CAIRO_FORMAT_ARGB32, width, height, width * 4);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(surface);
    return TRUE;
  }

  // The cursor is chosen anew on each motion. GDK takes its own reference to it, so ours is
  // released; a null cursor makes the window use its parent's.
  static gboolean onPageMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool link = self->drawn.isLink && self->drawn.isLink(event->x, event->y);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), link ? "pointer" : "default");
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
    return FALSE;
  }

  // Acts on the release of the primary button, with the position relative to the drawn page.
  // Releases of other buttons are swallowed too.
  static gboolean onPageRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event->button == 1 && self->drawn.onClick) self->drawn.onClick(event->x, event->y);
    return TRUE;
  }

  static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The handler sits on the window, so with a web view showing it must let the keys through to
    // the view.
    if (!self->page) return FALSE;
    const guint key = event->keyval;
    if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter && key != GDK_KEY_space) return FALSE;
    if (self->drawn.onActivate) self->drawn.onActivate();
    return TRUE;
  }

  // Once the window is destroyed the view object remains but its widgets are gone, so calls into
  // the view go through this test.
  WebView* liveView() const { return window ? view.get() : nullptr; }

  // Ends a pending wait too; otherwise the paint handler could fire later and remove a newer
  // starting state.
  void dropStarting() {
    stopWaitingForPaint();
    if (!starting) return;
    gtk_widget_destroy(starting);
    starting = nullptr;
  }

  void dropPage() {
    if (!page) return;
    // Disconnected first, so no handler runs while the widget is being destroyed.
    g_signal_handlers_disconnect_by_data(page, this);
    gtk_widget_destroy(page);
    page = nullptr;
  }

  // The handlers go first, so that onDestroy and the callbacks in the options do not run during
  // teardown. The view is released while the window that holds its widgets still exists, and the
  // starting state goes with the window as its child.
  ~Impl() {
    stopWaitingForPaint();
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      if (page) g_signal_handlers_disconnect_by_data(page, this);
    }
    view.reset();
    if (window) gtk_widget_destroy(window);
  }
};

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because the unique_ptr needs the full type to delete it.
WebWindow::~WebWindow() = default;

std::unique_ptr<WebWindow> WebWindow::create(WebWindowOptions options, std::string* error) {
  if (!initGui(error)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // The parameter has been moved from, so the settings are read from their new place.
  const WebWindowOptions& o = impl->options;
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), o.width, o.height);
  if (o.placed) gtk_window_move(GTK_WINDOW(impl->window), o.x, o.y);
  if (o.maximized) gtk_window_maximize(GTK_WINDOW(impl->window));
  // The raw pointer stays good after the move at the end of this function: moving a unique_ptr
  // does not move the object.
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(Impl::onDelete), impl.get());
  g_signal_connect(impl->window, "destroy", G_CALLBACK(Impl::onDestroy), impl.get());
  g_signal_connect(impl->window, "window-state-event", G_CALLBACK(Impl::onWindowState), impl.get());
  g_signal_connect(impl->window, "configure-event", G_CALLBACK(Impl::onConfigure), impl.get());
  g_signal_connect(impl->window, "key-press-event", G_CALLBACK(Impl::onKey), impl.get());
  g_signal_connect(impl->window, "draw", G_CALLBACK(Impl::onWindowDraw), impl.get());
  impl->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(impl->window), impl->overlay);
  gtk_widget_show(impl->overlay);
  // The page's background from the first frame on: the theme's colour shows
  // wherever nothing is drawn yet (before the view has painted), and the X
  // server fills the window with its own background the moment it maps,
  // before the toolkit has drawn anything.
  char css[96];
  // The mask drops the top byte, so 0xFF17191D is written as #17191d.
  std::snprintf(css, sizeof css, "window { background-color: #%06x; }", o.background & 0xffffffu);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl->window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so this one can go.
  g_object_unref(provider);
  // Realising creates the native window without showing it, so its background can be set before it
  // first maps.
  gtk_widget_realize(impl->window);
  if (GdkWindow* gdk = gtk_widget_get_window(impl->window)) {
    // Splits the colour into fractions: in 0x17191D red is 0x17, so 23 / 255, about 0.09.
    const GdkRGBA background{((o.background >> 16) & 0xff) / 255.0, ((o.background >> 8) & 0xff) / 255.0,
                             (o.background & 0xff) / 255.0, 1.0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gdk, &background);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (!o.startHidden) gtk_widget_show(impl->window);
  return std::unique_ptr<WebWindow>(new WebWindow(std::move(impl)));
}

bool WebWindow::startWebView(std::string* error) {
  if (!impl_->window) {
    if (error) *error = "the window is gone";
    return false;
  }
  impl_->dropPage();
  // The old view goes before the module is loaded, so a start that fails leaves the window without
  // a view or a drawn page.
  impl_->view.reset();
  const WebViewModule* module = loadWebViewModule(error);
  if (!module) return false;
  WebViewSetup setup;
  // The overlay is handed over rather than the top-level window, so the starting state can lie
  // above the view.
  setup.window = impl_->overlay;
  // The view keeps this pointer. The options live in Impl, whose destructor releases the view
  // first.
  setup.options = &impl_->options;
  setup.readFile = [folder = impl_->options.folder](std::string_view path) {
    return readFolderFile(folder, path);
  };
  impl_->view.reset(module->makeView(setup, error));
  return impl_->view != nullptr;
}

void WebWindow::setUserScript(const std::string& script) {
  // Stored even when there is no view, so the next startWebView() hands it over with the options.
  impl_->options.userScript = script;
  if (WebView* view = impl_->liveView()) view->setUserScript(script);
}

bool WebWindow::hasWebView() const { return impl_->liveView() != nullptr; }

void WebWindow::showDrawnPage(DrawnPage page) {
  if (!impl_->window) return;
  impl_->view.reset();
  impl_->dropPage();
  impl_->drawn = std::move(page);
  impl_->page = gtk_drawing_area_new();
  // A drawing area gets no pointer events unless it asks for them; without this the motion and
  // release handlers would stay silent.
  gtk_widget_add_events(impl_->page, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  gtk_widget_set_can_focus(impl_->page, TRUE);
  g_signal_connect(impl_->page, "draw", G_CALLBACK(Impl::onDraw), impl_.get());
  g_signal_connect(impl_->page, "motion-notify-event", G_CALLBACK(Impl::onPageMotion), impl_.get());
  g_signal_connect(impl_->page, "button-release-event", G_CALLBACK(Impl::onPageRelease), impl_.get());
  impl_->dropStarting();  // the drawn page is drawn at once
  gtk_container_add(GTK_CONTAINER(impl_->overlay), impl_->page);
  gtk_widget_show(impl_->page);
  gtk_widget_grab_focus(impl_->page);
}

void WebWindow::redrawPage() {
  if (impl_->page) gtk_widget_queue_draw(impl_->page);
}

void WebWindow::terminateWebProcess() {
  if (WebView* view = impl_->liveView()) view->terminateWebProcess();
}

WebWindow::Geometry WebWindow::geometry() const {
  Geometry g;
  if (!impl_->window) return g;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(impl_->window), &g.width, &g.height);
  // These flags are the ones onWindowState last recorded, not a fresh question to GTK.
  g.maximized = impl_->maximized;
  g.minimized = impl_->minimized;
  return g;
}

int WebWindow::dpi() const {
  // GTK's scale factor is a whole number: 1 gives 96 and 2 gives 192. Without a window the answer
  // is 96.
  const int scale = impl_->window ? gtk_widget_get_scale_factor(impl_->window) : 1;
  return 96 * (scale > 0 ? scale : 1);
}

void WebWindow::navigate(const std::string& uri) {
  if (WebView* view = impl_->liveView()) view->navigate(uri);
}

void WebWindow::loadHtml(const std::string& html, const std::string& baseUri) {
  if (WebView* view = impl_->liveView()) view->loadHtml(html, baseUri);
}

void WebWindow::reload() {
  if (WebView* view = impl_->liveView()) view->reload();
}

std::string WebWindow::currentUri() const {
  const WebView* view = impl_->liveView();
  return view ? view->currentUri() : "";
}

void WebWindow::runScript(const std::string& script) {
  if (WebView* view = impl_->liveView()) view->runScript(script);
}

void WebWindow::show() {
  if (impl_->window) gtk_widget_show(impl_->window);
}

void WebWindow::hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

void WebWindow::setViewVisible(bool visible) {
  // The window's child is the overlay that create() added, so a starting state lying over the view
  // is hidden and shown with it.
  if (!impl_->liveView()) return;
  // The view is the window's one child.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(impl_->window))) gtk_widget_set_visible(child, visible);
}

bool WebWindow::viewVisible() const {
  if (!impl_->liveView()) return false;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(impl_->window));
  // Reads the child's own flag alone, so the view can count as visible while the window is hidden.
  return child && gtk_widget_get_visible(child);
}

void WebWindow::resize(int width, int height) {
  // GTK accepts only positive sizes, so other values are ignored here.
  if (impl_->window && width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void openInBrowser(const std::string& address) {
  g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);
}

void WebWindow::present() {
  if (!impl_->window) return;
  // Three states need three steps: showing brings back a hidden window, deiconifying a minimised
  // one, and presenting asks for it to be raised and focused.
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_window_present_with_time(GTK_WINDOW(impl_->window), GDK_CURRENT_TIME);
}

void WebWindow::minimize() {
  if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

bool WebWindow::visible() const { return impl_->window && gtk_widget_get_visible(impl_->window); }

bool WebWindow::minimized() const { return impl_->minimized; }

void WebWindow::setPreferDark(bool dark) {
  // A setting of the toolkit, not of one window, so it reaches the program's other GTK widgets as
  // well.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
               nullptr);
}

void WebWindow::showStartingState(const std::string& title, bool dark) {
  if (!impl_->window) return;
  // Calling this again replaces the starting state instead of stacking a second one.
  impl_->dropStarting();
  // The page's own background and text colours, so nothing changes colour
  // when the page takes over.
  static GtkCssProvider* css = [] {
    // Built on the first call and kept for the life of the process. It holds both colour sets; the
    // "dark" class added below picks one.
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    ".halvit-starting { background-color: #f4f5f7; color: #1c1f24; }"
                                    ".halvit-starting.dark { background-color: #17191d; color: #e7e9ed; }"
                                    "label.halvit-starting { background-color: transparent; font-size: 15px; font-weight: 600; }"
                                    "spinner.halvit-starting { background-color: transparent; }",
                                    -1, nullptr);
    return provider;
  }();
  // The outer box fills the overlay and covers the content with its background; the inner one
  // keeps label and spinner in the middle.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_halign(box, GTK_ALIGN_FILL);
  gtk_widget_set_valign(box, GTK_ALIGN_FILL);
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_halign(inner, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(inner, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(inner, TRUE);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_widget_set_size_request(spinner, 28, 28);
  GtkWidget* label = gtk_label_new(title.c_str());
  gtk_box_pack_start(GTK_BOX(inner), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(inner), spinner, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), inner, TRUE, TRUE, 0);
  // A provider reaches only the widget it is given to.
  for (GtkWidget* w : {box, label, spinner}) {
    GtkStyleContext* style = gtk_widget_get_style_context(w);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "halvit-starting");
    if (dark) gtk_style_context_add_class(style, "dark");
  }
  impl_->starting = box;
  gtk_overlay_add_overlay(GTK_OVERLAY(impl_->overlay), box);
  gtk_widget_show_all(box);
}

void WebWindow::hideStartingState() { impl_->dropStarting(); }

void WebWindow::hideStartingStateWhenPainted() {
  // Without a window or a starting state there is nothing to wait for, and a second request during
  // a wait changes nothing.
  if (!impl_->window || !impl_->starting || impl_->startingGoesWhenPainted) return;
  impl_->startingGoesWhenPainted = true;
  // The wait is hooked up in the draw handler, so a draw has to be asked for; an idle window might
  // not paint again and the starting state would stay.
  gtk_widget_queue_draw(impl_->window);
}

void WebWindow::holdPainting(bool hold) {
  GdkWindow* native = impl_->window ? gtk_widget_get_window(impl_->window) : nullptr;
  // There is no native window until the widget is realised.
  if (!native) return;
  // GDK counts freezes, so each hold needs its own release before painting resumes.
  if (hold) gdk_window_freeze_updates(native);
  else gdk_window_thaw_updates(native);
}

bool WebWindow::startingStateShown() const { return impl_->starting != nullptr; }

bool WebWindow::painted() const { return impl_->painted; }

// Runs once at most: a callback set after the first paint is not called, and painted() tells
// whether that moment has passed.
void WebWindow::setOnFirstPaint(std::function<void()> callback) { impl_->onFirstPaint = std::move(callback); }

void WebWindow::requestClose() {
  // Goes through the delete event like the title bar's button, so onCloseRequested can still
  // refuse.
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

unsigned long WebWindow::nativeWindowId() const {
  if (!impl_->window) return 0;
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  // On another backend, such as Wayland, there is no X window id, and 0 stands for none.
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

}  // namespace halvit::os
