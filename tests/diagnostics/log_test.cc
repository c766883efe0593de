#include "diagnostics/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "diagnostics/log_event.h"
#include "diagnostics/log_repeat_limit.h"
#include "os/ui_loop.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using testing::filesWithPrefix;
using testing::freshFolder;
using testing::readLines;

log::Options quietOptions(const std::filesystem::path& dir) {
  log::Options o;
  o.appName = "feedlink-client";
  o.logDir = dir;
  o.consoleSink = false;
  o.debuggerSink = false;
  o.pidSuffix = true;
  return o;
}

// Logs through `body` between init and shutdown; returns the text and event lines.
struct Written {
  std::vector<std::string> text;
  std::vector<std::string> events;
};
template <typename F>
Written logInto(const std::filesystem::path& dir, F body, log::Options o = {}) {
  if (o.logDir.empty()) o = quietOptions(dir);
  log::init(o);
  body();
  log::shutdown();
  auto texts = filesWithPrefix(dir, "Log_");
  auto events = filesWithPrefix(dir, "events-");
  EXPECT_EQ(texts.size(), 1u);
  EXPECT_EQ(events.size(), 1u);
  if (texts.empty() || events.empty()) return {};
  return {readLines(texts[0]), readLines(events[0])};
}

std::string pidSuffix() { return "_p" + std::to_string(::getpid()); }

TEST(Log, FilesCarryPidAndLifecycleRecordsBracketTheRun) {
  const auto dir = freshFolder("lifecycle");
  auto w = logInto(dir, [] { logLine("init", "hello"); });
  const auto text = filesWithPrefix(dir, "Log_")[0].filename().string();
  const auto ev = filesWithPrefix(dir, "events-")[0].filename().string();
  EXPECT_TRUE(text.ends_with(pidSuffix() + ".log")) << text;
  EXPECT_TRUE(ev.ends_with(pidSuffix() + ".ndjson")) << ev;
  // Both names share one stamp.
  EXPECT_EQ(text.substr(4, text.size() - 8), ev.substr(7, ev.size() - 14));

  ASSERT_EQ(w.events.size(), 3u);
  const auto first = nlohmann::json::parse(w.events.front());
  const auto last = nlohmann::json::parse(w.events.back());
  EXPECT_EQ(first["kind"], "process.start");
  EXPECT_EQ(first["cat"], "lifecycle");
  EXPECT_EQ(first["msg"], "feedlink-client logging started");
  EXPECT_EQ(first["fields"]["logDir"], dir.string());
  EXPECT_EQ(last["kind"], "process.stop");
  EXPECT_EQ(last["msg"], "feedlink-client logging shutting down");

  ASSERT_EQ(w.text.size(), 3u);
  EXPECT_NE(w.text.front().find(" I [feedlink-client] {process.start} feedlink-client logging started"),
            std::string::npos)
      << w.text.front();
  EXPECT_NE(w.text[1].find(" I [feedlink-client] [init] hello"), std::string::npos) << w.text[1];
  EXPECT_NE(w.text.back().find("{process.stop}"), std::string::npos);
  // "YYYY-MM-DD hh:mm:ss.mmm I"
  EXPECT_EQ(w.text[1][4], '-');
  EXPECT_EQ(w.text[1][19], '.');
  EXPECT_EQ(w.text[1][23], ' ');
}

TEST(Log, TagsSelectLevelOrBecomeBrackets) {
  struct Case {
    const char* tag;
    std::string expectLevel;  // empty: nothing written under the default minimum
    std::string expectMsg;
  };
  const Case cases[] = {
      {"video", "info", "[video] x"}, {"warning", "warn", "x"}, {"warn", "warn", "x"},
      {"Error", "info", "[Error] x"}, {"error", "error", "x"},  {"fatal", "fatal", "x"},
      {"", "info", "x"},              {nullptr, "info", "x"},   {"debug", "", ""},
      {"trace", "", ""},              {"info", "info", "x"},
  };
  for (const auto& c : cases) {
    const auto dir = freshFolder("tags");
    auto w = logInto(dir, [&] { logLine(c.tag, "x"); });
    const std::string tag = c.tag ? c.tag : "(null)";
    if (c.expectLevel.empty()) {
      EXPECT_EQ(w.events.size(), 2u) << tag;
      continue;
    }
    ASSERT_EQ(w.events.size(), 3u) << tag;
    const auto rec = nlohmann::json::parse(w.events[1]);
    EXPECT_EQ(rec["level"], c.expectLevel) << tag;
    EXPECT_EQ(rec["msg"], c.expectMsg) << tag;
    const char letter = static_cast<char>(std::toupper(c.expectLevel[0]));
    EXPECT_NE(w.text[1].find(std::string(" ") + letter + " [feedlink-client] " + c.expectMsg),
              std::string::npos)
        << tag << ": " << w.text[1];
  }
}

