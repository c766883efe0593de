// Missing sources and their retries: a display that is gone is backed off,
// and a kick (also the wall coming back) makes it due at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"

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

}  // namespace
}  // namespace halvit
