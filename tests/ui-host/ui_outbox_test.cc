// The outbox between the logic's threads and the GUI thread: texts queue
// before the window exists, go out in order in shared flushes, and a sender
// that outlives the host is harmless.
#include "ui-host/ui_outbox.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace halvit {
namespace {

using namespace std::chrono_literals;

// Runs the GUI loop's pending work on this (the GUI) thread until `done` or the time is up.
template <typename Done>
bool iterateUntil(Done done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  return done();
}

void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(UiOutbox, TextsQueuedBeforeTheFlushGoWithTheFirstOne) {
  auto outbox = std::make_shared<UiOutbox>();
  outbox->push("a");
  outbox->push("b");
  std::vector<std::vector<std::string>> flushes;
  outbox->setFlush([&](std::vector<std::string> batch) { flushes.push_back(std::move(batch)); });
  drain();
  EXPECT_TRUE(flushes.empty());  // nothing new: no flush was asked for yet
  outbox->push("c");
  ASSERT_TRUE(iterateUntil([&] { return !flushes.empty(); }));
  drain();
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0], (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UiOutbox, ManyThreadsTextsArriveOnceEachInTheirOrder) {
  auto outbox = std::make_shared<UiOutbox>();
  std::vector<std::string> got;
  int flushes = 0;
  outbox->setFlush([&](std::vector<std::string> batch) {
    ++flushes;
    got.insert(got.end(), batch.begin(), batch.end());
  });
  constexpr int kThreads = 4;
  constexpr int kTexts = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&outbox, t] {
      for (int i = 0; i < kTexts; ++i) outbox->push(std::to_string(t) + ":" + std::to_string(i));
    });
  ASSERT_TRUE(iterateUntil([&] { return got.size() == kThreads * kTexts; }, 20s)) << got.size();
  for (auto& th : threads) th.join();
  drain();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kTexts));
  std::vector<int> next(kThreads, 0);
  for (const auto& text : got) {
    const int t = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++) << text;
  }
  // A burst shares flushes rather than taking one per text.
  EXPECT_LT(flushes, kThreads * kTexts);
}

TEST(UiOutbox, ASenderThatOutlivesTheHostIsHarmless) {
  std::function<void(const std::string&)> sender;
  std::vector<std::string> got;
  {
    auto outbox = std::make_shared<UiOutbox>();
    outbox->setFlush([&](std::vector<std::string> batch) { got.insert(got.end(), batch.begin(), batch.end()); });
    sender = [outbox](const std::string& text) { outbox->push(text); };
    sender("before");
    ASSERT_TRUE(iterateUntil([&] { return got.size() == 1; }));
    outbox->setFlush({});  // the host is gone
  }
  sender("after");
  drain();
  EXPECT_EQ(got, (std::vector<std::string>{"before"}));
}

}  // namespace
}  // namespace halvit
