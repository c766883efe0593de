// Region requests with the overlay, window facts and camera frames replaced:
// which source options reach the launch, and every way a request ends early.
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "app/controller_fixture.h"
#include "capture/capture.h"

namespace halvit::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Sends region commands to a controller whose screen, window, camera and launch services are
// fakes, then checks what reaches the launch and which log lines the user sees. A test first calls
// controller(), which installs the fakes, then sets `selection` as the overlay's answer and calls
// request(), which sends the JSON and waits for the workers to end. The fakes write what they were
// asked into the fixture's fields, so those are read after that wait. A live camera is added with
// addCamera() between the two calls. The last test stands apart and checks the rescaling
// arithmetic alone.
struct Launch {
  SourceOptions options;
  std::string replace;
};

// A camera capture that answers a full-frame request with a set frame (or never).
class FrameCapture final : public ICapture {
 public:
  FrameCapture(int width, int height, bool nv12, bool deliver)
      : width_(width), height_(height), nv12_(nv12), deliver_(deliver) {}
  bool start() override { return true; }
  void stop() override {}
  int width() const override { return width_; }
  int height() const override { return height_; }
  void setBgraCallback(BgraFrameCallback) override {}
  std::shared_ptr<FullFrameRequest> requestFullFrame() override {
    // Counted before deliver_ is looked at, so a request that gets no answer counts as well.
    ++requests;
    auto request = std::make_shared<FullFrameRequest>();
    if (!deliver_) return request;
    // The answer comes from another thread after the call has returned, so the caller has to wait
    // for it. The thread holds copies and its own share of the request, not `this`: it is detached
    // and may outlive the capture.
    std::thread([request, w = width_, h = height_, nv12 = nv12_] {
      std::this_thread::sleep_for(20ms);
      // Held until after the notify, so a waiter that checks `ready` under this mutex sees either
      // nothing or the whole frame.
      std::lock_guard<std::mutex> lock(request->mutex);
      request->width = w;
      request->height = h;
      // The format decides the buffer size below: 1280x720 takes 1,382,400 bytes in NV12 (12 bits
      // a pixel) and 3,686,400 in BGRA.
      request->nv12 = nv12;
      // Mid grey in either format.
      request->pixels.assign(nv12 ? std::size_t(w) * h * 3 / 2 : std::size_t(w) * h * 4, 128);
      request->ready = true;
      request->condition.notify_all();
    }).detach();
    return request;
  }
  int requests = 0;

 private:
  int width_, height_;
  bool nv12_, deliver_;
};

class RegionRequestsTest : public ControllerTest {
 protected:
  // Fakes that record what they were asked; `selection` is what the overlay answers.
  AppController& controller() {
    auto& c = attached();
    AreaSelectionServices s;
    s.bringWindowToFront = [this](std::uint64_t w) { raised = w; };
    // Just one window exists here, 0x42; another handle gives false, which the request reports as
    // a bad window.
    s.windowScreenRect = [this](std::uint64_t w, int& x, int& y, int& width, int& height) {
      if (w != 0x42) return false;
      x = 30, y = 40, width = 800, height = 600;
      return true;
    };
    s.grabDeviceFrame = [this](const std::string& id, const DeviceMode& mode,
                               std::vector<std::uint8_t>& bgra, int& width, int& height) {
      // Counted before the id is checked, so a failed open counts too; a test that expects 0 shows
      // that no open was tried.
      ++deviceOpens;
      if (id != "cam-ok") return false;
      // A mode without a size falls back to 640x480, as a device opened in its default mode would
      // need some size.
      width = mode.width > 0 ? mode.width : 640;
      height = mode.height > 0 ? mode.height : 480;
      // 200 differs from the 128 of FrameCapture, so the first byte tells which of the two sources
      // the picture came from.
      bgra.assign(std::size_t(width) * height * 4, 200);
      return true;
    };
    s.selectOnScreen = [this](int x, int y, int width, int height, std::uint64_t window) {
      // The overlay and launch fakes run on the controller's worker, hence the lock around the
      // fields they share with the test.
      std::lock_guard<std::mutex> lock(mutex);
      screenAsked = {x, y, width, height};
      followed = window;
      return selection;
    };
    s.selectOnImage = [this](const std::vector<std::uint8_t>* bgra, int width, int height) {
      std::lock_guard<std::mutex> lock(mutex);
      imageAsked = {0, 0, width, height};
      imageFirstByte = bgra->empty() ? -1 : (*bgra)[0];
      return selection;
    };
    s.launch = [this](const SourceOptions& options, const std::string& replace) {
      std::lock_guard<std::mutex> lock(mutex);
      launched = Launch{options, replace};
    };
    c.setAreaSelectionServices(std::move(s));
    return c;
  }
  // Runs one command and waits for its worker to end.
  void request(const nlohmann::json& command) {
    sendJson(command);
    // Bounded, so a stuck worker fails the test instead of hanging it. The loop relies on the
    // worker being counted by the time sendJson returns.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (controller_->runningWorkers() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    // A failed ASSERT leaves request() alone; the calling test goes on to its next line.
    ASSERT_EQ(controller_->runningWorkers(), 0u);
  }
  FrameCapture& addCamera(const std::string& streamId, const std::string& deviceId,
                          FrameCapture* capture) {
    SourceOptions o;
    o.kind = kSourceDevice;
    o.deviceId = deviceId;
    // The capture is in place before the controller's preview thread can see
    // the session.
    auto session = std::make_unique<SourceSession>(streamId, TransportConfig{}, std::move(o));
    // The session takes ownership of the capture, so the reference returned below is good for as
    // long as the controller keeps the session.
    session->capture.reset(capture);
    controller_->insertSessionForTest(streamId, std::move(session));
    return *capture;
  }

