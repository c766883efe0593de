#include "os/program_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "os/environment.h"

namespace halvit::os {

std::filesystem::path programModulePath(const ProgramModule& module) {
  if (const char* named = std::getenv(module.variable); named && *named) return named;
  std::error_code ec;
  const std::filesystem::path beside = executablePath().parent_path() / module.file;
  if (std::filesystem::is_regular_file(beside, ec) || !module.built) return beside;
  return module.built;
}

void* loadProgramModuleEntry(const ProgramModule& module, std::string* error) {
  static std::mutex mutex;
  // By file and entry: a test may name another file after the first has loaded.
  static std::map<std::pair<std::filesystem::path, std::string>, void*> loaded;
  const std::filesystem::path path = programModulePath(module);
  std::lock_guard lock(mutex);
  const auto key = std::make_pair(path, std::string(module.entry));
  if (const auto it = loaded.find(key); it != loaded.end()) return it->second;
  // Never unloaded: what a module made (views, GLib types, codec threads) may
  // outlive its caller. Lazy: its libraries bind their calls as they are first
  // made, as they did when linked in; the module itself is bound now (-z now),
  // so a library without a function it calls does not load.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    if (error) *error = text ? text : path.string() + ": cannot be loaded";
    return nullptr;
  }
  void* entry = ::dlsym(handle, module.entry);
  if (!entry) {
    const char* text = ::dlerror();
    if (error) *error = text ? text : path.string() + ": no " + module.entry;
    ::dlclose(handle);
    return nullptr;
  }
  loaded.emplace(key, entry);
  return entry;
}

}  // namespace halvit::os
