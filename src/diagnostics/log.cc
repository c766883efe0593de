#include "diagnostics/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "diagnostics/log_event.h"
#include "diagnostics/log_forwarder.h"
#include "diagnostics/log_repeat_limit.h"
#include "diagnostics/printable_text.h"
#include "diagnostics/private_file_sink.h"
#include "diagnostics/signal_safe_text.h"
#include "os/environment.h"
#include "os/known_folders.h"
#include "os/private_files.h"

namespace halvit {
namespace log {
namespace {

constexpr char kLetters[] = {'T', 'D', 'I', 'W', 'E', 'F'};
constexpr const char* kWords[] = {"trace", "debug", "info", "warn", "error", "fatal"};

int clampLevel(int l) { return std::clamp(l, 0, 5); }

struct Loggers {
  std::shared_ptr<spdlog::logger> pretty;
  std::shared_ptr<spdlog::logger> ndjson;
};

// Written by init under gInitMutex before other threads log; read after.
struct State {
  std::string appName = "halvit";
  std::string systemId, sessionId, instanceId;
  unsigned long pid = 0;
  std::filesystem::path folder;
};

std::mutex gInitMutex;
State gState;
std::atomic<int> gMinLevel{info};
std::atomic<bool> gForwarding{false};
LogForwarder gForwarder;

// Log calls announce themselves in gInFlight and then check gInitialized;
// shutdown clears gInitialized and waits for gInFlight to drain before it
// releases the loggers. A racing call either logs or falls back to stderr,
// and a flood of callers cannot starve shutdown (as a reader lock could).
Loggers gLoggers;
std::atomic<bool> gInitialized{false};
std::atomic<int> gInFlight{0};

// What writeFromSignal reads, without locks: the sinks publish their files'
// descriptors and record counts, init copies the record fields.
SinkProgress gTextProgress, gEventProgress;
std::atomic<std::uint64_t> gQueued{0};
std::atomic<long> gUtcOffsetSeconds{0};
struct SignalCopy {
  char app[128] = "halvit";
  char instanceId[128] = "";
  char sessionId[128] = "";
  char systemId[128] = "";
  unsigned long pid = 0;
  bool console = false;
};
SignalCopy gSignalCopy;

struct InFlight {
  InFlight() { gInFlight.fetch_add(1); }
  ~InFlight() { gInFlight.fetch_sub(1); }
};

// Sends lines to a debugger when one is attached (gdb shows the inferior's
// stderr), and only when the console sink does not already write there.
class DebuggerSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!debuggerAttached()) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  static bool debuggerAttached() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
    return false;
  }
};

std::string stampNow(bool pidSuffix, unsigned long pid) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = buf;
  if (pidSuffix) s += "_p" + std::to_string(pid);
  return s;
}

std::shared_ptr<spdlog::logger> makeLogger(const std::string& name,
                                           std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::async_logger>(
      name, sinks.begin(), sinks.end(), spdlog::thread_pool(),
      spdlog::async_overflow_policy::overrun_oldest);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, std::string("\n")));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::info);
  return logger;
}

spdlog::level::level_enum toSpd(Level l) {
  switch (l) {
    case trace: return spdlog::level::trace;
    case debug: return spdlog::level::debug;
    case info: return spdlog::level::info;
    case warn: return spdlog::level::warn;
    case error: return spdlog::level::err;
    case fatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

bool isRegularFile(const std::filesystem::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec) && !e.is_symlink(ec);
}

std::optional<std::filesystem::file_time_type> mtime(const std::filesystem::path& p) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

void pruneGroup(std::vector<std::filesystem::path> group, int maxFiles, int maxAgeDays) {
  const auto limit = std::chrono::hours(24) * (maxAgeDays <= 0 ? 30 : maxAgeDays);
  const auto now = std::filesystem::file_time_type::clock::now();
  std::vector<std::filesystem::path> survivors;
  for (const auto& p : group) {
    if (auto t = mtime(p); t && now - *t > limit) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) survivors.push_back(p);
  }
  if (maxFiles <= 0 || survivors.size() <= static_cast<size_t>(maxFiles)) return;
  // Unreadable times sort first: such files count as the oldest.
  std::vector<std::pair<std::optional<std::filesystem::file_time_type>, std::filesystem::path>>
      timed;
  for (auto& p : survivors) timed.emplace_back(mtime(p), p);
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t excess = timed.size() - static_cast<size_t>(maxFiles);
  for (size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    std::filesystem::remove(timed[i].second, ec);
  }
}

