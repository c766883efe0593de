#include "stream/library_log.h"

#include <mutex>
#include <string>

#include "rtc_base/logging.h"

#include "diagnostics/log.h"
#include "diagnostics/log_repeat_limit.h"
#include "diagnostics/printable_text.h"

namespace halvit {

namespace {

// Long enough for any line of the library's own; a quoted peer text is cut.
constexpr std::size_t kLibraryLineChars = 512;

class LibraryLogSink final : public rtc::LogSink {
 public:
  using rtc::LogSink::OnLogMessage;
  void OnLogMessage(const rtc::LogLineRef& line) override {
    std::string place(line.filename());
    if (const auto slash = place.find_last_of('/'); slash != std::string::npos) place.erase(0, slash + 1);
    place += ":" + std::to_string(line.line());
    write(line.severity(), place, std::string(line.message()));
  }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override {
    write(severity, "", message);
  }
  void OnLogMessage(const std::string& message) override { write(rtc::LS_WARNING, "", message); }

 private:
  void write(rtc::LoggingSeverity severity, const std::string& place, std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    const std::string text =
        "webrtc" + (place.empty() ? std::string() : " (" + place + ")") + ": " +
        textExcerpt(message, kLibraryLineChars);
    // Lines from one place of the library are one kind.
    const auto line = repeats_.admit(place.empty() ? std::string("webrtc") : place, text);
    if (line) logLine(severity >= rtc::LS_ERROR ? "error" : severity == rtc::LS_WARNING ? "warn" : "info", *line);
  }

  LogRepeatLimit repeats_{10};
};

}  // namespace

void routeLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: the library's threads may log until the process ends.
    static LibraryLogSink* const sink = new LibraryLogSink;
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    rtc::LogMessage::AddLogToStream(sink, rtc::LS_WARNING);
  });
}

}  // namespace halvit
