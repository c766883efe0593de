/*
 * Checks that the browser engine can start and ends its leftover processes. The check loads the
 * view module, derives the engine's folder from the library that module reports, unless the
 * environment names one, and looks for two executables there. Ending works from /proc: it lists
 * this process's engine children, waits for them to go, and sends stronger signals to those that
 * stay.
 */
#include "os/web_engine.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// This process's children that are the engine's (their names start with
// "WebKit") and still run; an exited child not yet reaped counts as ended.
std::vector<pid_t> runningEngineChildren() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may itself contain spaces or parentheses, so the fields are counted
    // from the last one. In "42 (WebKitWebProces) S 17" the text two characters on is "S 17":
    // state, then parent.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    if (line.compare(open + 1, 6, "WebKit") != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != "Z" && state != "X") pids.push_back(std::stoi(name));
  }
  return pids;
}

bool waitUntilEnded(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!runningEngineChildren().empty()) {
    // Tested after the list, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int endWebEngineProcesses(std::chrono::milliseconds grace) {
  if (waitUntilEnded(grace)) return 0;
  for (const int sig : {SIGTERM, SIGKILL}) {
    // Listed anew for each signal, so children that ended during the last wait are not signalled.
    for (const pid_t pid : runningEngineChildren()) ::kill(pid, sig);
    if (waitUntilEnded(grace)) return 0;
  }
  return static_cast<int>(runningEngineChildren().size());
}

std::filesystem::path webEngineFolder() {
  const char* folder = std::getenv("HALVIT_WEB_ENGINE_DIR");
  // A variable set to nothing counts as unset.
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
    // `loadError` stays untouched here; it is written only when the module itself fails to load.
    if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return true;
  }
  return false;
}

}  // namespace halvit::os
