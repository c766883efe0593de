/*
 * Describes the secret store module in one constant (override variable, built path if the build
 * gives one, file name, entry name) and hands it to the shared module loader for both the path
 * query and the load.
 */
#include "os/secret_store_loader.h"

#include "os/program_module.h"

namespace halvit::os {

namespace {

constexpr ProgramModule kModule{"HALVIT_SECRET_STORE_MODULE", kSecretStoreModuleFile,
#ifdef HALVIT_SECRET_STORE_MODULE_BUILT
                                HALVIT_SECRET_STORE_MODULE_BUILT,
#else
                                nullptr,
#endif
                                kSecretStoreModuleEntry};

}  // namespace

std::filesystem::path secretStoreModulePath() { return programModulePath(kModule); }

const SecretStoreModule* loadSecretStoreModule(std::string* error) {
  return loadProgramModule<SecretStoreModule>(kModule, error);
}

}  // namespace halvit::os
