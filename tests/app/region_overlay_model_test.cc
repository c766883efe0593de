/*
 * Checks the arithmetic behind choosing a region, without opening a window. A model is built from
 * the size of the area on screen, the size of the source and the scale between them, and starts
 * with a centred selection. A press resizes, moves or draws depending on where it lands, pointer
 * moves then change the selection, and typed boxes set it directly. The selection is kept in area
 * pixels as left, top, right and bottom; the results turn it into an even position and size, and
 * refuse a region that is too small.
 */
#include "app/region_overlay_model.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace halvit {
namespace {

// Forty percent of 1920x1080 is 768x432. Centred, that leaves (1920 - 768) / 2 = 576 on the left
// and (1080 - 432) / 2 = 324 at the top.
TEST(RegionOverlayModel, AcceptingAtOnceAnswersTheCentredFortyPercent) {
  RegionOverlayModel model(1920, 1080, 1920, 1080, 1.0);
  EXPECT_EQ(model.selection(), (SelectionRect{576, 324, 1344, 756}));
  const RegionSelection r = model.screenResult();
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.x, 576);
  EXPECT_EQ(r.y, 324);
  EXPECT_EQ(r.width, 768);
  EXPECT_EQ(r.height, 432);
  EXPECT_EQ(r.refWidth, 1920);
  EXPECT_EQ(r.refHeight, 1080);
}

