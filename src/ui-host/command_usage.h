#pragma once
// What the program and each command-line mode accept, their usage texts, and
// the answers given before any mode or the window runs: a help request, the
// version, and arguments that nothing takes.
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvit {

// Usage errors end every mode and the window with this code (EX_USAGE).
inline constexpr int kUsageExitCode = 64;

struct OptionSpec {
  const char* name;
  bool takesValue;
};

// What is wrong with the arguments from index `first` on, or empty: one that
// no option names, a value option with nothing after it or another option
// after it, an option given twice.
std::string argumentProblem(int argc, char** argv, int first, std::span<const OptionSpec> options);

// "--help" or "-h" from index `first` on, except as the value of one of
// `options` that takes one (a value may begin with one "-": "--label -h").
bool helpAsked(int argc, char** argv, int first, std::span<const OptionSpec> options = {});

std::span<const OptionSpec> streamOptionSpecs();
std::span<const OptionSpec> encodeTestOptionSpecs();
// Of one video verb ("probe", "play", "transcode"); empty for any other.
std::span<const OptionSpec> videoOptionSpecs(const std::string& verb);

// A video verb's arguments (those after "video <verb>"), sorted: its
// operands (the file, and for transcode the output) and its options with
// their values. "--" ends the options: everything after it is an operand,
// even a name that begins with "-". Before it, an argument that begins with
// "--", or is "-h", is an option.
struct VideoArguments {
  std::vector<std::string> operands;
  // argv[0], "video", the verb, then the options: the shape argValue,
  // hasArg and argumentProblem (from index 3) read.
  std::vector<std::string> options;
  std::vector<char*> optionArgv();  // pointers into `options`
};
VideoArguments splitVideoArguments(int argc, char** argv);

const char* programUsage();
const char* streamUsage();
const char* discoverUsage();
const char* videoUsage();
const char* encodeTestUsage();

// Prints `problem` and then `usage` to standard error; returns kUsageExitCode.
int usageError(const std::string& problem, const char* usage);

// The answer when the process should end before any mode or the window
// runs: the usage on standard output for a help request (0), the version
// (0), or the problem and the usage on standard error for arguments no mode
// takes (kUsageExitCode). Nothing when the program goes on.
std::optional<int> answerCommandLine(int argc, char** argv);

}  // namespace halvit
