#pragma once
// The web view inside a WebWindow, made by a module of its own
// (webkit/webkit_view.cc) that the program loads when it first needs a view
// (web_view_loader.h): WebKitGTK and what it brings (JavaScriptCore,
// GStreamer, libsoup) are then mapped only by the windowed program.
//
// Both the program and the module compile this header; the module holds no
// state of ours and is given what it needs here. A change to anything the
// two share (this header, WebWindowOptions, FolderFile) renames the entry.
//
// Threads: everything, callbacks included, on the GUI thread (gui_loop.h).
#include <functional>
#include <string>
#include <string_view>

#include "os/folder_files.h"
#include "os/web_window.h"

namespace halvit::os {

struct WebViewSetup {
  // The GtkWindow the view fills.
  void* window = nullptr;
  // Scheme, host, data folder, user script, message handler and the load,
  // message and process callbacks; they outlive the view.
  const WebWindowOptions* options = nullptr;
  // The file of the options' folder a request path names.
  std::function<FolderFile(std::string_view uriPath)> readFile;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void navigate(const std::string& uri) = 0;
  virtual void loadHtml(const std::string& html, const std::string& baseUri) = 0;
  virtual void reload() = 0;
  // WebWindow::currentUri.
  virtual std::string currentUri() const = 0;
  virtual void runScript(const std::string& script) = 0;
  virtual void terminateWebProcess() = 0;
  virtual void setUserScript(const std::string& script) = 0;
};

// What the module's entry returns.
struct WebViewModule {
  // The engine's library file as loaded (its helper programs are installed
  // in a folder beside it).
  const char* (*engineLibrary)();
  // A fresh view, shown in setup.window; null with `error` when none can be made.
  WebView* (*makeView)(const WebViewSetup& setup, std::string* error);
};

// The module's file name, beside the executable.
inline constexpr char kWebViewModuleFile[] = "halvit-web-view.so";
// extern "C" const WebViewModule* <kWebViewModuleEntry>();
inline constexpr char kWebViewModuleEntry[] = "halvit_web_view_module_2";

}  // namespace halvit::os
