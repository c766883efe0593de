// The command line as a user meets it, run as the real program: help and
// version answers, unknown modes and options, missing, repeated and
// out-of-range values, each with its exit code and what it prints. None of
// these may open the window, stream, encode or send a discovery probe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/address_texts.h"
#include "support/loopback.h"
#include "ui-host/child_process.h"
#include "ui-host/command_line.h"
#include "ui-host/stream_mode.h"
#include "wall/discovery_network.h"
#include "wall/host_key.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The tests' build of the program: discovery takes its network from here.
constexpr char kDiscoveryTestNetworkVariable[] = "HALVIT_DISCOVERY_TEST_NETWORK";

class Program : public testing::ChildProcess {
 public:
  explicit Program(std::vector<std::string> args)
      : ChildProcess(HALVIT_CLIENT_EXE, std::move(args), "command-line",
                     {.beforeSpawn = [](const fs::path& dir) {
                       ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
                       // Should discovery run after all, it stays on loopback.
                       const std::string network =
                           "interface=127.0.0.1/255.255.255.0;group=127.0.0.2;broadcast=127.0.0.3;"
                           "port=" + std::to_string(test::unusedLoopbackPort());
                       ::setenv(kDiscoveryTestNetworkVariable, network.c_str(), 1);
                     }}) {}
};

constexpr const char* kProgramUsage = "usage: halvit-source-client [--host host[:port]]";
constexpr const char* kStreamUsage = "usage: halvit-source-client stream [options]\n";
constexpr const char* kDiscoverUsage = "usage: halvit-source-client discover\n";
constexpr const char* kVideoUsage = "usage: halvit-source-client video probe|play|transcode [options] [--] <file> [out]\n";
constexpr const char* kEncodeTestUsage = "usage: halvit-source-client encode-test";

