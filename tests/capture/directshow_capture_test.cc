// The device capture on simulated cameras: every pixel format to BGRA or
// NV12, the crop region, the uncropped full frame, start failures, a device
// that is unplugged, fails, goes silent or stamps its own times, and a stop
// racing a start.
#include "capture/directshow_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/capture_format_choice.h"
#include "frame_recorder.h"
#include "support/log_capture.h"
#include "support/simulated_cameras.h"
#include "x11_fixture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::capability;
using testing::waitFor;

// Runs DirectShowCapture against simulated cameras and checks what reaches its callbacks. The
// cameras show four quarters, red and green above blue and white, so the colour at a known point
// reveals flips, swapped channels and wrong crops. Frames arrive on another thread: a test
// attaches a recorder, starts the capture, waits with waitFor and then reads the recorder. Later
// tests disturb the running camera or its clock, and openCount shows whether the device was let
// go. Colours are 0xRRGGBB.
constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// Each channel within `tolerance` (YUV and JPEG round trips are not exact).
::testing::AssertionResult near(std::uint32_t got, std::uint32_t want, int tolerance = 12) {
  // Blue, green and red are compared one by one, and anything above bit 23 is ignored. Against
  // 0xFF0000, a pixel of 0xF40505 passes with differences of 11, 5 and 5; 0xF20000 fails because
  // its red is off by 13.
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((got >> shift) & 0xFF);
    const int b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance)
      return ::testing::AssertionFailure() << std::hex << "0x" << got << " is not near 0x" << want;
  }
  return ::testing::AssertionSuccess();
}

