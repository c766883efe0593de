// The device and microphone lists, the order of a device's modes, the
// container ids that pair a camera with its microphone, and one-frame grabs.
#include "capture/device_enumeration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "os/device_container.h"
#include "support/simulated_cameras.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::capability;

// Checks mode ordering, device and microphone lists, container ids and one-frame grabs. The pure
// steps come first: modes are ordered, one is recommended, and a capability is turned into a mode.
// The list tests then see the same rules through listCaptureDevices, with SimulatedCameras filled
// before the call they are to affect. Modes are compared by label: mode() builds one with
// deviceModeLabel and labels() pulls them out of a list. The last test leaves the simulation and
// uses real folders.
DeviceMode mode(int w, int h, int fps, const std::string& format) {
  return DeviceMode{w, h, fps, format, deviceModeLabel(w, h, fps, format)};
}

std::vector<std::string> labels(const std::vector<DeviceMode>& modes) {
  std::vector<std::string> out;
  for (const auto& m : modes) out.push_back(m.label);
  return out;
}

TEST(DeviceEnumeration, ModesAreDeduplicatedAndOrdered) {
  struct Case {
    const char* what;
    std::vector<DeviceMode> in;
    std::vector<std::string> out;
    // Index into the ordered list, not into the input. With 1920×1080 @15 sorted first and
    // 1280×720 @30 second, the answer is 1.
    int recommended;
  };
  // Area outranks rate: 1920×1080 is 2,073,600 pixels against 921,600 for 1280×720, so even @5
  // comes before @30 of the smaller size. Duplicates are merged per format and size, so the three
  // YUY2 rates of the first case shrink to @30.
  const std::vector<Case> cases = {
      {"the fastest of one format and size stays",
       {mode(1280, 720, 10, "YUY2"), mode(1280, 720, 30, "YUY2"), mode(1280, 720, 15, "YUY2")},
       {"1280×720 @30 YUY2"},
       1 - 1},
      {"area, then rate, then format",
       {mode(1280, 720, 30, "NV12"), mode(1920, 1080, 5, "YUY2"), mode(1920, 1080, 30, "MJPG")},
       {"1920×1080 @30 MJPG", "1920×1080 @5 YUY2", "1280×720 @30 NV12"},
       0},
      {"equal area and rate: NV12, YUY2, UYVY, MJPG, RGB24, RGB32",
       {mode(640, 480, 30, "RGB32"), mode(640, 480, 30, "MJPG"), mode(640, 480, 30, "RGB24"),
        mode(640, 480, 30, "UYVY"), mode(640, 480, 30, "NV12"), mode(640, 480, 30, "YUY2")},
       {"640×480 @30 NV12", "640×480 @30 YUY2", "640×480 @30 UYVY", "640×480 @30 MJPG",
        "640×480 @30 RGB24", "640×480 @30 RGB32"},
       0},
      {"1080p only below 30 fps recommends 720p",
       {mode(1920, 1080, 15, "MJPG"), mode(1280, 720, 30, "MJPG"), mode(640, 480, 30, "MJPG")},
       {"1920×1080 @15 MJPG", "1280×720 @30 MJPG", "640×480 @30 MJPG"},
       1},
      {"neither: the first",
       {mode(640, 480, 30, "MJPG"), mode(320, 240, 30, "MJPG")},
       {"640×480 @30 MJPG", "320×240 @30 MJPG"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ordered = orderDeviceModes(c.in);
    EXPECT_EQ(labels(ordered), c.out);
    EXPECT_EQ(recommendedModeIndex(ordered), c.recommended);
  }
  // Among equal rates the first enumerated stays, label and all.
  DeviceMode first = mode(640, 480, 30, "MJPG");
  // The two modes are otherwise identical, so the changed label is the only sign of which one
  // survived.
  first.label = "first";
  EXPECT_EQ(labels(orderDeviceModes({first, mode(640, 480, 30, "MJPG")})),
            std::vector<std::string>{"first"});
}

TEST(DeviceEnumeration, ModeFromCapability) {
  struct Case {
    os::VideoCapability cap;
    bool ok;
    // Derived from the last number of the capability, a frame interval in 100 ns units: 10,000,000
    // / 333,333 gives 30, and 10,000,000 / 166,833 is 59.94, rounded to 60. An interval of 0 gives
    // 30.
    int fps;
    std::string label;
  };
  const auto grey = os::pixelFormatCode('G', 'R', 'E', 'Y');
  for (const Case& c : {
           Case{{os::kPixelYuyv, 1280, 720, 0, 0, 333'333}, true, 30, "1280×720 @30 YUY2"},
           Case{{os::kPixelYuyv, 1280, 720, 0, 0, 0}, true, 30, "1280×720 @30 YUY2"},
           Case{{os::kPixelMjpeg, 1920, 1080, 0, 0, 166'833}, true, 60, "1920×1080 @60 MJPG"},
           Case{{os::kPixelAbgr32, 640, 480, 0, 0, 333'333}, true, 30, "640×480 @30 RGB32"},
           Case{{grey, 640, 480, 0, 0, 333'333}, false, 0, ""},
           Case{{os::kPixelNv12, 0, 480, 0, 0, 333'333}, false, 0, ""},
       }) {
    DeviceMode m;
    ASSERT_EQ(deviceModeFromCapability(c.cap, &m), c.ok) << c.label;
    if (!c.ok) continue;
    EXPECT_EQ(m.fps, c.fps);
    EXPECT_EQ(m.label, c.label);
  }
}

TEST(DeviceEnumeration, ListsSimulatedCameras) {
  testing::SimulatedCameras cameras;
  cameras.add("/dev/v4l/by-id/usb-Cam-video-index0",
              {capability(os::kPixelNv12, 1280, 720), capability(os::kPixelYuyv, 1920, 1080, 5, 2),
               capability(os::kPixelMjpeg, 1920, 1080, 30, 5)},
              "Desk Camera");
  cameras.add("/dev/video2", {capability(os::kPixelMjpeg, 640, 480)}, "Desk Camera");
  // With neither a name nor a nameable format, the list has to supply both: a stock name and a
  // single default mode. That way the mode list is not empty and a recommended index of 0 stays
  // valid.
  cameras.add("/dev/video4", {capability(os::pixelFormatCode('G', 'R', 'E', 'Y'), 640, 480)}, "");
  os::SimulatedCamera withAudio;
  withAudio.info = {"/dev/video6", "Conference Camera", "/sys/devices/usb1/1-2", true};
  withAudio.capabilities = {capability(os::kPixelYuyv, 640, 480)};
  cameras.add(withAudio);

  const auto devices = listCaptureDevices();
  // ASSERT, not EXPECT: the indexing below would read past the end of a shorter list. Devices are
  // expected in the order they were added.
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].path, "/dev/v4l/by-id/usb-Cam-video-index0");
  EXPECT_EQ(devices[0].name, "Desk Camera");
  EXPECT_EQ(
      labels(devices[0].modes),
      (std::vector<std::string>{"1920×1080 @30 MJPG", "1920×1080 @5 YUY2", "1280×720 @30 NV12"}));
  EXPECT_EQ(devices[0].recommendedModeIndex, 0);
  EXPECT_FALSE(devices[0].hasAudioPin);
  EXPECT_EQ(devices[0].containerId, "") << "no physical device known";
  // Two cameras of one name, told apart by path.
  EXPECT_EQ(devices[1].name, "Desk Camera");
  EXPECT_EQ(devices[1].path, "/dev/video2");
  // No name and only formats without a name.
  EXPECT_EQ(devices[2].name, "Capture device");
  EXPECT_EQ(labels(devices[2].modes), std::vector<std::string>{"1920×1080 @30 (default)"});
  EXPECT_EQ(devices[2].modes[0].format, "MJPG");
  EXPECT_EQ(devices[2].recommendedModeIndex, 0);
  EXPECT_TRUE(devices[3].hasAudioPin);
  // The id comes from the path of the physical device, so a microphone on the same USB device gets
  // the same id and can be paired with the camera.
  EXPECT_EQ(devices[3].containerId, os::containerIdFor("/sys/devices/usb1/1-2"));

  // A device another program streams from still lists its modes.
  cameras->setBusy("/dev/video2", true);
  EXPECT_EQ(labels(listCaptureDevices()[1].modes), std::vector<std::string>{"640×480 @30 MJPG"});
}

TEST(DeviceEnumeration, ContainerIds) {
  const std::string a = os::containerIdFor("/sys/devices/pci0000:00/usb1/1-2");
  // 32 digits, 4 dashes and 2 braces make 38. Groups of 8, 4, 4, 4 and 12 digits after the brace
  // at 0 put the dashes at 9, 14, 19 and 24. Checked with ASSERT because the lines below index
  // into the string.
  ASSERT_EQ(a.size(), 38u);
  EXPECT_EQ(a.front(), '{');
  EXPECT_EQ(a.back(), '}');
  for (std::size_t i : {9u, 14u, 19u, 24u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a.find_first_of("abcdef"), std::string::npos) << "upper case";
  // Same path, same id; the neighbouring port gives another. Pairing rests on both: an unstable id
  // would not match its partner, a shared one would join strangers.
  EXPECT_EQ(os::containerIdFor("/sys/devices/pci0000:00/usb1/1-2"), a);
  EXPECT_NE(os::containerIdFor("/sys/devices/pci0000:00/usb1/1-3"), a);
  // An unknown device gets no id at all, rather than one that all unknown devices would share.
  EXPECT_EQ(os::containerIdFor(""), "");
  // Nothing under a path that is no USB device.
  EXPECT_EQ(os::usbDeviceOf("/devices/virtual/misc"), "");
  EXPECT_EQ(os::usbDeviceOf(""), "");
}

// The test sound server offers a sine source "halvit_microphone" as the
// default source and a null sink whose monitor is not a microphone.
TEST(DeviceEnumeration, ListsMicrophonesButNoMonitors) {
  const auto microphones = listMicrophones();
  // A count instead of a flag, so two entries marked as default fail the test as surely as none.
  int defaults = 0;
  bool sine = false;
  for (const auto& m : microphones) {
    EXPECT_EQ(m.id.find(".monitor"), std::string::npos) << m.id;
    EXPECT_FALSE(m.name.empty());
    EXPECT_EQ(m.containerId, "") << "virtual devices have no container";
    defaults += m.isDefault ? 1 : 0;
    if (m.id == "halvit_microphone") {
      sine = true;
      EXPECT_TRUE(m.isDefault);
    }
  }
  EXPECT_TRUE(sine);
  EXPECT_EQ(defaults, 1);
}

TEST(DeviceEnumeration, GrabsOneSettledFrame) {
  testing::SimulatedCameras cameras;
  cameras.add("/dev/video0", {capability(os::kPixelNv12, 320, 240)});
  std::vector<std::uint8_t> bgra;
  int width = 0, height = 0;
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      grabDeviceFrame("/dev/video0", DeviceMode{320, 240, 30, "NV12", ""}, bgra, width, height));
  // A grab that kept the first frame would return well before 900 ms; the wait gives a camera time
  // to settle.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  ASSERT_EQ(bgra.size(), 320u * 240 * 4);
  // Pixel (300, 200), in the white bottom right quarter of the simulated picture: (200 * 320 +
  // 300) * 4 = byte 257,200. The three checks cover blue, green and red, not alpha.
  const std::uint8_t* white = &bgra[(200 * 320 + 300) * 4];
  EXPECT_GT(white[0], 240);
  EXPECT_GT(white[1], 240);
  EXPECT_GT(white[2], 240);
  EXPECT_EQ(cameras->openCount("/dev/video0"), 0);
}

TEST(DeviceEnumeration, GrabFailsFastWhenUnpluggedAndAfterTwoSecondsWhenSilent) {
  testing::SimulatedCameras cameras;
  cameras.add("/dev/video0", {capability(os::kPixelYuyv, 320, 240)});
  std::vector<std::uint8_t> bgra{1, 2, 3};
  int width = 7, height = 7;
  cameras->unplug("/dev/video0");
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      grabDeviceFrame("/dev/video0", DeviceMode{320, 240, 30, "", ""}, bgra, width, height));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms) << "not the 2 s wait for a frame";
  EXPECT_EQ(bgra, (std::vector<std::uint8_t>{1, 2, 3})) << "outputs untouched";
  EXPECT_EQ(width, 7);

  cameras.add("/dev/video1", {capability(os::kPixelYuyv, 320, 240)});
  cameras->setSilent("/dev/video1", true);
  begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      grabDeviceFrame("/dev/video1", DeviceMode{320, 240, 30, "", ""}, bgra, width, height));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
  // Unlike the unplugged case, which leaves the width at 7, a timeout reports a size of 0 by 0.
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_EQ(cameras->openCount("/dev/video1"), 0);
}

// No video device can exist on the build machine: the real layer lists
// nothing from an empty device folder and opens only video nodes inside it.
TEST(DeviceEnumeration, RealDevicesFromAnEmptyFolder) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("halvit-dev-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto system = os::createV4l2Devices(folder.string());
  EXPECT_TRUE(system->devices().empty());
  // Reset to success before each open, so the expected code can only have come from that call.
  os::HRESULT hr = os::S_OK;
  EXPECT_EQ(system->open((folder / "video0").string(), &hr), nullptr);
  EXPECT_EQ(hr, os::VFW_E_NOT_FOUND);
  hr = os::S_OK;
  EXPECT_EQ(system->open("/etc/passwd", &hr), nullptr) << "outside the device folder";
  EXPECT_EQ(hr, os::VFW_E_NOT_FOUND);
  EXPECT_TRUE(system->capabilities((folder / "video0").string(), &hr).empty());
  // A node that is no capture device, and a link that leads out of the folder.
  std::ofstream(folder / "video0") << "not a device";
  std::filesystem::create_symlink("/etc/hostname", folder / "video1");
  EXPECT_TRUE(system->devices().empty());
  // Both names now exist, so this goes further than the missing video0 above: what an entry is and
  // where it leads decides, not whether it is there.
  for (const char* name : {"video0", "video1"}) {
    hr = os::S_OK;
    EXPECT_EQ(system->open((folder / name).string(), &hr), nullptr) << name;
    EXPECT_EQ(hr, os::VFW_E_NOT_FOUND) << name;
  }
  std::filesystem::remove_all(folder);
  // And the machine's own /dev: whatever it holds is listed without failing.
  for (const auto& device : os::createV4l2Devices("/dev")->devices())
    EXPECT_FALSE(device.path.empty());
}

}  // namespace
}  // namespace halvit
