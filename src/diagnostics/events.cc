#include "diagnostics/events.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/http_client.h"
#include "diagnostics/log_event.h"
#include "diagnostics/log_repeat_limit.h"
#include "diagnostics/server_clock.h"

namespace halvit {
namespace {

// Idle upload threads look at the stop flag this often.
constexpr auto kIdleWait = std::chrono::seconds(2);

// A serialised entry and the server it is for: the base URL set when it was
// emitted (empty before the first: it goes wherever the upload then goes).
struct Queued {
  std::string baseUrl;
  std::string entry;
};

struct UploadState {
  std::mutex mu;
  std::condition_variable cv;  // entries queued, or stop requested
  std::deque<Queued> queue;    // guarded by mu; oldest first
  std::string baseUrl;         // guarded by mu
  bool running = false;           // guarded by mu
  bool stop = false;              // guarded by mu
  std::thread thread;             // guarded by mu
};

UploadState& state() {
  static UploadState* s = new UploadState;  // outlives static destructors
  return *s;
}

std::int64_t epochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool hasMembers(const nlohmann::json& fields) { return fields.is_object() && !fields.empty(); }

std::string buildEntry(const std::string& kind, const std::string& cat, const std::string& level,
                       const std::string& msg, const nlohmann::json& fields,
                       const std::string& streamId, const std::string& clientId,
                       std::int64_t nowMs) {
  // nlohmann::json objects are sorted maps: keys come out in byte order.
  nlohmann::json e = nlohmann::json::object();
  if (!cat.empty()) e["cat"] = cat;
  if (!clientId.empty()) e["clientId"] = clientId;
  if (hasMembers(fields)) e["fields"] = fields;
  if (!kind.empty()) e["kind"] = kind;
  e["level"] = level;
  e["msg"] = msg;
  e["source"] = "feedlink-client";
  if (!streamId.empty()) e["streamId"] = streamId;
  e["ts"] = nowMs + ServerClock::offsetMs();
  e["ts_local"] = nowMs;
  e["v"] = 1;
  // Invalid UTF-8 from a caller must not make the event vanish or throw.
  return e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string batchBody(const std::vector<std::string>& entries) {
  std::string body = "{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) body += ',';
    body += entries[i];
  }
  body += "]}";
  return body;
}

// Each batch goes out once: a failed request loses it, by design (the wall's
// view of the client is best-effort and must never hold the client back).
void runEventUpload() {
  UploadState& s = state();
  for (;;) {
    std::vector<std::string> batch;
    std::string baseUrl;
    bool stopNoted = false;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.cv.wait_for(lock, kIdleWait, [&] { return s.stop || !s.queue.empty(); });
      if (s.stop && s.queue.empty()) return;
      // One batch, one server: what was emitted while another was set goes
      // there, never to the one set since.
      const auto destination = [&s](const Queued& q) { return q.baseUrl.empty() ? s.baseUrl : q.baseUrl; };
      if (!s.queue.empty()) baseUrl = destination(s.queue.front());
      while (!s.queue.empty() && batch.size() < kEventBatchSize && destination(s.queue.front()) == baseUrl) {
        batch.push_back(std::move(s.queue.front().entry));
        s.queue.pop_front();
      }
      stopNoted = s.stop;
    }
    if (!batch.empty() && !baseUrl.empty())
      httpRequest("POST", baseUrl + "/api/client-log", {"Content-Type: application/json"},
                  batchBody(batch), 0);
    if (stopNoted) return;
    if (batch.empty()) {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.stop) return;
    }
  }
}

}  // namespace

void emitEvent(const std::string& kind, const std::string& cat, const std::string& level,
               const std::string& msg, const nlohmann::json& fields,
               const std::string& streamId, const std::string& clientId) {
  // An event a peer's message caused is neither kept nor uploaded past its limit.
  std::string message = msg;
  if (!PeerCausedLines::admit(message)) return;
  const PeerCausedLines::Admitted admitted;
  std::string entry = buildEntry(kind, cat, level, message, fields, streamId, clientId, epochMs());
  {
    UploadState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.queue.size() >= kEventQueueCapacity) s.queue.pop_front();
    s.queue.push_back({s.baseUrl, std::move(entry)});
  }
  state().cv.notify_one();

  LogEvent ev;
  ev.kind = kind;
  ev.cat = cat;
  ev.level = log::parseLevel(level);
  ev.msg = message;
  if (!streamId.empty()) ev.streamId = streamId;
  if (!clientId.empty()) ev.clientId = clientId;
  if (hasMembers(fields)) ev.fields = fields;
  LogEvent::emit(ev);
}

void emitEventNoFields(const std::string& kind, const std::string& cat, const std::string& level,
                       const std::string& msg, const std::string& streamId,
                       const std::string& clientId) {
  emitEvent(kind, cat, level, msg, nlohmann::json::object(), streamId, clientId);
}

void emitInfoEvent(const std::string& kind, const std::string& cat, const std::string& msg,
                   const std::string& streamId, const std::string& clientId) {
  emitEvent(kind, cat, "info", msg, nlohmann::json::object(), streamId, clientId);
}

void startEventUpload(const std::string& baseUrl) {
  UploadState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.baseUrl = baseUrl;
  if (s.running) return;
  s.running = true;
  s.stop = false;
  s.thread = std::thread(runEventUpload);
}

void stopEventUpload() {
  cancelAllHttpRequests();
  UploadState& s = state();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.running) return;
    s.stop = true;
    thread = std::move(s.thread);
  }
  s.cv.notify_all();
  thread.join();
  std::lock_guard<std::mutex> lock(s.mu);
  s.running = false;
}

std::size_t queuedEventCount() {
  UploadState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.queue.size();
}

void clearEventQueueForTest() {
  UploadState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.queue.clear();
  s.baseUrl.clear();
}

}  // namespace halvit