std::int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the NV12 callback delivered last, planes kept tight.
struct Nv12Recorder {
  std::mutex mutex;
  std::vector<std::uint8_t> y, uv;
  int width = 0, height = 0, yStride = 0, uvStride = 0, frames = 0;
  void attach(ICapture& capture) {
    capture.setNv12Callback([this](const std::uint8_t* yp, int ys, const std::uint8_t* uvp, int uvs,
                                   int w, int h, std::int64_t) {
      std::lock_guard<std::mutex> lock(mutex);
      // Copies stride times height bytes, so the readers below must index with the stored stride
      // and not with the width. Chroma has half as many rows: 240 luma rows come with 120 chroma
      // rows.
      y.assign(yp, yp + static_cast<std::size_t>(ys) * h);
      uv.assign(uvp, uvp + static_cast<std::size_t>(uvs) * (h / 2));
      width = w;
      height = h;
      yStride = ys;
      uvStride = uvs;
      ++frames;
    });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  int luma(int x, int row) {
    std::lock_guard<std::mutex> lock(mutex);
    return y[static_cast<std::size_t>(row) * yStride + x];
  }
  int cb(int x, int chromaRow) {
    std::lock_guard<std::mutex> lock(mutex);
    // Cb and Cr alternate in the row and serve two columns each, so x is rounded down to even:
    // columns 10 and 11 both read byte 10.
    return uv[static_cast<std::size_t>(chromaRow) * uvStride + (x & ~1)];
  }
};

TEST(DirectShowCapture, EveryFormatArrivesUprightInItsColours) {
  struct Case {
    std::uint32_t format;
    const char* name;
    bool nv12;
    const char* connected;
  };
  for (const Case& c :
       {Case{os::kPixelNv12, "NV12", true,
             "connected subtype=NV12 (passthrough, no conversion) top-down"},
        Case{os::kPixelYuyv, "YUY2", false, "connected subtype=RGB32 bpp=4 top-down"},
        Case{os::kPixelUyvy, "UYVY", false, "connected subtype=RGB32 bpp=4"},
        Case{os::kPixelMjpeg, "MJPG", false, "connected subtype=RGB32 bpp=4"},
        Case{os::kPixelBgr24, "RGB24", false, "connected subtype=RGB24 bpp=3 top-down"},
        Case{os::kPixelBgr32, "RGB32", false, "connected subtype=RGB32 bpp=4"},
        Case{os::kPixelAbgr32, "RGB32", false, "connected subtype=RGB32 bpp=4"}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("dshow_formats");
    testing::SimulatedCameras cameras;
    // Another format of the same size first: the requested one must be pinned.
    const std::uint32_t other = c.format == os::kPixelYuyv ? os::kPixelMjpeg : os::kPixelYuyv;
    cameras.add("/dev/video0", {capability(other, 320, 240), capability(c.format, 320, 240)});
    DirectShowCapture capture("/dev/video0", DeviceMode{320, 240, 30, c.name, ""}, 0);
    // The last constructor argument is 0 here, so the rate comes from the mode's 30.
    EXPECT_EQ(capture.fps(), 30);
    testing::FrameRecorder bgra;
    Nv12Recorder nv12;
    bgra.attach(capture);
    nv12.attach(capture);
    ASSERT_TRUE(capture.start());
    EXPECT_EQ(capture.startFailure(), 0);
    EXPECT_EQ(capture.deliversNv12(), c.nv12);
    EXPECT_EQ(log.count(c.connected), 1);
    if (c.nv12) {
      ASSERT_TRUE(waitFor([&] { return nv12.count() > 0; }, 3s));
      EXPECT_EQ(bgra.frames(), 0);
      EXPECT_EQ(nv12.width, 320);
      EXPECT_EQ(nv12.height, 240);
      EXPECT_EQ(nv12.yStride, 320);
      EXPECT_EQ(nv12.uvStride, 320);
      // Studio-range luma of red, green, blue and white.
      EXPECT_NEAR(nv12.luma(80, 60), 82, 2);
      EXPECT_NEAR(nv12.luma(240, 60), 144, 2);
      EXPECT_NEAR(nv12.luma(80, 180), 41, 2);
      EXPECT_NEAR(nv12.luma(240, 180), 235, 2);
    } else {
      ASSERT_TRUE(waitFor([&] { return bgra.frames() > 0; }, 3s));
      EXPECT_EQ(nv12.count(), 0);
      EXPECT_EQ(bgra.size(), std::make_pair(320, 240));
      // The points are the centres of the four quarters, far from the edges where chroma blends.
      // An upside-down picture would show blue here and white at the next point; swapped red and
      // blue would also show blue here but leave the green in place.
      EXPECT_TRUE(near(bgra.pixel(80, 60), kRed));
      EXPECT_TRUE(near(bgra.pixel(240, 60), kGreen));
      EXPECT_TRUE(near(bgra.pixel(80, 180), kBlue));
      EXPECT_TRUE(near(bgra.pixel(240, 180), kWhite));
    }
    EXPECT_EQ(capture.width(), 320);
    EXPECT_EQ(capture.height(), 240);
    capture.stop();
    EXPECT_EQ(cameras->openCount("/dev/video0"), 0);
  }
}

TEST(DirectShowCapture, RegionCropsEvenAndInsideTheFrame) {
  testing::SimulatedCameras cameras;
  cameras.add("/dev/video0", {capability(os::kPixelYuyv, 640, 480)});
  cameras.add("/dev/video1", {capability(os::kPixelBgr24, 641, 480)});
  struct Case {
    const char* path;
    int x, y, w, h;
    int wantW, wantH;
    std::uint32_t topLeft, bottomRight;
  };
  // Second case: y 1 becomes 0 and 41 by 241 becomes 40 by 240, so the last row is 239 and still
  // green; counted from row 1 it would be row 240, which is white. Third: x 700 lies outside the
  // 640 columns, and a strip 2 wide at the right edge is left. Fourth: a width of 0 gives the
  // whole frame, though a height of 100 is set.
  for (const Case& c : {Case{"/dev/video0", 320, 0, 320, 240, 320, 240, kGreen, kGreen},
                        Case{"/dev/video0", 301, 1, 41, 241, 40, 240, kRed, kGreen},
                        Case{"/dev/video0", 700, 0, 200, 200, 2, 200, kGreen, kGreen},
                        Case{"/dev/video0", -5, -5, 0, 100, 640, 480, kRed, kWhite},
                        // An odd-width frame loses its last column.
                        Case{"/dev/video1", 0, 0, 0, 0, 640, 480, kRed, kWhite}}) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.x) + "," + std::to_string(c.y));
    const int frameWidth = std::string(c.path) == "/dev/video1" ? 641 : 640;
    // Declared before the capture: its pump calls into it until the capture goes.
    testing::FrameRecorder recorder;
    DirectShowCapture capture(c.path, DeviceMode{frameWidth, 480, 30, "", ""}, 30);
    recorder.attach(capture);
    capture.setRegion(c.x, c.y, c.w, c.h);
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(waitFor([&] { return recorder.frames() > 0; }, 3s));
    EXPECT_EQ(recorder.size(), std::make_pair(c.wantW, c.wantH));
    EXPECT_TRUE(near(recorder.pixel(0, 0), c.topLeft));
    EXPECT_TRUE(near(recorder.pixel(c.wantW - 1, c.wantH - 1), c.bottomRight));
  }
}

