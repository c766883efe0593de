#pragma once
// The headless "stream" mode: one display with the system's sound (or one
// video file) straight to a signaling endpoint, no UI, no wall API, until
// the user stops it.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "stream/source_options.h"

namespace halvit {

struct HeadlessOptions {
  std::string signalHost;
  int signalPort = 8080;
  std::string signalPath = "/signal";
  bool signalTls = false;  // "wss://" (or "https://") before the host
  int output = 0;
  int fps = 30;
  bool cursor = true;
  bool audio = true;
  std::string label = "Feedlink";
  std::string stun = kDefaultStunServerUrl;
  std::string file;
  bool live = false;
  std::string codec;
};

// Reads the mode's options. False, with the text to print in `error`, for an
// argument the mode does not know, an option without its value or given
// twice, a "--signal" port that is not 1 to 65535, or an "--output" (0 or
// more) or "--fps" (1 to the highest capture rate) that is not one whole
// number in range. "--signal" may lead with "ws://" or "http://" (plain) or
// "wss://" or "https://" (TLS, the wall's certificate pinned on first
// contact) and end with a path (default "/signal"); any other scheme is
// refused rather than dialled as something else.
bool readHeadlessOptions(int argc, char** argv, HeadlessOptions& options, std::string& error);
// The stream's transport settings: fresh client and stream ids, the label,
// "screen", the signaling endpoint (TLS and path included) and the ICE
// server of the options.
TransportConfig headlessTransportConfig(const HeadlessOptions& options);

// Exit codes: 0 stopped by the user or by the wall ("stop_stream"), 2 the
// transport or session did not start, or the wall ended it with a protocol
// or auth error, 3 the capture was not created, did not start or ended on its
// own (its display or the X server went away), or the file is unusable or
// could no longer be read while playing, 64 an option was unusable (the usage
// lines follow the message).
int runHeadless(int argc, char** argv);

// Console control events the stop handler knows.
inline constexpr int kCtrlCEvent = 0;
inline constexpr int kCtrlCloseEvent = 2;
// Ctrl+C and console close set the stop flag and are consumed (true), every
// other event is left to the default handling (false). Async-signal-safe.
bool onConsoleCtrl(int event);
// SIGINT is Ctrl+C; SIGTERM and SIGHUP are the console going away.
void installConsoleCtrlHandler();
bool headlessStopRequested();

// While it lives, a stop the user asks for runs `abort` once, on a thread of
// its own: a start that waits on the network gives up at once instead of
// holding the stop until its time-out.
class AbortOnStop {
 public:
  explicit AbortOnStop(std::function<void()> abort);
  ~AbortOnStop();
  AbortOnStop(const AbortOnStop&) = delete;
  AbortOnStop& operator=(const AbortOnStop&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

// xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx, lower-case hex.
std::string newUuidV4();

}  // namespace halvit
