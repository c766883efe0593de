// Missing sources and their retries: a display that is gone is backed off,
// and a kick (also the wall coming back) makes it due at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"
#include "stream/source_session.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::ControllerTest;
using test::waitUntil;

class AutoRecoveryTest : public ControllerTest {
 protected:
  // A controller whose only display is 0 and which counts the passes that
  // looked for displays; one display source of display 7 is missing.
  AppController& withMissingDisplay() {
    AppServices services = fixedServices();
    auto base = services.listDisplays;
    services.listDisplays = [base, lookups = lookups_] {
      ++*lookups;
      return base();
    };
    auto& c = make(std::move(services));
    SavedSource record;
    record.streamId = "gone-display";
    record.kind = "display";
    record.displayIndex = 7;
    record.displayName = "Screen-7";
    record.missing = true;
    c.insertSourceRecordForTest(record);
    return c;
  }
  RecoveryRetry retry() { return controller_->recoveryRetries().at("gone-display"); }
  // Seconds from now until the source is due (rounded).
  long long dueIn() {
    return std::chrono::duration_cast<std::chrono::seconds>(retry().nextAttempt -
                                                            std::chrono::steady_clock::now() + 500ms)
        .count();
  }

  std::shared_ptr<std::atomic<int>> lookups_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(AutoRecoveryTest, AKickTriesABackedOffSourceAtOnceAndKeepsItsCount) {
  auto& c = withMissingDisplay();
  c.recoveryPass();
  ASSERT_EQ(lookups_->load(), 1);
  EXPECT_EQ(retry().attempts, 1);
  EXPECT_NEAR(dueIn(), 30, 2);
  c.recoveryPass();
  EXPECT_EQ(lookups_->load(), 1) << "not due: nothing is enumerated";

  c.kickAutoRecovery();
  // Without the kick the next try would be 30 s away.
  ASSERT_TRUE(waitUntil([&] { return lookups_->load() == 2 && retry().attempts == 2; }, 10s));
  EXPECT_NEAR(dueIn(), 60, 2) << "the kick keeps the count of tries";
}

TEST_F(AutoRecoveryTest, TheWallComingBackMakesBackedOffSourcesDue) {
  auto& c = withMissingDisplay();
  c.recoveryPass();
  c.recoveryPass();
  ASSERT_EQ(lookups_->load(), 1);
  c.setWallReachable(false);
  c.setWallReachable(true);
  EXPECT_TRUE(waitUntil([&] { return lookups_->load() == 2; }, 10s))
      << "tried when the wall answers again, not after its back-off";
}

// What a live session captures is claimed from a missing source only when it
// is the same capture: a display shared whole and an area of it, or two
// areas of it, are each found beside the other; the same area, or the whole
// display twice, are not.
TEST_F(AutoRecoveryTest, AnAreaOfADisplayIsFoundBesideTheWholeDisplayAndOtherAreas) {
  const CropRegion whole{};
  const CropRegion left{0, 0, 960, 1080};
  const CropRegion right{960, 0, 960, 1080};
  const struct {
    const char* what;
    CropRegion live;
    CropRegion missing;
    bool started;
  } rows[] = {
      {"an area beside the whole display", whole, left, true},
      {"the whole display beside an area", left, whole, true},
      {"another area beside an area", left, right, true},
      {"the whole display twice", whole, whole, false},
      {"the same area twice", left, left, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> made;
    AppServices services = fixedServices();
    services.makeSession = [&made](std::string id, TransportConfig, SourceOptions) {
      made.push_back(id);
      return std::unique_ptr<SourceSession>();
    };
    auto& c = make(std::move(services));
    SourceOptions live;
    live.kind = kSourceDisplay;
    live.displayIndex = 0;
    live.region = row.live;
    c.insertSessionForTest("live", std::make_unique<SourceSession>("live", TransportConfig{}, live));
    SavedSource record;
    record.streamId = "missing";
    record.kind = "display";
    record.displayIndex = 0;
    record.displayName = "Screen-0";
    record.crop = {row.missing.x, row.missing.y, row.missing.w, row.missing.h, 1920, 1080};
    record.missing = true;
    c.insertSourceRecordForTest(record);
    c.recoveryPass();
    EXPECT_EQ(std::count(made.begin(), made.end(), "missing") > 0, row.started);
    controller_->shutdown();
    controller_.reset();
  }
}

}  // namespace
}  // namespace halvit
