/*
 * Exercises how the pool hands out I420 and NV12 buffers and takes them back. Reference counts
 * drive it: a buffer becomes reusable once its last scoped_refptr is gone, so the tests hold or
 * drop references to steer what the next request gets. Pointer comparisons show reuse, and made()
 * shows how many buffers the pool counts as its own.
 */
#include "capture/frame_buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvit {
namespace {

TEST(FrameBufferPool, ABufferComesBackOnlyOnceItsHolderLetsGo) {
  FrameBufferPool pool(4);
  auto first = pool.i420(64, 32);
  const webrtc::I420Buffer* firstAt = first.get();
  auto second = pool.i420(64, 32);
  EXPECT_NE(second.get(), firstAt) << "a held buffer was handed out twice";
  first = nullptr;
  auto third = pool.i420(64, 32);
  EXPECT_EQ(third.get(), firstAt);
  EXPECT_EQ(pool.made(), 2u);
  EXPECT_EQ(third->width(), 64);
  EXPECT_EQ(third->height(), 32);
}

TEST(FrameBufferPool, BeyondItsCapacityACallerStillGetsABuffer) {
  FrameBufferPool pool(2);
  std::vector<rtc::scoped_refptr<webrtc::NV12Buffer>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(pool.nv12(32, 16));
    ASSERT_NE(held.back(), nullptr);
    for (int j = 0; j < i; ++j) EXPECT_NE(held[j].get(), held.back().get());
  }
  // Four requests were served, yet the count stops at the capacity of 2.
  EXPECT_EQ(pool.made(), 2u);
  // The two unkept ones are freed with their holders; the kept ones return.
  const webrtc::NV12Buffer* kept = held[0].get();
  held.clear();
  EXPECT_EQ(pool.nv12(32, 16).get(), kept);
  EXPECT_EQ(pool.made(), 2u);
}

TEST(FrameBufferPool, AnotherSizeOrFormatIsNeverHandedAnOldBuffer) {
  FrameBufferPool pool(4);
  // The returned reference dies at once, so an idle 64x32 buffer is waiting when 80x32 is
  // requested.
  pool.i420(64, 32);
  auto wider = pool.i420(80, 32);
  EXPECT_EQ(wider->width(), 80);
  auto nv12 = pool.nv12(80, 32);
  EXPECT_EQ(nv12->width(), 80);
  EXPECT_EQ(nv12->type(), webrtc::VideoFrameBuffer::Type::kNV12);
  EXPECT_EQ(pool.made(), 3u);
}

TEST(FrameBufferPool, ReadiedBuffersServeTheFirstRequests) {
  FrameBufferPool pool(6);
  pool.ready(64, 32, false, 3);
  ASSERT_EQ(pool.made(), 3u);
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.i420(64, 32));
  EXPECT_EQ(pool.made(), 3u) << "a readied buffer was not used";
  // Readied memory is touched (zeroed black), not left for the first writer.
  EXPECT_EQ(held[0]->DataY()[64 * 32 - 1], 0);
  // Three buffers exist already and nine are asked for, but the capacity of 6 wins.
  pool.ready(64, 32, false, 9);  // no more than the capacity
  EXPECT_EQ(pool.made(), 6u);
}

}  // namespace
}  // namespace halvit