// With NV12 straight through, an odd region origin is made even so the
// chroma rows stay paired with their luma rows.
TEST(DirectShowCapture, Nv12RegionKeepsChromaAligned) {
  testing::SimulatedCameras cameras;
  cameras.add("/dev/video0", {capability(os::kPixelNv12, 320, 240)});
  DirectShowCapture capture("/dev/video0", DeviceMode{320, 240, 30, "NV12", ""}, 30);
  Nv12Recorder nv12;
  nv12.attach(capture);
  // The odd y of 101 becomes 100. From there 240 rows would reach 340, past the picture's 240, so
  // 140 remain.
  capture.setRegion(0, 101, 64, 240);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(waitFor([&] { return nv12.count() > 0; }, 3s));
  EXPECT_EQ(nv12.width, 64);
  EXPECT_EQ(nv12.height, 140);  // rows 100 to 239
  // Both strides equal the cropped width: the crop arrives as planes of its own size, not as a
  // window into 320-byte rows.
  EXPECT_EQ(nv12.yStride, 64);
  EXPECT_EQ(nv12.uvStride, 64);
  // The colour edge of the picture is row 120: row 19 of the crop is red, row 20 blue.
  EXPECT_NEAR(nv12.luma(10, 19), 82, 2);
  EXPECT_NEAR(nv12.luma(10, 20), 41, 2);
  // One chroma row serves two luma rows: row 10 belongs to crop rows 20 and 21, which are picture
  // rows 120 and 121, and row 9 to picture rows 118 and 119. From an odd origin, picture rows 119
  // and 120 would form a pair, and one chroma row would have to serve both colours.
  EXPECT_GT(nv12.cb(10, 10), 200) << "blue chroma from row 120 on";
  EXPECT_LT(nv12.cb(10, 9), 110) << "red chroma above it";
}

TEST(DirectShowCapture, FullFrameRequestIgnoresTheRegion) {
  for (const std::uint32_t format : {os::kPixelYuyv, os::kPixelNv12}) {
    SCOPED_TRACE(pinnedSubtypeName(format));
    testing::SimulatedCameras cameras;
    cameras.add("/dev/video0", {capability(format, 640, 480)});
    DirectShowCapture capture("/dev/video0", DeviceMode{640, 480, 30, "", ""}, 30);
    testing::FrameRecorder recorder;
    recorder.attach(capture);
    capture.setNv12Callback(
        [](const std::uint8_t*, int, const std::uint8_t*, int, int, int, std::int64_t) {});
    EXPECT_EQ(capture.requestFullFrame(), nullptr) << "not started";
    capture.setRegion(0, 0, 320, 240);
    ASSERT_TRUE(capture.start());
    auto request = capture.requestFullFrame();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(capture.requestFullFrame(), request) << "one request until a frame fills it";
    {
      // The predicate also covers a frame that filled the request before this wait began; without
      // it that notification would be missed and the wait would time out.
      std::unique_lock<std::mutex> lock(request->mutex);
      ASSERT_TRUE(request->condition.wait_for(lock, 3s, [&] { return request->ready; }));
    }
    EXPECT_EQ(request->width, 640);
    EXPECT_EQ(request->height, 480);
    if (format == os::kPixelNv12) {
      EXPECT_TRUE(request->nv12);
      ASSERT_EQ(request->pixels.size(), 640u * 480 * 3 / 2);
      EXPECT_NEAR(request->pixels[200 * 640 + 600], 144, 2) << "green, outside the region";
      EXPECT_NEAR(request->pixels[400 * 640 + 600], 235, 2);
    } else {
      EXPECT_FALSE(request->nv12);
      ASSERT_EQ(request->pixels.size(), 640u * 480 * 4);
      // The bytes are in BGRA order, p[0] blue and p[2] red, so they are put together in reverse
      // to match 0xRRGGBB. Point (600, 400) is in the white quarter, outside the region.
      const std::uint8_t* p = &request->pixels[(400 * 640 + 600) * 4];
      EXPECT_TRUE(near(std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0], kWhite));
    }
    EXPECT_NE(capture.requestFullFrame(), request) << "a filled request is not handed out again";
    capture.stop();
    EXPECT_EQ(capture.requestFullFrame(), nullptr) << "stopped";
  }
}