// Handles count clockwise from 0 at the top-left corner to 7 at the left middle. A point 8 pixels
// away still hits (292 for the edge at 300) and one 9 away misses (291). On an edge between two
// handles the answer is -1.
TEST(RegionOverlayModel, HandlesAreFoundAroundCornersAndEdgeMiddles) {
  RegionOverlayModel model(1000, 1000, 1000, 1000, 1.0);
  // Selection is (300, 300, 700, 700).
  struct Case {
    int x, y, handle;
  } cases[] = {
      {300, 300, 0}, {292, 308, 0}, {500, 300, 1}, {700, 300, 2}, {708, 500, 3},
      {700, 700, 4}, {500, 708, 5}, {300, 700, 6}, {300, 500, 7}, {291, 300, -1},
      {500, 500, -1}, {300, 400, -1}, {700, 600, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(model.handleAt(c.x, c.y), c.handle) << c.x << "," << c.y;
}

TEST(RegionOverlayModel, DraggingEdgesKeepsAtLeastSixteenAndFlipsOverTheOppositeEdge) {
  RegionOverlayModel model(1000, 1000, 1000, 1000, 1.0);
  model.pointerDown(700, 700);  // bottom-right corner
  // The pointer is 2 and 3 pixels from the opposite corner, so both sides are raised to 16.
  model.pointerMove(302, 303);
  EXPECT_EQ(model.selection(), (SelectionRect{300, 300, 316, 316}));
  model.pointerMove(100, 900);  // past the left edge: flipped
  EXPECT_EQ(model.selection(), (SelectionRect{100, 300, 300, 900}));
  model.pointerUp();
  EXPECT_FALSE(model.dragging());

  // Near the area's edge the clamp stops the minimum size.
  model.pointerDown(100, 600);  // left edge middle
  // The edge crosses the fixed right edge at 300, which becomes the left one. A side handle moves
  // one axis, so the pointer's y of 500 changes nothing.
  model.pointerMove(995, 500);
  EXPECT_EQ(model.selection(), (SelectionRect{300, 300, 995, 900}));
  model.pointerUp();
  model.pointerDown(300, 300);  // top-left corner onto the bottom-right of the area
  // The old bottom-right corner (995, 900) stays fixed. Widening to 16 would end at 1011, outside
  // the area, so the width stays at 5 and the region is refused.
  model.pointerMove(1000, 1000);
  EXPECT_EQ(model.selection(), (SelectionRect{995, 900, 1000, 1000}));
  EXPECT_FALSE(model.screenResult().accepted);
}

TEST(RegionOverlayModel, MovingKeepsTheSizeAndStopsAtTheAreaEdges) {
  RegionOverlayModel model(1000, 800, 1000, 800, 1.0);
  const SelectionRect start = model.selection();  // (300, 240, 700, 560)
  model.pointerDown(500, 400);
  // The 400x320 selection stops at left 1000 - 400 = 600 and top 0.
  model.pointerMove(2000, -900);
  EXPECT_EQ(model.selection(), (SelectionRect{600, 0, 1000, 320}));
  // Movement counts from the press point, not from the clamped position: (510, 405) is 10 and 5
  // away from (500, 400).
  model.pointerMove(510, 405);
  EXPECT_EQ(model.selection(), (SelectionRect{start.left + 10, start.top + 5, start.right + 10,
                                              start.bottom + 5}));
}

TEST(RegionOverlayModel, DrawingSpansAnchorAndPointerAndAClickAloneIsNotAccepted) {
  RegionOverlayModel model(1000, 1000, 1000, 1000, 1.0);
  // A press outside the selection drops it and starts an empty one at that point.
  model.pointerDown(900, 100);
  EXPECT_EQ(model.selection(), (SelectionRect{900, 100, 900, 100}));
  EXPECT_FALSE(model.screenResult().accepted);
  model.pointerMove(801, 351);
  model.pointerUp();
  EXPECT_EQ(model.selection(), (SelectionRect{801, 100, 900, 351}));
  const RegionSelection r = model.screenResult();
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.x, 800);  // rounded down to even
  // Sizes are rounded down to even like the position: 99 becomes 98 and 251 becomes 250.
  EXPECT_EQ(r.width, 98);
  EXPECT_EQ(r.height, 250);
}

// Reading stops at the first character that is not a digit, so 12ab gives 12 and x12 gives 0.
TEST(RegionOverlayModel, BoxValuesSaturateInsteadOfOverflowing) {
  struct Case {
    std::string text;
    int value;
  } cases[] = {
      {"", 0},          {"0", 0},
      {"1820", 1820},   {"12ab", 12},
      {"x12", 0},       {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},  {"999999999999999", INT_MAX},
      {"99999999999999999999999999", INT_MAX},
      {"4294967396", INT_MAX},  // wraps to 100 in 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(parseBoxValue(c.text), c.value) << c.text;
}

// A position past the end lands on the last pixel, 1919 or 1079. One pixel of room is left there,
// so the minimum of 16 cannot be reached on that axis.
TEST(RegionOverlayModel, TypedBoxesAreClampedToTheSource) {
  struct Case {
    const char *x, *y, *w, *h;
    SelectionRect selection;
  } cases[] = {
      {"100", "50", "5000", "200", {100, 50, 1920, 250}},
      {"100", "50", "0", "200", {100, 50, 116, 250}},  // 1, then widened to 16
      {"99999999999999999999", "0", "99999999999999999999", "10", {1919, 0, 1920, 16}},
      {"4294967396", "4294967396", "300", "300", {1919, 1079, 1920, 1080}},
  };
  for (const Case& c : cases) {
    RegionOverlayModel model(1920, 1080, 1920, 1080, 1.0);
    model.applyBoxes(c.x, c.y, c.w, c.h);
    EXPECT_EQ(model.selection(), c.selection) << c.x << " " << c.w;
  }
}

TEST(RegionOverlayModel, PicturesAreScaledToFitAndAnswerInPicturePixels) {
  // Height is the tighter limit: 80% of 1040 is 832, and 832 / 3000 is less than 1536 / 4000.
  const double scale = imagePictureScale(4000, 3000, 1920, 1040, 1.0);
  EXPECT_NEAR(scale, 832.0 / 3000.0, 1e-12);
  EXPECT_EQ(static_cast<int>(4000 * scale), 1109);
  // A small picture is enlarged no further than the last argument, and zero there counts as 1.
  EXPECT_EQ(imagePictureScale(640, 480, 4000, 2000, 2.0), 2.0);
  EXPECT_EQ(imagePictureScale(640, 480, 1920, 1040, 0.0), 1.0);

  RegionOverlayModel model(1109, 832, 4000, 3000, scale);
  model.applyBoxes("1000", "600", "2000", "1500");
  RegionBoxes boxes = model.boxes();
  // One area pixel covers about 3.6 picture pixels, so typed values come back only approximately.
  EXPECT_NEAR(boxes.x, 1000, 2);
  EXPECT_NEAR(boxes.width, 2000, 4);
  const RegionSelection r = model.imageResult();
  EXPECT_TRUE(r.accepted);
  EXPECT_NEAR(r.x, 1000, 2);
  EXPECT_NEAR(r.y, 600, 2);
  EXPECT_NEAR(r.width, 2000, 4);
  EXPECT_NEAR(r.height, 1500, 4);
  EXPECT_EQ(r.x % 2 + r.y % 2 + r.width % 2 + r.height % 2, 0);
  EXPECT_EQ(r.refWidth, 4000);
  EXPECT_EQ(r.refHeight, 3000);
}

TEST(RegionOverlayModel, AtAScaleAboveOneTheMinimumIsInDisplayPixels) {
  RegionOverlayModel model(1280, 960, 640, 480, 2.0);
  model.pointerDown(896, 672);  // bottom-right corner of (384, 288, 896, 672)
  // The pointer is 6 and 2 pixels from the fixed corner, so the selection is held at 16x16 area
  // pixels.
  model.pointerMove(390, 290);
  model.pointerUp();
  EXPECT_EQ(model.selection(), (SelectionRect{384, 288, 400, 304}));
  EXPECT_FALSE(model.imageResult().accepted);  // 8 picture pixels
}

TEST(RegionOverlayModel, AFollowedWindowsResizeScalesTheSelection) {
  RegionOverlayModel model(800, 600, 800, 600, 1.0);
  model.applyBoxes("100", "50", "201", "100");
  // Only the width doubles, so left 100 and right 301 become 200 and 602 while top and bottom
  // stay.
  model.resizeArea(1600, 600);
  EXPECT_EQ(model.selection(), (SelectionRect{200, 50, 602, 150}));
  const RegionSelection r = model.screenResult();
  EXPECT_EQ(r.refWidth, 1600);
  EXPECT_EQ(r.width, 402);
  // The width is now a quarter: right 602 / 4 = 150.5 is rounded to 151.
  model.resizeArea(400, 300);  // shrinking keeps it inside
  EXPECT_EQ(model.selection(), (SelectionRect{50, 25, 151, 75}));
}

}  // namespace
}  // namespace halvit
