#pragma once
// Whether the browser engine can run here: the web view module loads (it
// brings WebKitGTK's libraries, web_view_loader.h), and the engine's web and
// network processes, separate programs installed in the engine's own
// folder, are there; without them no web view can show a page.
#include <chrono>
#include <filesystem>
#include <string>

namespace halvit::os {

// The folder the engine starts its processes from; HALVIT_WEB_ENGINE_DIR,
// when set, names another one to check (an unpacked engine, or a folder
// without it to see the program's answer).
std::filesystem::path webEngineFolder();
// True when the module does not load (its reason in `loadError`, when given)
// or a process the engine needs is not an executable file there.
bool webEngineMissing(std::string* loadError = nullptr);

// Ends the engine's processes this process started, once its views are gone:
// they get `grace` to notice and end on their own, then are asked to end
// (SIGTERM) and, after another `grace`, killed. Without this they may outlive
// the program by seconds. Returns how many were still running at the end
// (0 unless even a kill did not take within the grace).
int endWebEngineProcesses(std::chrono::milliseconds grace);

}  // namespace halvit::os
