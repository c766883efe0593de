// The X server goes away under a running display capture: the capture ends
// as a lost display does, and the process carries on (Xlib's own handling
// would end it on the spot, with no crash report and no clean stop). Its
// own process: every X connection of it talks to the server that dies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/frame_recorder.h"
#include "capture/private_x_server.h"
#include "capture/wgc_capture.h"
#include "capture/x11_fixture.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

TEST(X11ServerLost, TheCaptureEndsAndTheProcessGoesOn) {
  testing::LogCapture logs("x11-server-lost");
  testing::PrivateXServer server(640, 480, 24);
  ASSERT_TRUE(server.makeCurrent()) << "Xvfb did not start";
  testing::FrameRecorder frames;
  WgcCapture capture(0, false, 30);
  frames.attach(capture);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return frames.frames() > 0; }));
  server.kill();
  EXPECT_TRUE(waitFor([&] { return frames.ended() == 1; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames.ended(), 1);
  capture.stop();
}

}  // namespace
}  // namespace halvit