TEST(Log, LevelWordsAndTags) {
  struct Case {
    const char* word;
    log::Level level;
  };
  const Case cases[] = {{"trace", log::trace}, {"t", log::trace},     {"debug", log::debug},
                        {"d", log::debug},     {"info", log::info},   {"i", log::info},
                        {"warn", log::warn},   {"warning", log::warn}, {"w", log::warn},
                        {"error", log::error}, {"e", log::error},     {"fatal", log::fatal},
                        {"critical", log::fatal}, {"f", log::fatal},  {"Warn", log::info},
                        {"warnings", log::info}, {"", log::info}};
  for (const auto& c : cases) EXPECT_EQ(log::parseLevel(c.word), c.level) << c.word;
  EXPECT_EQ(logLevelFromTag("warning"), log::warn);
  EXPECT_EQ(logLevelFromTag("w"), log::info);  // short forms are for event level words only
  EXPECT_EQ(logLevelFromTag(nullptr), log::info);
}

TEST(Log, EventRecordKeysAreSortedAndOptionalKeysFollowTheirRules) {
  const auto dir = freshFolder("event");
  log::Options o = quietOptions(dir);
  o.systemId = "sys-1";
  o.sessionId = "sess";
  o.instanceId = "inst";
  auto w = logInto(
      dir,
      [] {
        LogEvent e;
        e.kind = "capture.backend_fallback";
        e.cat = "capture";
        e.level = log::warn;
        e.module = "wgc";
        e.streamId = "";  // set but empty: written
        e.stateName = "streaming";
        e.fields = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}};
        e.msg = "fell back";
        LogEvent::emit(e);
        LogEvent empty;
        empty.msg = "plain";
        empty.fields = nlohmann::json::object();
        LogEvent::emit(empty);
        LogEvent low;
        low.level = log::debug;
        low.msg = "dropped";
        LogEvent::emit(low);
      },
      o);
  ASSERT_EQ(w.events.size(), 4u);
  const std::string& raw = w.events[1];
  // Keys in ascending byte order at every level, compact.
  const char* order[] = {"\"cat\"",       "\"fields\"", "\"instanceId\"", "\"kind\"",
                         "\"level\"",     "\"module\"", "\"msg\"",        "\"pid\"",
                         "\"sessionId\"", "\"source\"", "\"state\"",      "\"streamId\"",
                         "\"systemId\"",  "\"ts\"",     "\"ts_local\"",   "\"v\""};
  size_t pos = 0;
  for (const char* key : order) {
    const size_t at = raw.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key << " in " << raw;
    pos = at;
  }
  EXPECT_NE(raw.find("\"fields\":{\"alpha\":{\"b\":3,\"y\":2},\"zeta\":1}"), std::string::npos) << raw;
  EXPECT_EQ(raw.find(' ', raw.find("\"v\"")), std::string::npos);
  const auto rec = nlohmann::json::parse(raw);
  EXPECT_EQ(rec["streamId"], "");
  EXPECT_EQ(rec["state"], (nlohmann::json{{"name", "streaming"}, {"phase", "enter"}}));
  EXPECT_EQ(rec["ts"], rec["ts_local"]);
  EXPECT_EQ(rec["v"], 1);
  EXPECT_EQ(rec["pid"], ::getpid());
  EXPECT_EQ(rec.count("clientId"), 0u);
  EXPECT_NE(w.text[1].find(" W [feedlink-client] (wgc) {capture.backend_fallback} fell back"),
            std::string::npos)
      << w.text[1];

  const auto plain = nlohmann::json::parse(w.events[2]);
  EXPECT_EQ(plain["msg"], "plain");
  for (const char* absent : {"fields", "kind", "cat", "module", "state", "streamId"})
    EXPECT_EQ(plain.count(absent), 0u) << absent;
}

