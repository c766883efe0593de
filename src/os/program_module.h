#pragma once
// Loading a module of the program (a shared object that holds the code that
// needs a large library, so that library is mapped only once it is used).
// A module is looked for beside the executable, as an installation has it,
// else where the build put it; an environment variable, when set, names the
// file to load instead (a module built elsewhere, or one that does not load
// to see the program's answer). A module that does not load is tried again
// at the next call, so installing its library later is noticed; one that
// loaded stays loaded.
//
// Threads: any.
#include <filesystem>
#include <string>

namespace halvit::os {

struct ProgramModule {
  const char* variable;  // names another file when set and not empty
  const char* file;      // the file's name beside the executable
  const char* built;     // where the build put it; null when unknown
  const char* entry;     // extern "C" const Table* <entry>(): the module's table
};

// The file the next load of `module` tries.
std::filesystem::path programModulePath(const ProgramModule& module);
// The module's entry function, or null with the loader's reason in `error`.
void* loadProgramModuleEntry(const ProgramModule& module, std::string* error);

// The table the module's entry returns, or null with the loader's reason in `error`.
template <class Table>
const Table* loadProgramModule(const ProgramModule& module, std::string* error) {
  using Entry = const Table* (*)();
  const auto entry = reinterpret_cast<Entry>(loadProgramModuleEntry(module, error));
  return entry ? entry() : nullptr;
}

}  // namespace halvit::os
