#pragma once
// The program-wide log facade. Every record goes, formatted on the calling
// thread, to two asynchronous loggers (a text log and an NDJSON event log)
// that share one worker, so a log call never waits for the disk. Safe from
// any thread, before init and after shutdown (records then go to stderr).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvit {

struct LogEvent;

namespace log {

enum Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, fatal = 5 };

struct Options {
  std::string appName;  // empty means "halvit"
  std::string systemId;
  std::string sessionId;
  std::string instanceId;
  std::filesystem::path logDir;  // empty means defaultRoot() / appName
  std::int32_t minLevel = info;
  std::uint64_t maxFileBytes = 10ull * 1024 * 1024;
  std::int32_t maxFiles = 100;
  std::int32_t maxAgeDays = 30;
  bool debuggerSink = true;
  bool consoleSink = true;
  bool pidSuffix = false;
  bool forward = false;
  std::string forwardHost = "127.0.0.1";
  std::uint16_t forwardPort = 9095;
};

void init(const Options& options);
void shutdown();
// The log root: "HALVIT_DECK_LOG_DIR", else "PUBLIC" or "PROGRAMDATA" joined
// with "HalvitDeck", else the user's own state folder joined with
// "HalvitDeck" (made 0700). Empty when none of these can be had.
std::filesystem::path defaultRoot();
void write(Level level, const std::string& msg);
void writeRecord(Level level, const std::string& msg, const LogEvent* event);
void flush();
// For the crash report, async-signal-safe: allocates nothing and takes no
// lock. Waits briefly for the worker to write what was queued before, then
// writes the record straight to the text and event files (and the console
// when it gets the log). The log forwarder does not see it.
void writeFromSignal(Level level, const char* msg);
Level parseLevel(std::string_view word);

// Removes "Log_" and "events-" files of `folder` older than `maxAgeDays` or
// beyond the newest `maxFiles` of their group; nothing else is touched.
void pruneOldLogs(const std::filesystem::path& folder, int maxFiles, int maxAgeDays);

// The folder init chose, or empty before init.
std::filesystem::path currentLogFolder();
bool initialized();

}  // namespace log

// The one text-log call: level words select the level, any other tag logs
// "[tag] text" at info.
void logLine(const char* tag, const std::string& text);
log::Level logLevelFromTag(const char* tag);

}  // namespace halvit