TEST(Log, InvalidUtf8NeverThrowsAndIsReplaced) {
  const auto dir = freshFolder("utf8");
  auto w = logInto(dir, [] {
    logLine("video", "title \xFF\xFE end");
    LogEvent e;
    e.msg = "f";
    e.fields = {{"title", "bad \xC3"}};
    EXPECT_NO_THROW(LogEvent::emit(e));
  });
  ASSERT_EQ(w.events.size(), 4u);
  const auto rec = nlohmann::json::parse(w.events[1]);
  EXPECT_EQ(rec["msg"], "[video] title \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_NO_THROW(nlohmann::json::parse(w.events[2]));
}

// Text from the network inside a message (a wall's name) cannot drive the
// terminal that shows the text log or standard error.
TEST(Log, ControlsInAMessageAreEscapedInTheTextLineAndOnStandardError) {
  const std::string hostile = "wall \x1b[2J\x07\xc2\x9b\xe2\x80\xae name";
  const std::string shown = "wall \\x1B[2J\\x07\\u009B\\u202E name";
  const auto dir = freshFolder("controls");
  auto o = quietOptions(dir);
  o.consoleSink = true;
  ::testing::internal::CaptureStderr();
  auto w = logInto(dir, [&] { logLine("disc", hostile); }, o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(w.text.size(), 3u);
  EXPECT_TRUE(w.text[1].ends_with("[disc] " + shown)) << w.text[1];
  EXPECT_NE(err.find("[disc] " + shown), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  // The event log keeps the text; its JSON escapes what JSON must.
  EXPECT_EQ(nlohmann::json::parse(w.events[1])["msg"], "[disc] " + hostile);

  ::testing::internal::CaptureStderr();
  logLine("disc", hostile);  // not initialised: standard error alone
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "I [disc] " + shown + "\n");
}

// Whatever a caller passes, one record is bounded: cut with its length in
// the text log, the event log and on standard error.
TEST(Log, AHugeMessageIsCutWithItsLength) {
  const std::string huge = "big " + std::string(1u << 20, 'x');
  const auto dir = freshFolder("huge");
  auto w = logInto(dir, [&] { logLine("sig", huge); });
  ASSERT_EQ(w.text.size(), 3u);
  EXPECT_LT(w.text[1].size(), 9000u);
  EXPECT_TRUE(w.text[1].ends_with("xxx\u2026 (1048586 bytes)")) << w.text[1].substr(w.text[1].size() - 100);
  const std::string msg = nlohmann::json::parse(w.events[1])["msg"];
  EXPECT_LT(msg.size(), 9000u);
  ::testing::internal::CaptureStderr();
  logLine("sig", huge);  // not initialised: standard error alone
  EXPECT_LT(::testing::internal::GetCapturedStderr().size(), 9000u);
}

// The lines of one kind: the first few in a window are written, the rest
// counted; the count goes with the next one written, or is drained.
TEST(LogRepeatLimit, RepeatsAreCountedNotWritten) {
  using namespace std::chrono_literals;
  LogRepeatLimit limit(3, 60s);
  const auto t0 = LogRepeatLimit::Clock::now();
  std::vector<std::string> written;
  for (int i = 0; i < 10; ++i)
    if (auto line = limit.admit("spam", "line " + std::to_string(i), t0 + std::chrono::seconds(i))) written.push_back(*line);
  // Another kind has a budget of its own.
  EXPECT_EQ(limit.admit("other", "o", t0), "o");
  EXPECT_EQ(written, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  // A new window: the next line says how many were held back before it.
  EXPECT_EQ(limit.admit("spam", "later", t0 + 61s), "later (7 more like it not written)");
  EXPECT_EQ(limit.drain(), std::vector<std::string>{});
  for (int i = 0; i < 5; ++i) limit.admit("spam", "again", t0 + 62s);
  EXPECT_EQ(limit.drain(), std::vector<std::string>{"spam: 3 more like it not written"});
  EXPECT_EQ(limit.drain(), std::vector<std::string>{});
}

// A peer's messages of many kinds in turn share one bound a minute: the
// kinds' own bounds together would let each kind more, and a flood of kinds
// costs no more than a few hundred lines. The first line of each kind in a
// window is still written, so what says something new is not lost.
TEST(LogRepeatLimit, ManyKindsInTurnShareOnePeersBound) {
  using namespace std::chrono_literals;
  const auto whole = std::make_shared<LineBudget>(200, 60s);
  LogRepeatLimit acted(120, 60s, whole);
  LogRepeatLimit dropped(10, 60s, whole);
  const auto t0 = LogRepeatLimit::Clock::now();
  std::map<int, int> writtenPerMinute;
  std::map<int, std::set<std::string>> kindsPerMinute;
  // 400 messages a second for three minutes, 14 kinds in turn, each with two shapes of line.
  for (int i = 0; i < 400 * 180; ++i) {
    const int kind = i % 14;
    LogRepeatLimit& limit = kind < 10 ? acted : dropped;
    const std::string name = limit.kindOfShape("recv kind " + std::to_string(kind), i % 28 < 14 ? "a" : "b");
    const auto now = t0 + std::chrono::microseconds(2500LL * i);
    const int minute = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(now - t0).count());
    if (limit.admit(name, "line " + std::to_string(i), now)) {
      ++writtenPerMinute[minute];
      kindsPerMinute[minute].insert(name);
    }
  }
  for (const auto& [minute, written] : writtenPerMinute) {
    EXPECT_LE(written, 200 + 28) << "minute " << minute;
    EXPECT_EQ(kindsPerMinute[minute].size(), 28u) << "minute " << minute;
  }
  EXPECT_EQ(writtenPerMinute.size(), 3u);
  // What is left unsaid is a few lines, however many kinds.
  const auto left = acted.drain();
  EXPECT_EQ(left.size(), 9u);
  EXPECT_NE(left.back().find("12 other kinds: "), std::string::npos) << left.back();
}

// Work a peer's message queues for the window's loop (or any loop of the
// platform layer) runs under the message's cause: what it logs counts
// against the message. Work queued outside any message is not limited.
TEST(PeerCausedLines, TheLoopsTasksCarryTheCauseTheyWereQueuedUnder) {
  using namespace std::chrono_literals;
  testing::LogCapture log("cause-ui-loop");
  std::vector<os::UiTask> queued;
  os::setUiTaskRunner([&queued](os::UiTask task) { queued.push_back(std::move(task)); });
  const auto tenLines = [](const std::string& what) {
    return [what] {
      for (int i = 0; i < 10; ++i) logLine("info", what + ": " + std::to_string(i));
    };
  };
  {
    const PeerCausedLines cause(std::make_shared<LogRepeatLimit>(2, 60s), "recv test");
    os::runOnUiLoop(tenLines("the message's work"));
  }
  os::runOnUiLoop(tenLines("other work"));
  os::setUiTaskRunner({});
  ASSERT_EQ(queued.size(), 2u);
  // Run where the loop runs, outside the scope they were queued in.
  std::thread loop([&queued] {
    for (auto& task : queued) task();
  });
  loop.join();
  EXPECT_EQ(log.count("the message's work: "), 2);
  EXPECT_EQ(log.count("other work: "), 10);
}

TEST(Log, BeforeInitAndAfterShutdownRecordsGoToStderr) {
  ::testing::internal::CaptureStderr();
  logLine("info", "early");
  logLine("error", "bad");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "I early\nE bad\n");

  const auto dir = freshFolder("after");
  auto o = quietOptions(dir);
  log::init(o);
  log::shutdown();
  ::testing::internal::CaptureStderr();
  logLine("warning", "late");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "W late\n");
  log::shutdown();  // a second shutdown is harmless
}

