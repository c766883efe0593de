// Window capture on a machine with a (simulated) GPU: frames go to NV12 pool
// textures first, CPU NV12 when native frames are not taken, and BGRA for
// good once the video processor fails. Its own process: the shared device is
// made once per process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/d3d11_device.h"
#include "capture/frame_recorder.h"
#include "support/log_capture.h"
#include "capture/wgc_capture.h"
#include "capture/x11_fixture.h"
#include "os/d3d11.h"

namespace halvit {
namespace {

using testing::FixtureWindow;
using testing::FixtureWindowOptions;
using testing::waitFor;

class X11GpuWindowCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pid in the file name keeps simultaneous runs from writing the same file.
    auto fixture = std::filesystem::temp_directory_path() /
                   ("halvit-gpu-capture-" + std::to_string(::getpid()) + ".txt");
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // it is loaded. Loading has to come before the first use of the shared device, which is made
    // only once.
    std::ofstream(fixture) << "vendor=0x10de device=0x2684 luid=0x7 name=Simulated GPU\n";
    ASSERT_TRUE(os::d3d11sim::loadAdapterFixture(fixture));
    logs_ = new testing::LogCapture("x11-gpu-capture");
  }
  static void TearDownTestSuite() {
    delete logs_;
    logs_ = nullptr;
  }
  static testing::LogCapture* logs_;
};
testing::LogCapture* X11GpuWindowCapture::logs_ = nullptr;

TEST_F(X11GpuWindowCapture, FramesTravelAsPoolTexturesAndReadBackAsNv12) {
  ASSERT_TRUE(sharedD3D11DevicePtr());
  FixtureWindowOptions o;
  o.colour = 0xFFFFFF;  // white: Y = 235 in studio range
  FixtureWindow window(o);
  ASSERT_TRUE(window.waitViewable());
  // Declared before the capture, so that they outlive it: the callback uses them from the
  // capture's side.
  std::mutex mutex;
  std::shared_ptr<INativeFrame> last;
  std::atomic<int> natives{0};
  WgcCapture capture(window.id(), false, 30);
  EXPECT_TRUE(capture.deliversNv12());
  capture.setNativeFrameCallback([&](const std::shared_ptr<INativeFrame>& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    last = frame;
    ++natives;
  });
  // A fixed region of the 320x240 window makes the frame size, and with it every offset below,
  // known in advance.
  capture.setRegion(0, 0, 160, 120);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return natives.load() > 0; }));
  EXPECT_TRUE(capture.deliversNativeFrames());
  std::shared_ptr<INativeFrame> frame;
  {
    // The lock covers only the copy of the pointer. The slower readback then runs without holding
    // up the callback.
    std::lock_guard<std::mutex> lock(mutex);
    frame = last;
  }
  EXPECT_EQ(frame->width(), 160);
  EXPECT_EQ(frame->height(), 120);
  std::vector<std::uint8_t> nv12;
  ASSERT_TRUE(frame->readNv12(nv12));
  // NV12 is 160 * 120 = 19200 bytes of luma followed by half as many of chroma, 9600, so 28800 =
  // 160 * 180 without row padding.
  ASSERT_EQ(nv12.size(), 160u * 180u);
  // Row 80, column 80 of the luma plane. The next check reads the chroma plane, which starts at
  // 160 * 120, where 128 means neutral.
  EXPECT_NEAR(nv12[80 * 160 + 80], 235, 2);
  EXPECT_NEAR(nv12[160 * 120 + 10], 128, 2);  // no colour
  EXPECT_EQ(logs_->count("zero-copy capture active - NV12 textures straight to the encoder"), 1);
  frame.reset();
  capture.stop();
  {
    // Cleared after stop(), when no callback can store another frame in it.
    std::lock_guard<std::mutex> lock(mutex);
    last.reset();
  }
}

