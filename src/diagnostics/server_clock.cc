/*
 * Keeps one process-wide clock offset, taken from the quickest of several HTTP answers, and
 * refreshes it on a background thread. Starting measures once on the caller's thread, then
 * launches a loop that repeats the same measurement after each interval. The offset and its synced
 * flag are atomics, so readers take no lock; the mutex guards the thread's life cycle. A sync
 * without a usable answer leaves the earlier offset in place.
 */
#include "diagnostics/server_clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/http_client.h"
#include "diagnostics/log.h"

namespace halvit {
namespace {

// 9999-12-31T23:59:59.999Z: a server time beyond it is nonsense, and keeping
// offsets this small keeps every "now + offset" far from overflowing.
constexpr std::int64_t kMaxServerTimeMs = 253402300799999;

std::atomic<std::int64_t> gOffset{0};
std::atomic<bool> gSynced{false};

// Never destroyed: the re-sync thread may still run at process exit.
struct ResyncState {
  std::mutex mu;
  std::condition_variable wake;
  bool running = false;        // guarded by mu
  bool stopRequested = false;  // guarded by mu
  std::thread thread;          // guarded by mu
};
ResyncState& resync() {
  static auto* s = new ResyncState;
  return *s;
}

std::int64_t localNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Saturates at the clock's maximum instead of overflowing on a huge interval; a zero or negative
// interval is due at once.
std::chrono::steady_clock::time_point deadlineAfter(std::int64_t intervalMs) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (intervalMs <= 0) return now;
  const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  if (intervalMs >= room) return steady_clock::time_point::max();
  return now + milliseconds(intervalMs);
}

}  // namespace

std::optional<std::int64_t> parseServerTime(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("serverTime");
  if (it == j.end()) return std::nullopt;
  std::int64_t ms = 0;
  // A non-negative JSON integer is held as unsigned and also passes is_number_integer, so this
  // test comes first. The range is checked before the cast, which could turn a huge value
  // negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxServerTimeMs)) return std::nullopt;
    ms = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    ms = it->get<std::int64_t>();
  } else if (it->is_number_float()) {
    // Truncating before the range check turns 1.9 into 1 and lets -0.5 through as 0.
    const double d = std::trunc(it->get<double>());
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kMaxServerTimeMs)) return std::nullopt;
    ms = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (ms < 0 || ms > kMaxServerTimeMs) return std::nullopt;
  return ms;
}

bool isBetterSample(const ServerTimeSample& candidate, const std::optional<ServerTimeSample>& best) {
  return !best || candidate.roundTripMs < best->roundTripMs;
}

bool ServerClock::syncOnce(const std::string& baseUrl, int samples) {
  if (baseUrl.empty()) return gSynced.load();
  std::optional<ServerTimeSample> best;
  for (int i = 0; i < samples; ++i) {
    const std::int64_t t0 = localNowMs();
    const HttpResponse r = httpRequest("GET", baseUrl + "/api/server-time", {}, "", 0);
    const std::int64_t t1 = localNowMs();
    if (r.status != 200) continue;
    const auto serverTime = parseServerTime(r.body);
    if (!serverTime) continue;
    // Assumes the server read its clock midway through the trip: with t0 = 1000, t1 = 1100 and a
    // server time of 5000, the round trip is 100 and the offset 5000 - 1050 = 3950.
    const ServerTimeSample sample{t1 - t0, *serverTime - (t0 + t1) / 2};
    if (isBetterSample(sample, best)) best = sample;
  }
  if (!best) {
    logLine("clock", "server-time sync failed (no sample)");
    return gSynced.load();
  }
  // Stored before the flag, so a reader that sees the flag set finds the offset already there.
  gOffset.store(best->offsetMs);
  gSynced.store(true);
  logLine("clock", "synced to Halvit Deck System: offset=" + std::to_string(best->offsetMs) +
                       "ms rtt=" + std::to_string(best->roundTripMs) + "ms");
  return true;
}

bool ServerClock::start(const std::string& baseUrl, int intervalSec, int samples) {
  return startWithIntervalMs(baseUrl, static_cast<std::int64_t>(intervalSec) * 1000, samples);
}

bool ServerClock::startWithIntervalMs(const std::string& baseUrl, std::int64_t intervalMs,
                                      int samples) {
  const bool ok = syncOnce(baseUrl, samples);
  ResyncState& s = resync();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.running) {
    s.running = true;
    s.stopRequested = false;
    s.thread = std::thread(&ServerClock::threadLoop, baseUrl, intervalMs, samples);
  }
  return ok;
}

void ServerClock::threadLoop(std::string baseUrl, std::int64_t intervalMs, int samples) {
  ResyncState& s = resync();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    // Counted from the end of the previous sync, so time spent in requests adds to the period.
    const auto deadline = deadlineAfter(intervalMs);
    if (s.stopRequested) return;
    while (!s.stopRequested && std::chrono::steady_clock::now() < deadline) {
      // Waits of at most a day, so a far deadline never overflows the wait.
      const auto dayLater = std::chrono::steady_clock::now() + std::chrono::hours(24);
      s.wake.wait_until(lock, std::min(deadline, dayLater));
    }
    if (s.stopRequested) return;
    // Released during the requests so that stop() can set its flag meanwhile; the check after the
    // next deadline is computed then ends the loop.
    lock.unlock();
    syncOnce(baseUrl, samples);
    lock.lock();
  }
}

std::int64_t ServerClock::offsetMs() { return gOffset.load(std::memory_order_relaxed); }

bool ServerClock::synced() { return gSynced.load(); }

void ServerClock::stop() {
  ResyncState& s = resync();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.running) return;
    s.stopRequested = true;
    // Moved out so that the join runs without the mutex, which threadLoop needs in order to see
    // the flag and return. Until the join is over running stays true, so a start() in between
    // launches no second thread.
    thread = std::move(s.thread);
  }
  s.wake.notify_all();
  thread.join();
  std::lock_guard<std::mutex> lock(s.mu);
  s.running = false;
}

void ServerClock::resetForTest() {
  stop();
  gOffset.store(0);
  gSynced.store(false);
}

}  // namespace halvit
