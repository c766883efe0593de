#pragma once
// A UI sender that records every event the controller sends, parsed, and
// lets a test wait for events sent from other threads.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ui_bridge.h"

namespace halvit::test {

class RecordingUi {
 public:
  UiSender sender() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      texts_.push_back(text);
      changed_.notify_all();
    };
  }

  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const auto& t : texts()) out.push_back(nlohmann::json::parse(t));
    return out;
  }
  std::vector<nlohmann::json> eventsNamed(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e.value("event", "") == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.value("event", ""));
    return out;
  }
  // The "msg" of every "log" event.
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (auto& e : eventsNamed("log")) out.push_back(e.value("level", "") + ": " + e.value("msg", ""));
    return out;
  }
  // Waits until at least `count` events named `name` arrived (or `limit`).
  std::vector<nlohmann::json> waitFor(const std::string& name, std::size_t count = 1,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t seen = size();
      auto found = eventsNamed(name);
      if (found.size() >= count) return found;
      if (!waitPast(seen, until)) return eventsNamed(name);
    }
  }
  // Waits for the first event named `name` that `match` accepts, counting
  // those already recorded; null when none came within `limit`.
  template <typename Match>
  nlohmann::json waitUntil(const std::string& name, Match match,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t seen = size();
      for (auto& e : eventsNamed(name))
        if (match(e)) return e;
      if (!waitPast(seen, until)) {
        for (auto& e : eventsNamed(name))
          if (match(e)) return e;
        return nullptr;
      }
    }
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.clear();
    changed_.notify_all();
  }

 private:
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_.size();
  }
  // Waits until the number of texts is no longer `seen` (one arrived, or
  // they were cleared); false when `until` came first. Counting before a
  // look and waiting on the count loses no event sent in between.
  bool waitPast(std::size_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_until(lock, until, [&] { return texts_.size() != seen; });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

}  // namespace halvit::test
