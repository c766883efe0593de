/*
 * Settles, before a mode or the window starts, whether the command line can be answered on the
 * spot with a usage text, the version or an error. answerCommandLine chooses by the first
 * argument. It then looks for a help request, checks the arguments against that mode's option
 * table, and for modes with values reads those too. A returned number is the exit code, and an
 * empty optional lets the program go on. Video arguments are first split into operands and
 * options, so that the same table checks can run on the options alone.
 */
#include "ui-host/command_usage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "ui-host/command_line.h"
#include "ui-host/encode_test_mode.h"
#include "ui-host/process_entry.h"
#include "ui-host/stream_mode.h"
#include "ui-host/video_mode.h"

namespace halvit {

namespace {

// These tables tell the checks which options exist and which of them take the next argument. With
// a wrong `takesValue`, a value would be judged as an argument of its own and refused. A new
// option needs an entry here as well as a line in the usage text.
constexpr OptionSpec kWindowOptions[] = {{"--host", true}, {"--console", false}};
constexpr OptionSpec kDiscoverOptions[] = {{"--console", false}};
constexpr OptionSpec kStreamOptions[] = {
    {"--signal", true},     {"--output", true},    {"--fps", true},   {"--no-cursor", false},
    {"--no-audio", false},  {"--label", true},     {"--stun", true},  {"--file", true},
    {"--live", false},      {"--codec", true},     {"--console", false}};
constexpr OptionSpec kEncodeTestOptions[] = {{"--codec", true},   {"--encoder", true},
                                             {"--seconds", true}, {"--size", true},
                                             {"--dump", true},    {"--console", false}};
constexpr OptionSpec kProbeOptions[] = {{"--console", false}};
constexpr OptionSpec kTranscodeOptions[] = {{"--codec", true}, {"--console", false}};
constexpr OptionSpec kPlayOptions[] = {{"--seconds", true},     {"--drop", true},
                                       {"--live", false},       {"--no-decode", false},
                                       {"--audio-idle", false}, {"--console", false}};

constexpr const char* kProgramUsage =
    "usage: halvit-source-client [--host host[:port]]   open the window (wall at host, port 8443)\n"
    "       halvit-source-client stream [options]      stream a display or a video file\n"
    "       halvit-source-client discover              list the walls on the local network\n"
    "       halvit-source-client video probe|play|transcode <file> [options]\n"
    "       halvit-source-client encode-test [options] test an encoder\n"
    "       halvit-source-client --help | --version\n"
    "A mode's options: halvit-source-client <mode> --help\n";

constexpr const char* kStreamUsage =
    "usage: halvit-source-client stream [options]\n"
    "Streams a display with the system's sound, or one video file, to a signaling\n"
    "endpoint until Ctrl+C or the wall stops it.\n"
    "  --signal host[:port][/path]  signaling endpoint (default 127.0.0.1:8080, path\n"
    "                        /signal); ws:// (the default) or wss:// (TLS) may lead the\n"
    "                        host; an IPv6 address takes brackets: [::1]:8080\n"
    "  --output N            display index, 0 or more (default 0)\n"
    "  --fps N               capture rate, 1 to 240 (default 30)\n"
    "  --no-cursor           leave the mouse cursor out\n"
    "  --no-audio            send no sound (with --file: not the file's sound either)\n"
    "  --label text          client and stream label (default Feedlink)\n"
    "  --stun url            ICE server (default stun:stun.l.google.com:19302)\n"
    "  --file path           stream this video file instead of a display\n"
    "  --live                with --file: decode and encode even when the file could go as it is\n"
    "  --codec name          with --file, encoded live: the codec (vp8, vp9, av1, h264)\n"
    "Exit codes: 0 stopped by Ctrl+C or by the wall; 2 the stream did not start, or the\n"
    "wall ended it with an error; 3 the capture or the file is unusable; 64 usage error.\n";

constexpr const char* kDiscoverUsage =
    "usage: halvit-source-client discover\n"
    "Looks for walls on the local network (2 s) and prints each with its address and trust.\n"
    "Exit codes: 0 a wall answered; 1 none did; 64 usage error.\n";

// The first line is the mode's own usage line.
constexpr const char* kVideoUsage =
    "usage: halvit-source-client video probe|play|transcode [options] [--] <file> [out]\n"
    "  --                          ends the options: a file named like one may follow\n"
    "  probe <file>                what the program makes of the file\n"
    "  transcode <file> [out]      re-encode into a file that streams as it is\n"
    "                              (default out: <file without extension>.halvit.mp4)\n"
    "    --codec h264|av1          the codec of the output (default h264)\n"
    "  play <file>                 play through the file capture and the passthrough encoder\n"
    "    --seconds N               how long, 1 or more seconds (default 8)\n"
    "    --drop N                  sequence number of one access unit kept from the encoder\n"
    "                              (default -1: none)\n"
    "    --live                    decode and encode even when the file could go as it is\n"
    "    --no-decode               skip the AV1 decode check\n"
    "    --audio-idle              start the file's sound but never read it\n"
    "Exit codes: 0 success (probe: also a file that streams only re-encoded); 1 the file\n"
    "cannot be streamed, or the transcode failed or its output does not stream as it is;\n"
    "3 play: the file capture did not open or start; 64 usage error.\n";

constexpr const char* kEncodeTestUsage =
    "usage: halvit-source-client encode-test [--codec AV1|VP9|VP8|H264]\n"
    "           [--encoder auto|software|<encoder device id>] [--seconds <1..3600>]\n"
    "           [--size <width>x<height>] [--dump <frames>]\n"
    "Encodes synthetic frames at 30 fps and checks that the output decodes.\n"
    "  --codec     the codec to test (default AV1)\n"
    "  --encoder   the encoder to use (default auto)\n"
    "  --seconds   test length, 0 to 3600; 0 runs 1 s (default 3)\n"
    "  --size      frame size, each side up to 8192; below 16 is raised to 16, odd\n"
    "              sides lose 1 (default 1920x1080)\n"
    "  --dump      how many of the first encoded frames to print (default 0)\n"
    "Exit codes: 0 passed on a hardware encoder; 2 passed in software; 1 the output\n"
    "failed the checks; 3 the codec cannot be encoded here; 64 usage error.\n";

// The whole argument must equal the name, so "--fps=30" finds nothing and is later reported as an
// unknown option. The result points into the caller's table, not into a copy.
const OptionSpec* findOption(const char* arg, std::span<const OptionSpec> options) {
  const auto it = std::find_if(options.begin(), options.end(), [arg](const OptionSpec& o) {
    return std::strcmp(arg, o.name) == 0;
  });
  return it == options.end() ? nullptr : &*it;
}

// The bare word "help" is not accepted here, since it could be a file name or a value;
// answerCommandLine takes it as the first argument.
bool isHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// Returns the exit code of a fulfilled request, so that callers can print and return in one step.
int printUsage(const char* usage) {
  std::fputs(usage, stdout);
  std::fflush(stdout);
  return 0;
}

// A mode's help, or what is wrong with its arguments.
std::optional<int> answerMode(int argc, char** argv, const char* usage, int first,
                              std::span<const OptionSpec> options) {
  // Help is looked for before anything is checked, so "stream --bogus --help" prints the usage
  // instead of complaining about "--bogus".
  if (helpAsked(argc, argv, 2, options)) return printUsage(usage);
  if (const std::string problem = argumentProblem(argc, argv, first, options); !problem.empty())
    return usageError(problem, usage);
  return std::nullopt;
}

// The order of the checks decides which problem is named when there are several: the verb, then
// the options, then the number of files, and last the values. Each check relies on the ones before
// it, so the value check sees a known verb, well-formed options and at least one named file.
std::optional<int> answerVideo(int argc, char** argv) {
  if (argc > 2 && isHelp(argv[2])) return printUsage(kVideoUsage);
  VideoArguments split = splitVideoArguments(argc, argv);
  // These pointers lead into the strings of `split`, which must therefore stay alive and unchanged
  // while `options` is in use.
  std::vector<char*> options = split.optionArgv();
  const int count = static_cast<int>(options.size());
  const std::string verb = argc > 2 ? argv[2] : "";
  // Index 3 is the first place after the verb. Help is answered even when the verb is unknown,
  // because an empty table still lets "--help" be found.
  if (helpAsked(count, options.data(), 3, videoOptionSpecs(verb))) return printUsage(kVideoUsage);
  // A verb and a file, or nothing starts.
  if (verb.empty()) return usageError("video needs a verb: probe, play or transcode", kVideoUsage);
  // An empty table stands for an unknown verb. This works because each known verb has at least
  // "--console" in its table; a verb without options would be refused here.
  if (videoOptionSpecs(verb).empty())
    return usageError("unknown video verb " + quotedArgument(verb, '\''), kVideoUsage);
  // An unknown option first: what follows it may have been meant as its value.
  if (const std::optional<int> answer =
          answerMode(count, options.data(), kVideoUsage, 3, videoOptionSpecs(verb)))
    return answer;
  if (split.operands.empty()) return usageError("video " + verb + " needs a file", kVideoUsage);
  // An empty operand comes from a quoted "" on the command line, for instance from a script
  // variable that was not set. It counts as an operand, so the check above does not catch it.
  if (std::any_of(split.operands.begin(), split.operands.end(), [](const std::string& o) { return o.empty(); }))
    return usageError("video " + verb + " needs a file: \"\" names none", kVideoUsage);
  // Transcode may name an output after its input. `operands[most]` is then the first one too many:
  // "probe a b" has a limit of 1, and the message names "b".
  const std::size_t most = verb == "transcode" ? 2 : 1;
  if (split.operands.size() > most)
    return usageError("unexpected argument: " + quotedArgument(split.operands[most]), kVideoUsage);
  if (const std::string problem = videoValueProblem(count, options.data(), split.operands); !problem.empty())
    return usageError(problem, kVideoUsage);
  return std::nullopt;
}

}  // namespace

std::vector<char*> VideoArguments::optionArgv() {
  // Unlike the argv of main, this list has no null pointer after its last entry, so readers must
  // go by its size.
  std::vector<char*> argv;
  for (std::string& option : options) argv.push_back(option.data());
  return argv;
}

// "video play --drop -1 clip.mp4" gives the options program, "video", "play", "--drop", "-1" and
// the operand "clip.mp4". Nothing is refused here: unknown options are kept among the options, for
// argumentProblem to report.
VideoArguments splitVideoArguments(int argc, char** argv) {
  VideoArguments split;
  // The program name, "video" and the verb keep their places, as far as they were given, so that
  // index 3 means the same in both argument lists.
  for (int i = 0; i < std::min(argc, 3); ++i) split.options.emplace_back(argv[i]);
  // The verb's table is needed to tell a value from a file: "--seconds 5" belongs together, while
  // the word after "--live" is an operand.
  const std::span<const OptionSpec> specs = videoOptionSpecs(argc > 2 ? argv[2] : "");
  bool ended = false;
  for (int i = 3; i < argc; ++i) {
    // This test comes first, so a second "--" is an operand like everything else after the first.
    if (ended) {
      split.operands.emplace_back(argv[i]);
    } else if (std::strcmp(argv[i], "--") == 0) {
      // The separator itself goes into neither list; argumentProblem would otherwise report it as
      // an unknown option.
      ended = true;
    } else if (isOptionName(argv[i]) || isHelp(argv[i])) {
      split.options.emplace_back(argv[i]);
      const OptionSpec* option = findOption(argv[i], specs);
      // Its value, which may begin with one "-" ("--drop -1").
      if (option && option->takesValue && i + 1 < argc && !isOptionName(argv[i + 1]))
        split.options.emplace_back(argv[++i]);
    } else {
      // A word with a single leading "-" also ends up here, unless it is "-h" or the value of an
      // option, so a file named "-clip.mp4" is accepted without "--".
      split.operands.emplace_back(argv[i]);
    }
  }
  return split;
}

// Walks the arguments from left to right and reports the first problem, so the message names the
// leftmost mistake.
std::string argumentProblem(int argc, char** argv, int first, std::span<const OptionSpec> options) {
  std::set<std::string> seen;
  for (int i = first; i < argc; ++i) {
    // An empty argument has the terminating zero as its first character, not "-", so it is
    // reported as an unexpected argument.
    const OptionSpec* option = findOption(argv[i], options);
    // A word is no option, and the mode takes none.
    if (!option && argv[i][0] != '-') return "unexpected argument: " + quotedArgument(argv[i]);
    if (!option) return "unknown option: " + echoedArgument(argv[i]);
    // insert reports false in `second` when the name is already in the set: "--fps 30 --fps 60"
    // fails at the second "--fps". Without this the second value would be dropped silently,
    // because argValue takes the first.
    if (!seen.insert(option->name).second)
      return std::string(option->name) + " is given more than once";
    if (!option->takesValue) continue;
    // A value may begin with one "-" (a negative number), never with "--".
    if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0)
      return std::string(option->name) + " needs a value";
    // Steps over the value, so that the "-1" of "--drop -1" is not looked up as an option.
    ++i;
  }
  return {};
}

