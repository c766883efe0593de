#include "os/web_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "os/canvas.h"
#include <vector>

#include "os/folder_files.h"
#include "os/gui_loop.h"

namespace halvit::os {

namespace {

struct SchemeFolder {
  std::string host;
  std::filesystem::path folder;
};

void finishWithStatus(WebKitURISchemeRequest* request, int status, const char* reason,
                      const char* allowOrigin) {
  const std::string body = std::to_string(status) + " " + reason + "\n";
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), body.size(), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain");
  if (allowOrigin) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allowOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serveFolderFile(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const SchemeFolder*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  const bool ourHost = host && served->host == host;
  // The path as written (still percent-encoded): decoding is folder_files' job.
  const std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  if (!ourHost) return finishWithStatus(request, 404, "Not Found", nullptr);

  const std::string origin = std::string(webkit_uri_scheme_request_get_scheme(request)) + "://" + served->host;
  FolderFile file = readFolderFile(served->folder, path);
  switch (file.error) {
    case FolderFileError::none:
      break;
    case FolderFileError::badPath:
    case FolderFileError::outside:
      return finishWithStatus(request, 403, "Forbidden", origin.c_str());
    case FolderFileError::tooLarge:
    case FolderFileError::notFound:
    case FolderFileError::notAFile:
      return finishWithStatus(request, 404, "Not Found", origin.c_str());
  }
  const gsize size = file.bytes.size();
  GBytes* bytes = g_bytes_new(file.bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The headers replace the response's own, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file.mimeType.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Fetches of the pages' own files count as cross-origin for a custom scheme.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void deleteSchemeFolder(gpointer data) { delete static_cast<SchemeFolder*>(data); }

}  // namespace

struct WebWindow::Impl {
  WebWindowOptions options;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  GtkWidget* page = nullptr;  // the drawn page, while shown
  DrawnPage drawn;
  bool minimized = false;
  bool maximized = false;
  // The address of the document that scripts run in: set when a load
  // commits, cleared while a new load is only provisional (the old document
  // is still shown then).
  std::string committedUri;

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool close = !self->options.onCloseRequested || self->options.onCloseRequested();
    return close ? FALSE : TRUE;
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    if (self->options.onDestroyed) self->options.onDestroyed();
  }

  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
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
    return FALSE;
  }

  static void onResponsive(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->view || webkit_web_view_get_is_web_process_responsive(self->view)) return;
    if (self->options.onWebProcessUnresponsive) self->options.onWebProcessUnresponsive();
  }

  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    auto canvas = Canvas::create(width, height);
    if (!canvas || !self->drawn.paint) return FALSE;
    self->drawn.paint(*canvas);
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

  static gboolean onPageMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool link = self->drawn.isLink && self->drawn.isLink(event->x, event->y);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), link ? "pointer" : "default");
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
    return FALSE;
  }

  static gboolean onPageRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event->button == 1 && self->drawn.onClick) self->drawn.onClick(event->x, event->y);
    return TRUE;
  }

  static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->page) return FALSE;
    const guint key = event->keyval;
    if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter && key != GDK_KEY_space) return FALSE;
    if (self->drawn.onActivate) self->drawn.onActivate();
    return TRUE;
  }

  void dropView() {
    if (view) {
      g_signal_handlers_disconnect_by_data(view, this);
      gtk_widget_destroy(GTK_WIDGET(view));
      view = nullptr;
    }
    if (content) {
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
      content = nullptr;
    }
    if (context) {
      g_object_unref(context);
      context = nullptr;
    }
    committedUri.clear();
  }

  void dropPage() {
    if (!page) return;
    g_signal_handlers_disconnect_by_data(page, this);
    gtk_widget_destroy(page);
    page = nullptr;
  }

  bool makeView(std::string* error);

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->options.onScriptMessage || !self->view) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* json = value ? jsc_value_to_json(value, 0) : nullptr;
    const std::string text = json ? json : "";
    g_free(json);
    self->options.onScriptMessage(self->committedUri, text);
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->committedUri.clear();
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      self->committedUri = uri ? uri : "";
    }
    if (event != WEBKIT_LOAD_FINISHED || !self->options.onLoadFinished) return;
    const char* uri = webkit_web_view_get_uri(view);
    self->options.onLoadFinished(true, 0, "", uri ? uri : "");
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A load given up for the next one is not a failure of either.
    if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    if (self->options.onLoadFinished)
      self->options.onLoadFinished(false, error ? error->code : -1, error ? error->message : "",
                                   uri ? uri : "");
    return FALSE;  // WebKit's own error page
  }

  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->options.onWebProcessTerminated) return;
    const char* text = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded-memory-limit"
                                                                             : "terminated-by-api";
    self->options.onWebProcessTerminated(text);
  }

  ~Impl() {
    if (content) g_signal_handlers_disconnect_by_data(content, this);
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      if (view) g_signal_handlers_disconnect_by_data(view, this);
      if (page) g_signal_handlers_disconnect_by_data(page, this);
      gtk_widget_destroy(window);
    }
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
  }
};

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebWindow::~WebWindow() = default;

