// Device previews: which devices open and in which mode, their pictures as
// "device" thumbnails (rows of padded frames kept apart), the log lines of
// starts and stops, and a stop that races a start on a slow simulated
// camera, which must leave the camera closed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"
#include "capture/image_checks.h"
#include "support/simulated_cameras.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::waitUntil;

// Previews are started and stopped with the UI's own commands, first on fakes and then on
// simulated cameras. For the fakes, the service notes each requested path in created_, looks it up
// in fakes_ and returns a StillCapture, whose picture comes back as a thumbnail event that the
// tests decode and probe. Workers and the test both touch that record, so mutex_ guards it, and
// fakes_ has to be filled before the controller is made. Log lines mark the progress of a start or
// stop, and tests wait for them or for idle workers before they check results.
constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlue = 0x0000FF;
constexpr std::uint32_t kWhite = 0xFFFFFF;

// How a fake device behaves, and what happened to its capture.
struct FakeDevice {
  int width = 320;
  int height = 240;
  int paddingBytes = 0;  // beyond width x 4 in every row
  // When false, start() fails before any picture is sent.
  bool starts = true;
  // Set by the capture's stop() and never reset, so it tells that a stop happened, not that the
  // device is closed now.
  bool stopped = false;
  // The mode and rate the controller asked for, filled in when the capture is created, even if it
  // then fails to start.
  DeviceMode mode;
  int fps = 0;
};

// A capture that hands one still picture to its sink when it starts:
// quadrants red, green, blue, white, and padding bytes in a loud colour.
class StillCapture final : public ICapture {
 public:
  StillCapture(std::shared_ptr<std::mutex> mutex, FakeDevice* device)
      : mutex_(std::move(mutex)), device_(device) {}
  bool start() override {
    FakeDevice d;
    {
      // Copies the settings so that the lock is released before the callback runs; the sink's code
      // is never entered with the mutex held.
      std::lock_guard<std::mutex> lock(*mutex_);
      d = *device_;
    }
    if (!d.starts) return false;
    // Bytes from one row to the next: 320 x 4 = 1280 without padding, 1380 with 100 bytes of it.
    const int stride = d.width * 4 + d.paddingBytes;
    // The fill reaches the padding too, and the loops below overwrite only the pixels. A reader
    // that ignores the stride therefore picks up 0xC8 bytes.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(stride) * d.height, 0xC8);
    for (int y = 0; y < d.height; ++y)
      for (int x = 0; x < d.width; ++x) {
        const bool right = x >= d.width / 2;
        const bool bottom = y >= d.height / 2;
        const std::uint32_t rgb = bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
        std::uint8_t* p = &frame[static_cast<std::size_t>(y) * stride + x * 4];
        // Bytes go out as blue, green, red, alpha, while the constants are 0xRRGGBB: kRed gives 0,
        // 0, 255, 255.
        p[0] = rgb & 0xFF;
        p[1] = (rgb >> 8) & 0xFF;
        p[2] = (rgb >> 16) & 0xFF;
        p[3] = 0xFF;
      }
    // Called on the thread that runs start(). The buffer is a local, so the sink must copy what it
    // wants to keep before it returns.
    if (callback_) callback_(frame.data(), d.width, d.height, stride, 0);
    return true;
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(*mutex_);
    device_->stopped = true;
  }
  int width() const override { return device_->width; }
  int height() const override { return device_->height; }
  // Has to be set before start(), which sends the only picture there is.
  void setBgraCallback(BgraFrameCallback callback) override { callback_ = std::move(callback); }

 private:
  // Shared with the fixture, so the lock exists for as long as any capture does.
  std::shared_ptr<std::mutex> mutex_;
  // Points into the fixture's fakes_ and is not owned. Map elements stay in place when others are
  // added, but erasing this one would leave the pointer dangling.
  FakeDevice* device_;
  BgraFrameCallback callback_;
};

// The recommended value is an index into modes; tests also pass -1 for a device that recommends
// none.
CaptureDeviceInfo device(const std::string& path, const std::string& name,
                         std::vector<DeviceMode> modes = {}, int recommended = 0) {
  CaptureDeviceInfo d;
  d.path = path;
  d.name = name;
  d.modes = std::move(modes);
  d.recommendedModeIndex = recommended;
  return d;
}

