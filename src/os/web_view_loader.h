#pragma once
// Finds and loads the web view module (web_view.h) on first use: beside the
// executable, as an installation has it, else where the build put it.
// HALVIT_WEB_VIEW_MODULE, when set, names the file to load instead (a
// module built elsewhere, or one that does not load to see the program's
// answer). A module that does not load is tried again at the next call, so
// installing the engine later is noticed; one that loaded stays loaded.
//
// Threads: any.
#include <filesystem>
#include <string>

#include "os/web_view.h"

namespace halvit::os {

// The file the next load tries.
std::filesystem::path webViewModulePath();
// The module, or null with the loader's reason in `error`.
const WebViewModule* loadWebViewModule(std::string* error);

}  // namespace halvit::os
