// Which of a device's capabilities is pinned for a requested mode, at which
// frame interval, and what the choice says in the log.
#include "capture/capture_format_choice.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/simulated_cameras.h"

namespace halvit {
namespace {

using testing::capability;
using testing::intervalOf;

// When pinned is 0 the index is -1 and neither it nor pinnedInterval is read; the loop then checks
// only that the camera was left unset.
struct Case {
  const char* what;
  std::vector<os::VideoCapability> caps;
  DeviceMode mode;
  std::uint32_t pinned;         // 0: nothing pinned
  std::int64_t pinnedInterval;  // when pinned
  int pinnedCapIndex;           // which capability (by position) was pinned
  std::string line;             // a log line that must appear
};

// An interval is the time per frame, so the fastest rate gives the smallest interval:
// withRange(mjpg, 60, 5) runs from intervalOf(60) up to intervalOf(5). The capability comes in by
// value, which lets one base capability yield both the slow and the fast variant.
os::VideoCapability withRange(os::VideoCapability cap, int fastFps, int slowFps) {
  cap.minInterval = intervalOf(fastFps);
  cap.maxInterval = intervalOf(slowFps);
  cap.defaultInterval = cap.minInterval;
  return cap;
}

TEST(CaptureFormatChoice, PinsTheBestCapabilityForTheMode) {
  // The clamping rows depend on the range these helpers give by default: yuy2 asked for 60 ends at
  // intervalOf(30), and asked for 1 ends at intervalOf(5).
  const auto yuy2 = capability(os::kPixelYuyv, 1280, 720);
  const auto mjpg = capability(os::kPixelMjpeg, 1280, 720);
  const auto slowMjpg = withRange(mjpg, 15, 5);  // 60 fps is outside
  const auto fastMjpg = withRange(mjpg, 60, 5);  // 60 fps is inside
  const auto fastYuy2 = withRange(yuy2, 60, 5);
  // Rows with two capabilities fix the ranking. Size must match, then format counts for more than
  // rate: MJPG at 60 takes the 15 to 5 fps MJPG entry over a YUY2 entry that reaches 60. Among
  // equal formats the range holding the rate wins in either list order, and a full tie goes to the
  // first listed. The logged rate is part of the contract too: 60 and 15 print as 59 and 14, while
  // 30 and 5 print unchanged, so a different rounding in the log breaks these strings.
  const std::vector<Case> cases = {
      {"another format at the same size",
       {yuy2},
       {1280, 720, 30, "MJPG", ""},
       os::kPixelYuyv,
       intervalOf(30),
       0,
       "[v4l2] requested format MJPG is not available here - using YUY2 at the same resolution"},
      {"a size the device lacks",
       {yuy2},
       {1920, 1080, 30, "YUY2", ""},
       0,
       0,
       -1,
       "[v4l2] no capture cap matches 1920x1080 in a format this backend can consume - leaving "
       "the pin at its default"},
      {"an empty mode", {yuy2}, {0, 0, 0, "", ""}, 0, 0, -1, "[v4l2] no capture cap matches 0x0"},
      {"the range holding the rate wins, listed second",
       {slowMjpg, fastMjpg},
       {1280, 720, 60, "MJPG", ""},
       os::kPixelMjpeg,
       intervalOf(60),
       1,
       "[v4l2] pinned 1280x720 MJPG @59fps (requested MJPG @60)"},
      {"the range holding the rate wins, listed first",
       {fastMjpg, slowMjpg},
       {1280, 720, 60, "MJPG", ""},
       os::kPixelMjpeg,
       intervalOf(60),
       0,
       "pinned 1280x720 MJPG @59fps"},
      {"equal scores: the first listed",
       {mjpg, yuy2},
       {1280, 720, 30, "", ""},
       os::kPixelMjpeg,
       intervalOf(30),
       0,
       "(requested any @30)"},
      {"the format outweighs the rate",
       {fastYuy2, slowMjpg},
       {1280, 720, 60, "MJPG", ""},
       os::kPixelMjpeg,
       intervalOf(15),
       1,
       "pinned 1280x720 MJPG @14fps (requested MJPG @60)"},
      {"a rate above the range is clamped",
       {yuy2},
       {1280, 720, 60, "", ""},
       os::kPixelYuyv,
       intervalOf(30),
       0,
       "[v4l2] pinned 1280x720 YUY2 @30fps (requested any @60)"},
      {"a rate below the range is clamped",
       {yuy2},
       {1280, 720, 1, "", ""},
       os::kPixelYuyv,
       intervalOf(5),
       0,
       "pinned 1280x720 YUY2 @5fps (requested any @1)"},
      {"no rate asks for 30",
       {yuy2},
       {1280, 720, 0, "YUY2", ""},
       os::kPixelYuyv,
       intervalOf(30),
       0,
       "(requested YUY2 @30)"},
      {"RGB32 matches ARGB32",
       {yuy2, capability(os::kPixelAbgr32, 1280, 720)},
       {1280, 720, 30, "RGB32", ""},
       os::kPixelAbgr32,
       intervalOf(30),
       1,
       "pinned 1280x720 RGB32 @30fps"},
      {"an unknown format is never chosen",
       {capability(os::pixelFormatCode('G', 'R', 'E', 'Y'), 1280, 720)},
       {1280, 720, 30, "", ""},
       0,
       0,
       -1,
       "no capture cap matches 1280x720"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture has to exist before the pin call to see its line, and a new one for each row
    // keeps earlier rows out of the count.
    testing::LogCapture log("format_choice");
    testing::SimulatedCameras cameras;
    cameras.add("/dev/video0", c.caps);
    os::HRESULT hr = os::E_FAIL;
    auto device = os::videoDevices()->open("/dev/video0", &hr);
    // The device is dereferenced on the next line, so a failed open must end the test here.
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(pinCaptureFormat(*device, c.mode), c.pinned);
    // The format is read back from the simulated camera, so a row checks what the device was told
    // as well as what the function returned.
    const os::VideoFormat pinned = cameras->pinned("/dev/video0");
    if (c.pinned) {
      EXPECT_EQ(pinned.pixelFormat, c.pinned);
      EXPECT_EQ(pinned.interval, c.pinnedInterval);
      EXPECT_EQ(pinned.width, c.caps[static_cast<std::size_t>(c.pinnedCapIndex)].width);
    } else {
      EXPECT_EQ(pinned.pixelFormat, 0u) << "nothing may be set";
    }
    // Several rows give just a fragment, such as "(requested any @30)", so the count works on
    // parts of a line. Exactly one match also rules out a repeated message.
    EXPECT_EQ(log.count(c.line), 1) << c.line;
  }
}

// A device that takes only its enumerated interval runs at it, with one line.
TEST(CaptureFormatChoice, RefusedIntervalFallsBackToTheDefault) {
  testing::LogCapture log("format_refused");
  testing::SimulatedCameras cameras;
  os::SimulatedCamera camera;
  camera.info.path = "/dev/video3";
  // The range is 30 to 5 fps, so the requested 10 lies inside it. Ending at 30 can therefore come
  // only from the refusal, not from clamping.
  camera.capabilities = {capability(os::kPixelNv12, 640, 480, 30, 5)};
  camera.refusesIntervals = true;
  cameras.add(camera);
  os::HRESULT hr = os::E_FAIL;
  auto device = os::videoDevices()->open("/dev/video3", &hr);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(pinCaptureFormat(*device, DeviceMode{640, 480, 10, "NV12", ""}), os::kPixelNv12);
  EXPECT_EQ(cameras->pinned("/dev/video3").interval, intervalOf(30));
  EXPECT_EQ(
      log.count("device rejected a pinned frame interval - running at its enumerated default"), 1);
  // The line names the rate the device really runs at, 30, next to the 10 that was asked for.
  EXPECT_EQ(log.count("[v4l2] pinned 640x480 NV12 @30fps (requested NV12 @10)"), 1);
}

// The two names part only for os::kPixelAbgr32, which is ARGB32 when connected but RGB32 when
// pinned. That agrees with the table above, where a request for RGB32 pins this format and logs
// RGB32. A format without a name gives "other" in both.
TEST(CaptureFormatChoice, SubtypeNames) {
  struct Name {
    std::uint32_t format;
    const char* connected;
    const char* pinned;
  };
  for (const Name& n :
       {Name{os::kPixelBgr24, "RGB24", "RGB24"}, Name{os::kPixelBgr32, "RGB32", "RGB32"},
        Name{os::kPixelXbgr32, "RGB32", "RGB32"}, Name{os::kPixelAbgr32, "ARGB32", "RGB32"},
        Name{os::kPixelYuyv, "YUY2", "YUY2"}, Name{os::kPixelUyvy, "UYVY", "UYVY"},
        Name{os::kPixelNv12, "NV12", "NV12"}, Name{os::kPixelMjpeg, "MJPG", "MJPG"},
        Name{os::pixelFormatCode('Y', 'U', '1', '2'), "other", "other"}}) {
    EXPECT_EQ(connectedSubtypeName(n.format), n.connected);
    EXPECT_EQ(pinnedSubtypeName(n.format), n.pinned);
  }
}

}  // namespace
}  // namespace halvit
