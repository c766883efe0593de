#pragma once
// Finds and loads the secret store module (secret_store.h) on first use, as
// every module of the program is (program_module.h);
// HALVIT_SECRET_STORE_MODULE, when set, names the file to load instead.
//
// Threads: any.
#include <filesystem>
#include <string>

#include "os/secret_store.h"

namespace halvit::os {

// The file the next load tries.
std::filesystem::path secretStoreModulePath();
// The module, or null with the loader's reason in `error`.
const SecretStoreModule* loadSecretStoreModule(std::string* error);

}  // namespace halvit::os
