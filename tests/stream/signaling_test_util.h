#pragma once
// Shared by the signaling tests: a recorder for every callback and short timers.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "stream/signaling_client.h"

namespace halvit::testing {

// Each callback appends one line: "connected peer-0", "auth expired", ...
class CallbackLog {
 public:
  void add(std::string event) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e == event ? 1 : 0;
    return n;
  }
  bool waitFor(const std::string& event, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e == event ? 1 : 0;
      return n >= times;
    });
  }

  // Waits until `ready` holds for the events so far; false on time-out.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& ready,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ready(events_); });
  }

  SignalingCallbacks callbacks() {
    SignalingCallbacks c;
    c.onConnected = [this](const std::string& peer) { add("connected " + peer); };
    c.onReofferRequest = [this] { add("reoffer"); };
    c.onAnswerSdp = [this](const std::string& sdp) { add("answer " + sdp); };
    c.onRemoteCandidate = [this](const IceCandidate& ic) {
      add("candidate " + ic.candidate + "|" + ic.sdpMid + "|" + std::to_string(ic.sdpMLineIndex));
    };
    c.onStopStream = [this] { add("stop"); };
    c.onAuthError = [this](const std::string& reason) { add("auth " + reason); };
    c.onProtocolError = [this](const std::string& reason, const std::string& message) {
      add("protocol " + reason + "|" + message);
    };
    c.onDisconnected = [this] { add("disconnected"); };
    c.onReconnected = [this] { add("reconnected"); };
    c.onCanvasStatus = [this](bool on) { add(on ? "canvas on" : "canvas off"); };
    c.onCaptureResolution = [this](int w, int h, int fps, bool settled) {
      add("resolution " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps) +
          (settled ? " settled" : " moving"));
    };
    return c;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The client's timers at 1/25 of their length; waits that only bound a
// failure stay long, and keep-alive stays out of the way unless a test wants it.
inline SignalingTimings fastTimings() {
  SignalingTimings t = SignalingTimings{}.scaled(0.04);
  t.tlsHandshakeMs = 3000;
  t.upgradeAnswerMs = 3000;
  t.writeWaitMs = 3000;
  t.connectTimeoutMs = 3000;
  t.keepaliveMs = 600000;
  t.stableConnectionMs = 0;  // every connection counts as one that lived, unless a test says
  return t;
}

inline std::vector<SignalingStream> oneStream() {
  return {{"stream-1", "Desk", "screen"}};
}

}  // namespace halvit::testing
