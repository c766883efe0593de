// The sign-ins kept across restarts, one per wall address.
#include <gtest/gtest.h>

#include <string>

#include "app/token_wall.h"
#include "wall/app_folder.h"
#include "wall/protected_files.h"

namespace halvit {
namespace {

class KeptSignInsTest : public ::testing::Test {
 protected:
  test::ScopedAppFolders folders_{"token-wall-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
};

// Past the bound of kept sign-ins the one used least recently goes, never
// the wall in use's, whatever its age.
TEST_F(KeptSignInsTest, TheSignInOfTheWallInUseIsNeverTheOneDropped) {
  for (const std::size_t inUse : {std::size_t{0}, std::size_t{1}, KeptSignIns::kMaxWalls - 1}) {
    SCOPED_TRACE(inUse);
    deleteProtectedFile(kSignInsFileName);
    KeptSignIns kept = KeptSignIns::load(TokenWall{});
    const auto wall = [](std::size_t i) { return TokenWall{"127.0.0." + std::to_string(i + 1), 8443, ""}; };
    for (std::size_t i = 0; i < KeptSignIns::kMaxWalls; ++i) kept.keep(wall(i), "token-" + std::to_string(i), "", wall(i));
    // Wall 0 signed in first is the oldest; the 33rd sign-in comes while `inUse` is the wall in use.
    ASSERT_TRUE(kept.keep(wall(99), "token-99", "", wall(inUse)));
    const KeptSignIns read = KeptSignIns::load(TokenWall{});
    EXPECT_EQ(read.all().size(), KeptSignIns::kMaxWalls);
    EXPECT_EQ(read.tokenFor(wall(inUse)), "token-" + std::to_string(inUse));
    EXPECT_EQ(read.tokenFor(wall(99)), "token-99");
    // The least recently kept other than the wall in use went.
    EXPECT_EQ(read.tokenFor(wall(inUse == 0 ? 1 : 0)), "");
  }
}

// A sign-in used is the most recent from then on: past the bound, the ones
// signed in to later but not used since go first.
TEST_F(KeptSignInsTest, ASignInUsedMovesUp) {
  KeptSignIns kept = KeptSignIns::load(TokenWall{});
  const auto wall = [](std::size_t i) { return TokenWall{"127.0.0." + std::to_string(i + 1), 8443, ""}; };
  for (std::size_t i = 0; i < KeptSignIns::kMaxWalls; ++i) kept.keep(wall(i), "token-" + std::to_string(i), "", wall(i));
  kept.use(wall(0));
  kept.use(wall(1));
  ASSERT_TRUE(kept.keep(wall(99), "token-99", "", wall(99)));
  const KeptSignIns read = KeptSignIns::load(TokenWall{});
  EXPECT_EQ(read.tokenFor(wall(0)), "token-0");
  EXPECT_EQ(read.tokenFor(wall(1)), "token-1");
  EXPECT_EQ(read.tokenFor(wall(2)), "") << "the least recently used went";
}

}  // namespace
}  // namespace halvit