TEST(Log, SecondInitChangesNothing) {
  const auto dir = freshFolder("second");
  const auto other = freshFolder("second-other");
  auto o = quietOptions(dir);
  log::init(o);
  auto o2 = quietOptions(other);
  o2.appName = "other";
  log::init(o2);
  logLine("info", "still here");
  log::shutdown();
  EXPECT_TRUE(filesWithPrefix(other, "Log_").empty());
  const auto lines = readLines(filesWithPrefix(dir, "events-")[0]);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["source"], "feedlink-client");
}

TEST(Log, UnopenableFolderFallsBackToStderrWithoutThrowing) {
  const auto dir = freshFolder("blocked");
  // A regular file where the log folder should be: nothing can be created below it.
  { std::ofstream(dir / "file") << "x"; }
  auto o = quietOptions(dir / "file" / "logs");
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(log::init(o));
  logLine("info", "to stderr");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("halvit::log::init failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("\nI to stderr\n"), std::string::npos) << err;
  EXPECT_FALSE(log::initialized());
}

// A log folder that cannot be: the message names the part in the way and why.
TEST(Log, ARefusedFolderSaysWhichPathAndWhy) {
  const auto base = freshFolder("refused-why");
  { std::ofstream(base / "file") << "x"; }
  log::Options o;
  o.appName = "feedlink-client";
  o.consoleSink = false;
  o.debuggerSink = false;
  struct Case {
    std::filesystem::path root;
    std::string says;
  };
  const Case cases[] = {
      {base / "file", "HALVIT_DECK_LOG_DIR names " + (base / "file").string() + ", which is not a folder\n"},
      {base / "file" / "deeper", (base / "file").string() + " is not a folder\n"},
  };
  for (const Case& c : cases) {
    ::setenv("HALVIT_DECK_LOG_DIR", c.root.c_str(), 1);
    ::testing::internal::CaptureStderr();
    log::init(o);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log::initialized());
    EXPECT_EQ(err, "halvit::log::init failed: " + (c.root / "feedlink-client").string() +
                       " is not a folder of this user's alone: " + c.says)
        << c.root;
  }
  ::unsetenv("HALVIT_DECK_LOG_DIR");
}