TEST(CommandLine, EveryCaseEndsAtOnceWithItsCodeAndText) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // on standard output ("" = nothing there)
    std::string err;  // on standard error ("" = nothing there)
  };
  const Case cases[] = {
      // Help and version: standard output, 0, and nothing else runs.
      {{"--help"}, 0, kProgramUsage, ""},
      {{"-h"}, 0, kProgramUsage, ""},
      {{"help"}, 0, kProgramUsage, ""},
      {{"--host", "127.0.0.1", "--help"}, 0, kProgramUsage, ""},
      {{"--version"}, 0, "halvit-deck-feedlink ", ""},
      {{"stream", "--help"}, 0, kStreamUsage, ""},
      {{"stream", "--fps", "5", "-h"}, 0, kStreamUsage, ""},
      {{"discover", "--help"}, 0, kDiscoverUsage, ""},
      {{"video", "--help"}, 0, kVideoUsage, ""},
      {{"video", "play", "clip.mp4", "--help"}, 0, kVideoUsage, ""},
      {{"encode-test", "--help"}, 0, kEncodeTestUsage, ""},
      // A misspelt mode or an option nothing takes: the usage, code 64.
      {{"strem"}, 64, "", "unknown mode: strem\n" + std::string(kProgramUsage)},
      {{"Stream", "--fps", "5"}, 64, "", "unknown mode: Stream\n"},
      {{"--frob"}, 64, "", "unknown option: --frob\n" + std::string(kProgramUsage)},
      {{"--host"}, 64, "", "--host needs a value\n"},
      {{"--host", "a", "--host", "b"}, 64, "", "--host is given more than once\n"},
      {{"discover", "--site-key", "x"}, 64, "", "unknown option: --site-key\n" + std::string(kDiscoverUsage)},
      {{"stream", "--frob"}, 64, "", "unknown option: --frob\n" + std::string(kStreamUsage)},
      // Values: missing, repeated, unparsable, out of range.
      {{"stream", "--fps", "--no-audio"}, 64, "", "--fps needs a value\n" + std::string(kStreamUsage)},
      {{"stream", "--signal"}, 64, "", "--signal needs a value\n"},
      {{"stream", "--fps", "10", "--fps", "20"}, 64, "", "--fps is given more than once\n"},
      {{"stream", "--no-audio", "--no-audio"}, 64, "", "--no-audio is given more than once\n"},
      {{"stream", "--fps", "fast"}, 64, "", "invalid value for --fps: \"fast\" is not a number\n"},
      {{"stream", "--fps", "0"}, 64, "", "invalid value for --fps: 0 is outside 1 to 240\n"},
      {{"stream", "--output", "-1"}, 64, "", "invalid value for --output: -1 is outside 0 to "},
      {{"stream", "--signal", "127.0.0.1:70000"}, 64, "",
       "invalid value for --signal: \"127.0.0.1:70000\": port \"70000\""},
      {{"encode-test", "--size", "100000x100000"}, 64, "",
       "--size takes <width>x<height>, each side a whole number from 1 to 8192, not "
       "\"100000x100000\"\n" + std::string(kEncodeTestUsage)},
      {{"encode-test", "--size", "1280"}, 64, "", "not \"1280\"\n"},
      {{"encode-test", "--size", "640x-360"}, 64, "", "not \"640x-360\"\n"},
      {{"encode-test", "--seconds", "-5"}, 64, "",
       "--seconds takes a whole number of seconds up to 3600, not \"-5\"\n"},
      {{"encode-test", "--seconds", "2.5"}, 64, "", "not \"2.5\"\n"},
      {{"encode-test", "--dump", "3x"}, 64, "", "--dump takes a number of frames, 0 or more, not \"3x\"\n"},
      {{"encode-test", "--codec", "vp8", "--codec", "vp9"}, 64, "", "--codec is given more than once\n"},
      {{"encode-test", "--seconds"}, 64, "", "--seconds needs a value\n"},
      {{"video", "play", "clip.mp4", "--seconds", "-5"}, 64, "",
       "--seconds takes a whole number of seconds, 1 or more, not \"-5\"\n" + std::string(kVideoUsage)},
      {{"video", "play", "clip.mp4", "--seconds", "0"}, 64, "", "not \"0\"\n"},
      {{"video", "play", "clip.mp4", "--drop", "-2"}, 64, "", "--drop takes a sequence number"},
      {{"video", "play", "clip.mp4", "--drop", "3rd"}, 64, "", "not \"3rd\"\n"},
      {{"video", "play", "clip.mp4", "--seconds"}, 64, "", "--seconds needs a value\n"},
      {{"video", "probe", "clip.mp4", "--seconds", "5"}, 64, "", "unknown option: --seconds\n"},
      {{"video", "transcode", "clip.mp4", "out.mp4", "--live"}, 64, "", "unknown option: --live\n"},
      {{"video", "transcode", "clip.mp4", "--codec"}, 64, "", "--codec needs a value\n"},
      // Addresses: a mistyped scheme, a missing or impossible port, a host
      // that is no host name, and names longer than DNS takes (never echoed whole).
      {{"stream", "--signal", "wss:/127.0.0.1:8443"}, 64, "",
       "invalid value for --signal: \"wss:/127.0.0.1:8443\": a scheme is written with \"://\", as in "
       "\"wss://127.0.0.1:8443\"\n" + std::string(kStreamUsage)},
      {{"stream", "--signal", "ws//127.0.0.1:8080"}, 64, "",
       "a scheme is written with \"://\", as in \"ws://127.0.0.1:8080\"\n"},
      // --host says it as --signal does: the scheme, not a port.
      {{"--host", "wss:/127.0.0.1"}, 64, "",
       "invalid value for --host: \"wss:/127.0.0.1\": a scheme is written with \"://\", as in \"wss://127.0.0.1\"\n"},
      {{"--host", "wss//127.0.0.1"}, 64, "", "a scheme is written with \"://\", as in \"wss://127.0.0.1\"\n"},
      {{"stream", "--signal", "wall.local:"}, 64, "", ": no port after \":\"\n"},
      {{"stream", "--signal", "127.0.0.1 8080"}, 64, "",
       "host \"127.0.0.1 8080\" holds a character no host name has\n"},
      {{"stream", "--signal", "[::1"}, 64, "", "the IPv6 address has no closing \"]\"\n"},
      {{"stream", "--signal", "[wall]:8080"}, 64, "", "\"wall\" in brackets is not an IPv6 address\n"},
      // A path that cannot go into the request line as it is, and an IPv6
      // address that also reads as an address with a port.
      {{"stream", "--signal", "ws://127.0.0.1:18080/my signal"}, 64, "",
       "invalid value for --signal: \"ws://127.0.0.1:18080/my signal\": the path holds a space or a "
       "control character (a space is written %20)\n"},
      {{"stream", "--signal", "ws://127.0.0.1:18080/signal\n"}, 64, "", ": the path holds a space or a control"},
      {{"stream", "--signal", "127.0.0.1/sig\x1b[2Jnal"}, 64, "", ": the path holds a space or a control"},
      {{"stream", "--signal", "ws://::1:8080/signal"}, 64, "",
       "invalid value for --signal: \"ws://::1:8080/signal\": an IPv6 address with a port is written in "
       "brackets: [::1]:8080 (or [::1:8080] for the address alone)\n"},
      {{"--host", "fe80::1:443"}, 64, "", "an IPv6 address with a port is written in brackets: [fe80::1]:443"},
      // A five-digit port makes the whole no address at all: the same hint.
      {{"stream", "--signal", "::1:47951"}, 64, "",
       "invalid value for --signal: \"::1:47951\": an IPv6 address with a port is written in brackets: "
       "[::1]:47951\n"},
      {{"stream", "--signal", "wss://fe80::1:65535/signal"}, 64, "",
       "an IPv6 address with a port is written in brackets: [fe80::1]:65535\n"},
      {{"--host", "::1:47951"}, 64, "", "an IPv6 address with a port is written in brackets: [::1]:47951\n"},
      // Whatever follows the address's last colon, it is not read as the
      // port of a host made of the first group.
      {{"stream", "--signal", "fe80::1:99999"}, 64, "",
       "invalid value for --signal: \"fe80::1:99999\": an IPv6 address with a port is written in brackets: "
       "[fe80::1]:99999, and port \"99999\" is not a number from 1 to 65535\n"},
      {{"--host", "fe80::1:99999"}, 64, "",
       "invalid value for --host: \"fe80::1:99999\": an IPv6 address with a port is written in brackets: "
       "[fe80::1]:99999, and port \"99999\" is not a number from 1 to 65535\n"},
      {{"stream", "--signal", "ws://fe80::1:port/signal"}, 64, "",
       "brackets: [fe80::1]:port, and port \"port\" is not a number from 1 to 65535\n"},
      {{"--host", "2001:db8::7:"}, 64, "",
       "brackets: [2001:db8::7]:<port>, and no port came after \":\"\n"},
      {{"--host", "https://fe80::1:123456/login"}, 64, "", "brackets: [fe80::1]:123456, and port \"123456\" is not"},
      {{"--host", "fe80::1::99999"}, 64, "",
       "\"fe80::1::99999\" is not an IPv6 address (one with a port is written in brackets: [address]:port)\n"},
      {{"stream", "--signal", "1:2:3:4:5:6:7:8:9"}, 64, "", "brackets: [1:2:3:4:5:6:7:8]:9\n"},
      // A bare address ending in a group that is no port stays an address.
      {{"stream", "--signal", "fe80::1:abcd", "--fps", "0"}, 64, "", "invalid value for --fps: 0 is outside"},
      {{"stream", "--signal", std::string(100000, 'a')}, 64, "",
       "\"" + std::string(64, 'a') + "...\" (100000 characters): the host name is longer than 253 characters\n"},
      {{"stream", "--signal", std::string(64, 'b') + ".local:8080"}, 64, "",
       "a label of the host name is longer than 63 characters\n"},
      {{"stream", "--signal", "-wall.local"}, 64, "", "has a label beginning or ending with '-'\n"},
      {{"--host", "127.0.0.1:99999"}, 64, "",
       "invalid value for --host: \"127.0.0.1:99999\": port \"99999\" is not a number from 1 to 65535\n" +
           std::string(kProgramUsage)},
      {{"--host", "127.0.0.1:0"}, 64, "", "port \"0\" is not a number from 1 to 65535\n"},
      {{"--host", "[::1"}, 64, "", "invalid value for --host: \"[::1\": the IPv6 address has no closing"},
      {{"--host", ""}, 64, "", "invalid value for --host: \"\": no host\n"},
      {{"--host", "https://wall\x1b[2J.local/login"}, 64, "",
       "invalid value for --host: \"https://wall\\x1B[2J.local/login\": host \"wall\\x1B[2J.local\" holds"},
      // Values that look like options are values; codec names are checked.
      {{"stream", "--label", "-h", "--fps", "0"}, 64, "", "invalid value for --fps: 0 is outside 1 to 240\n"},
      {{"stream", "--codec", "bogus"}, 64, "",
       "invalid value for --codec: \"bogus\" is not vp8, vp9, av1 or h264\n" + std::string(kStreamUsage)},
      {{"encode-test", "--codec", "foo"}, 64, "",
       "--codec takes AV1, VP9, VP8 or H264, not \"foo\"\n" + std::string(kEncodeTestUsage)},
      {{"video", "probe"}, 64, "", "video probe needs a file\n" + std::string(kVideoUsage)},
      // Values of the video verbs too, before the file is looked at.
      {{"video", "transcode", "--codec", "vp9", "x.mp4"}, 64, "",
       "unknown codec 'vp9' (h264 or av1)\n" + std::string(kVideoUsage)},
      {{"video", "transcode", "x.mp4", "./x.mp4"}, 64, "", "the output ./x.mp4 is the file being read\n"},
      {{"stream", "--file", ""}, 64, "", "--file needs the path of a video file\n"},
      // A word where options go is no option; an empty file name names no file.
      {{"stream", "extra"}, 64, "", "unexpected argument: \"extra\"\n" + std::string(kStreamUsage)},
      {{"discover", "now"}, 64, "", "unexpected argument: \"now\"\n" + std::string(kDiscoverUsage)},
      {{"video", "probe", ""}, 64, "", "video probe needs a file: \"\" names none\n" + std::string(kVideoUsage)},
      {{"video", "transcode", "clip.mp4", ""}, 64, "", "video transcode needs a file: \"\" names none\n"},
      {{"video", "frob", "clip.mp4"}, 64, "", "unknown video verb 'frob'\n" + std::string(kVideoUsage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Program program(c.args);
    ASSERT_TRUE(program.spawned());
    // Each answer needs no more than the program's start; a window, a stream
    // or an encode would still be running.
    EXPECT_EQ(program.wait(30s), c.exitCode) << program.err();
    const std::string out = program.out();
    const std::string err = program.err();
    if (c.out.empty())
      EXPECT_EQ(out.find("usage:"), std::string::npos) << out;
    else
      EXPECT_TRUE(contains(out, c.out)) << out;
    if (c.err.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_TRUE(contains(err, c.err)) << err;
    EXPECT_LT(err.size(), 8192u) << "an argument echoed whole";
    // Answered before anything starts: no log is opened, so nothing of it
    // reaches the terminal ahead of the answer either.
    std::error_code error;
    EXPECT_FALSE(fs::exists(program.dir() / "logs", error)) << "a log was started";
    EXPECT_FALSE(contains(out, "probes sent")) << out;
    EXPECT_FALSE(contains(out, "streaming - Ctrl+C")) << out;
    EXPECT_FALSE(contains(out, "encoder devices:")) << out;
  }
}

// "video" without a verb it takes is answered as the other modes answer
// their mistakes, before anything starts (no log is opened): what is wrong,
// then the usage, which names the program and "--".
TEST(CommandLine, VideoWithoutAVerbIsAnsweredBeforeAnythingStarts) {
  const std::string usage = kVideoUsage;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"video"}, "video needs a verb: probe, play or transcode\n" + usage},
      {{"video", "frob"}, "unknown video verb 'frob'\n" + usage},
      {{"video", "frob", "clip.mp4"}, "unknown video verb 'frob'\n" + usage},
      {{"video", "--seconds", "5"}, "unknown video verb '--seconds'\n" + usage},
      {{"video", "play"}, "video play needs a file\n" + usage},
      {{"video", "transcode", "--codec", "av1"}, "video transcode needs a file\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Program program(c.args);
    ASSERT_TRUE(program.spawned());
    EXPECT_EQ(program.wait(30s), 64) << program.err();
    EXPECT_EQ(program.out(), "");
    EXPECT_TRUE(program.err().starts_with(c.err)) << program.err();
    std::error_code error;
    EXPECT_FALSE(fs::exists(program.dir() / "logs", error)) << "a log was started";
  }
}

