/*
 * Binds the program's general module loader to the web view: one constant describes the module,
 * and both functions pass it on.
 */
#include "os/web_view_loader.h"

#include "os/program_module.h"

namespace halvit::os {

namespace {

// The third field is null unless the build defines a path.
constexpr ProgramModule kModule{"HALVIT_WEB_VIEW_MODULE", kWebViewModuleFile,
#ifdef HALVIT_WEB_VIEW_MODULE_BUILT
                                HALVIT_WEB_VIEW_MODULE_BUILT,
#else
                                nullptr,
#endif
                                kWebViewModuleEntry};

}  // namespace

std::filesystem::path webViewModulePath() { return programModulePath(kModule); }

const WebViewModule* loadWebViewModule(std::string* error) {
  return loadProgramModule<WebViewModule>(kModule, error);
}

}  // namespace halvit::os