// Values must be skipped by the same rule as in argumentProblem. "--label -h" sets a label and
// asks for no help, while in "--label --help" the second word cannot be a value and is found as a
// help request on the next step.
bool helpAsked(int argc, char** argv, int first, std::span<const OptionSpec> options) {
  for (int i = first; i < argc; ++i) {
    if (isHelp(argv[i])) return true;
    const OptionSpec* option = findOption(argv[i], options);
    if (option && option->takesValue && i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) ++i;
  }
  return false;
}

// The spans refer to constant tables that live as long as the program, so callers may keep them.
std::span<const OptionSpec> streamOptionSpecs() { return kStreamOptions; }
std::span<const OptionSpec> encodeTestOptionSpecs() { return kEncodeTestOptions; }
std::span<const OptionSpec> videoOptionSpecs(const std::string& verb) {
  if (verb == "probe") return kProbeOptions;
  if (verb == "transcode") return kTranscodeOptions;
  if (verb == "play") return kPlayOptions;
  return {};
}

const char* programUsage() { return kProgramUsage; }
const char* streamUsage() { return kStreamUsage; }
const char* discoverUsage() { return kDiscoverUsage; }
const char* videoUsage() { return kVideoUsage; }
const char* encodeTestUsage() { return kEncodeTestUsage; }

