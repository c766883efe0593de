// A camera source end to end: a simulated camera streamed by the source
// session and decoded by the test wall, straight through as NV12 and
// converted from MJPEG with a crop region.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "stream/source_session.h"
#include "support/log_capture.h"
#include "support/simulated_cameras.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::ReceivedMedia;
using test::TestWall;
using test::WebRtcAnswerer;

// Points a session at the test wall's port on loopback. Codec and encoder preference are fixed
// here, so the cases differ in camera format and crop, not in encoding.
TransportConfig configFor(const TestWall& wall) {
  TransportConfig config;
  config.signalHost = "127.0.0.1";
  config.signalPort = wall.port();
  config.clientId = "client-1";
  config.clientLabel = "Test Client";
  config.codec = "VP8";
  config.encoderPreference = "software";
  return config;
}

TEST(CameraSource, StreamsToTheWall) {
  struct Case {
    const char* what;
    std::uint32_t format;
    const char* modeFormat;
    CropRegion region;
    int width, height;
    // The whole picture averages its four quadrants, (82 + 144 + 41 + 235) / 4 = 125.5, hence 125.
    // The crop from x = 320, y = 0 covers the 320x180 green quadrant alone, hence 144.
    int meanLuma;  // of the decoded picture
  };
  // Quadrants red, green, blue and white: studio-range luma 82, 144, 41, 235.
  for (const Case& c : {Case{"NV12 straight through", os::kPixelNv12, "NV12", {}, 640, 360, 125},
                        Case{"MJPEG, the green quadrant",
                             os::kPixelMjpeg,
                             "MJPG",
                             {320, 0, 320, 180},
                             320,
                             180,
                             144}}) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log("camera_source");
    testing::SimulatedCameras cameras;
    // YUYV is offered at the same size, so width and height alone do not single out a mode; the
    // format named in deviceMode does.
    cameras.add(
        "/dev/v4l/by-id/usb-Simulated-video-index0",
        {testing::capability(os::kPixelYuyv, 640, 360), testing::capability(c.format, 640, 360)});
    // Starts at -1, more than 6 away from either expected luma, so the wait below cannot pass
    // before a picture is measured. Declared before the answerer, whose callback refers to it.
    std::atomic<int> mean{-1};
    WebRtcAnswerer::Options answererOptions;
    answererOptions.onLuma = [&](const std::uint8_t* y, int stride, int width, int height) {
      long long sum = 0;
      // Rows lie stride bytes apart and only the first width bytes are summed, which keeps row
      // padding out of the mean.
      for (int r = 0; r < height; ++r)
        for (int x = 0; x < width; ++x) sum += y[static_cast<std::size_t>(r) * stride + x];
      mean = static_cast<int>(sum / (static_cast<long long>(width) * height));
    };
    TestWall wall;
    WebRtcAnswerer answerer(wall, answererOptions);
    SourceOptions options;
    options.kind = kSourceDevice;
    options.deviceId = "/dev/v4l/by-id/usb-Simulated-video-index0";
    options.deviceMode = DeviceMode{640, 360, 30, c.modeFormat, ""};
    options.audio = false;
    options.region = c.region;
    options.label = "Camera";
    SourceSession session("camera-1", configFor(wall), options);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(wall.waitForMessages("stream_status", 1, 5s));
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    ASSERT_TRUE(answerer.waitFor(
        [&](const ReceivedMedia& m) {
          return m.connected && m.videoFrames >= 10 && m.width == c.width && m.height == c.height &&
                 std::abs(mean.load() - c.meanLuma) <= 6;
        },
        20s))
        << answerer.media().videoFrames << " frames of " << answerer.media().width << "x"
        << answerer.media().height << ", mean luma " << mean.load();
    // Stopped explicitly so that the open count is read while the session still exists: stop()
    // itself has to close the camera, not the destructor.
    session.stop();
    EXPECT_EQ(cameras->openCount("/dev/v4l/by-id/usb-Simulated-video-index0"), 0);
  }
}

}  // namespace
}  // namespace halvit
