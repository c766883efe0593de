#include "stream/peer_connection_factory.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "diagnostics/log.h"
#include "diagnostics/log_repeat_limit.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

// The scheduling policy of a task queue's thread, and of a thread that a task
// on it starts (an encoder's workers are started that way and inherit it).
struct Policies {
  int queue = -1;
  int spawned = -1;
};

Policies policiesOn(webrtc::TaskQueueBase& queue) {
  std::promise<Policies> seen;
  queue.PostTask([&seen] {
    Policies p;
    p.queue = ::sched_getscheduler(0);
    std::thread worker([&p] { p.spawned = ::sched_getscheduler(0); });
    worker.join();
    seen.set_value(p);
  });
  return seen.get_future().get();
}

// Run as root, the library's own queues are SCHED_FIFO threads, and a VP8
// encoder's spinning workers then starve the rest of the machine.
TEST(TaskQueueFactory, EveryPriorityRunsUnderTheOrdinaryPolicy) {
  const auto factory = makeTaskQueueFactory();
  using Priority = webrtc::TaskQueueFactory::Priority;
  for (const Priority priority : {Priority::LOW, Priority::NORMAL, Priority::HIGH}) {
    SCOPED_TRACE(static_cast<int>(priority));
    auto queue = factory->CreateTaskQueue("policy-check", priority);
    ASSERT_NE(queue, nullptr);
    const Policies seen = policiesOn(*queue);
    EXPECT_EQ(seen.queue, SCHED_OTHER);
    EXPECT_EQ(seen.spawned, SCHED_OTHER);
  }
}

// What a peer's message hands to the library's threads and queues is done
// under the message's cause, and so is what that work hands on in turn (a
// blocking call, a task queue, a delayed task): what any of it logs counts
// against the message. Work posted outside any message is not limited, and
// a task queue's tasks still run as that queue's.
TEST(PeerConnectionThreads, WorkAMessageHandsOnCountsAgainstItWhereverItRuns) {
  using namespace std::chrono_literals;
  testing::LogCapture log("cause-carried");
  PeerConnectionThreads threads;
  threads.start("cause");
  const auto factory = makeTaskQueueFactory();
  auto queue = factory->CreateTaskQueue("cause-queue", webrtc::TaskQueueFactory::Priority::NORMAL);
  ASSERT_NE(queue, nullptr);
  const auto tenLines = [](const std::string& where) {
    for (int i = 0; i < 10; ++i) logLine("info", where + " line: " + std::to_string(i));
  };
  std::promise<bool> caused;
  {
    const PeerCausedLines cause(std::make_shared<LogRepeatLimit>(2, 60s), "recv test");
    threads.signaling->PostTask([&] {
      tenLines("signaling");
      threads.worker->BlockingCall([&] { tenLines("worker"); });
      queue->PostTask([&] {
        const bool ours = queue->IsCurrent();
        tenLines("queue");
        threads.network->PostDelayedTask(
            [&, ours] {
              tenLines("network");
              caused.set_value(ours);
            },
            webrtc::TimeDelta::Millis(5));
      });
    });
  }
  EXPECT_TRUE(caused.get_future().get()) << "a queue's task runs as another queue's";
  std::promise<void> uncaused;
  threads.signaling->PostTask([&] {
    tenLines("other work");
    uncaused.set_value();
  });
  uncaused.get_future().wait();
  for (const char* where : {"signaling line: ", "worker line: ", "queue line: ", "network line: "})
    EXPECT_EQ(log.count(where), 2) << where;
  EXPECT_EQ(log.count("other work line: "), 10);
  queue.reset();
  threads.stop();
}

// A wall on this machine is reached over the loopback network the factory
// is then given, in every spelling of its address.
TEST(LoopbackHost, EverySpellingOfALoopbackAddress) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"localhost", true}, {"::1", true},
      {"[::1]", true},     {"0:0::1", true},     {"[0:0:0:0:0:0:0:1]", true},
      {"::2", false},      {"[::]", false},      {"128.0.0.1", false}, {"10.0.0.1", false},
      {"[::1", false},     {"", false},
  };
  for (const auto& k : cases) EXPECT_EQ(isLoopbackHost(k.host), k.loopback) << k.host;
}

}  // namespace
}  // namespace halvit