// The colour at the centre of each quadrant matches, within JPEG's error.
void expectQuadrants(const std::string& base64Jpeg) {
  const os::DecodedImage picture = testing::decodeBase64Jpeg(base64Jpeg);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(picture.ok()) << picture.error;
  const int w = picture.width;
  const int h = picture.height;
  // For a 320 x 240 picture the points are (80,60), (240,60), (80,180) and (240,180), far from the
  // edges between colours, where JPEG blurs most.
  const std::pair<std::pair<int, int>, std::uint32_t> probes[] = {
      {{w / 4, h / 4}, kRed}, {{3 * w / 4, h / 4}, kGreen},
      {{w / 4, 3 * h / 4}, kBlue}, {{3 * w / 4, 3 * h / 4}, kWhite}};
  // The mask drops the alpha byte, which the expected colours do not have.
  for (const auto& [at, rgb] : probes)
    EXPECT_LE(testing::colourDistance(testing::pixelAt(picture.bgra, w, at.first, at.second) & 0xFFFFFF, rgb),
              40)
        << "at " << at.first << "," << at.second;
}

class DevicePreviewsTest : public test::ControllerTest {
 protected:
  // Services whose device list is `devices` and whose captures are fakes.
  AppServices fakeDevices(std::vector<CaptureDeviceInfo> devices) {
    AppServices s = fixedServices();
    // The list is captured by value because the service outlives this call.
    s.listCaptureDevices = [devices] { return devices; };
    s.createDeviceCapture = [this](const std::string& path, const DeviceMode& mode,
                                   int fps) -> std::unique_ptr<ICapture> {
      std::lock_guard<std::mutex> lock(*mutex_);
      // Noted before the lookup, so a path without a fake still shows up in created().
      created_.push_back(path);
      auto it = fakes_.find(path);
      // A null capture plays the device that is listed but cannot be created.
      if (it == fakes_.end()) return nullptr;
      it->second.mode = mode;
      it->second.fps = fps;
      return std::make_unique<StillCapture>(mutex_, &it->second);
    };
    return s;
  }
  // Gives back a copy made under the lock, as a worker may be changing the entry. An unknown path
  // throws from at().
  FakeDevice fake(const std::string& path) {
    std::lock_guard<std::mutex> lock(*mutex_);
    return fakes_.at(path);
  }
  std::vector<std::string> created() {
    std::lock_guard<std::mutex> lock(*mutex_);
    return created_;
  }
  bool logged(const std::string& line) {
    for (const auto& l : ui_.logs())
      if (l == line) return true;
    return false;
  }
  bool waitForLog(const std::string& line) {
    return waitUntil([&] { return logged(line); }, 10s);
  }
  // A command's worker is counted by the time send() returns, so calling this straight afterwards
  // cannot miss it.
  void idle() {
    ASSERT_TRUE(waitUntil([&] { return controller_->runningWorkers() == 0; }));
  }

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::map<std::string, FakeDevice> fakes_;  // filled before the controller
  std::vector<std::string> created_;
};

TEST_F(DevicePreviewsTest, EachFreeDeviceOpensInItsModeAtTenFramesASecond) {
  fakes_["/dev/a"] = {};
  fakes_["/dev/b"] = {};
  fakes_["/dev/none"] = {};
  fakes_["/dev/broken"] = {};
  fakes_["/dev/broken"].starts = false;
  const DeviceMode yuy2{640, 480, 30, "YUY2", "640×480 @30 YUY2"};
  const DeviceMode mjpg{1920, 1080, 60, "MJPG", "1920×1080 @60 MJPG"};
  // Five cases: a recommended index of 1, an index of -1, no modes at all, a capture that does not
  // start, and one that cannot be created because /dev/gone has no entry in fakes_.
  attached(fakeDevices({device("/dev/a", "Cam A", {yuy2, mjpg}, 1),
                        device("/dev/b", "Cam B", {yuy2, mjpg}, -1),
                        device("/dev/none", "Cam without modes"),
                        device("/dev/broken", "Broken cam", {yuy2}),
                        device("/dev/gone", "Gone cam", {yuy2})}));
  send(R"({"cmd":"startDevicePreviews"})");
  ASSERT_TRUE(waitForLog("info: device previews started")) << json(ui_.logs()).dump();
  idle();

  EXPECT_EQ(created(),
            (std::vector<std::string>{"/dev/a", "/dev/b", "/dev/none", "/dev/broken", "/dev/gone"}));
  EXPECT_EQ(fake("/dev/a").mode.label, mjpg.label);
  EXPECT_EQ(fake("/dev/b").mode.label, yuy2.label) << "a negative index counts as the first";
  const DeviceMode none = fake("/dev/none").mode;
  // With no modes to choose from, the controller asks for 1280 x 720 at 30 in MJPG.
  EXPECT_EQ(std::tie(none.width, none.height, none.fps, none.format),
            std::make_tuple(1280, 720, 30, std::string("MJPG")));
  // The capture rate is 10 whatever the mode says, here 60 for Cam A and 30 for the other two.
  for (const char* path : {"/dev/a", "/dev/b", "/dev/none"}) EXPECT_EQ(fake(path).fps, 10) << path;
  EXPECT_TRUE(logged("error: device preview failed to open: Broken cam"));
  // A capture whose start failed must still be stopped.
  EXPECT_TRUE(fake("/dev/broken").stopped);
  // A device without a capture is left out without a word.
  for (const auto& line : ui_.logs()) EXPECT_EQ(line.find("Gone cam"), std::string::npos) << line;

  // One picture each, after the first wait.
  const auto pictures = ui_.waitFor("thumbnail", 3, 5s);
  ASSERT_EQ(pictures.size(), 3u);
  std::set<std::string> ids;
  for (const auto& p : pictures) {
    EXPECT_EQ(p["kind"], "device");
    // The four fields are event, kind, id and data.
    EXPECT_EQ(p.size(), 4u);
    ids.insert(p["id"]);
  }
  // Three different ids among three pictures: no device sent twice before the others had their
  // turn.
  EXPECT_EQ(ids, (std::set<std::string>{"/dev/a", "/dev/b", "/dev/none"}));

  ui_.clear();
  send(R"({"cmd":"stopDevicePreviews"})");
  ASSERT_TRUE(waitUntil([&] {
    const auto logs = ui_.logs();
    // The stopped line goes on with text that varies, so only its beginning is compared.
    return logs.size() == 2 && logs[1].rfind("info: device previews stopped (", 0) == 0;
  })) << json(ui_.logs()).dump();
  // Three of the five listed devices, since neither the one that failed to start nor the one
  // without a capture joined the set.
  EXPECT_EQ(ui_.logs()[0], "info: device previews stopping (3 device(s))");
  for (const char* path : {"/dev/a", "/dev/b", "/dev/none"}) EXPECT_TRUE(fake(path).stopped) << path;
}

