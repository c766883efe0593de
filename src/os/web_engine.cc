#include "os/web_engine.h"

#include <unistd.h>

#include <cstdlib>

#include "os/web_view_loader.h"

#ifndef HALVIT_WEB_ENGINE_LIBDIR
#define HALVIT_WEB_ENGINE_LIBDIR "/usr/lib/x86_64-linux-gnu"
#endif

namespace halvit::os {

namespace {

// The engine keeps its processes in a folder beside its library
// ("<libdir>/webkit2gtk-4.1").
std::filesystem::path installedFolder() {
  std::string ignored;
  if (const WebViewModule* module = loadWebViewModule(&ignored)) {
    const std::filesystem::path library = module->engineLibrary();
    if (!library.empty()) return library.parent_path() / "webkit2gtk-4.1";
  }
  return std::filesystem::path(HALVIT_WEB_ENGINE_LIBDIR) / "webkit2gtk-4.1";
}

}  // namespace

std::filesystem::path webEngineFolder() {
  const char* folder = std::getenv("HALVIT_WEB_ENGINE_DIR");
  return folder && *folder ? std::filesystem::path(folder) : installedFolder();
}

bool webEngineMissing(std::string* loadError) {
  std::string error;
  if (!loadWebViewModule(&error)) {
    if (loadError) *loadError = error;
    return true;
  }
  const std::filesystem::path folder = webEngineFolder();
  for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    std::error_code ec;
    const auto path = folder / name;
    if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return true;
  }
  return false;
}

}  // namespace halvit::os
