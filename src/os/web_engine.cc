#include "os/web_engine.h"

#include <dlfcn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace halvit::os {

namespace {

// The engine keeps its processes in a folder beside its library
// ("<libdir>/webkit2gtk-4.1").
std::filesystem::path installedFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &info) && info.dli_fname)
    return std::filesystem::path(info.dli_fname).parent_path() / "webkit2gtk-4.1";
  return "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1";
}

}  // namespace

std::filesystem::path webEngineFolder() {
  const char* folder = std::getenv("HALVIT_WEB_ENGINE_DIR");
  return folder && *folder ? std::filesystem::path(folder) : installedFolder();
}

bool webEngineMissing() {
  const std::filesystem::path folder = webEngineFolder();
  for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    std::error_code ec;
    const auto path = folder / name;
    if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return true;
  }
  return false;
}

}  // namespace halvit::os
