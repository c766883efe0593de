// A 16-bit X server: its pictures cannot be read as 32-bit BGRA. The
// capture says so in its rate-limited frame error instead of showing
// nothing without a word. Its own process, on a server of its own.
#include <gtest/gtest.h>

#include <chrono>

#include "capture/frame_recorder.h"
#include "capture/private_x_server.h"
#include "capture/wgc_capture.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;

TEST(X11SixteenBit, UnreadablePicturesAreReportedAsFrameErrors) {
  testing::LogCapture logs("x11-sixteen-bit");
  testing::PrivateXServer server(640, 480, 16);
  ASSERT_TRUE(server.makeCurrent()) << "Xvfb did not start";
  testing::FrameRecorder frames;
  WgcCapture capture(0, false, 30);
  frames.attach(capture);
  ASSERT_TRUE(capture.start());
  const auto events = testing::waitForEvents("capture.frame_error", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("fields").at("hresult"), "0x887A0004");
  EXPECT_EQ(frames.frames(), 0);
  capture.stop();
}

}  // namespace
}  // namespace halvit
