#pragma once
// Finds and loads the HTTPS module (https_module.h) on first use, as every
// module of the program is (program_module.h); HALVIT_HTTPS_MODULE, when set,
// names the file to load instead.
//
// Threads: any.
#include <filesystem>
#include <string>

#include "os/https_module.h"

namespace halvit::os {

// The file the next load tries.
std::filesystem::path httpsModulePath();
// The module, or null with the loader's reason in `error`.
const HttpsModule* loadHttpsModule(std::string* error);

}  // namespace halvit::os
