#include "stream/peer_connection_factory.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <future>
#include <thread>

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
