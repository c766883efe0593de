#include "diagnostics/events.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/log_event.h"
#include "diagnostics/server_clock.h"

namespace halvit {
namespace {

struct UploadState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // serialised entries, oldest first
  std::string baseUrl;
  bool running = false;
  bool stop = false;
  std::thread thread;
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

}  // namespace

void emitEvent(const std::string& kind, const std::string& cat, const std::string& level,
               const std::string& msg, const nlohmann::json& fields,
               const std::string& streamId, const std::string& clientId) {
  std::string entry = buildEntry(kind, cat, level, msg, fields, streamId, clientId, epochMs());
  {
    UploadState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.queue.size() >= kEventQueueCapacity) s.queue.pop_front();
    s.queue.push_back(std::move(entry));
  }
  state().cv.notify_one();

  LogEvent ev;
  ev.kind = kind;
  ev.cat = cat;
  ev.level = log::parseLevel(level);
  ev.msg = msg;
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
}

void stopEventUpload() {}

std::size_t queuedEventCount() {
  UploadState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.queue.size();
}

void clearEventQueueForTest() {
  UploadState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.queue.clear();
}

}  // namespace halvit