TEST(DirectShowCapture, StartFailuresSayWhy) {
  struct Case {
    const char* what;
    bool busy;
    // Pixel format the device sends whatever was asked of it; 0 forces none. The listed capability
    // stays YUY2, so the mismatch shows only at the connect step.
    std::uint32_t forced;
    const char* path;
    // startFailure() tells how far the start got: 1 before any start, 2 not found, 3 in use, 4 no
    // usable format, and 0 after success, as the format test checks.
    int code;
    const char* line;
  };
  for (const Case& c :
       {Case{"missing", false, 0, "/dev/video9", 2,
             "[v4l2] start failed: device not found or refused (0x80040216 VFW_E_NOT_FOUND)"},
        Case{"held by another program", true, 0, "/dev/video0", 3,
             "[v4l2] start failed: device not found or refused (0x800700AA ERROR_BUSY)"},
        Case{"sends only greyscale", false, os::pixelFormatCode('G', 'R', 'E', 'Y'), "/dev/video0",
             4,
             "[v4l2] start failed: connect - no route from this device's format to anything this "
             "backend can encode (0x80040217 VFW_E_CANNOT_CONNECT)"}}) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log("dshow_failures");
    testing::SimulatedCameras cameras;
    os::SimulatedCamera camera;
    camera.info.path = "/dev/video0";
    camera.capabilities = {capability(os::kPixelYuyv, 640, 480)};
    camera.busy = c.busy;
    camera.forcedPixelFormat = c.forced;
    cameras.add(camera);
    DirectShowCapture capture(c.path, DeviceMode{640, 480, 30, "YUY2", ""}, 30);
    EXPECT_EQ(capture.startFailure(), 1) << "before start";
    EXPECT_FALSE(capture.start());
    EXPECT_EQ(capture.startFailure(), c.code);
    EXPECT_EQ(log.count(c.line), 1);
    EXPECT_EQ(cameras->openCount("/dev/video0"), 0) << "a failed start holds nothing";
    EXPECT_EQ(capture.requestFullFrame(), nullptr);
  }
}

// A 320x240 YUY2 camera at /dev/video0.
os::SimulatedCamera yuy2Camera() {
  os::SimulatedCamera camera;
  camera.info.path = "/dev/video0";
  camera.capabilities = {capability(os::kPixelYuyv, 320, 240)};
  return camera;
}

// A camera and a capture of it with a recorder attached.
struct CameraCapture {
  explicit CameraCapture(os::SimulatedCamera camera = yuy2Camera()) {
    // Runs after the members are built, so the capture exists before its camera does. That works
    // because the device is opened in start(), not in the constructor.
    cameras.add(std::move(camera));
    recorder.attach(capture);
  }
  // Starts and waits for a few frames.
  bool startStreaming() {
    // At least four frames, so the stream is known to be running before a test disturbs it. A
    // failed start returns false at once, without the wait.
    return capture.start() && waitFor([&] { return recorder.frames() > 3; }, 3s);
  }
  testing::SimulatedCameras cameras;
  DirectShowCapture capture{"/dev/video0", DeviceMode{320, 240, 30, "", ""}, 30};
  testing::FrameRecorder recorder;
};

TEST(DirectShowCapture, UnpluggedOrFailingDeviceEndsOnce) {
  for (const bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "unplugged" : "stream failed");
    CameraCapture camera;
    ASSERT_TRUE(camera.startStreaming());
    if (unplug)
      camera.cameras->unplug("/dev/video0");
    else
      camera.cameras->failStream("/dev/video0");
    ASSERT_TRUE(waitFor([&] { return camera.recorder.ended() > 0; }, 3s));
    const int frames = camera.recorder.frames();
    // About nine frame intervals at 30 fps, and six of the 50 ms intervals at which a silent
    // device's last frame is repeated. A second end call or a late repeat would show in this time.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(camera.recorder.ended(), 1);
    EXPECT_EQ(camera.recorder.frames(), frames) << "nothing is delivered after the end";
    camera.capture.stop();
  }
}