template <std::size_t N>
void copyText(char (&out)[N], const std::string& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

using SignalLine = FixedText<16384>;

void writeAll(int fd, const SignalLine& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (fd >= 0 && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// A JSON string as the event log writes it: UTF-8 kept, control characters
// escaped, a malformed sequence replaced by U+FFFD.
void addJsonString(SignalLine& out, const char* s) {
  out.add("\"");
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out.add("\\\""); break;
        case '\\': out.add("\\\\"); break;
        case '\b': out.add("\\b"); break;
        case '\f': out.add("\\f"); break;
        case '\n': out.add("\\n"); break;
        case '\r': out.add("\\r"); break;
        case '\t': out.add("\\t"); break;
        default:
          if (c < 0x20) out.add("\\u00").hex(c, 2);
          else out.add(reinterpret_cast<const char*>(p), 1);
      }
      ++p;
      continue;
    }
    const int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    int valid = length;
    for (int i = 1; i < length && valid; ++i)
      if ((p[i] & 0xC0) != 0x80) valid = 0;
    if (valid) {
      out.add(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      p += length;
    } else {
      out.add("\xEF\xBF\xBD");
      ++p;
    }
  }
  out.add("\"");
}

// Waits, at most until a deadline shared by every call of one crash, for the
// log worker to write what was queued before, so the files keep their order.
// The worker may be the thread that broke: then the wait runs out.
void awaitQueuedRecords() {
  static std::atomic<long long> deadlineMs{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long nowMs = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
  long long none = 0;
  deadlineMs.compare_exchange_strong(none, nowMs + 200);
  const std::uint64_t queued = gQueued.load(std::memory_order_acquire);
  for (;;) {
    if (gTextProgress.records.load(std::memory_order_acquire) >= queued &&
        gEventProgress.records.load(std::memory_order_acquire) >= queued)
      return;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= deadlineMs.load()) return;
    const timespec pause{0, 2 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

std::string helloText() {
  nlohmann::json hello = {{"pid", gState.pid},
                          {"role", "log-source"},
                          {"source", gState.appName},
                          {"type", "hello"}};
  if (!gState.instanceId.empty()) hello["instanceId"] = gState.instanceId;
  if (!gState.sessionId.empty()) hello["sessionId"] = gState.sessionId;
  if (!gState.systemId.empty()) hello["systemId"] = gState.systemId;
  return hello.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text log's line of a record (no line end): what a terminal shows, so a
// wall's name or a server's answer inside a message must not drive it.
std::string textLine(int lv, const std::string& msg, const LogEvent* event, long long epochMs) {
  const std::time_t secs = static_cast<std::time_t>(epochMs / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  gUtcOffsetSeconds.store(tm.tm_gmtoff, std::memory_order_relaxed);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(epochMs % 1000), kLetters[lv]);
  std::string line = head;
  line += " [" + gState.appName + "]";
  if (event) {
    if (!event->module.empty()) line += " (" + event->module + ")";
    if (!event->kind.empty()) line += " {" + event->kind + "}";
  }
  line += ' ';
  line += printableText(msg);
  return line;
}

// The event log's JSON of a record (no line end); it keeps the text, escaped
// by its own rules.
std::string eventLine(int lv, const std::string& msg, const LogEvent* event, long long epochMs) {
  nlohmann::json rec = nlohmann::json::object();
  if (event) {
    if (!event->cat.empty()) rec["cat"] = event->cat;
    if (event->clientId) rec["clientId"] = *event->clientId;
    if (!event->fields.is_null() && !(event->fields.is_object() && event->fields.empty()))
      rec["fields"] = event->fields;
    if (!event->kind.empty()) rec["kind"] = event->kind;
    if (!event->module.empty()) rec["module"] = event->module;
    if (event->stateName)
      rec["state"] = {{"name", *event->stateName},
                      {"phase", event->statePhase ? *event->statePhase : "enter"}};
    if (event->streamId) rec["streamId"] = *event->streamId;
  }
  if (!gState.instanceId.empty()) rec["instanceId"] = gState.instanceId;
  rec["level"] = kWords[lv];
  rec["msg"] = msg;
  rec["pid"] = gState.pid;
  if (!gState.sessionId.empty()) rec["sessionId"] = gState.sessionId;
  rec["source"] = gState.appName;
  if (!gState.systemId.empty()) rec["systemId"] = gState.systemId;
  rec["ts"] = epochMs;
  rec["ts_local"] = epochMs;
  rec["v"] = 1;
  // Bad UTF-8 from window titles or paths must never make a log call throw.
  return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a log file says, in its own format, once it can be written again
// after a full disk: how many records it is missing.
LogEvent lostRecordsEvent(std::uint64_t lost, const std::string& why) {
  LogEvent e;
  e.kind = "log.records_lost";
  e.cat = "lifecycle";
  e.level = warn;
  e.fields = {{"lost", lost}, {"reason", why}};
  e.msg = std::to_string(lost) + " log record(s) could not be written here (" + why +
          ") and are missing before this one";
  return e;
}

long long epochMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lostTextNote(std::uint64_t lost, const std::string& why) {
  const LogEvent e = lostRecordsEvent(lost, why);
  return textLine(e.level, e.msg, &e, epochMsNow()) + "\n";
}

std::string lostEventNote(std::uint64_t lost, const std::string& why) {
  const LogEvent e = lostRecordsEvent(lost, why);
  return eventLine(e.level, e.msg, &e, epochMsNow()) + "\n";
}

// Why `folder` cannot be made this user's private folder: the first part of
// the path that is in the way, and what is wrong with it. `root`, when set,
// is where HALVIT_DECK_LOG_DIR points, named as such.
std::string folderProblem(const std::filesystem::path& folder, const std::filesystem::path& root) {
  const auto named = [&root](const std::filesystem::path& p) {
    return !root.empty() && p == root ? "HALVIT_DECK_LOG_DIR names " + p.string() + ", which"
                                      : p.string();
  };
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return named(folder) + " is not a folder";
    if (st.st_uid != ::geteuid()) return named(folder) + " belongs to another user";
    return named(folder) + " cannot be closed to other users";
  }
  // The deepest part that exists decides: not a folder, or nothing can be made in it.
  std::filesystem::path existing = folder, missing;
  while (existing.has_relative_path() && ::stat(existing.c_str(), &st) != 0) {
    missing = existing;
    existing = existing.parent_path();
  }
  if (missing.empty()) return "cannot reach " + folder.string();
  if (!S_ISDIR(st.st_mode)) return named(existing) + " is not a folder";
  if (::mkdir(missing.c_str(), 0700) != 0)
    return "cannot create " + missing.string() + " (" + std::strerror(errno) + ")";
  return "cannot create " + folder.string();
}

}  // namespace

std::filesystem::path defaultRoot() {
  if (auto dir = os::getEnvNonEmpty("HALVIT_DECK_LOG_DIR")) {
    // Closed to others when it is this user's; in another's folder (a
    // shared scratch folder) the log folder below is private all the same.
    os::ensurePrivateFolder(*dir);
    return std::filesystem::path(*dir);
  }
  if (auto pub = os::getEnvNonEmpty("PUBLIC")) {
    const auto p = std::filesystem::path(*pub) / "HalvitDeck";
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) return p;
  }
  if (auto pd = os::getEnvNonEmpty("PROGRAMDATA")) return std::filesystem::path(*pd) / "HalvitDeck";
  // Last resort: the user's own state folder, never one that every user
  // shares (where another user could read the logs or plant links).
  if (auto state = os::localStateFolder()) {
    const auto p = *state / "HalvitDeck";
    if (os::ensurePrivateFolder(p)) return p;
  }
  return {};
}

void pruneOldLogs(const std::filesystem::path& folder, int maxFiles, int maxAgeDays) {
  std::vector<std::filesystem::path> text, events;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // A listing that fails part-way prunes what it saw.
  for (; !ec && it != end; it.increment(ec)) {
    if (!isRegularFile(*it)) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind("Log_", 0) == 0)
      text.push_back(it->path());
    else if (name.rfind("events-", 0) == 0)
      events.push_back(it->path());
  }
  pruneGroup(std::move(text), maxFiles, maxAgeDays);
  pruneGroup(std::move(events), maxFiles, maxAgeDays);
}

void init(const Options& options) {
  std::lock_guard lock(gInitMutex);
  if (gInitialized) return;
  gState.appName = options.appName.empty() ? "halvit" : options.appName;
  gState.systemId = options.systemId;
  gState.sessionId = options.sessionId;
  gState.instanceId = options.instanceId;
  gState.pid = os::processId();
  gMinLevel = clampLevel(options.minLevel);

  std::filesystem::path folder = options.logDir;
  std::filesystem::path envRoot;
  if (folder.empty()) {
    const auto root = defaultRoot();
    if (root.empty()) {
      // Only the state folder can fail here: say which one and why.
      const auto state = os::localStateFolder();
      const std::string why =
          state ? folderProblem(*state / "HalvitDeck", {}) : std::string("no home folder");
      std::fprintf(stderr, "halvit::log::init failed: no folder for the log files: %s\n", why.c_str());
      return;
    }
    if (const auto dir = os::getEnvNonEmpty("HALVIT_DECK_LOG_DIR")) envRoot = *dir;
    folder = root / gState.appName;
  }
  // This user's alone: a folder left open is closed, and a link in its
  // place (planted where others can write) is not followed.
  if (!os::ensurePrivateFolder(folder, os::FolderLink::refuse)) {
    std::fprintf(stderr, "halvit::log::init failed: %s is not a folder of this user's alone: %s\n",
                 folder.c_str(), folderProblem(folder, envRoot).c_str());
    return;
  }
  pruneOldLogs(folder, options.maxFiles, options.maxAgeDays);

  const std::string stamp = stampNow(options.pidSuffix, gState.pid);
  const auto textLog = folder / ("Log_" + stamp + ".log");
  const auto eventLog = folder / ("events-" + stamp + ".ndjson");
  const size_t maxBytes = static_cast<size_t>(std::max<std::uint64_t>(options.maxFileBytes, 1));
  const size_t maxFiles = static_cast<size_t>(std::max(options.maxFiles, 0));

  Loggers loggers;
  try {
    spdlog::init_thread_pool(8192, 1);
    std::vector<spdlog::sink_ptr> prettySinks{
        makePrivateRotatingFileSink(textLog, maxBytes, maxFiles, &gTextProgress, lostTextNote)};
    if (options.debuggerSink && !options.consoleSink)
      prettySinks.push_back(std::make_shared<DebuggerSink>());
    if (options.consoleSink)
      prettySinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
          spdlog::color_mode::automatic));
    loggers.pretty = makeLogger("halvit.pretty", std::move(prettySinks));
    loggers.ndjson =
        makeLogger("halvit.ndjson",
                   {makePrivateRotatingFileSink(eventLog, maxBytes, maxFiles, &gEventProgress,
                                                lostEventNote)});
    // A write that fails (a full disk) loses its record; the library would
    // print its own line for it every second. Said once, in our words.
    const auto onWriteError = [](const std::string& what) {
      static std::atomic<bool> said{false};
      if (said.exchange(true)) return;
      std::fprintf(stderr,
                   "halvit::log: the log files cannot be written (%s); records are lost from them "
                   "while this lasts\n",
                   what.c_str());
    };
    loggers.pretty->set_error_handler(onWriteError);
    loggers.ndjson->set_error_handler(onWriteError);
    spdlog::register_logger(loggers.pretty);
    spdlog::register_logger(loggers.ndjson);
    spdlog::flush_every(std::chrono::seconds(2));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvit::log::init failed: %s\n", e.what());
    spdlog::shutdown();
    return;
  }

  gState.folder = folder;
  copyText(gSignalCopy.app, gState.appName);
  copyText(gSignalCopy.instanceId, gState.instanceId);
  copyText(gSignalCopy.sessionId, gState.sessionId);
  copyText(gSignalCopy.systemId, gState.systemId);
  gSignalCopy.pid = gState.pid;
  gSignalCopy.console = options.consoleSink;
  {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    gUtcOffsetSeconds = tm.tm_gmtoff;
  }
  gLoggers = std::move(loggers);
  gInitialized = true;
  if (options.forward) {
    gForwarder.start(options.forwardHost, options.forwardPort, helloText());
    gForwarding = true;
  }
  LogEvent start;
  start.kind = "process.start";
  start.cat = "lifecycle";
  start.fields = {{"logDir", folder.string()}};
  start.msg = gState.appName + " logging started";
  writeRecord(info, start.msg, &start);
}

