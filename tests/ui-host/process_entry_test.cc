// The process entry: reading the command line (value and flag options,
// host[:port] texts, numbers), the stream mode's options with their
// defaults, the log settings and the session-display event.
#include "ui-host/process_entry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fstream>
#include <nlohmann/json.hpp>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/log.h"
#include "support/log_capture.h"
#include "ui-host/command_line.h"
#include "ui-host/command_usage.h"
#include "ui-host/stream_mode.h"
#include "wall/app_folder.h"
#include "wall/client_settings.h"
#include "wall/known_system_pins.h"

namespace halvit {
namespace {

// argv from a list of words; the program name comes first.
struct Args {
  // Owns the words and hands out the char* array that argc() and argv() describe. The pointers in
  // words_ refer to the strings in words, so neither vector may change while a parser is reading
  // them.
  explicit Args(std::vector<std::string> words) : words(std::move(words)) {
    // A real argv is not const, hence the cast; a parser must not write to this literal. Index 0
    // holds the program name, so the words under test start at index 1.
    words_.push_back(const_cast<char*>("halvit-source-client"));
    // Inside this constructor plain `words` is the parameter, already moved from. The pointers
    // have to come from the member, which lives as long as the object.
    for (auto& w : this->words) words_.push_back(w.data());
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return words_.data(); }
  std::vector<std::string> words;
  std::vector<char*> words_;
};

// argValue returns the word after the first matching option, or the fallback "30". A following
// word counts as a value unless it looks like an option: "-5" is taken, "--no-audio" is not.
TEST(CommandLine, ValueOptionsTakeTheNextArgumentOfTheFirstOccurrence) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  const Case cases[] = {
      {{"stream", "--fps", "15"}, "15"},
      {{"stream", "--fps", "15", "--fps", "60"}, "15"},
      {{"stream", "--fps"}, "30"},              // last argument: no value
      {{"--fps", "stream"}, "stream"},          // any argument is a value
      {{"--fps", "-5"}, "-5"},                  // ... a negative number too
      {{"stream", "--fps", "--no-audio"}, "30"},  // but never the next option
      {{"stream", "--FPS", "15"}, "30"},        // exact comparison
      {{}, "30"},
  };
  for (const auto& c : cases) {
    Args args(c.words);
    EXPECT_EQ(argValue(args.argc(), args.argv(), "--fps", "30"), c.expected)
        << ::testing::PrintToString(c.words);
  }
}

// hasArg compares whole words and does not care what role a word plays: "x" is found although it
// is the value of --label. The search leaves out index 0.
TEST(CommandLine, FlagsAnywhereButNotTheProgramName) {
  Args args({"stream", "--no-audio", "--label", "x"});
  EXPECT_TRUE(hasArg(args.argc(), args.argv(), "--no-audio"));
  EXPECT_TRUE(hasArg(args.argc(), args.argv(), "x"));
  EXPECT_FALSE(hasArg(args.argc(), args.argv(), "--no-cursor"));
  EXPECT_FALSE(hasArg(args.argc(), args.argv(), "halvit-source-client"));
}

// The mode words match in exact case, so "Stream" opens no console. Without a mode, --console is
// enough wherever it stands, as after "--host x".
TEST(CommandLine, ConsoleForTheModesAndConsoleFlagOnly) {
  struct Case {
    std::vector<std::string> words;
    bool wanted;
  };
  const Case cases[] = {
      {{"stream"}, true},         {{"discover"}, true},        {{"video", "a.mp4"}, true},
      {{"encode-test"}, true},    {{"Stream"}, false},         {{}, false},
      {{"--host", "x"}, false},   {{"--host", "x", "--console"}, true},
  };
  for (const auto& c : cases) {
    Args args(c.words);
    EXPECT_EQ(consoleWanted(args.argc(), args.argv()), c.wanted) << ::testing::PrintToString(c.words);
  }
}

// --host sets the host and the port it carries, or nothing when it names no host.
TEST(CommandLine, HostAndPortTexts) {
  struct Case {
    std::string text;
    std::string host;  // "kept" when nothing is set
    int port;          // 7 when the text carries no valid port
  };
  const Case cases[] = {
      {"https://user@10.0.0.5:9443/path?q=1#frag", "10.0.0.5", 9443},
      {"[fd00::5]:9443", "[fd00::5]", 9443},
      {"[fd00::5]", "[fd00::5]", 7},
      {"fd00::5", "fd00::5", 7},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"  10.0.0.5 \t", "kept", 7},
      {"10.0.0.5:", "kept", 7},
      {"10.0.0.5:0", "kept", 7},
      {"10.0.0.5:70000", "kept", 7},
      {"10.0.0.5:123456", "kept", 7},
      {"10.0.0.5:abc", "kept", 7},
      {"   ", "kept", 7},
  };
  for (const auto& c : cases) {
    // Both start with marks that no row's text contains, so an output left untouched can be told
    // from one that was set.
    std::string host = "kept";
    int port = 7;
    // applyHostArg returns something empty when it took the text and something non-empty when it
    // refused it. A row expecting "kept" therefore expects a non-empty result.
    EXPECT_EQ(applyHostArg(c.text, host, port).empty(), c.host != "kept") << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

// --host, --signal and the settings file read an address alike: what one
// refuses, the others refuse (the file then holds the host, or every host),
// and what one takes is the same host to all. A bare IPv6 address in the
// file is the exception: the program wrote it with its port beside it.
TEST(CommandLine, EveryEntryPointReadsAnAddressAsTheOthersDo) {
  test::ScopedAppFolders folders("entry-points");
  // A SHA-256 has 64 hex digits, so the entry cannot fall for the form of its pin. Whether it
  // loads then depends on the host text alone.
  const std::string pin(64, 'a');
  const std::vector<std::string> cores = {"127.0.0.1", "Wall.LAN.", "wall", "::1", "::1:2", "fd00::a:1", "[::1]",
                                          "wss", "wall .", "a_b", "-a", "wall..", "127.1", "::1:99999"};
  const std::vector<std::string> before = {"", "wss://", "ws://", "wss:/", "wss//", "u:pw@", "wss://u:pw@", " "};
  const std::vector<std::string> after = {"", ":8443", ":", ":0", ":80:", " ", ".", "/x?u=wss://localhost"};
  std::size_t compared = 0;
  for (const auto& b : before) {
    for (const auto& core : cores) {
      for (const auto& a : after) {
        const std::string text = b + core + a;
        SCOPED_TRACE(text);
        Args windowed({"--host", text});
        ::testing::internal::CaptureStderr();
        // An empty answer means the command line did not end the run, so --host accepted the text.
        // This outcome is the yardstick for the three other readers in the loop: applyHostArg,
        // --signal and the settings file.
        const bool hostTakes = !answerCommandLine(windowed.argc(), windowed.argv()).has_value();
        ::testing::internal::GetCapturedStderr();
        std::string host;
        int port = 8443;
        EXPECT_EQ(applyHostArg(text, host, port).empty(), hostTakes);
        // Hosts are compared in canonical form, since the readers may keep different spellings of
        // one host, such as "Wall.LAN.". A refused text has no key.
        const std::string key = hostTakes ? canonicalHost(host) : "";
        if (a.find('/') == std::string::npos) {
          Args stream({"stream", "--signal", text});
          HeadlessOptions options;
          std::string error;
          EXPECT_EQ(readHeadlessOptions(stream.argc(), stream.argv(), options, error), hostTakes) << error;
          if (hostTakes) EXPECT_EQ(canonicalHost(options.signalHost), key);
        }
        // dump() quotes and escapes the text, so any combination gives valid JSON. The stream is a
        // temporary: it is flushed and closed at the end of this statement, before the settings
        // are loaded below. Truncation drops the entry of the previous round.
        std::ofstream(settingsFilePath(), std::ios::trunc)
            << R"({"pinnedCertificates": [{"host": )" << nlohmann::json(text).dump() << R"(, "certSha256": ")" << pin
            << R"("}]})";
        const ClientSettings settings = loadClientSettings();
        in6_addr v6{};
        // inet_pton returns 1 only if the whole text is an IPv6 address. "::1:2" passes; "[::1]"
        // fails for its brackets and "::1:99999" for a group longer than four digits.
        const bool bareIpv6 = ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
        const bool fileTakes = settings.pinnedCertificates.size() == 1;
        EXPECT_EQ(fileTakes, hostTakes || bareIpv6);
        // If the file alone took the text, as it may with a bare IPv6 address, key is empty and
        // there is nothing to compare with.
        if (fileTakes && hostTakes) EXPECT_EQ(settings.pinnedCertificates[0].host, key);
        // Refused, it pins nothing: never a host named only around the address ("wss", "localhost").
        if (!fileTakes) {
          EXPECT_FALSE(KnownSystemPinStore().find("localhost").has_value());
          EXPECT_FALSE(KnownSystemPinStore().find("wss").has_value());
        }
        ++compared;
      }
    }
  }
  // 8 prefixes, 14 cores and 8 suffixes make 896 rounds. The counter is raised at the end of a
  // round, so a `continue` added above it would show here.
  EXPECT_EQ(compared, before.size() * cores.size() * after.size());
}