  std::mutex mutex;
  // The reference size is 0 x 0, so a reference found in the launched options came from the
  // display or the window, not from this answer.
  RegionSelection selection{true, 100, 50, 300, 200, 0, 0};
  std::optional<Launch> launched;
  CropRegion screenAsked, imageAsked;
  // `followed` starts at 1 so that a 0 in it proves the overlay was called for no window.
  std::uint64_t followed = 1, raised = 0;
  int deviceOpens = 0;
  int imageFirstByte = -1;
};

TEST_F(RegionRequestsTest, ADisplayRegionStartsOnTheDisplaysSizeAsReference) {
  controller();
  request({{"cmd", "selectDisplayArea"}, {"index", 0}, {"replaceStreamId", "s7"}});
  ASSERT_TRUE(launched);
  EXPECT_EQ(screenAsked.w, 1920);
  EXPECT_EQ(screenAsked.h, 1080);
  EXPECT_EQ(followed, 0u);
  const SourceOptions& o = launched->options;
  EXPECT_EQ(o.kind, kSourceDisplay);
  EXPECT_EQ(o.region.x, 100);
  EXPECT_EQ(o.region.y, 50);
  EXPECT_EQ(o.region.w, 300);
  EXPECT_EQ(o.region.h, 200);
  EXPECT_EQ(o.refWidth, 1920);
  EXPECT_EQ(o.refHeight, 1080);
  EXPECT_EQ(launched->replace, "s7");
}

TEST_F(RegionRequestsTest, UpdateRegionRedrawsALiveDisplayRegionInPlace) {
  controller();
  SourceOptions framed;
  // Every number here differs from the new answer, so an old region or reference that slipped
  // through would show. The label is the part that has to carry over.
  framed.region = {10, 20, 640, 360};
  framed.refWidth = 1280;
  framed.refHeight = 720;
  framed.label = "Left half";
  addSession("s2", framed);
  request({{"cmd", "updateRegion"}, {"streamId", "s2"}});
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->replace, "s2");
  EXPECT_EQ(launched->options.label, "Left half");
  EXPECT_EQ(launched->options.region.w, 300);
  EXPECT_EQ(launched->options.refWidth, 1920) << "the display's current size";
}

