// Turning decoded NV12 pictures: a small picture turned each way, and samples
// whose size, strides or plane offset do not fit their bytes refused rather
// than read past their end.
#include "media/nv12_rotation.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvit {
namespace {

// 4x2: Y 0..7 row by row, one row of two UV pairs.
os::MediaSample picture() {
  os::MediaSample s;
  s.kind = os::MediaSample::Kind::video;
  s.width = 4;
  s.height = 2;
  s.stride = 4;
  s.uvStride = 4;
  s.uvOffset = 8;
  s.data = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 20, 21};
  s.timeUs = 1234;
  return s;
}

TEST(Nv12Rotation, TurnsClockwise) {
  os::MediaSample out;
  ASSERT_TRUE(rotateNv12(picture(), 90, out));
  EXPECT_EQ(out.width, 2);
  EXPECT_EQ(out.height, 4);
  EXPECT_EQ(out.timeUs, 1234);
  // Column by column from the bottom row up.
  EXPECT_EQ(out.data, (std::vector<std::uint8_t>{4, 0, 5, 1, 6, 2, 7, 3, 10, 11, 20, 21}));
  ASSERT_TRUE(rotateNv12(picture(), 180, out));
  EXPECT_EQ(out.data, (std::vector<std::uint8_t>{7, 6, 5, 4, 3, 2, 1, 0, 20, 21, 10, 11}));
}

TEST(Nv12Rotation, SamplesThatDoNotHoldTheirPictureAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(os::MediaSample&);
  };
  const Case cases[] = {
      {"bytes cut short", [](os::MediaSample& s) { s.data.resize(10); }},
      {"larger than its bytes", [](os::MediaSample& s) { s.height = 4000; s.width = 4000; }},
      {"odd width", [](os::MediaSample& s) { s.width = 3; }},
      {"no picture", [](os::MediaSample& s) { s.width = 0; s.height = 0; }},
      {"negative size", [](os::MediaSample& s) { s.width = -4; }},
      {"stride below the width", [](os::MediaSample& s) { s.stride = 2; }},
      {"UV stride below the width", [](os::MediaSample& s) { s.uvStride = 2; }},
      {"UV plane past the end", [](os::MediaSample& s) { s.uvOffset = 12; }},
      {"UV plane far past the end", [](os::MediaSample& s) { s.uvOffset = 1u << 30; }},
  };
  for (const Case& c : cases) {
    os::MediaSample in = picture();
    c.spoil(in);
    os::MediaSample out;
    out.data = {9};
    for (const int degrees : {90, 180, 270}) {
      EXPECT_FALSE(rotateNv12(in, degrees, out)) << c.what << " " << degrees;
      EXPECT_EQ(out.data, std::vector<std::uint8_t>{9}) << c.what;
    }
  }
}

}  // namespace
}  // namespace halvit