TEST_F(DevicePreviewsTest, APaddedRowNeverShearsThePicture) {
  fakes_["/dev/padded"] = {};
  // 100 bytes are 25 pixels, so code that took rows as 1280 bytes apart would shift every row by
  // another 25 pixels and the quadrants would not match.
  fakes_["/dev/padded"].paddingBytes = 100;
  attached(fakeDevices({device("/dev/padded", "Padded cam")}));
  const auto start = std::chrono::steady_clock::now();
  send(R"({"cmd":"startDevicePreviews"})");
  auto pictures = ui_.waitFor("thumbnail", 1, 5s);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms) << "the first pictures wait a little";
  EXPECT_EQ(pictures[0]["id"], "/dev/padded");
  const os::DecodedImage picture = testing::decodeBase64Jpeg(pictures[0]["data"]);
  EXPECT_EQ(picture.width, 320);
  EXPECT_EQ(picture.height, 240);
  expectQuadrants(pictures[0]["data"]);

  // Taken when the first picture was noticed, which can be later than its sending. The bound of
  // 1500 ms leaves room for that below the 2 s period.
  const auto first = std::chrono::steady_clock::now();
  // The first picture is still recorded, so a count of 2 waits for one more.
  pictures = ui_.waitFor("thumbnail", 2, 6s);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 1500ms) << "later pictures every 2 s";
}

TEST_F(DevicePreviewsTest, ADeviceAStreamUsesIsSkipped) {
  fakes_["/dev/a"] = {};
  fakes_["/dev/b"] = {};
  auto& c = attached(fakeDevices({device("/dev/a", "Cam A"), device("/dev/b", "Cam B")}));
  (void)c;
  SourceOptions streaming;
  // Kind and device id are enough to mark the camera as used; the session does not have to be
  // running.
  streaming.kind = kSourceDevice;
  streaming.deviceId = "/dev/a";
  addSession("stream-a", streaming);
  send(R"({"cmd":"startDevicePreviews"})");
  ASSERT_TRUE(waitForLog("info: device previews started")) << json(ui_.logs()).dump();
  EXPECT_TRUE(logged("info: device preview skipped (in use): Cam A"));
  // Cam A is left out before a capture is created for it, not opened and closed again.
  EXPECT_EQ(created(), std::vector<std::string>{"/dev/b"});
}

