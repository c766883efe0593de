// The loadable web view module: every WebKitGTK call of the program. Built
// as its own shared object (halvit-web-view.so), linked against WebKitGTK and
// nothing of ours but header-only types (web_view.h).
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "os/web_view.h"

namespace halvit::os {

namespace {

// The data behind the scheme handler, owned by the web context: make allocates it when it
// registers the scheme, serveFolderFile reads it on each request and deleteSchemeFolder frees it.
// It holds its own copy of the host and its own reader, so serving a request needs nothing from
// the view object.
struct SchemeFolder {
  std::string host;
  std::function<FolderFile(std::string_view uriPath)> readFile;
};

// Answers a request with a short plain-text body made from the status line: 404 with "Not Found"
// gives "404 Not Found\n", 14 bytes. A null allowOrigin leaves the cross-origin header out, as is
// done for hosts that are not ours. The stream gets a heap copy of the body with g_free as its
// release function, because WebKit may read it after this function has returned and the local
// string is gone.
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

// Runs for each request to the registered scheme and finishes it exactly once on every path: 404
// for an address that does not parse or has another host, 403 or 404 for a file the reader
// refuses, else 200 with the bytes.
void serveFolderFile(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const SchemeFolder*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  // Compared while uri is still alive, since host points into it; for the same reason the path is
  // copied into a string before the unref.
  const bool ourHost = host && served->host == host;
  // The path as written (still percent-encoded): decoding is folder_files' job.
  const std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  if (!ourHost) return finishWithStatus(request, 404, "Not Found", nullptr);

  const std::string origin = std::string(webkit_uri_scheme_request_get_scheme(request)) + "://" + served->host;
  FolderFile file = served->readFile(path);
  switch (file.error) {
    case FolderFileError::none:
      break;
    case FolderFileError::badPath:
    case FolderFileError::outside:
      return finishWithStatus(request, 403, "Forbidden", origin.c_str());
    // A file that is too large gets the same answer as a missing one, so a page cannot tell these
    // three cases apart.
    case FolderFileError::tooLarge:
    case FolderFileError::notFound:
    case FolderFileError::notAFile:
      return finishWithStatus(request, 404, "Not Found", origin.c_str());
  }
  const gsize size = file.bytes.size();
  // Copies the bytes: the stream may be read after this function returns, when file no longer
  // exists.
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
  // Drops only our references; the request keeps what it still needs to deliver the body.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void deleteSchemeFolder(gpointer data) { delete static_cast<SchemeFolder*>(data); }

// One web view with the context and content manager it was built from. make must succeed before
// the object is used. After that the view may die first, with its window, and the calls that need
// a living view then do nothing because live() is false.
class WebKitView final : public WebView {
 public:
  // Keeps a reference, not a copy: the options must outlive this object, and callbacks are looked
  // up in them at the time of each event.
  explicit WebKitView(const WebWindowOptions& options) : options_(options) {}

  ~WebKitView() override {
    if (view_) {
      // Comes first, so that ending the process and destroying the widget below cannot call back
      // into an object that is being destroyed. Each member is checked because make may have
      // failed half way.
      g_signal_handlers_disconnect_by_data(view_, this);
      // Its web process goes with it rather than whenever it notices.
      if (!destroyed_) webkit_web_view_terminate_web_process(view_);
      // Our reference keeps the view whole if its window went first.
      gtk_widget_destroy(GTK_WIDGET(view_));
      g_object_unref(view_);
    }
    if (content_) {
      g_signal_handlers_disconnect_by_data(content_, this);
      g_object_unref(content_);
    }
    if (context_) g_object_unref(context_);
  }

  bool make(GtkWidget* window, std::function<FolderFile(std::string_view)> readFile, std::string* error);

  void navigate(const std::string& uri) override {
    if (live()) webkit_web_view_load_uri(view_, uri.c_str());
  }
  void loadHtml(const std::string& html, const std::string& baseUri) override {
    if (live()) webkit_web_view_load_html(view_, html.c_str(), baseUri.c_str());
  }
  void reload() override {
    if (live()) webkit_web_view_reload(view_);
  }
  std::string currentUri() const override { return committedUri_; }
  void runScript(const std::string& script) override {
    if (!live()) return;
    // The length is passed, so the script is not measured up to a terminator. The five nulls are
    // the world (the page's main one), source address, cancellable, callback and its data.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  void terminateWebProcess() override {
    if (live()) webkit_web_view_terminate_web_process(view_);
  }
  void setUserScript(const std::string& script) override {
    // Tests content_ rather than live(): the manager is held by our own reference and outlasts the
    // view. Removing all scripts is enough because addUserScript is the one place that adds any;
    // an empty script therefore just clears the old one.
    if (!content_) return;
    webkit_user_content_manager_remove_all_scripts(content_);
    addUserScript(script);
  }

 private:
  bool live() const { return view_ && !destroyed_; }

  // Only sets the flag. view_ stays a valid pointer through our reference, and the destructor
  // still has to release it.
  static void onDestroy(GtkWidget*, gpointer data) { static_cast<WebKitView*>(data)->destroyed_ = true; }

  void addUserScript(const std::string& source) {
    const WebWindowOptions& o = options_;
    if (source.empty() || o.scheme.empty()) return;
    const std::string pattern = o.scheme + "://" + o.host + "/*";
    const char* const allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  static void onResponsive(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (!self->live() || !self->options_.onWebProcessResponsive) return;
    self->options_.onWebProcessResponsive(webkit_web_view_get_is_web_process_responsive(self->view_));
  }

  static void onProgress(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (self->live() && self->options_.onLoadProgress) self->options_.onLoadProgress();
  }

  // Hands on the posted value as JSON, so the string hi arrives with its quotes, as four
  // characters. A value that has no JSON form arrives as empty text. The address given is that of
  // the top-level document, even when a frame inside it posted.
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (!self->options_.onScriptMessage || !self->live()) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* json = value ? jsc_value_to_json(value, 0) : nullptr;
    const std::string text = json ? json : "";
    g_free(json);
    self->options_.onScriptMessage(self->committedUri_, text);
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    // Reported before committedUri_ changes: a callback that asks for the address at the start of
    // a load still gets the old document's.
    if (self->options_.onLoadProgress) self->options_.onLoadProgress();
    if (event == WEBKIT_LOAD_STARTED) self->committedUri_.clear();
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      self->committedUri_ = uri ? uri : "";
    }
    if (event != WEBKIT_LOAD_FINISHED || !self->options_.onLoadFinished) return;
    const char* uri = webkit_web_view_get_uri(view);
    self->options_.onLoadFinished(true, 0, "", uri ? uri : "");
  }

  // Reports the failed address as WebKit passes it, not committedUri_, which is empty while a load
  // is provisional. A missing error is reported as code -1 with empty text.
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    // A load given up for the next one is not a failure of either.
    if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    if (self->options_.onLoadFinished)
      self->options_.onLoadFinished(false, error ? error->code : -1, error ? error->message : "",
                                    uri ? uri : "");
    return FALSE;  // WebKit's own error page
  }

  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (!self->options_.onWebProcessTerminated) return;
    // Every reason other than the first two falls through to "terminated-by-api".
    const char* text = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded-memory-limit"
                                                                             : "terminated-by-api";
    self->options_.onWebProcessTerminated(text);
  }