void shutdown() {
  std::lock_guard lock(gInitMutex);
  if (!gInitialized) return;
  LogEvent stop;
  stop.kind = "process.stop";
  stop.cat = "lifecycle";
  stop.msg = gState.appName + " logging shutting down";
  writeRecord(info, stop.msg, &stop);

  gForwarding = false;
  gLoggers.pretty->flush();
  gLoggers.ndjson->flush();
  gInitialized = false;
  while (gInFlight.load() != 0) std::this_thread::yield();
  // Only once no call is in flight: one that passed the forwarding check
  // may still be about to queue its record.
  gForwarder.stop();
  gLoggers = {};
  // Drains the queue: every record still queued is written before the worker ends.
  spdlog::shutdown();
}

bool initialized() { return gInitialized; }

std::filesystem::path currentLogFolder() {
  std::lock_guard lock(gInitMutex);
  return gState.folder;
}

void write(Level level, const std::string& msg) {
  if (level < gMinLevel.load(std::memory_order_relaxed)) return;
  writeRecord(level, msg, nullptr);
}

void writeRecord(Level level, const std::string& given, const LogEvent* event) {
  // A record a peer's message caused goes out as that message's limit lets it.
  std::string admitted;
  if (PeerCausedLines::active()) {
    admitted = given;
    if (!PeerCausedLines::admit(admitted)) return;
  }
  const std::string& whole = admitted.empty() ? given : admitted;
  // A bound for any one record, whatever text it carries; the callers cut a
  // peer's text far shorter.
  constexpr std::size_t kMaxMessageChars = 8192;
  std::string cut;
  if (whole.size() > kMaxMessageChars) cut = textExcerpt(whole, kMaxMessageChars);
  const std::string& msg = cut.empty() ? whole : cut;
  const int lv = clampLevel(level);
  std::optional<InFlight> inFlight(std::in_place);
  const Loggers& loggers = gLoggers;
  if (!gInitialized) {
    inFlight.reset();  // leave the count at once: shutdown waits for it to drain
    std::fprintf(stderr, "%c %s\n", kLetters[lv], printableText(msg).c_str());
    return;
  }

  const auto now = std::chrono::system_clock::now();
  const auto epochMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string line = textLine(lv, msg, event, epochMs);
  const std::string json = eventLine(lv, msg, event, epochMs);

  const auto spdLevel = toSpd(static_cast<Level>(lv));
  gQueued.fetch_add(1, std::memory_order_release);
  loggers.pretty->log(spdLevel, spdlog::string_view_t(line));
  loggers.ndjson->log(spdLevel, spdlog::string_view_t(json));
  if (gForwarding.load(std::memory_order_acquire)) gForwarder.enqueue(json);
}

