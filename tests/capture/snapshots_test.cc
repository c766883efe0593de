// Thumbnails of a screen rectangle and of one window under the test display.
#include "capture/snapshots.h"

#include <gtest/gtest.h>

#include "image_checks.h"
#include "x11_fixture.h"

namespace halvit {
namespace {

// A zero width or a negative height gives the empty string. For a 640 by 480 rectangle and a limit
// of 320, both sides are halved, giving 320 by 240.
TEST(Snapshots, ScreenRectangleFitsTheLongestSide) {
  EXPECT_EQ(snapshotScreenRect(0, 0, 0, 100, 320), "");
  EXPECT_EQ(snapshotScreenRect(0, 0, 100, -1, 320), "");
  const auto picture = testing::decodeBase64Jpeg(snapshotScreenRect(0, 0, 640, 480, 320));
  ASSERT_TRUE(picture.ok()) << picture.error;
  EXPECT_EQ(picture.width, 320);
  EXPECT_EQ(picture.height, 240);
}

// The window's own contents, even when another window covers it.
TEST(Snapshots, WindowContentsAndAClosedWindow) {
  testing::FixtureWindowOptions options;
  options.title = "snapshot fixture";
  options.colour = 0x2060C0;
  testing::FixtureWindow window(options);
  ASSERT_TRUE(window.waitViewable());
  testing::FixtureWindowOptions coverOptions;
  coverOptions.title = "cover";
  coverOptions.colour = 0xFF0000;
  testing::FixtureWindow cover(coverOptions);
  ASSERT_TRUE(cover.waitViewable());
  cover.raise();

  const auto picture = testing::decodeBase64Jpeg(snapshotWindow(window.id(), 160));
  ASSERT_TRUE(picture.ok()) << picture.error;
  EXPECT_EQ(picture.width, 160);
  EXPECT_EQ(picture.height, 120);
  // Row 60, column 80 of a 160-pixel-wide picture is pixel 9680, so its four bytes start at 38720.
  const std::uint8_t* centre = &picture.bgra[(60 * 160 + 80) * 4];
  // Bytes run blue, green, red, so index 2 holds the red part of 0x2060C0. The margin of 16
  // absorbs JPEG loss, while the cover's red of 0xFF would miss by far.
  EXPECT_NEAR(centre[2], 0x20, 16);
  EXPECT_NEAR(centre[1], 0x60, 16);
  EXPECT_NEAR(centre[0], 0xC0, 16);

  EXPECT_EQ(snapshotWindow(0, 320), "");
  // Taken before destroy(), so the poll asks for the same id throughout.
  const auto id = window.id();
  window.destroy();
  ASSERT_TRUE(testing::waitFor([&] { return snapshotWindow(id, 320).empty(); }));
}

}  // namespace
}  // namespace halvit