  const WebWindowOptions& options_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;  // referenced by us as well as by the window
  bool destroyed_ = false;         // the window took the view down with it
  // The address of the document that scripts run in: set when a load
  // commits, cleared while a new load is only provisional (the old document
  // is still shown then).
  std::string committedUri_;
};

// Builds the parts in the order they depend on each other: data manager, context with its scheme,
// content manager, then the view that takes both. On false the object may be partly built; the
// caller deletes it and the destructor releases what exists.
bool WebKitView::make(GtkWidget* window, std::function<FolderFile(std::string_view)> readFile,
                      std::string* error) {
  const WebWindowOptions& o = options_;
  WebKitWebsiteDataManager* data =
      o.dataFolder.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", (o.dataFolder / "data").c_str(),
                                            "base-cache-directory", (o.dataFolder / "cache").c_str(),
                                            nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!o.scheme.empty()) {
    // The context takes over the new SchemeFolder and frees it through deleteSchemeFolder.
    // Registered before the view exists, so the first load can already be served.
    webkit_web_context_register_uri_scheme(context_, o.scheme.c_str(), serveFolderFile,
                                           new SchemeFolder{o.host, std::move(readFile)}, deleteSchemeFolder);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure: the pages get the APIs of a secure context. Local: pages from
    // the web can neither load nor navigate to them.
    webkit_security_manager_register_uri_scheme_as_secure(security, o.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, o.scheme.c_str());
  }

  content_ = webkit_user_content_manager_new();
  addUserScript(o.userScript);
  if (!o.messageHandler.empty()) {
    const std::string signal = "script-message-received::" + o.messageHandler;
    // Connected before the handler is registered, so no message can arrive unheard. The signal's
    // detail is the handler's name: "post" listens to "script-message-received::post".
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(onScriptMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler(content_, o.messageHandler.c_str())) {
      if (error) *error = "cannot register the script message handler";
      return false;
    }
  }

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
  if (!view_) {
    if (error) *error = "cannot create the web view";
    return false;
  }
  // Turns the new widget's floating reference into ours; the window adds its own when the view is
  // put in it.
  g_object_ref_sink(view_);
  // Until the page paints, the view shows this rather than white.
  const GdkRGBA background{((o.background >> 16) & 0xff) / 255.0, ((o.background >> 8) & 0xff) / 255.0,
                           (o.background & 0xff) / 255.0, 1.0};
  // Each colour byte is scaled to 0..1: 0x336699 gives 0.2, 0.4 and 0.6, fully opaque.
  webkit_web_view_set_background_color(view_, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(view_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onTerminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(onResponsive), this);
  g_signal_connect(view_, "notify::estimated-load-progress", G_CALLBACK(onProgress), this);
  gtk_widget_show(GTK_WIDGET(view_));
  // The keys go to the page from the start: otherwise the first Tab only
  // brings them into the view and nothing in the page shows where they are.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return true;
}