// The problem may hold text typed by the user, so it is passed as an argument and not as the
// format, where a "%" would be interpreted.
int usageError(const std::string& problem, const char* usage) {
  std::fprintf(stderr, "%s\n%s", problem.c_str(), usage);
  return kUsageExitCode;
}

std::optional<int> answerCommandLine(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string first = argv[1];
  if (first == "help" || isHelp(argv[1])) return printUsage(kProgramUsage);
  if (first == "--version") {
    std::printf("%s\n", bannerLine().c_str());
    return 0;
  }
  // Every value a mode takes is read here too, so a mistyped one is said
  // before any log or service starts, as an unknown option is.
  if (first == "stream") {
    // The first step checks the shape of the arguments, and the reader after it their values. The
    // options read here are dropped; what counts is whether reading them fails.
    if (const std::optional<int> answer = answerMode(argc, argv, kStreamUsage, 2, kStreamOptions)) return answer;
    HeadlessOptions options;
    std::string problem;
    if (!readHeadlessOptions(argc, argv, options, problem)) return usageError(problem, kStreamUsage);
    return std::nullopt;
  }
  // "--console" takes no value, so there is nothing left to read once the shape is right.
  if (first == "discover") return answerMode(argc, argv, kDiscoverUsage, 2, kDiscoverOptions);
  if (first == "encode-test") {
    if (const std::optional<int> answer = answerMode(argc, argv, kEncodeTestUsage, 2, kEncodeTestOptions))
      return answer;
    EncodeTestOptions options;
    std::string problem;
    // runEncodeTest reads the same options again with the same function, so both places agree on
    // what is valid.
    if (!readEncodeTestOptions(argc, argv, options, problem)) return usageError(problem, kEncodeTestUsage);
    return std::nullopt;
  }
  if (first == "video") return answerVideo(argc, argv);
  // The window: a misspelt mode must not open it.
  if (helpAsked(argc, argv, 1, kWindowOptions)) return printUsage(kProgramUsage);
  // This comes before the option check, so that "steam" is called an unknown mode and not an
  // unexpected argument. An empty first argument ends here too.
  if (!first.starts_with("-"))
    return usageError("unknown mode: " + echoedArgument(first), kProgramUsage);
  if (const std::string problem = argumentProblem(argc, argv, 1, kWindowOptions); !problem.empty())
    return usageError(problem, kProgramUsage);
  // argumentProblem has already made sure that a value follows "--host", so the empty fallback
  // below is not reached.
  if (hasArg(argc, argv, "--host")) {
    // The wall's address as a browser bar shows it is taken: a scheme and a
    // path around host[:port] are set aside, the rest must be an address.
    const std::string text = argValue(argc, argv, "--host", "");
    // Both variables are scratch space: the address is read for its problem alone, and neither the
    // host nor the port leaves this block.
    std::string host;
    int port = 0;
    if (const std::string problem = applyHostArg(text, host, port); !problem.empty())
      return usageError("invalid value for --host: " + quotedArgument(text) + ": " + problem, kProgramUsage);
  }
  return std::nullopt;
}

}  // namespace halvit