// Leading blanks, a sign and trailing text are accepted, so "12abc" gives 12. Overflow gives no
// value instead of the nearest limit: 2147483647 converts, 2147483648 does not. The stream options
// are stricter and refuse "30x".
TEST(CommandLine, NumbersConvertLikeTheStandardConversionOrNotAtAll) {
  struct Case {
    std::string text;
    std::optional<int> value;
  };
  const Case cases[] = {
      {"30", 30},          {"  -2", -2},        {"+7", 7},
      {"12abc", 12},       {"abc", std::nullopt}, {"", std::nullopt},
      {"-", std::nullopt}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIntOption(c.text), c.value) << c.text;
}

TEST(StreamOptions, Defaults) {
  Args args({"stream"});
  HeadlessOptions options;
  // readHeadlessOptions must write the defaults itself. If it only filled in options that were
  // given, this old value would survive the call.
  options.signalHost = "stale";
  std::string error;
  ASSERT_TRUE(readHeadlessOptions(args.argc(), args.argv(), options, error));
  EXPECT_EQ(options.signalHost, "127.0.0.1");
  EXPECT_EQ(options.signalPort, 8080);
  EXPECT_EQ(options.output, 0);
  EXPECT_EQ(options.fps, 30);
  EXPECT_TRUE(options.cursor);
  EXPECT_TRUE(options.audio);
  EXPECT_EQ(options.label, "Feedlink");
  // rfind with position 0 tests for a prefix. The default server is left open here; the check on
  // defaultIceServerUrl below only asks that the same text is passed on.
  EXPECT_EQ(options.stun.rfind("stun:", 0), 0u);
  EXPECT_TRUE(options.file.empty());
  EXPECT_FALSE(options.live);
  EXPECT_TRUE(options.codec.empty());

  const TransportConfig config = headlessTransportConfig(options);
  EXPECT_EQ(config.signalHost, "127.0.0.1");
  EXPECT_EQ(config.signalPort, 8080);
  EXPECT_EQ(config.signalPath, "/signal");
  EXPECT_FALSE(config.useTls);
  EXPECT_TRUE(config.token.empty());
  EXPECT_TRUE(config.codec.empty());
  EXPECT_FALSE(config.codecLocked);
  EXPECT_TRUE(config.iceServers.empty());
  EXPECT_EQ(config.clientLabel, "Feedlink");
  EXPECT_EQ(config.streamLabel, "Feedlink");
  EXPECT_EQ(config.sourceType, "screen");
  EXPECT_EQ(config.defaultIceServerUrl, options.stun);
  // The client and its stream need separate ids; one id used for both would fail here.
  EXPECT_NE(config.clientId, config.streamId);
}