// Finds the path of the shared library that holds webkit_web_view_new by asking the dynamic linker
// about that function's address; empty if it cannot tell. Worked out once and kept in a static, so
// the returned pointer stays valid between calls.
const char* engineLibrary() {
  static const std::string path = [] {
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &info) && info.dli_fname;
    return found ? std::string(info.dli_fname) : std::string();
  }();
  return path.c_str();
}

// Returns a view the caller owns, or null with error filled in if error was given. The options
// behind setup must stay alive as long as the view does.
WebView* makeView(const WebViewSetup& setup, std::string* error) {
  if (!setup.window || !setup.options) {
    if (error) *error = "no window for the web view";
    return nullptr;
  }
  auto* view = new WebKitView(*setup.options);
  if (!view->make(static_cast<GtkWidget*>(setup.window), setup.readFile, error)) {
    delete view;
    return nullptr;
  }
  return view;
}

const WebViewModule kModule{&engineLibrary, &makeView};

}  // namespace

}  // namespace halvit::os

// C linkage gives the symbol a plain name that can be looked up at run time, and default
// visibility keeps it exported even when the module is built with hidden symbols. The table
// returned is static: use neither it nor its functions after the module is unloaded.
extern "C" __attribute__((visibility("default"))) const halvit::os::WebViewModule* halvit_web_view_module_2() {
  return &halvit::os::kModule;
}
