/*
 * Describes the media module once, in a constant that both the path query and the load use, so
 * they work from the same names.
 */
#include "os/media_io_loader.h"

#include "os/program_module.h"

namespace halvit::os {

namespace {

constexpr ProgramModule kModule{"HALVIT_MEDIA_IO_MODULE", kMediaIoModuleFile,
#ifdef HALVIT_MEDIA_IO_MODULE_BUILT
                                HALVIT_MEDIA_IO_MODULE_BUILT,
#else
                                nullptr,
#endif
                                kMediaIoModuleEntry};

}  // namespace

std::filesystem::path mediaIoModulePath() { return programModulePath(kModule); }

const MediaIoModule* loadMediaIoModule(std::string* error) {
  // The type must match what the entry returns; the compiler cannot check a symbol found by name.
  return loadProgramModule<MediaIoModule>(kModule, error);
}

}  // namespace halvit::os
