/*
 * Checks the adapter that lets a consumer of BGRA frames work with a capture delivering either
 * BGRA or NV12. CallbackCapture stores the two callbacks that wireBgraSink installs, and the tests
 * then call them directly with hand-made frames, so no device or thread is involved. What reaches
 * the sink shows whether a frame was passed on, converted or dropped.
 */
#include "capture/bgra_sink.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvit {
namespace {

// Keeps whatever callbacks it is given so the test can play the back-end.
class CallbackCapture : public ICapture {
 public:
  bool start() override { return true; }
  void stop() override {}
  int width() const override { return 0; }
  int height() const override { return 0; }
  void setBgraCallback(BgraFrameCallback cb) override { bgra = std::move(cb); }
  void setNv12Callback(Nv12FrameCallback cb) override { nv12 = std::move(cb); }
  BgraFrameCallback bgra;
  Nv12FrameCallback nv12;
};

struct Seen {
  // Kept for comparing addresses and not to be read later, since a converted frame may live in a
  // buffer that is reused. The first pixel is copied during the callback for that reason.
  const uint8_t* pixels;
  int width, height, stride;
  int64_t ts;
  std::vector<uint8_t> firstPixel;
};

TEST(BgraSink, EmptySinkLeavesPreviousCallbacks) {
  CallbackCapture capture;
  int calls = 0;
  capture.setBgraCallback([&](const uint8_t*, int, int, int, int64_t) { ++calls; });
  wireBgraSink(capture, nullptr);
  // An empty sink must not replace what is installed: the earlier BGRA callback stays and no NV12
  // callback appears.
  ASSERT_TRUE(capture.bgra);
  EXPECT_FALSE(capture.nv12);
  capture.bgra(nullptr, 1, 1, 4, 0);
  EXPECT_EQ(calls, 1);
}

TEST(BgraSink, BgraPassesUnchangedAndNv12IsConverted) {
  CallbackCapture capture;
  std::vector<Seen> seen;
  wireBgraSink(capture, [&](const uint8_t* px, int w, int h, int stride, int64_t ts) {
    seen.push_back({px, w, h, stride, ts, std::vector<uint8_t>(px, px + 4)});
  });
  ASSERT_TRUE(capture.bgra);
  ASSERT_TRUE(capture.nv12);

  std::vector<uint8_t> bgra(100 * 10 * 4 + 64, 7);
  capture.bgra(bgra.data(), 100, 10, 432, 42);
  ASSERT_EQ(seen.size(), 1u);
  // The same address shows that BGRA frames are handed on without a copy. The stride of 432, 32
  // bytes more than 100 pixels need, must also arrive unchanged.
  EXPECT_EQ(seen[0].pixels, bgra.data());
  EXPECT_EQ(seen[0].stride, 432);
  EXPECT_EQ(seen[0].ts, 42);

  // Studio-range white with a padded Y stride.
  const int w = 640, h = 480, yStride = 704;
  std::vector<uint8_t> y(static_cast<size_t>(yStride) * h, 235);
  std::vector<uint8_t> uv(static_cast<size_t>(w) * h / 2, 128);
  capture.nv12(y.data(), yStride, uv.data(), w, w, h, 99);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].width, 640);
  EXPECT_EQ(seen[1].height, 480);
  // Converted rows are packed: 640 * 4 is 2560, whatever padding the Y plane had.
  EXPECT_EQ(seen[1].stride, 2560);
  EXPECT_EQ(seen[1].ts, 99);
  // Y 235 with neutral chroma 128 expands to full white, 255 in each colour, give or take one for
  // rounding. Alpha below is exactly opaque.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(seen[1].firstPixel[c], 255, 1);
  EXPECT_EQ(seen[1].firstPixel[3], 255);

  // Four frames that cannot be converted: no UV plane, zero width, no Y plane, and a Y stride of
  // 638 for 640 pixels. Each is dropped without calling the sink, so the count stays at 2.
  capture.nv12(y.data(), yStride, nullptr, w, w, h, 100);
  capture.nv12(y.data(), yStride, uv.data(), w, 0, h, 101);
  capture.nv12(nullptr, yStride, uv.data(), w, w, h, 102);
  capture.nv12(y.data(), w - 2, uv.data(), w, w, h, 103);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(BgraSink, OddWidthNeedsAChromaRowOfOneMoreByte) {
  CallbackCapture capture;
  std::vector<int> widths;
  wireBgraSink(capture, [&](const uint8_t*, int w, int, int stride, int64_t) {
    widths.push_back(w);
    EXPECT_EQ(stride, w * 4);
  });
  // (width, UV stride) -> delivered. Three chroma pairs cover five pixels.
  struct Case {
    int width, uvStride;
    bool delivered;
  } cases[] = {{5, 5, false}, {5, 6, true}, {6, 6, true}, {6, 5, false}, {1, 1, false},
               {1, 2, true}};
  for (const auto& c : cases) {
    widths.clear();
    const int h = 4;
    std::vector<uint8_t> y(static_cast<size_t>(c.width) * h, 128);
    std::vector<uint8_t> uv(static_cast<size_t>(c.uvStride) * h / 2, 128);
    capture.nv12(y.data(), c.width, uv.data(), c.uvStride, c.width, h, 1);
    // A frame whose UV stride is one byte short is dropped whole, because converting its last
    // column would read past the chroma row.
    EXPECT_EQ(widths.size(), c.delivered ? 1u : 0u) << c.width << " / " << c.uvStride;
  }
}

TEST(BgraSink, ConvertedColoursAreBgraOrder) {
  CallbackCapture capture;
  std::vector<uint8_t> got;
  wireBgraSink(capture, [&](const uint8_t* px, int, int, int, int64_t) {
    got.assign(px, px + 4);
  });
  // Studio-range BT.601 red: Y 81, U 90, V 240.
  std::vector<uint8_t> y(16 * 16, 81);
  std::vector<uint8_t> uv(16 * 8);
  // NV12 stores U before V. With the two swapped, this red would come out blue and the checks
  // below would fail.
  for (size_t i = 0; i < uv.size(); i += 2) uv[i] = 90, uv[i + 1] = 240;
  capture.nv12(y.data(), 16, uv.data(), 16, 16, 16, 1);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_LT(got[0], 20);   // blue
  EXPECT_LT(got[1], 20);   // green
  EXPECT_GT(got[2], 235);  // red
}

}  // namespace
}  // namespace halvit