TEST(StreamOptions, EveryOptionIsRead) {
  // The values differ from the defaults checked above, for example 60 frames against 30 and output
  // 1 against 0, so an option that is read but not stored shows up.
  Args args({"stream", "--signal", "10.1.2.3:9000", "--output", "1", "--fps", "60", "--no-cursor",
             "--no-audio", "--label", "Lobby", "--stun", "stun:127.0.0.1:3478", "--file",
             "/tmp/a.mp4", "--live", "--codec", "av1"});
  HeadlessOptions options;
  std::string error;
  ASSERT_TRUE(readHeadlessOptions(args.argc(), args.argv(), options, error));
  EXPECT_EQ(options.signalHost, "10.1.2.3");
  EXPECT_EQ(options.signalPort, 9000);
  EXPECT_EQ(options.output, 1);
  EXPECT_EQ(options.fps, 60);
  EXPECT_FALSE(options.cursor);
  EXPECT_FALSE(options.audio);
  EXPECT_EQ(options.label, "Lobby");
  EXPECT_EQ(options.stun, "stun:127.0.0.1:3478");
  EXPECT_EQ(options.file, "/tmp/a.mp4");
  EXPECT_TRUE(options.live);
  EXPECT_EQ(options.codec, "av1");
  // One --label names both the client and the stream.
  const TransportConfig config = headlessTransportConfig(options);
  EXPECT_EQ(config.clientLabel, "Lobby");
  EXPECT_EQ(config.streamLabel, "Lobby");
  EXPECT_EQ(config.defaultIceServerUrl, "stun:127.0.0.1:3478");
}