TEST_F(RegionRequestsTest, AWindowRegionFollowsTheWindow) {
  controller();
  // Each side of the reference is settled by itself: the width of 0 is replaced by the window's
  // 800, while 700 stays although the window is 600 high.
  selection.refWidth = 0;  // the overlay did not see the window's width
  selection.refHeight = 700;
  request({{"cmd", "selectWindowArea"}, {"windowId", "hwnd:0x42"}});
  ASSERT_TRUE(launched);
  EXPECT_EQ(raised, 0x42u);
  EXPECT_EQ(followed, 0x42u);
  EXPECT_EQ(screenAsked.x, 30);
  EXPECT_EQ(screenAsked.w, 800);
  EXPECT_EQ(launched->options.refWidth, 800);
  EXPECT_EQ(launched->options.refHeight, 700) << "kept from the overlay's answer";
  EXPECT_EQ(launched->options.region.x, 100);
  EXPECT_EQ(launched->replace, "");
}

// The first three rows have an overlay that would accept, so it is the failed lookup that stops
// them; the last three get as far as the overlay and are canceled there.
TEST_F(RegionRequestsTest, RequestsThatEndEarlyLaunchNothing) {
  struct Case {
    nlohmann::json command;
    bool accepted;
    std::string log;
  } cases[] = {
      {{{"cmd", "selectDisplayArea"}, {"index", 3}}, true, "error: area: display not found"},
      {{{"cmd", "selectWindowArea"}, {"windowId", "hwnd:0x99"}}, true, "error: area: bad window"},
      {{{"cmd", "selectDeviceArea"}, {"deviceId", "cam-broken"}}, true,
       "error: area: device preview failed"},
      {{{"cmd", "selectDisplayArea"}, {"index", 0}}, false, "info: area selection canceled"},
      {{{"cmd", "selectWindowArea"}, {"windowId", "hwnd:0x42"}}, false,
       "info: area selection canceled"},
      {{{"cmd", "selectDeviceArea"}, {"deviceId", "cam-ok"}}, false,
       "info: area selection canceled"},
  };
  for (const Case& c : cases) {
    controller();
    // Drops the lines of the round before, since ElementsAre wants exactly one line.
    ui_.clear();
    selection = c.accepted ? RegionSelection{true, 0, 0, 64, 64, 0, 0} : RegionSelection{};
    request(c.command);
    EXPECT_THAT(ui_.logs(), ElementsAre(c.log)) << c.command.dump();
    EXPECT_FALSE(launched) << c.command.dump();
  }
}

TEST_F(RegionRequestsTest, AnAnswerThatComesWhileTheProgramEndsStartsNothing) {
  auto& c = controller();
  AreaSelectionServices s;
  // Holds the answer back until the shutdown has logged its line, or 30 s at most, which puts the
  // acceptance after the point where sources may still start.
  s.selectOnScreen = [this](int, int, int, int, std::uint64_t) {
    // The user accepts once the shutdown is under way.
    log_.waitForLines("monitors stopped", 1, 30s);
    return RegionSelection{true, 0, 0, 64, 64, 1920, 1080};
  };
  s.launch = [this](const SourceOptions& options, const std::string& replace) {
    std::lock_guard<std::mutex> lock(mutex);
    launched = Launch{options, replace};
  };
  // Replaces the whole set that controller() installed; a display request needs no more than these
  // two.
  c.setAreaSelectionServices(std::move(s));
  sendJson({{"cmd", "selectDisplayArea"}, {"index", 0}});
  c.shutdown();
  controller_.reset();  // waits for the worker
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_FALSE(launched) << "a source started after the exit's save would overwrite it";
}

TEST_F(RegionRequestsTest, ACameraRegionIsDrawnOnAStillFrameOfTheRequestedMode) {
  controller();
  // The frame is grabbed in the requested mode, so the drawn rectangle already fits it and reaches
  // the launch without rescaling.
  request({{"cmd", "selectDeviceArea"},
           {"deviceId", "cam-ok"},
           {"mode", {{"width", 1280}, {"height", 720}, {"format", "NV12"}}}});
  ASSERT_TRUE(launched);
  EXPECT_EQ(deviceOpens, 1);
  EXPECT_EQ(imageAsked.w, 1280);
  EXPECT_EQ(imageFirstByte, 200);
  EXPECT_EQ(launched->options.region.x, 100);
  EXPECT_EQ(launched->options.region.w, 300);
  EXPECT_EQ(launched->options.refWidth, 0) << "a camera's reference is left as it came";
}

