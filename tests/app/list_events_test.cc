// The display and window lists as events, from fixed lists and from this
// machine's own display (the test command runs a private X server).
#include "app/list_events.h"

#include <gtest/gtest.h>

#include "app/controller_fixture.h"
#include "support/simulated_cameras.h"

namespace halvit {
namespace {

using nlohmann::json;

// The display with index 1 is passed before the one with index 0 and must stay first: the event
// keeps the given order and does not sort by index or put the primary display in front.
TEST(ListEventsTest, ItemsInEnumerationOrder) {
  // The expected value stands in its own parentheses because the preprocessor does not group by
  // braces; without them its commas would split the macro's arguments.
  EXPECT_EQ(displaysEvent({}), (json{{"event", "displays"}, {"items", json::array()}}));
  DisplayInfo a;
  a.index = 1;
  a.name = "DP-1";
  a.width = 2560;
  a.height = 1440;
  a.x = 1920;  // position is not part of the item
  DisplayInfo b;
  b.index = 0;
  b.name = "HDMI-1";
  b.primary = true;
  const json d = displaysEvent({a, b});
  EXPECT_EQ(d["items"][0], (json{{"index", 1}, {"name", "DP-1"}, {"width", 2560}, {"height", 1440},
                                 {"primary", false}}));
  EXPECT_EQ(d["items"][1]["name"], "HDMI-1");

  WindowInfo w;
  w.id = "hwnd:0x4a00007";
  w.title = "Notes";
  w.processName = "gedit";
  w.width = 800;
  w.height = 600;
  // The raw handle is set, yet the item compared below has no such key; the page gets the window's
  // identity through the id text.
  w.hwnd = 0x4a00007;
  w.icon = "iVBOR";
  EXPECT_EQ(windowsEvent({w})["items"][0],
            (json{{"id", "hwnd:0x4a00007"}, {"title", "Notes"}, {"processName", "gedit"},
                  {"width", 800}, {"height", 600}, {"icon", "iVBOR"}}));
}

// Whole items are compared, so a key added to an event or dropped from it fails here even when the
// other values are right.
TEST(ListEventsTest, DevicesAndMicrophones) {
  CaptureDeviceInfo cam;
  cam.path = "/dev/v4l/by-id/usb-cam";
  cam.name = "Camera";
  cam.modes = {{1920, 1080, 30, "MJPG", "1920×1080 @30 (default)"}};
  cam.hasAudioPin = true;
  cam.containerId = "{0001}";
  EXPECT_EQ(devicesEvent({cam})["items"][0],
            (json{{"id", "/dev/v4l/by-id/usb-cam"},
                  {"name", "Camera"},
                  {"modes", json::array({{{"width", 1920}, {"height", 1080}, {"fps", 30},
                                          {"format", "MJPG"}, {"label", "1920×1080 @30 (default)"}}})},
                  {"recommendedModeIndex", 0},
                  {"hasAudioPin", true},
                  {"containerId", "{0001}"}}));
  // One endpoint feeds both audio events. The microphones item leaves out containerId, while the
  // audio input item keeps it, here with the same value as the camera's.
  AudioEndpointInfo mic{"alsa_input.usb", "USB Mic", true, "{0001}"};
  EXPECT_EQ(microphonesEvent({mic})["items"][0],
            (json{{"id", "alsa_input.usb"}, {"name", "USB Mic"}, {"default", true}}));
  EXPECT_EQ(audioInputDevicesEvent({mic})["items"][0],
            (json{{"id", "alsa_input.usb"}, {"name", "USB Mic"}, {"default", true},
                  {"containerId", "{0001}"}}));
  EXPECT_EQ(audioInputDevicesEvent({})["items"], json::array());
}

class ListCommandsTest : public test::ControllerTest {};

TEST_F(ListCommandsTest, TheRealDisplayAndWindowLists) {
  // No service is replaced, so the lists come from the system itself; the last test swaps in fixed
  // functions instead.
  attached(AppServices{});
  send(R"({"cmd":"listDisplays"})");
  send(R"({"cmd":"listWindows"})");
  // waitFor returns whatever has arrived when its limit passes, possibly nothing, so the size is
  // asserted before the first element is read.
  const auto displays = ui_.waitFor("displays");
  ASSERT_EQ(displays.size(), 1u);
  ASSERT_FALSE(displays[0]["items"].empty()) << "the test display is listed";
  EXPECT_GT(displays[0]["items"][0]["width"].get<int>(), 0);
  const auto windows = ui_.waitFor("windows");
  ASSERT_EQ(windows.size(), 1u);
  // Nothing guarantees an open window on the test display, so an empty array passes too.
  EXPECT_TRUE(windows[0]["items"].is_array());
}

// The test sound server's default source is the sine "halvit_microphone";
// the cameras are simulated.
TEST_F(ListCommandsTest, TheRealDeviceAndMicrophoneLists) {
  // Declared before the controller is attached, so the simulated camera is in place when the list
  // is asked for and outlives the requests below.
  testing::SimulatedCameras cameras;
  cameras.add("/dev/video0", {testing::capability(os::kPixelMjpeg, 1920, 1080)}, "Desk Camera");
  attached(AppServices{});
  send(R"({"cmd":"listMicrophones"})");
  send(R"({"cmd":"listAudioInputDevices"})");
  send(R"({"cmd":"listDevices"})");
  const json mics = ui_.eventsNamed("microphones").at(0)["items"];
  const auto sine = std::find_if(mics.begin(), mics.end(),
                                 [](const json& m) { return m["id"] == "halvit_microphone"; });
  ASSERT_NE(sine, mics.end()) << mics.dump();
  EXPECT_EQ((*sine)["default"], true);
  // The size of a JSON object is its number of keys: id, name and default, and no containerId.
  EXPECT_EQ(sine->size(), 3u);
  const json inputs = ui_.waitFor("audioInputDevices").at(0)["items"];
  // Both lists describe the same sources, so they must be equally long; each input has a fourth
  // key, containerId, whatever its value.
  ASSERT_EQ(inputs.size(), mics.size());
  for (const auto& i : inputs) EXPECT_EQ(i.size(), 4u) << i.dump();
  const json devices = ui_.waitFor("devices").at(0)["items"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["id"], "/dev/video0");
  EXPECT_EQ(devices[0]["name"], "Desk Camera");
  EXPECT_EQ(devices[0]["modes"][0]["label"], "1920×1080 @30 MJPG");
}

// The microphone list must be recorded by the time send returns, so it is read without waiting.
// The other two replies may come later from another thread, so they are read through waitFor.
TEST_F(ListCommandsTest, MicrophonesOnTheUiThreadAndDevicesOnAWorker) {
  AppServices services = fixedServices();
  services.listMicrophones = [] {
    // The default microphone is second and is the one with a container id, so the checks at index
    // 1 would notice a reordered list or a value taken from the wrong entry.
    return std::vector<AudioEndpointInfo>{{"mic-a", "Mic A", false, ""}, {"mic-b", "Mic B", true, "{c}"}};
  };
  services.listCaptureDevices = [] { return std::vector<CaptureDeviceInfo>{}; };
  attached(std::move(services));
  send(R"({"cmd":"listMicrophones"})");
  ASSERT_EQ(ui_.eventsNamed("microphones").size(), 1u) << "sent before handleMessage returned";
  EXPECT_EQ(ui_.eventsNamed("microphones")[0]["items"][1]["default"], true);
  send(R"({"cmd":"listAudioInputDevices"})");
  send(R"({"cmd":"listDevices"})");
  EXPECT_EQ(ui_.waitFor("audioInputDevices").at(0)["items"][1]["containerId"], "{c}");
  // An empty device list still produces an event, so the page can tell no devices from no answer.
  EXPECT_EQ(ui_.waitFor("devices").at(0)["items"], json::array());
}

}  // namespace
}  // namespace halvit