// A host without a port replaces only the host; the port keeps its default.
TEST(StreamOptions, SignalWithoutPortKeeps8080) {
  Args args({"stream", "--signal", "wall.local"});
  HeadlessOptions options;
  std::string error;
  ASSERT_TRUE(readHeadlessOptions(args.argc(), args.argv(), options, error));
  EXPECT_EQ(options.signalHost, "wall.local");
  EXPECT_EQ(options.signalPort, 8080);
  EXPECT_EQ(options.fps, 30);
}

TEST(StreamOptions, SignalSchemeAndPath) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    std::string path;
    bool tls;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", 8080, "/signal", false},
      {"ws://10.0.0.5:9000", "10.0.0.5", 9000, "/signal", false},
      {"wss://10.0.0.5:9443", "10.0.0.5", 9443, "/signal", true},
      {"WSS://wall.local/x/signal", "wall.local", 8080, "/x/signal", true},
      {"https://10.0.0.5:9443/signal?room=2#top", "10.0.0.5", 9443, "/signal?room=2", true},
      {"http://[fd00::5]:9000/", "[fd00::5]", 9000, "/", false},
      {"10.0.0.5:9000/other", "10.0.0.5", 9000, "/other", false},
      // Bare IPv6 addresses whose last group is no port.
      {"fe80::1:abcd", "fe80::1:abcd", 8080, "/signal", false},
      {"ws://::1:0/signal", "::1:0", 8080, "/signal", false},
      // A user part is set aside, as an address bar does: the port is the port.
      {"wss://user:pw@10.0.0.5:9443", "10.0.0.5", 9443, "/signal", true},
      {"wss://user:pw@[fd00::5]:9443/s", "[fd00::5]", 9443, "/s", true},
      // A scheme only leads the text.
      {"10.0.0.5/next?u=wss://localhost", "10.0.0.5", 8080, "/next?u=wss://localhost", false},
  };
  for (const auto& c : cases) {
    Args args({"stream", "--signal", c.text});
    HeadlessOptions options;
    std::string error;
    // Fatal, because a config built from refused options would only add misleading failures.
    ASSERT_TRUE(readHeadlessOptions(args.argc(), args.argv(), options, error)) << c.text << error;
    const TransportConfig config = headlessTransportConfig(options);
    EXPECT_EQ(config.signalHost, c.host) << c.text;
    EXPECT_EQ(config.signalPort, c.port) << c.text;
    EXPECT_EQ(config.signalPath, c.path) << c.text;
    EXPECT_EQ(config.useTls, c.tls) << c.text;
  }
  // An unsupported scheme, and two texts that name no host. Declared as std::string so that the
  // expected message can be joined with +.
  for (const std::string text : {"ftp://10.0.0.5:21", "wss://", "wss://:9443"}) {
    Args args({"stream", "--signal", text});
    HeadlessOptions options;
    std::string error;
    EXPECT_FALSE(readHeadlessOptions(args.argc(), args.argv(), options, error)) << text;
    // Only the start of the message is fixed, up to the quoted text; the reason after it may be
    // worded freely.
    EXPECT_EQ(error.rfind("invalid value for --signal: \"" + text + "\": ", 0), 0u) << error;
  }
}

