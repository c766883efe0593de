#pragma once
// Finds and loads the web view module (web_view.h) on first use, as every
// module of the program is (program_module.h); HALVIT_WEB_VIEW_MODULE, when
// set, names the file to load instead.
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