TEST_F(X11GpuWindowCapture, FailingVideoProcessorFallsBackToBgraForGood) {
  FixtureWindowOptions o;
  o.colour = 0x8040C0;
  FixtureWindow window(o);
  ASSERT_TRUE(window.waitViewable());
  testing::FrameRecorder frames;
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  // Set before start(), so the first conversion already fails.
  os::d3d11sim::failCalls(os::d3d11sim::Call::VideoProcessorBlt, os::E_FAIL, 1000);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return frames.pixel(10, 10) == 0x8040C0; }));
  EXPECT_FALSE(capture.deliversNv12());
  // The failure is withdrawn before the second fill. If deliversNv12() is still false afterwards,
  // the capture has kept its decision and not just failed again.
  os::d3d11sim::failCalls(os::d3d11sim::Call::VideoProcessorBlt, os::S_OK, 0);
  window.fill(0x102030);
  ASSERT_TRUE(waitFor([&] { return frames.pixel(10, 10) == 0x102030; }));
  EXPECT_FALSE(capture.deliversNv12());
  // Exactly one line for several frames: the fallback is announced when it happens, not for each
  // frame.
  EXPECT_EQ(logs_->count("GPU BGRA->NV12 unavailable on this device - falling back to the CPU "
                         "capture path"),
            1);
  capture.stop();
}

// Runs last: the shared device stays removed for the rest of the process.
TEST_F(X11GpuWindowCapture, LostDeviceEndsTheCaptureOnceAndIsNoConversionFailure) {
  FixtureWindow window;
  ASSERT_TRUE(window.waitViewable());
  testing::FrameRecorder frames;
  std::atomic<int> natives{0};
  WgcCapture capture(window.id(), false, 30);
  frames.attach(capture);
  capture.setNativeFrameCallback([&](const std::shared_ptr<INativeFrame>&) { ++natives; });
  // Events and log lines from earlier tests may already be there, so both are compared with their
  // counts from before this capture.
  const std::size_t lostBefore = testing::eventsOfKind("capture.device_lost").size();
  const int fallbackLines = logs_->count("GPU BGRA->NV12 unavailable on this device");
  ASSERT_TRUE(capture.start());
  // A native frame must arrive first, so that the capture is known to work on the device before it
  // is removed.
  ASSERT_TRUE(waitFor([&] { return natives.load() > 0; }));

  os::d3d11sim::removeDevice(sharedD3D11DevicePtr().get());
  // Changes the window so that the capture has a new frame to process on the removed device. The
  // second fill, after the end, gives it a reason to report again, which it must not do.
  window.fill(0x223344);
  ASSERT_TRUE(waitFor([&] { return frames.ended() > 0; }));
  window.fill(0x445566);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames.ended(), 1);
  // The recorder counts none, as the frames before the loss went to the native callback and the
  // loss must not bring out a CPU frame instead.
  EXPECT_EQ(frames.frames(), 0);
  // A lost device is not a converter that cannot convert: the capture does
  // not switch itself to the CPU path for good.
  EXPECT_TRUE(capture.deliversNv12());
  EXPECT_EQ(logs_->count("GPU BGRA->NV12 unavailable on this device"), fallbackLines);

  const auto events = testing::waitForEvents("capture.device_lost", lostBefore + 1);
  // Stops here on a wrong count, since back() on an empty list would be undefined.
  ASSERT_EQ(events.size(), lostBefore + 1);
  const auto& e = events.back();
  EXPECT_EQ(e.at("level"), "warn");
  EXPECT_EQ(e.at("msg"),
            "graphics device lost (0x887A0005, removed reason 0x887A0005) - this capture cannot "
            "produce another frame, rebuilding the source");
  EXPECT_EQ(e.at("fields").at("hresult"), "0x887A0005");
  EXPECT_EQ(e.at("fields").at("removedReason"), "0x887A0005");
  EXPECT_EQ(e.at("fields").at("kind"), "window");
  // A window capture belongs to no display output, and -1 says so in the event.
  EXPECT_EQ(e.at("fields").at("outputIndex"), -1);
  EXPECT_TRUE(testing::eventsOfKind("capture.frame_error").empty());
  capture.stop();
}

}  // namespace
}  // namespace halvit
