#pragma once
// Whether the browser engine can run here. The WebKitGTK library is linked
// in, but its web and network processes are separate programs installed in
// the engine's own folder; without them no web view can show a page.
#include <filesystem>

namespace halvit::os {

// The folder the engine starts its processes from; HALVIT_WEB_ENGINE_DIR,
// when set, names another one to check (an unpacked engine, or a folder
// without it to see the program's answer).
std::filesystem::path webEngineFolder();
// True when a process the engine needs is not an executable file there.
bool webEngineMissing();

}  // namespace halvit::os
