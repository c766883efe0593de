#pragma once
// The command line as every mode reads it: flags anywhere, a value option
// taking the next argument (first occurrence wins), host[:port] texts, and
// the console the command-line modes print to.
#include <optional>
#include <string>

#include "diagnostics/printable_text.h"  // quotedArgument, echoedArgument
#include "wall/host_key.h"              // readWallAddress

namespace halvit {

// Any argument after the program name equals `name` exactly.
bool hasArg(int argc, char** argv, const char* name);
// An argument that begins with "--" names an option: it is never a value.
bool isOptionName(const char* arg);
// The argument after the first `name`; `fallback` when absent, or when `name`
// is the last argument or followed by another option.
std::string argValue(int argc, char** argv, const char* name, const std::string& fallback);

// `text` read as a typed address (readWallAddress): when it names a host,
// `host` becomes it and `port` changes only when the text carries one;
// otherwise both stay and what is wrong is returned.
std::string applyHostArg(const std::string& text, std::string& host, int& port);

// The standard decimal conversion (leading blanks and a sign allowed, stops
// at the first non-digit); nothing when the text does not begin with a
// number or lies outside the int range.
std::optional<int> parseIntOption(const std::string& text);

// The whole text is one decimal integer (leading blanks and a sign allowed,
// nothing after the digits); nothing otherwise or outside the int range.
std::optional<int> parseWholeIntOption(const std::string& text);

// The first argument names a command-line mode, or "--console" is given.
bool consoleWanted(int argc, char** argv);
// Output of the command-line modes goes out line by line, also into pipes,
// so status lines are seen as they are printed. A process started from a
// terminal already has its console; none is ever created here.
void prepareConsole();
// Set only when this process had to create its own console.
bool consoleAllocated();
void waitForEnterIfConsoleAllocated();

}  // namespace halvit