TEST_F(RegionRequestsTest, ACameraAnotherSourceStreamsIsNotOpenedAgain) {
  controller();
  FrameCapture& live = addCamera("s1", "cam-ok", new FrameCapture(1280, 720, false, true));
  // Naming a different stream to replace does not make the camera free.
  request({{"cmd", "selectDeviceArea"}, {"deviceId", "cam-ok"}, {"replaceStreamId", "s9"}});
  EXPECT_THAT(ui_.logs(),
              ElementsAre("error: area: device is in use by another source - not opening it again"));
  EXPECT_EQ(deviceOpens, 0);
  EXPECT_EQ(live.requests, 0);
  EXPECT_FALSE(launched);
}

// A frame of 1280x720 drawn for a 1920x1080 mode scales by 1.5, so (100, 50, 300, 200) becomes
// (150, 75, 450, 300) and is logged. With an equal mode, or one of 0 x 0, the rectangle stays and
// nothing is logged.
TEST_F(RegionRequestsTest, ReplacingTheStreamThatUsesTheCameraDrawsOnItsLiveFrame) {
  struct Case {
    bool nv12;
    int modeWidth, modeHeight;
    CropRegion expected;
    std::vector<std::string> logs;
  } cases[] = {
      {false, 1920, 1080, {150, 75, 450, 300},
       {"info: area: region drawn on the live 1280x720 frame, rescaled to the new 1920x1080 "
        "format"}},
      {true, 1280, 720, {100, 50, 300, 200}, {}},
      {false, 0, 0, {100, 50, 300, 200}, {}},
  };
  for (const Case& c : cases) {
    controller();
    ui_.clear();
    // The fixture's fields last through the loop; without the reset a round could pass on the
    // launch or the picture of the one before.
    launched.reset();
    imageFirstByte = -1;
    FrameCapture& live = addCamera("s1", "cam-ok", new FrameCapture(1280, 720, c.nv12, true));
    request({{"cmd", "selectDeviceArea"},
             {"deviceId", "cam-ok"},
             {"replaceStreamId", "s1"},
             {"mode", {{"width", c.modeWidth}, {"height", c.modeHeight}}}});
    EXPECT_EQ(live.requests, 1);
    EXPECT_EQ(deviceOpens, 0) << "the live capture's frame, not a second open";
    EXPECT_EQ(imageAsked.w, 1280);
    EXPECT_EQ(imageAsked.h, 720);
    // Grey 128 in NV12 is a grey near 128 in BGRA; as BGRA it stays 128.
    EXPECT_NEAR(imageFirstByte, 128, 8);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->replace, "s1");
    const CropRegion& r = launched->options.region;
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.w, c.expected.w);
    EXPECT_EQ(r.h, c.expected.h);
    EXPECT_EQ(ui_.logs(), c.logs);
  }
}

TEST_F(RegionRequestsTest, ALiveCaptureThatDeliversNoFrameEndsTheRequest) {
  controller();
  // The last argument makes the capture accept the request and leave it unanswered, so the request
  // has to give up by itself, without falling back to opening the device.
  addCamera("s1", "cam-ok", new FrameCapture(1280, 720, false, false));
  request({{"cmd", "selectDeviceArea"}, {"deviceId", "cam-ok"}, {"replaceStreamId", "s1"}});
  EXPECT_THAT(ui_.logs(), ElementsAre("error: area: the live device capture did not deliver a frame"));
  EXPECT_EQ(deviceOpens, 0);
  EXPECT_FALSE(launched);
}

// The scale is 1.5 on both axes: 33 becomes 49.5 and is cut to 49, 101 becomes 151.5 and is cut to
// 151.
TEST(RegionRescale, TruncatesTowardZeroInSixtyFourBits) {
  const CropRegion r = rescaleRegion({100, 33, 300, 101}, 1280, 720, 1920, 1080);
  EXPECT_EQ(r.x, 150);
  EXPECT_EQ(r.y, 49);  // 49.5
  EXPECT_EQ(r.w, 450);
  EXPECT_EQ(r.h, 151);  // 151.5
  // 2,000,000,000 x 3 is 6,000,000,000 before the division by 4, more than 32 bits hold, though
  // the result fits again.
  const CropRegion big = rescaleRegion({2000000000, 0, 2000000000, 16}, 4, 4, 3, 3);
  EXPECT_EQ(big.x, 1500000000);
}

}  // namespace
}  // namespace halvit::test