TEST(StreamOptions, NumericOptionThatIsNotANumberIsAnError) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // An empty word is a value that was given, so it is reported as not a number, not as missing.
  // 3000000000 does not fit an int and gets the same message, not the one about the range.
  const Case cases[] = {
      {{"stream", "--fps", "fast"}, "invalid value for --fps: \"fast\" is not a number"},
      {{"stream", "--output", ""}, "invalid value for --output: \"\" is not a number"},
      {{"stream", "--output", "3000000000"},
       "invalid value for --output: \"3000000000\" is not a number"},
  };
  for (const auto& c : cases) {
    Args args(c.words);
    HeadlessOptions options;
    std::string error;
    EXPECT_FALSE(readHeadlessOptions(args.argc(), args.argv(), options, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(StreamOptions, ValuesOutOfRangeTrailingTextAndUnknownOptionsAreRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const Case cases[] = {
      {{"stream", "--fps", "-5"}, "invalid value for --fps: -5 is outside 1 to 240"},
      {{"stream", "--fps", "0"}, "invalid value for --fps: 0 is outside 1 to 240"},
      {{"stream", "--fps", "100000"}, "invalid value for --fps: 100000 is outside 1 to 240"},
      {{"stream", "--fps", "30x"}, "invalid value for --fps: \"30x\" is not a number"},
      {{"stream", "--fps", "abc"}, "invalid value for --fps: \"abc\" is not a number"},
      {{"stream", "--output", "-1"}, "invalid value for --output: -1 is outside 0 to 2147483647"},
      {{"stream", "--output", "1 2"}, "invalid value for --output: \"1 2\" is not a number"},
      {{"stream", "--signal", "127.0.0.1:99999"},
       "invalid value for --signal: \"127.0.0.1:99999\": port \"99999\" is not a number from 1 "
       "to 65535"},
      {{"stream", "--signal", "127.0.0.1:99999:8080"},
       "invalid value for --signal: \"127.0.0.1:99999:8080\": port \"99999:8080\" is not a "
       "number from 1 to 65535"},
      {{"stream", "--signal", "127.0.0.1:80x"},
       "invalid value for --signal: \"127.0.0.1:80x\": port \"80x\" is not a number from 1 to "
       "65535"},
      // A user part is set aside before the port is read.
      {{"stream", "--signal", "wss://user:pw@wall.lan:port"},
       "invalid value for --signal: \"wss://user:pw@wall.lan:port\": port \"port\" is not a number from 1 to 65535"},
      {{"stream", "--help"}, "unknown option: --help"},
      {{"stream", "--no-audio", "--fps", "15", "--verbose"}, "unknown option: --verbose"},
      {{"stream", "display"}, "unexpected argument: \"display\""},
      // A value option needs its value, once: never a default in its place.
      {{"stream", "--fps"}, "--fps needs a value"},
      {{"stream", "--fps", "--no-audio"}, "--fps needs a value"},
      {{"stream", "--signal", "--no-audio", "--fps", " 240", "--console", "--label"},
       "--signal needs a value"},
      {{"stream", "--fps", "10", "--fps", "20"}, "--fps is given more than once"},
      {{"stream", "--live", "--file", "a.mp4", "--live"}, "--live is given more than once"},
  };
  for (const auto& c : cases) {
    Args args(c.words);
    HeadlessOptions options;
    std::string error;
    EXPECT_FALSE(readHeadlessOptions(args.argc(), args.argv(), options, error))
        << ::testing::PrintToString(c.words);
    EXPECT_EQ(error, c.error);
  }
}

// The range message shows that "-1" was read as the value of --output; taken for an option, it
// would have given "needs a value". It also shows that --console passed as a known option.
TEST(StreamOptions, ANegativeNumberIsAValueAndConsoleIsTaken) {
  Args args({"stream", "--console", "--output", "-1"});
  HeadlessOptions options;
  std::string error;
  EXPECT_FALSE(readHeadlessOptions(args.argc(), args.argv(), options, error));
  EXPECT_EQ(error, "invalid value for --output: -1 is outside 0 to 2147483647");
}

TEST(StreamMode, IdsAreVersion4FormAndDistinct) {
  // The third group must start with the version digit 4. The other positions may hold any
  // lowercase hex digit.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> firstOfFourth;
  for (int i = 0; i < 200; ++i) {
    const std::string id = newUuidV4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    // Index 19 is the first digit of the fourth group: 8 + 4 + 4 digits and three hyphens come
    // before it. Over 200 ids, more than four different digits here means the position is not
    // limited to 8, 9, a and b.
    firstOfFourth.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Not forced to 8..b as in RFC 4122: any hex digit may lead the fourth group.
  EXPECT_GT(firstOfFourth.size(), 4u);
}

// The stop request outlives the call that makes it and nothing here clears it, so the checks that
// it is unset must come first. They also fail if an earlier test in the same process has requested
// a stop.
TEST(StreamMode, ConsoleEventsCtrlCAndCloseStopOthersPassOn) {
  EXPECT_FALSE(headlessStopRequested());
  // False hands the event on to the next handler; true means it was dealt with here.
  EXPECT_FALSE(onConsoleCtrl(1));  // Ctrl+Break
  EXPECT_FALSE(onConsoleCtrl(5));  // log-off
  EXPECT_FALSE(headlessStopRequested());
  EXPECT_TRUE(onConsoleCtrl(kCtrlCEvent));
  EXPECT_TRUE(headlessStopRequested());
  EXPECT_TRUE(onConsoleCtrl(kCtrlCEvent));  // a second one is still consumed
  EXPECT_TRUE(onConsoleCtrl(kCtrlCloseEvent));
  EXPECT_TRUE(headlessStopRequested());
}

TEST(ProcessEntry, LogSettings) {
  const log::Options o = processLogOptions();
  // This name is also the folder that the log files and crash dumps go to under the log root, as
  // the watchdog test below shows.
  EXPECT_EQ(o.appName, "feedlink-client");
  EXPECT_TRUE(o.systemId.empty() && o.sessionId.empty() && o.instanceId.empty());
  EXPECT_TRUE(o.logDir.empty());
  EXPECT_EQ(o.minLevel, log::info);
  // 10 MiB: 10 * 1024 * 1024 bytes.
  EXPECT_EQ(o.maxFileBytes, 10485760u);
  EXPECT_EQ(o.maxFiles, 100);
  EXPECT_EQ(o.maxAgeDays, 30);
  EXPECT_TRUE(o.debuggerSink);
  EXPECT_TRUE(o.consoleSink);
  EXPECT_TRUE(o.pidSuffix);
  // Forwarding is off, yet its host and port are already filled in.
  EXPECT_FALSE(o.forward);
  EXPECT_EQ(o.forwardHost, "127.0.0.1");
  EXPECT_EQ(o.forwardPort, 9095);
  // Only the fixed start and the closing bracket are checked; the text between them is left open.
  EXPECT_EQ(bannerLine().rfind("halvit-deck-feedlink ", 0), 0u);
  EXPECT_EQ(bannerLine().back(), ']');
}

TEST(ProcessEntry, WatchdogSettingsAndDumpsBesideTheLogs) {
  const StallWatchdogOptions w = processStallWatchdogOptions();
  EXPECT_EQ(w.periodMs, 1000);
  EXPECT_EQ(w.lostThresholdMs, 2000);
  EXPECT_EQ(w.suspendThresholdMs, 2000);
  // Exactly the folder the log checked and opened.
  const auto root = testing::freshFolder("dump-root");
  ::setenv("HALVIT_DECK_LOG_DIR", root.c_str(), 1);
  // The folder variable must be set before this call, and crashDumpFolder is asked only after it,
  // because the dumps follow the folder the log opened.
  log::init(processLogOptions());
  EXPECT_EQ(crashDumpFolder(), (root / "feedlink-client").string());
  log::shutdown();
  ::unsetenv("HALVIT_DECK_LOG_DIR");
}

TEST(ProcessEntry, SessionDisplayChangeEvents) {
  // The capture has to be in place before the events are raised.
  testing::LogCapture capture("session_display_event");
  onSessionDisplayChanged(SessionDisplay::Detached);
  onSessionDisplayChanged(SessionDisplay::Console);
  const auto events = testing::waitForEvents("session.display_changed", 2);
  // Fatal, since the checks below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["cat"], "lifecycle");
  EXPECT_EQ(events[0]["level"], "warn");
  EXPECT_EQ(events[0]["msg"],
            "session display is now detached - no desktop is being rendered, so nothing can be "
            "captured until a session is attached again");
  // The whole object is compared, so an extra field would fail too.
  EXPECT_EQ(events[0]["fields"], nlohmann::json({{"state", "detached"}}));
  EXPECT_FALSE(events[0].contains("streamId"));
  EXPECT_FALSE(events[0].contains("clientId"));
  // Losing the display is a warning because capture stops; getting one back is only information.
  EXPECT_EQ(events[1]["level"], "info");
  EXPECT_EQ(events[1]["msg"], "session display is now console");
  EXPECT_EQ(events[1]["fields"], nlohmann::json({{"state", "console"}}));
}

}  // namespace
}  // namespace halvit