void flush() {
  InFlight inFlight;
  if (!gInitialized) return;
  gLoggers.pretty->flush();
  gLoggers.ndjson->flush();
}

void writeFromSignal(Level level, const char* msg) {
  const int lv = clampLevel(level);
  if (lv < gMinLevel.load(std::memory_order_relaxed)) return;
  SignalLine line;
  if (!gInitialized.load()) {
    line.add(&kLetters[lv], 1).add(" ").add(msg).add("\n");
    writeAll(STDERR_FILENO, line);
    return;
  }
  awaitQueuedRecords();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long epochMs = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
  const long long local = epochMs / 1000 + gUtcOffsetSeconds.load(std::memory_order_relaxed);
  long long days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int y = 0, m = 0, d = 0;
  civilFromDays(days, y, m, d);
  line.pad(y, 4).add("-").pad(m, 2).add("-").pad(d, 2).add(" ");
  line.pad(secs / 3600, 2).add(":").pad(secs / 60 % 60, 2).add(":").pad(secs % 60, 2);
  line.add(".").pad(epochMs % 1000, 3).add(" ").add(&kLetters[lv], 1);
  line.add(" [").add(gSignalCopy.app).add("] ").add(msg).add("\n");
  writeAll(gTextProgress.fd.load(std::memory_order_acquire), line);
  if (gSignalCopy.console) writeAll(STDERR_FILENO, line);

  // The keys in the order the event log's JSON writer sorts them.
  SignalLine json;
  json.add("{");
  const auto field = [&json](const char* key, const char* value, bool always = false) {
    if (!value[0] && !always) return;
    json.add("\"").add(key).add("\":");
    addJsonString(json, value);
    json.add(",");
  };
  field("instanceId", gSignalCopy.instanceId);
  field("level", kWords[lv]);
  field("msg", msg, true);
  json.add("\"pid\":").dec(static_cast<long long>(gSignalCopy.pid)).add(",");
  field("sessionId", gSignalCopy.sessionId);
  field("source", gSignalCopy.app);
  field("systemId", gSignalCopy.systemId);
  json.add("\"ts\":").dec(epochMs).add(",\"ts_local\":").dec(epochMs).add(",\"v\":1}\n");
  writeAll(gEventProgress.fd.load(std::memory_order_acquire), json);
}