// Every place that echoes an argument, given one of 100 000 characters that
// begins with terminal controls: the echo is escaped and cut after 64
// characters with the length said, whatever the mode or option.
TEST(CommandLine, EveryEchoedArgumentIsEscapedAndCut) {
  const std::string hostile = "\x1b[2J\x07\xe2\x80\xae" + std::string(100000, 'z');  // 100006 characters
  const std::string zeros = std::string(100000, '0');  // numbers in range, spelt long
  const std::string kHead = "\\x1B[2J\\x07\\u202Ezzz";
  struct Case {
    std::vector<std::string> args;
    std::string head;    // the echo's beginning, escaped
    std::string length;  // "(N characters)"
  };
  const std::string hostileLength = "(100006 characters)";
  const Case cases[] = {
      {{hostile}, "unknown mode: " + kHead, hostileLength},
      {{"--" + hostile}, "unknown option: --" + kHead, "(100008 characters)"},
      {{"stream", "--" + hostile}, "unknown option: --" + kHead, "(100008 characters)"},
      {{"discover", "--" + hostile}, "unknown option: --" + kHead, "(100008 characters)"},
      {{"encode-test", "--" + hostile}, "unknown option: --" + kHead, "(100008 characters)"},
      {{"video", "probe", "clip.mp4", "--" + hostile}, "unknown option: --" + kHead, "(100008 characters)"},
      {{"video", "transcode", "clip.mp4", "out.mp4", "--" + hostile}, "unknown option: --" + kHead,
       "(100008 characters)"},
      {{"video", "play", "clip.mp4", "--" + hostile}, "unknown option: --" + kHead, "(100008 characters)"},
      {{"video", hostile, "clip.mp4"}, "unknown video verb '" + kHead, hostileLength},
      {{"stream", "--fps", hostile}, "invalid value for --fps: \"" + kHead, hostileLength},
      {{"stream", "--fps", zeros + "500"}, "invalid value for --fps: 0000", "(100003 characters) is outside"},
      {{"stream", "--output", hostile}, "invalid value for --output: \"" + kHead, hostileLength},
      {{"stream", "--output", "-" + zeros + "1"}, "invalid value for --output: -000", "(100002 characters) is outside"},
      {{"stream", "--signal", hostile}, "invalid value for --signal: \"" + kHead, hostileLength},
      {{"stream", "--codec", hostile}, "invalid value for --codec: \"" + kHead, hostileLength},
      {{"--host", hostile}, "invalid value for --host: \"" + kHead, hostileLength},
      {{"encode-test", "--codec", hostile}, "not \"" + kHead, hostileLength},
      {{"encode-test", "--seconds", hostile}, "not \"" + kHead, hostileLength},
      {{"encode-test", "--seconds", zeros + "3601"}, "not \"0000", "(100004 characters)"},
      {{"encode-test", "--size", hostile}, "not \"" + kHead, hostileLength},
      {{"encode-test", "--dump", hostile}, "not \"" + kHead, hostileLength},
      {{"video", "play", "clip.mp4", "--seconds", hostile}, "not \"" + kHead, hostileLength},
      {{"video", "play", "clip.mp4", "--drop", hostile}, "not \"" + kHead, hostileLength},
      {{"video", "transcode", "clip.mp4", "--codec", hostile}, "unknown codec '" + kHead, hostileLength},
  };
  for (const Case& c : cases) {
    std::vector<std::string> shown = c.args;
    for (auto& a : shown) if (a.size() > 80) a = a.substr(0, 20) + "...";
    SCOPED_TRACE(::testing::PrintToString(shown));
    Program program(c.args);
    ASSERT_TRUE(program.spawned());
    EXPECT_EQ(program.wait(30s), 64);
    const std::string err = program.err();
    EXPECT_TRUE(contains(err, c.head)) << err.substr(0, 400);
    EXPECT_TRUE(contains(err, c.length)) << err.substr(0, 400);
    // The 64 characters shown, escaped, and the usage: nothing near the argument's size.
    EXPECT_LT(err.size(), 8192u);
    for (const std::string& text : {err, program.out()})
      for (const char* control : {"\x1b", "\x07", "\xe2\x80\xae"})
        EXPECT_FALSE(contains(text, control)) << ::testing::PrintToString(text.substr(0, 400));
  }
}

