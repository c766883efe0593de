// The changes of size said of a file's pictures: each from the size before
// it, each pair once, filling the frame where the shape is the first size's,
// and no more than a bounded few for a file whose every picture differs.
#include "media/picture_size_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace halvit {
namespace {

std::string said(const PictureSizeChanges::Change& c) {
  return std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight) + ">" +
         std::to_string(c.toWidth) + "x" + std::to_string(c.toHeight) +
         (c.fills ? " fills" : " framed");
}

TEST(PictureSizeChanges, EachChangeFromTheSizeBeforeOnceAndHowItIsPlaced) {
  struct Case {
    const char* what;
    int aspectNum, aspectDen;
    std::vector<std::pair<int, int>> sizes;  // the pictures' stored sizes, in order
    std::vector<std::string> expected;
  } cases[] = {
      {"the same shape fills, another is framed", 1, 1,
       {{160, 90}, {160, 90}, {320, 180}, {16, 160}, {16, 160}, {160, 90}},
       {"160x90>320x180 fills", "320x180>16x160 framed", "16x160>160x90 fills"}},
      {"switching back and forth says each switch once", 1, 1,
       {{1280, 720}, {640, 480}, {1280, 720}, {640, 480}, {1280, 720}},
       {"1280x720>640x480 framed", "640x480>1280x720 fills"}},
      {"shape judged with the stream's pixels", 4, 3,
       {{720, 576}, {960, 576}},  // 960x576 with 4:3 pixels is wider than the frame holds
       {"720x576>960x576 framed"}},
      {"no size, no change", 1, 1, {{160, 90}, {0, 0}, {160, 90}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [w, h] = c.sizes.front();
    PictureSizeChanges changes(w, h, c.aspectNum, c.aspectDen);
    std::vector<std::string> got;
    for (const auto& [sw, sh] : c.sizes)
      if (const auto change = changes.next(sw, sh)) got.push_back(said(*change));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(PictureSizeChanges, AFileWhoseEveryPictureDiffersSaysABoundedFew) {
  PictureSizeChanges changes(1000, 1000, 1, 1);
  int said = 0;
  for (int i = 0; i < 5000; ++i)
    if (changes.next(1000 + i % 2000, 1000)) ++said;
  // The first few are said; 5000 notes or log lines are not.
  EXPECT_GE(said, 3);
  EXPECT_LE(said, 50);
}

}  // namespace
}  // namespace halvit