std::unique_ptr<WebWindow> WebWindow::create(WebWindowOptions options, std::string* error) {
  if (!initGui(error)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const WebWindowOptions& o = impl->options;
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), o.width, o.height);
  if (o.placed) gtk_window_move(GTK_WINDOW(impl->window), o.x, o.y);
  if (o.maximized) gtk_window_maximize(GTK_WINDOW(impl->window));
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(Impl::onDelete), impl.get());
  g_signal_connect(impl->window, "destroy", G_CALLBACK(Impl::onDestroy), impl.get());
  g_signal_connect(impl->window, "window-state-event", G_CALLBACK(Impl::onWindowState), impl.get());
  g_signal_connect(impl->window, "configure-event", G_CALLBACK(Impl::onConfigure), impl.get());
  g_signal_connect(impl->window, "key-press-event", G_CALLBACK(Impl::onKey), impl.get());
  gtk_widget_realize(impl->window);
  if (!o.startHidden) gtk_widget_show(impl->window);
  return std::unique_ptr<WebWindow>(new WebWindow(std::move(impl)));
}

bool WebWindow::startWebView(std::string* error) {
  if (!impl_->window) {
    if (error) *error = "the window is gone";
    return false;
  }
  impl_->dropPage();
  impl_->dropView();
  return impl_->makeView(error);
}

bool WebWindow::hasWebView() const { return impl_->view != nullptr; }

void WebWindow::showDrawnPage(DrawnPage page) {
  if (!impl_->window) return;
  impl_->dropView();
  impl_->dropPage();
  impl_->drawn = std::move(page);
  impl_->page = gtk_drawing_area_new();
  gtk_widget_add_events(impl_->page, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  gtk_widget_set_can_focus(impl_->page, TRUE);
  g_signal_connect(impl_->page, "draw", G_CALLBACK(Impl::onDraw), impl_.get());
  g_signal_connect(impl_->page, "motion-notify-event", G_CALLBACK(Impl::onPageMotion), impl_.get());
  g_signal_connect(impl_->page, "button-release-event", G_CALLBACK(Impl::onPageRelease), impl_.get());
  gtk_container_add(GTK_CONTAINER(impl_->window), impl_->page);
  gtk_widget_show(impl_->page);
  gtk_widget_grab_focus(impl_->page);
}

void WebWindow::redrawPage() {
  if (impl_->page) gtk_widget_queue_draw(impl_->page);
}

void WebWindow::terminateWebProcess() {
  if (impl_->view) webkit_web_view_terminate_web_process(impl_->view);
}

WebWindow::Geometry WebWindow::geometry() const {
  Geometry g;
  if (!impl_->window) return g;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(impl_->window), &g.width, &g.height);
  g.maximized = impl_->maximized;
  g.minimized = impl_->minimized;
  return g;
}

int WebWindow::dpi() const {
  const int scale = impl_->window ? gtk_widget_get_scale_factor(impl_->window) : 1;
  return 96 * (scale > 0 ? scale : 1);
}

bool WebWindow::Impl::makeView(std::string* error) {
  const WebWindowOptions& o = options;
  WebKitWebsiteDataManager* data =
      o.dataFolder.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", (o.dataFolder / "data").c_str(),
                                            "base-cache-directory", (o.dataFolder / "cache").c_str(),
                                            nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!o.scheme.empty()) {
    webkit_web_context_register_uri_scheme(context, o.scheme.c_str(), serveFolderFile,
                                           new SchemeFolder{o.host, o.folder}, deleteSchemeFolder);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure: the pages get the APIs of a secure context. Local: pages from
    // the web can neither load nor navigate to them.
    webkit_security_manager_register_uri_scheme_as_secure(security, o.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, o.scheme.c_str());
  }

  content = webkit_user_content_manager_new();
  if (!o.userScript.empty() && !o.scheme.empty()) {
    const std::string pattern = o.scheme + "://" + o.host + "/*";
    const char* const allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(o.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (!o.messageHandler.empty()) {
    const std::string signal = "script-message-received::" + o.messageHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(Impl::onScriptMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler(content,
                                                                     o.messageHandler.c_str())) {
      if (error) *error = "cannot register the script message handler";
      return false;
    }
  }

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  if (!view) {
    if (error) *error = "cannot create the web view";
    return false;
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(Impl::onLoadChanged), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(Impl::onLoadFailed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(Impl::onTerminated), this);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(Impl::onResponsive), this);
  gtk_widget_show(GTK_WIDGET(view));
  return true;
}

void WebWindow::navigate(const std::string& uri) {
  if (impl_->view) webkit_web_view_load_uri(impl_->view, uri.c_str());
}

void WebWindow::loadHtml(const std::string& html, const std::string& baseUri) {
  if (impl_->view) webkit_web_view_load_html(impl_->view, html.c_str(), baseUri.c_str());
}

void WebWindow::reload() {
  if (impl_->view) webkit_web_view_reload(impl_->view);
}

std::string WebWindow::currentUri() const { return impl_->committedUri; }

void WebWindow::runScript(const std::string& script) {
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::show() {
  if (impl_->window) gtk_widget_show(impl_->window);
}

void WebWindow::hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

void WebWindow::resize(int width, int height) {
  if (impl_->window && width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void openInBrowser(const std::string& address) {
  g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);
}

void WebWindow::present() {
  if (!impl_->window) return;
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
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
               nullptr);
}

void WebWindow::requestClose() {
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

unsigned long WebWindow::nativeWindowId() const {
  if (!impl_->window) return 0;
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

}  // namespace halvit::os
