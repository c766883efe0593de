#pragma once
// Finds and loads the media module (media_io.h) on first use, as every
// module of the program is (program_module.h); HALVIT_MEDIA_IO_MODULE, when
// set, names the file to load instead.
//
// Threads: any.
#include <filesystem>
#include <string>

#include "os/media_io.h"

namespace halvit::os {

// The file the next load tries.
std::filesystem::path mediaIoModulePath();
// The module, or null with the loader's reason in `error`.
const MediaIoModule* loadMediaIoModule(std::string* error);

}  // namespace halvit::os