Level parseLevel(std::string_view w) {
  if (w == "trace" || w == "t") return trace;
  if (w == "debug" || w == "d") return debug;
  if (w == "info" || w == "i") return info;
  if (w == "warn" || w == "warning" || w == "w") return warn;
  if (w == "error" || w == "e") return error;
  if (w == "fatal" || w == "critical" || w == "f") return fatal;
  return info;
}

}  // namespace log

void LogEvent::emit(const LogEvent& event) {
  if (event.level < log::gMinLevel.load(std::memory_order_relaxed)) return;
  log::writeRecord(event.level, event.msg, &event);
}

log::Level logLevelFromTag(const char* tag) {
  if (!tag) return log::info;
  const std::string_view t(tag);
  if (t == "error") return log::error;
  if (t == "warn" || t == "warning") return log::warn;
  if (t == "fatal") return log::fatal;
  if (t == "debug") return log::debug;
  if (t == "trace") return log::trace;
  return log::info;
}

void logLine(const char* tag, const std::string& text) {
  static constexpr std::string_view kLevelTags[] = {"trace", "debug", "info",  "warn",
                                                    "warning", "error", "fatal"};
  const std::string_view t = tag ? tag : "";
  const bool levelTag =
      t.empty() || std::find(std::begin(kLevelTags), std::end(kLevelTags), t) != std::end(kLevelTags);
  if (levelTag)
    log::write(logLevelFromTag(tag), text);
  else
    log::write(log::info, "[" + std::string(t) + "] " + text);
}

}  // namespace halvit
