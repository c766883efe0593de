/*
 * Describes the HTTPS module in one constant (override variable, build-time path or null, file
 * name, entry name) that both functions pass to the shared module loader, so path and load agree.
 */
#include "os/https_module_loader.h"

#include "os/program_module.h"

namespace halvit::os {

namespace {

constexpr ProgramModule kModule{"HALVIT_HTTPS_MODULE", kHttpsModuleFile,
#ifdef HALVIT_HTTPS_MODULE_BUILT
                                HALVIT_HTTPS_MODULE_BUILT,
#else
                                nullptr,
#endif
                                kHttpsModuleEntry};

}  // namespace

std::filesystem::path httpsModulePath() { return programModulePath(kModule); }

const HttpsModule* loadHttpsModule(std::string* error) {
  return loadProgramModule<HttpsModule>(kModule, error);
}

}  // namespace halvit::os
