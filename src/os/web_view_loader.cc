#include "os/web_view_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "os/environment.h"

namespace halvit::os {

std::filesystem::path webViewModulePath() {
  if (const char* named = std::getenv("HALVIT_WEB_VIEW_MODULE"); named && *named) return named;
  std::error_code ec;
  const std::filesystem::path beside = executablePath().parent_path() / kWebViewModuleFile;
  if (std::filesystem::is_regular_file(beside, ec)) return beside;
#ifdef HALVIT_WEB_VIEW_MODULE_BUILT
  return HALVIT_WEB_VIEW_MODULE_BUILT;
#else
  return beside;
#endif
}

const WebViewModule* loadWebViewModule(std::string* error) {
  static std::mutex mutex;
  // By file: a test may name another one after the first has loaded.
  static std::map<std::filesystem::path, const WebViewModule*> loaded;
  const std::filesystem::path path = webViewModulePath();
  std::lock_guard lock(mutex);
  if (const auto it = loaded.find(path); it != loaded.end()) return it->second;
  // Never unloaded: its views and the GLib types it registers live on.
  // Lazy: the engine's own libraries bind their calls as they are first made,
  // as they did when linked in; the module itself is bound now (-z now), so
  // an engine without a function it calls does not load.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    if (error) *error = text ? text : path.string() + ": cannot be loaded";
    return nullptr;
  }
  using Entry = const WebViewModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWebViewModuleEntry));
  const WebViewModule* module = entry ? entry() : nullptr;
  if (!module) {
    const char* text = ::dlerror();
    if (error) *error = text ? text : path.string() + ": no " + kWebViewModuleEntry;
    ::dlclose(handle);
    return nullptr;
  }
  loaded.emplace(path, module);
  return module;
}

}  // namespace halvit::os