TEST(Log, EnvironmentRootIsCreatedWithItsApplicationFolder) {
  const auto base = freshFolder("envroot");
  const auto root = base / "not" / "yet";
  ::setenv("HALVIT_DECK_LOG_DIR", root.c_str(), 1);
  EXPECT_EQ(log::defaultRoot(), root);
  log::Options o;
  o.appName = "feedlink-client";
  o.consoleSink = false;
  log::init(o);
  log::shutdown();
  ::unsetenv("HALVIT_DECK_LOG_DIR");
  EXPECT_EQ(filesWithPrefix(root / "feedlink-client", "Log_").size(), 1u);
}

TEST(Log, RootFallsBackThroughPublicAndProgramData) {
  ::unsetenv("HALVIT_DECK_LOG_DIR");
  const auto base = freshFolder("roots");
  ::setenv("PUBLIC", (base / "pub").c_str(), 1);
  EXPECT_EQ(log::defaultRoot(), base / "pub" / "HalvitDeck");
  EXPECT_TRUE(std::filesystem::is_directory(base / "pub" / "HalvitDeck"));
  // A PUBLIC folder whose product folder is a symbolic link does not count.
  std::filesystem::create_directories(base / "pub2");
  std::filesystem::create_directory_symlink(base, base / "pub2" / "HalvitDeck");
  ::setenv("PUBLIC", (base / "pub2").c_str(), 1);
  ::setenv("PROGRAMDATA", (base / "pd").c_str(), 1);
  EXPECT_EQ(log::defaultRoot(), base / "pd" / "HalvitDeck");
  ::unsetenv("PUBLIC");
  ::unsetenv("PROGRAMDATA");
  EXPECT_NE(log::defaultRoot(), "/tmp/HalvitDeck");
}

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The usual desktop: none of the root variables, only a home folder.
struct ScratchHome {
  explicit ScratchHome(const std::string& name) : home(freshFolder(name)) {
    for (const char* v : {"HALVIT_DECK_LOG_DIR", "PUBLIC", "PROGRAMDATA", "XDG_STATE_HOME"})
      ::unsetenv(v);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScratchHome() { ::unsetenv("XDG_STATE_HOME"); }
  std::filesystem::path home;
};

TEST(Log, LastResortRootIsTheUsersPrivateStateFolder) {
  ScratchHome scratch("state-root");
  const auto root = scratch.home / ".local" / "state" / "HalvitDeck";
  EXPECT_EQ(log::defaultRoot(), root);
  EXPECT_EQ(modeOf(root), 0700u);
  // A root someone left open is closed again; a relative state variable is ignored.
  ::chmod(root.c_str(), 0755);
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  EXPECT_EQ(log::defaultRoot(), root);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_FALSE(std::filesystem::exists("relative"));
  ::setenv("XDG_STATE_HOME", (scratch.home / "st").c_str(), 1);
  EXPECT_EQ(log::defaultRoot(), scratch.home / "st" / "HalvitDeck");
  ::unsetenv("XDG_STATE_HOME");

  log::Options o;
  o.appName = "feedlink-client";
  o.consoleSink = false;
  o.debuggerSink = false;
  o.pidSuffix = true;
  o.maxFileBytes = 2048;  // rotated files are private too
  log::init(o);
  for (int i = 0; i < 60; ++i) logLine("info", "line " + std::to_string(i) + std::string(40, 'x'));
  log::shutdown();
  const auto folder = root / "feedlink-client";
  EXPECT_EQ(modeOf(folder), 0700u);
  const auto texts = filesWithPrefix(folder, "Log_");
  const auto events = filesWithPrefix(folder, "events-");
  EXPECT_GT(texts.size(), 1u);
  EXPECT_GT(events.size(), 1u);
  for (const auto& list : {texts, events})
    for (const auto& f : list) EXPECT_EQ(modeOf(f), 0600u) << f;
}

TEST(Log, StateRootOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  ScratchHome scratch("foreign-root");
  const auto root = scratch.home / ".local" / "state" / "HalvitDeck";
  std::filesystem::create_directories(root);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  EXPECT_EQ(log::defaultRoot(), std::filesystem::path());
  log::Options o;
  o.consoleSink = false;
  ::testing::internal::CaptureStderr();
  log::init(o);
  logLine("info", "still told");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "halvit::log::init failed: no folder for the log files: " + root.string() +
                " belongs to another user\nI still told\n");
  EXPECT_FALSE(log::initialized());
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

// The stamp part of the log names for a local time `secondsFromNow` ahead.
std::string stampIn(int secondsFromNow) {
  const std::time_t t = std::time(nullptr) + secondsFromNow;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf + pidSuffix();
}

// Folders that already exist: one left open to all is closed, and a link in
// the log folder's place is not followed (nothing is written through it).
TEST(Log, OpenLogFoldersAreClosedAndALinkedOneIsRefused) {
  const auto base = freshFolder("open-folders");
  const auto root = base / "root";
  std::filesystem::create_directories(root / "feedlink-client");
  ::chmod(root.c_str(), 0777);
  ::chmod((root / "feedlink-client").c_str(), 0777);
  ::setenv("HALVIT_DECK_LOG_DIR", root.c_str(), 1);
  log::Options o;
  o.appName = "feedlink-client";
  o.consoleSink = false;
  o.debuggerSink = false;
  log::init(o);
  logLine("info", "kept");
  log::shutdown();
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root / "feedlink-client"), 0700u);
  EXPECT_EQ(filesWithPrefix(root / "feedlink-client", "Log_").size(), 1u);

  const auto elsewhere = base / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  const auto linked = base / "linked";
  std::filesystem::create_directories(linked);
  std::filesystem::create_directory_symlink(elsewhere, linked / "feedlink-client");
  ::setenv("HALVIT_DECK_LOG_DIR", linked.c_str(), 1);
  ::testing::internal::CaptureStderr();
  log::init(o);
  logLine("info", "not through the link");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("HALVIT_DECK_LOG_DIR");
  EXPECT_FALSE(log::initialized());
  log::shutdown();
  EXPECT_NE(err.find((linked / "feedlink-client").string() +
                     " is not a folder of this user's alone: it is a symbolic link\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(modeOf(elsewhere), 0755u);
}

TEST(Log, PlantedLinksAreNeverWrittenThrough) {
  const auto dir = freshFolder("planted");
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "precious"; }
  // Links under the names the next files will take: the live files' names
  // for the next seconds, and a rotated name once the live file is known.
  for (int s = 0; s < 3; ++s)
    std::filesystem::create_symlink(victim, dir / ("Log_" + stampIn(s) + ".log"));
  ::testing::internal::CaptureStderr();
  log::init(quietOptions(dir));
  logLine("info", "to stderr");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("halvit::log::init failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("\nI to stderr\n"), std::string::npos) << err;
  EXPECT_FALSE(log::initialized());
  EXPECT_EQ(readLines(victim), std::vector<std::string>{"precious"});

  const auto dir2 = freshFolder("planted-rotation");
  auto o = quietOptions(dir2);
  o.maxFileBytes = 2048;
  o.maxFiles = 2;
  log::init(o);
  const auto live = filesWithPrefix(dir2, "Log_").at(0);
  const std::string stem = live.stem().string();
  std::filesystem::create_symlink(victim, dir2 / (stem + ".1.log"));
  std::filesystem::create_symlink(victim, dir2 / (stem + ".2.log"));
  for (int i = 0; i < 100; ++i) logLine("info", "line " + std::to_string(i) + std::string(40, 'x'));
  log::shutdown();
  EXPECT_EQ(readLines(victim), std::vector<std::string>{"precious"});
  // Rotation replaced the links with the rotated files and logging went on.
  for (const char* n : {".1.log", ".2.log"}) {
    const auto rotated = dir2 / (stem + n);
    EXPECT_FALSE(std::filesystem::is_symlink(rotated)) << n;
    EXPECT_EQ(modeOf(rotated), 0600u) << n;
  }
  EXPECT_NE(readLines(live).back().find("{process.stop}"), std::string::npos);
}

TEST(Log, RotatesIntoNumberedFiles) {
  const auto dir = freshFolder("rotate");
  auto o = quietOptions(dir);
  o.maxFileBytes = 4096;
  o.maxFiles = 3;
  log::init(o);
  for (int i = 0; i < 400; ++i) logLine("info", "line " + std::to_string(i) + std::string(40, 'x'));
  log::shutdown();
  const auto texts = filesWithPrefix(dir, "Log_");
  // The live file plus at most maxFiles rotated ones, named "<stem>.N.log".
  ASSERT_EQ(texts.size(), 4u);
  std::string live = texts[0].filename().string();
  for (const auto& f : texts)
    if (f.filename().string().size() < live.size()) live = f.filename().string();
  const std::string stem = live.substr(0, live.size() - 4);
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(std::filesystem::exists(dir / (stem + "." + std::to_string(n) + ".log"))) << n;
  for (const auto& f : texts) EXPECT_LE(std::filesystem::file_size(f), 4096u + 200u);
  // Newest records are in the live file, and its last line is the stop record.
  EXPECT_NE(readLines(dir / live).back().find("{process.stop}"), std::string::npos);
}

TEST(Log, ShutdownRacingWithLoggersIsSafe) {
  const auto dir = freshFolder("race");
  auto o = quietOptions(dir);
  log::init(o);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) logLine("video", "busy");
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Calls after shutdown fall back to stderr; keep that flood out of the test output.
  fflush(stderr);
  const int saved = ::dup(2);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  const auto t0 = std::chrono::steady_clock::now();
  log::shutdown();
  const auto shutdownTook = std::chrono::steady_clock::now() - t0;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(devnull);
  // A flood of callers must not hold shutdown off (it drains the queue and returns).
  EXPECT_LT(shutdownTook, std::chrono::seconds(3));
  // The queue may have dropped the oldest records under the flood, but every
  // line written is one whole record.
  const auto lines = readLines(filesWithPrefix(dir, "events-")[0]);
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_NO_THROW(nlohmann::json::parse(l)) << l;
}

