// The system monitor's thread with its memory and load readings fed by the
// test: log entries when memory fills or frees and when the load turns heavy
// or normal, and the "load" events the UI gets.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::waitUntil;

// Readings handed out one per sample; invalid ones once they run out.
struct Feed {
  std::mutex mutex;
  std::deque<double> memory;
  std::deque<LoadSample> load;
  int memoryReads = 0;
  int loadReads = 0;

  bool drained() {
    std::lock_guard<std::mutex> lock(mutex);
    return memory.empty() && load.empty();
  }
};

class FedLoadMonitor final : public ISystemLoadMonitor {
 public:
  explicit FedLoadMonitor(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  LoadSample sample() override {
    std::lock_guard<std::mutex> lock(feed_->mutex);
    ++feed_->loadReads;
    if (feed_->load.empty()) return LoadSample{};
    const LoadSample s = feed_->load.front();
    feed_->load.pop_front();
    return s;
  }

 private:
  std::shared_ptr<Feed> feed_;
};

LoadSample cpuAt(double cpu) {
  LoadSample s;
  s.cpuValid = true;
  s.cpuPercent = cpu;
  return s;
}

class SystemMonitorTest : public test::ControllerTest {
 protected:
  AppServices fed() {
    AppServices s = fixedServices();
    s.systemMonitorPeriod = 20ms;
    s.readMemorySnapshot = [feed = feed_] {
      std::lock_guard<std::mutex> lock(feed->mutex);
      ++feed->memoryReads;
      MemorySnapshot m;
      if (feed->memory.empty()) return m;
      m.valid = true;
      m.memoryLoadPercent = feed->memory.front();
      feed->memory.pop_front();
      m.availPhysMB = 1000;
      m.totalPhysMB = 16000;
      m.workingSetMB = 250;
      return m;
    };
    s.makeSystemLoadMonitor = [feed = feed_] { return std::make_unique<FedLoadMonitor>(feed); };
    return s;
  }
  // Waits until every reading was taken and one more cycle ran.
  void drain() {
    ASSERT_TRUE(waitUntil([&] { return feed_->drained(); }, 10s));
    int reads = 0;
    {
      std::lock_guard<std::mutex> lock(feed_->mutex);
      reads = feed_->loadReads;
    }
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> lock(feed_->mutex);
      return feed_->loadReads > reads;
    }, 10s));
  }

  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
};

TEST_F(SystemMonitorTest, MemoryFillingAndFreeingEachWriteOneEntry) {
  feed_->memory = {91, 88, 92, 95, 84, 87, 80, 85};
  attached(fed());
  drain();
  // The event log is written by an asynchronous writer: wait for the entries.
  const auto low = testing::waitForEvents("system.memory_low", 1);
  const auto ok = testing::waitForEvents("system.memory_ok", 1);
  ASSERT_EQ(low.size(), 1u);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(low[0]["level"], "warn");
  EXPECT_EQ(low[0]["cat"], "lifecycle");
  EXPECT_EQ(low[0]["msg"],
            "system memory is nearly full: 95% used, 1000 MB free (this client is using 250 MB)");
  EXPECT_EQ(low[0]["fields"]["memPercent"], 95) << "entered at the fourth sample";
  EXPECT_FALSE(low[0].contains("streamId"));
  EXPECT_EQ(ok[0]["level"], "info");
  EXPECT_EQ(ok[0]["msg"], "system memory recovered: 1000 MB free");
  EXPECT_EQ(ok[0]["fields"]["memPercent"], 85) << "left at the eighth sample";
  EXPECT_TRUE(ui_.eventsNamed("load").empty()) << "no valid load sample, no load event";
}

TEST_F(SystemMonitorTest, HeavyLoadIsLoggedAndTheUiHearsOfEachChange) {
  // The monitor's first sample only primes its counters.
  feed_->load = {LoadSample{}, cpuAt(90), cpuAt(91), cpuAt(80), cpuAt(92), cpuAt(93),
                 cpuAt(94),    cpuAt(10), cpuAt(11), cpuAt(12)};
  attached(fed());
  drain();
  const auto events = ui_.eventsNamed("load");
  std::vector<std::pair<bool, int>> seen;
  for (const auto& e : events) seen.emplace_back(e["heavy"], e["cpu"]);
  // Without sessions only a changed state is sent.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, int>>{
                      {false, 90}, {false, 80}, {false, 92}, {true, 94}, {true, 10}, {false, 12}}));
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[3]["bottleneck"], "cpu");
  EXPECT_EQ(events[3]["gpu"], -1);
  EXPECT_EQ(events[3]["sources"], json::array());
  EXPECT_EQ(events[4]["bottleneck"], "") << "the bottleneck follows the sample, not the state";

  const auto high = testing::waitForEvents("system.load_high", 1);
  const auto normal = testing::waitForEvents("system.load_normal", 1);
  ASSERT_EQ(high.size(), 1u);
  ASSERT_EQ(normal.size(), 1u);
  EXPECT_EQ(high[0]["msg"], "system under heavy load (cpu 94%, gpu n/a)");
  EXPECT_EQ(high[0]["fields"], (json{{"cpuPercent", 94}, {"gpuPercent", -1}}));
  EXPECT_EQ(high[0]["level"], "warn");
  EXPECT_EQ(normal[0]["msg"], "system load back to normal");
  EXPECT_EQ(normal[0]["level"], "info");
}

TEST_F(SystemMonitorTest, WhileStreamsRunEverySampleIsSentAndOnlyConnectedOnesCountAsReduced) {
  feed_->load = {LoadSample{}, cpuAt(95), cpuAt(95), cpuAt(95), cpuAt(95)};
  make(fed());
  // Known to the controller but not streaming: no transport, never reduced.
  addSession("stream-1");
  controller_->attachUi(ui_.sender());
  drain();
  const auto events = ui_.eventsNamed("load");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["heavy"], true);
  for (const auto& e : events) EXPECT_EQ(e["sources"], json::array());
}

}  // namespace
}  // namespace halvit
