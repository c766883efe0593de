// A controller thread's record: a start that comes after the last stop, or
// races one, must never leave a thread behind to end the process.
#include "app/thread_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace halvit {
namespace {

using namespace std::chrono_literals;

void waitUntilStopped(ThreadRecord& record, std::atomic<int>& ended) {
  std::unique_lock<std::mutex> lock(record.mutex);
  while (record.waitFor(lock, 1h)) {
  }
  ++ended;
}

TEST(ThreadRecord, ARecordDestroyedWhileItsThreadRunsStopsAndJoinsIt) {
  std::atomic<int> ended{0};
  {
    ThreadRecord record;
    ASSERT_TRUE(record.start([&] { waitUntilStopped(record, ended); }));
    EXPECT_FALSE(record.start([] {})) << "one thread at a time";
  }
  EXPECT_EQ(ended.load(), 1);
}

TEST(ThreadRecord, AStartRacingAStopLeavesNoThreadUnjoined) {
  std::atomic<int> ended{0};
  int started = 0;
  for (int round = 0; round < 300; ++round) {
    auto record = std::make_unique<ThreadRecord>();
    ThreadRecord& r = *record;
    std::atomic<bool> go{false};
    std::atomic<bool> didStart{false};
    std::thread starter([&] {
      while (!go.load()) {
      }
      didStart = r.start([&] { waitUntilStopped(r, ended); });
    });
    std::thread stopper([&] {
      while (!go.load()) {
      }
      r.stop();
    });
    go = true;
    starter.join();
    stopper.join();
    if (didStart) ++started;
    record.reset();  // a thread left unjoined would end the process here
  }
  EXPECT_EQ(ended.load(), started) << "every thread started was stopped and joined";
}

}  // namespace
}  // namespace halvit
