#pragma once
// Streams NDJSON log records to a TCP log collector as length-prefixed JSON
// frames (4-byte little-endian length, then the text), reconnecting with a
// growing delay. Only sends; never reads. A collector that takes no byte
// for 10 s counts as gone (the batch is kept for the next connection).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace halvit {

class LogForwarder {
 public:
  LogForwarder();
  ~LogForwarder();
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  // Starts the sender thread; does nothing when already started.
  void start(std::string host, std::uint16_t port, std::string hello);
  // Queues one record (at most 20000 are kept, the oldest dropped).
  void enqueue(const std::string& record);
  // Ends the thread and discards what is still queued. Bounded: a send in
  // progress gives up at once. Safe against enqueue calls on other threads.
  void stop();

  struct State;

 private:
  static void run(State& state);
  std::mutex lifeMutex_;  // guards state_ itself (start, enqueue, stop)
  std::unique_ptr<State> state_;
};

}  // namespace halvit