// The same address texts through every entry point that reads what a
// user typed: --host, stream --signal and the window's Connect box (the
// page posts the text, the program reads it so). Each names the same host
// and port, or each refuses it, the window with words of its own; --signal
// refuses besides a path --host sets aside (a space in it).
TEST(CommandLine, EveryEntryPointReadsATypedAddressAsTheOthersDo) {
  std::size_t taken = 0;
  for (const std::string& text : testing::addressTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string host = "(none)";
    int port = 7;
    const std::string hostProblem = applyHostArg(text, host, port);

    std::vector<std::string> args = {"halvit-source-client", "stream", "--signal", text};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    HeadlessOptions options;
    std::string signalProblem;
    const bool signal = readHeadlessOptions(static_cast<int>(argv.size()), argv.data(), options, signalProblem);

    int windowPort = 7;
    const WallAddress window = readWallAddress(text, windowPort, AddressText::typed);
    const UiText said = addressProblemText(window, text);

    EXPECT_EQ(window.problem, hostProblem);
    EXPECT_EQ(said.empty(), hostProblem.empty()) << said.english();
    if (!hostProblem.empty()) {
      EXPECT_FALSE(signal);
      EXPECT_NE(signalProblem.find(hostProblem), std::string::npos) << signalProblem;
      EXPECT_EQ(port, 7);
      continue;
    }
    ++taken;
    EXPECT_EQ(window.host, host);
    EXPECT_EQ(windowPort, port);
    if (!signal) {
      EXPECT_NE(signalProblem.find("the path"), std::string::npos) << signalProblem;
      continue;
    }
    EXPECT_EQ(options.signalHost, host);
    EXPECT_EQ(options.signalPort, port == 7 ? 8080 : port);
  }
  // Some of each: the table holds hosts every entry point takes.
  EXPECT_GT(taken, 0u);
}

// The test wall program documents itself the same way.
TEST(CommandLine, TestWallProgramAnswersHelpAndRefusesWhatItDoesNotTake) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: halvit-test-wall [--seconds N]", ""},
      {{"--seconds", "1", "-h"}, 0, "usage: halvit-test-wall [--seconds N]", ""},
      {{"--frob"}, 64, "", "unknown option: --frob\nusage: halvit-test-wall"},
      {{"--pin"}, 64, "", "no value for: --pin\nusage: halvit-test-wall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::ChildProcess wall(HALVIT_TEST_WALL_EXE, c.args, "test-wall");
    ASSERT_TRUE(wall.spawned());
    EXPECT_EQ(wall.wait(30s), c.exitCode);
    EXPECT_FALSE(wall.out().starts_with("listening on")) << wall.out();  // no wall started
    if (!c.out.empty()) EXPECT_TRUE(contains(wall.out(), c.out)) << wall.out();
    if (!c.err.empty()) EXPECT_TRUE(contains(wall.err(), c.err)) << wall.err();
  }
}

}  // namespace
}  // namespace halvit