TEST(DirectShowCapture, TimestampsFromTheDeviceClockOrArrival) {
  {
    testing::LogCapture log("dshow_no_stamps");
    os::SimulatedCamera unstamped = yuy2Camera();
    unstamped.stampsTimes = false;
    CameraCapture camera(unstamped);
    ASSERT_TRUE(camera.startStreaming());
    EXPECT_LT(std::abs(camera.recorder.timestamp() - steadyUs()), 200'000);
    camera.capture.stop();
    EXPECT_EQ(
        log.count("device stamps no sample times - using frame arrival as the capture instant"),
        1);
    EXPECT_EQ(log.count("using the device's own sample timestamps"), 0);
  }
  testing::LogCapture log("dshow_stamps");
  os::SimulatedCamera ahead = yuy2Camera();
  // The raw stamps would be 100 s off. To pass, the capture has to find the offset between the two
  // clocks and take it out.
  ahead.clockOffsetUs = 100'000'000;  // a device clock 100 s ahead
  CameraCapture camera(ahead);
  ASSERT_TRUE(camera.startStreaming());
  EXPECT_LT(std::abs(camera.recorder.timestamp() - steadyUs()), 200'000)
      << "shifted onto the steady clock";
  // The device clock jumps 5 s: the offset is anchored again.
  camera.cameras->setClockOffset("/dev/video0", 105'000'000);
  const int frames = camera.recorder.frames();
  // More than five further frames, so the stamp read next belongs to a frame taken after the jump.
  // With the old offset kept it would be 5 s ahead.
  ASSERT_TRUE(waitFor([&] { return camera.recorder.frames() > frames + 5; }, 3s));
  EXPECT_LT(std::abs(camera.recorder.timestamp() - steadyUs()), 200'000);
  camera.capture.stop();
  EXPECT_EQ(log.count("using the device's own sample timestamps"), 1);
  EXPECT_EQ(log.count("device stamps no sample times"), 0);
}

TEST(DirectShowCapture, SilentDeviceRepeatsItsLastFrame) {
  CameraCapture camera;
  ASSERT_TRUE(camera.startStreaming());
  camera.cameras->setSilent("/dev/video0", true);
  // Lets frames that were already on their way arrive before the counters are read.
  std::this_thread::sleep_for(100ms);
  const std::uint64_t sent = camera.cameras->samplesSent("/dev/video0");
  const int frames = camera.recorder.frames();
  const std::int64_t stamp = camera.recorder.timestamp();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(camera.cameras->samplesSent("/dev/video0"), sent);
  // Every 1.5 frame intervals (50 ms): about ten in half a second.
  EXPECT_GE(camera.recorder.frames() - frames, 6);
  // Ideally there are 500 / 50 = 10 repeats; the bounds of 6 and 12 allow for timer jitter and a
  // loaded machine.
  EXPECT_LE(camera.recorder.frames() - frames, 12);
  EXPECT_EQ(camera.recorder.timestamp(), stamp) << "a re-sent frame keeps its own time";
  camera.capture.stop();
}

// A stop that comes while a slow start is still opening the device waits
// for it and then lets the device go.
TEST(DirectShowCapture, StopRacingStartLeavesTheDeviceFree) {
  os::SimulatedCamera slow = yuy2Camera();
  slow.startDelayMs = 300;
  CameraCapture camera(slow);
  // The result of start() is ignored: the race may let it succeed or fail, and only the released
  // device counts.
  std::thread starter([&] { camera.capture.start(); });
  // An open count of 1 means start() already holds the device, so the stop below meets a start
  // that has something to release.
  ASSERT_TRUE(waitFor([&] { return camera.cameras->openCount("/dev/video0") == 1; }, 3s));
  camera.capture.stop();
  starter.join();
  EXPECT_EQ(camera.cameras->openCount("/dev/video0"), 0);
}

}  // namespace
}  // namespace halvit