// What the console sink writes, read through a pipe (which no file-size
// limit touches): tells the test which records the log worker has handled.
class ConsoleWatch {
 public:
  ConsoleWatch() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~ConsoleWatch() {
    std::fflush(stderr);
    ::dup2(saved_, 2);  // the pipe's last writer goes: the reader ends
    ::close(saved_);
    if (reader_.joinable()) reader_.join();
  }
  bool waitFor(const std::string& needle) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (text_.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// A disk that fills while the program runs (a file-size limit stands in for
// it) and frees up again: every record is in each log file whole or not at
// all, each file says once, ahead of the next record, how many it misses,
// and every line ends in LF alone.
TEST(Log, RecordsAreWrittenWholeOrNotAtAllWhenTheDiskFills) {
  const auto dir = freshFolder("log-full-disk");
  auto o = quietOptions(dir);
  o.consoleSink = true;
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  std::vector<std::string> logged;
  const auto say = [&logged](const std::string& text) {
    logged.push_back(text);
    logLine("info", text);
  };
  {
    ConsoleWatch console;
    log::init(o);
    for (int i = 0; i < 3; ++i) say("before " + std::to_string(i));
    ASSERT_TRUE(console.waitFor("before 2"));
    const auto texts = filesWithPrefix(dir, "Log_");
    const auto events = filesWithPrefix(dir, "events-");
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_EQ(events.size(), 1u);
    // Room for part of one more record in the larger file, a little more
    // in the other: each fills part-way through a record.
    rlimit tight = saved;
    tight.rlim_cur =
        std::max(std::filesystem::file_size(texts[0]), std::filesystem::file_size(events[0])) + 120;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    for (int i = 0; i < 4; ++i) say("during " + std::to_string(i) + " " + std::string(300, 'x'));
    say("during end");
    // Its text record was tried once the console shows it; the event
    // record of the one before it once the console shows the next.
    const bool handled = console.waitFor("during end") && (say("sync"), console.waitFor("sync"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(handled);
    for (int i = 0; i < 2; ++i) say("after " + std::to_string(i));
    log::shutdown();
  }

  for (const auto& prefix : {"Log_", "events-"}) {
    SCOPED_TRACE(prefix);
    const auto files = filesWithPrefix(dir, prefix);
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(raw.find('\r'), std::string::npos);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), '\n');
    std::vector<std::string> messages;
    std::size_t notes = 0;
    std::uint64_t lost = 0;
    for (const auto& line : readLines(files[0])) {
      std::string message;
      if (std::string(prefix) == "events-") {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << line;
        if (record.value("kind", "") == "log.records_lost") {
          ++notes;
          lost = record["fields"]["lost"].get<std::uint64_t>();
          EXPECT_EQ(record["fields"]["reason"], "File too large");
          EXPECT_EQ(record["level"], "warn");
          continue;
        }
        message = record.value("msg", "");
      } else {
        ASSERT_TRUE(line.starts_with("20")) << line;
        const auto at = line.find(" [feedlink-client] ");
        ASSERT_NE(at, std::string::npos) << line;
        message = line.substr(at + 19);
        const bool note = message.starts_with("{log.records_lost} ");
        if (message.starts_with("{")) message.erase(0, message.find("} ") + 2);
        if (note) {
          ++notes;
          lost = std::stoull(message);
          EXPECT_NE(message.find(" log record(s) could not be written here (File too large) and are "
                                 "missing before this one"),
                    std::string::npos)
              << line;
          continue;
        }
      }
      messages.push_back(message);
    }
    EXPECT_EQ(notes, 1u);
    std::size_t missing = 0;
    for (const auto& text : logged)
      missing += std::count(messages.begin(), messages.end(), text) == 0 ? 1 : 0;
    EXPECT_GE(missing, 1u);
    EXPECT_EQ(lost, missing);
    // Every record present is whole: one of those logged or a lifecycle record.
    for (const auto& m : messages)
      EXPECT_TRUE(std::count(logged.begin(), logged.end(), m) == 1 || m.starts_with("feedlink-client logging"))
          << m;
    EXPECT_EQ(messages.back(), "feedlink-client logging shutting down");
  }
}

}  // namespace
}  // namespace halvit