TEST_F(DevicePreviewsTest, ARepeatedStartStopsTheOldSetFirstAndAStopWithoutPreviewsIsSilent) {
  fakes_["/dev/a"] = {};
  attached(fakeDevices({device("/dev/a", "Cam A")}));
  send(R"({"cmd":"stopDevicePreviews"})");
  idle();
  EXPECT_TRUE(ui_.logs().empty()) << json(ui_.logs()).dump();

  send(R"({"cmd":"startDevicePreviews"})");
  ASSERT_TRUE(waitForLog("info: device previews started"));
  // Lets the first start finish completely, so the second one meets a stored set rather than a
  // start under way.
  idle();
  send(R"({"cmd":"startDevicePreviews"})");
  idle();
  const auto logs = ui_.logs();
  // Exactly four lines in this order: the old set is reported stopped before the new one is
  // reported started, so the camera is not opened twice at once.
  ASSERT_EQ(logs.size(), 4u) << json(logs).dump();
  EXPECT_EQ(logs[0], "info: device previews started");
  EXPECT_EQ(logs[1], "info: device previews stopping (1 device(s))");
  EXPECT_EQ(logs[2].rfind("info: device previews stopped (", 0), 0u);
  EXPECT_EQ(logs[3], "info: device previews started");
}

TEST_F(DevicePreviewsTest, NothingOpensWithoutAUi) {
  fakes_["/dev/a"] = {};
  // No sender is attached, so nobody could receive the pictures and the devices must not even be
  // created.
  make(fakeDevices({device("/dev/a", "Cam A")}));
  send(R"({"cmd":"startDevicePreviews"})");
  idle();
  EXPECT_TRUE(created().empty());
}

class SimulatedDevicePreviewsTest : public test::ControllerTest {
 protected:
  AppServices realDevices() {
    AppServices s = fixedServices();
    return s;  // the device list and captures come from the simulated cameras
  }
  // Destroyed before the base fixture's members, so TearDown() has to release the controller
  // first, which it does.
  testing::SimulatedCameras cameras_;
};

TEST_F(SimulatedDevicePreviewsTest, ACameraPictureArrivesAsADeviceThumbnail) {
  const std::string path = cameras_.add("/dev/video4", {testing::capability(os::kPixelNv12, 640, 480)},
                                        "Simulated Camera");
  attached(realDevices());
  send(R"({"cmd":"startDevicePreviews"})");
  // Matches on the path, so a thumbnail of anything else does not end the wait.
  const json picture = ui_.waitUntil("thumbnail", [&](const json& e) { return e["id"] == path; });
  ASSERT_FALSE(picture.is_null());
  EXPECT_EQ(picture["kind"], "device");
  const os::DecodedImage decoded = testing::decodeBase64Jpeg(picture["data"]);
  // The camera delivers 640 x 480, so the thumbnail is half that in both directions.
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 240);
  expectQuadrants(picture["data"]);
  EXPECT_EQ(cameras_->openCount(path), 1);
  send(R"({"cmd":"stopDevicePreviews"})");
  // The closing is not awaited by send(), so the count is polled until it drops to zero.
  EXPECT_TRUE(waitUntil([&] { return cameras_->openCount(path) == 0; }, 5s));
}

// Starting a device stream stops the previews on the UI thread while the
// preview start may still be opening the camera: that start must give the
// camera up before the stream opens it, and store nothing.
TEST_F(SimulatedDevicePreviewsTest, AStopThatRacesAStartLeavesTheCameraClosed) {
  os::SimulatedCamera slow;
  slow.info.path = "/dev/video5";
  slow.info.name = "Slow Camera";
  slow.capabilities = {testing::capability(os::kPixelYuyv, 640, 480)};
  // Holds the preview start open for 600 ms, long enough for the next command to arrive in the
  // middle of it.
  slow.startDelayMs = 600;
  cameras_.add(slow);
  attached(realDevices());

  send(R"({"cmd":"startDevicePreviews"})");
  ASSERT_TRUE(waitUntil([&] { return cameras_->openCount("/dev/video5") == 1; }, 10s))
      << "the preview start is opening the camera";
  sendJson({{"cmd", "startDevice"}, {"deviceId", "/dev/video5"}, {"label", "Slow Camera"}});
  // Checked directly after send(), without waiting: the camera must already be released when the
  // command returns.
  EXPECT_EQ(cameras_->openCount("/dev/video5"), 0) << "closed before the stream's start";

  ASSERT_TRUE(waitUntil([&] {
    for (const auto& l : ui_.logs())
      if (l == "info: device previews cancelled (1 device(s))") return true;
    return false;
  }, 10s)) << json(ui_.logs()).dump();
  // A set that was wrongly kept would have sent pictures by now, as the first ones are due after
  // about a second.
  std::this_thread::sleep_for(1200ms);  // past the first pictures of a set that was kept
  EXPECT_EQ(cameras_->openCount("/dev/video5"), 0);
  EXPECT_TRUE(ui_.eventsNamed("thumbnail").empty());
  // A cancelled start must not report itself as started as well.
  for (const auto& l : ui_.logs()) EXPECT_NE(l, "info: device previews started");
}

}  // namespace
}  // namespace halvit
