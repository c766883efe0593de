// The window-share state a share command is given (is a wall session active,
// which whole windows are shared) and its start and stop requests, against
// the test wall with pattern captures in place of the windows.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/launch_helpers.h"
#include "app/wall_controller_fixture.h"
#include "capture/synthetic_capture.h"
#include "support/loopback.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Handles = std::vector<std::uint64_t>;
using test::waitUntil;

// Every state the controller published, in order.
class StateLog {
 public:
  AppController::WindowShareStateCallback callback() {
    return [this](const AppController::WindowShareState& s) {
      std::lock_guard<std::mutex> lock(mu_);
      states_.push_back(s);
    };
  }
  std::vector<AppController::WindowShareState> states() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }
  // Before anything is published this gives a default state, because back() on an empty vector is
  // undefined.
  AppController::WindowShareState last() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_.empty() ? AppController::WindowShareState{} : states_.back();
  }

 private:
  std::mutex mu_;
  std::vector<AppController::WindowShareState> states_;
};

// A capture that starts only once the test opens the gate.
class Gate {
 public:
  // The gate stays open once opened, so captures already waiting are all released and later ones
  // pass straight through.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Open from the start, so only a test that calls closeGate() holds its captures back.
  bool open_ = true;
  friend class WindowShareTest;
};

class GatedCapture final : public ICapture {
 public:
  explicit GatedCapture(Gate& gate) : gate_(gate), inner_(320, 180, 30, 1, "window", "") {}
  // Blocks the thread that starts the source, before the inner capture runs. While the gate is
  // closed the source therefore stays in its starting phase, where a test can look at the
  // published state.
  bool start() override {
    gate_.wait();
    return inner_.start();
  }
  void stop() override { inner_.stop(); }
  int width() const override { return inner_.width(); }
  int height() const override { return inner_.height(); }
  void setBgraCallback(BgraFrameCallback cb) override { inner_.setBgraCallback(std::move(cb)); }

 private:
  Gate& gate_;
  SyntheticCapture inner_;
};

constexpr std::uint64_t kWindow = 0x501;
// The capture factory in SetUp() picks the failing capture by this handle; other handles get a
// gated one.
constexpr std::uint64_t kNeverStarts = 0xbad;

class WindowShareTest : public test::WallControllerTest {
 protected:
  void SetUp() override {
    WallControllerTest::SetUp();
    // The factory is set through a static function and keeps a pointer to this fixture, so
    // TearDown() has to clear it before the fixture is gone.
    SourceSession::setCaptureFactoryForTest([this](const SourceOptions& o) -> std::unique_ptr<ICapture> {
      if (o.hwnd == kNeverStarts) return std::make_unique<test::CaptureThatNeverStarts>();
      return std::make_unique<GatedCapture>(gate_);
    });
  }
  void TearDown() override {
    // Opened first, so that a start still blocked at the gate can finish before the base fixture
    // is torn down.
    gate_.open();
    WallControllerTest::TearDown();
    SourceSession::setCaptureFactoryForTest(nullptr);
  }

  // Signed in to the test API, whose signaling is the test wall and whose
  // only ICE server is a loopback port nobody answers.
  AppController& signedIn() {
    announceLoopbackSignaling(api_, wall_.port());
    auto& c = connectedTo(api_);
    run({{"cmd", "login"}, {"pin", "4321"}});
    EXPECT_EQ(c.authState(), AppController::authed);
    return c;
  }
  // The tests go through this helper because Gate befriends only the fixture, and friendship does
  // not pass to the classes TEST_F derives from it.
  void closeGate() {
    std::lock_guard<std::mutex> lock(gate_.mu_);
    gate_.open_ = false;
  }
  // Sends kWindow as "hwnd:0x501". The longest handle takes 7 characters of prefix, 16 digits and
  // the terminator, 24 of the 32 bytes. With no crop the key is left out, which asks for the whole
  // window.
  void startWindow(std::uint64_t hwnd, json crop = nullptr) {
    char id[32];
    std::snprintf(id, sizeof id, "hwnd:0x%llx", static_cast<unsigned long long>(hwnd));
    json command = {{"cmd", "startWindow"}, {"windowId", id}, {"audio", false}};
    if (!crop.is_null()) command["crop"] = crop;
    run(command);
  }
  // Counts lines equal to the given text as a whole, so a message that merely contains it does not
  // count.
  std::size_t logCount(const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : ui_.logs()) n += l == line;
    return n;
  }

  // The start and stop test has three sources live at once, one cropped and two whole, so four
  // slots keep the wall from running full.
  static test::TestWallApi::Options fourSlots() {
    test::TestWallApi::Options o;
    o.slots = 4;
    return o;
  }

  test::TestWallApi api_{fourSlots()};
  test::TestWall wall_;
  Gate gate_;
  StateLog states_;
};

TEST_F(WindowShareTest, ASessionIsActiveWhileSignedInWithoutAProtocolError) {
  auto& c = attachedToWall(api_);
  c.setWindowShareStateCallback(states_.callback());
  ASSERT_EQ(states_.states().size(), 1u);  // at once, on this thread
  EXPECT_FALSE(states_.last().sessionActive);

  connect(api_);
  run({{"cmd", "login"}, {"pin", "4321"}});
  EXPECT_TRUE(states_.last().sessionActive);  // the "auth" event refreshed it

  StateLog second;
  // A newly set callback is handed the current state during the call, without waiting for the next
  // change.
  c.setWindowShareStateCallback(second.callback());
  ASSERT_EQ(second.states().size(), 1u);
  EXPECT_TRUE(second.last().sessionActive);
  EXPECT_EQ(second.last().sharedWindows, Handles{});

  // A protocol error ends the active session for sharing purposes but leaves the sign-in alone, so
  // authState() by itself does not tell whether a window can be shared.
  c.onProtocolError("version", "the wall speaks protocol 9");
  EXPECT_FALSE(second.last().sessionActive);
  EXPECT_EQ(c.authState(), AppController::authed);
}

TEST_F(WindowShareTest, OnlyWholeWindowsCountLiveSessionsFirst) {
  auto& c = attachedToWall(api_);
  // cropW serves as both width and height of the region: 0 leaves the window whole, 10 makes a 10
  // by 10 crop.
  const auto window = [](std::uint64_t hwnd, int cropW = 0) {
    SourceOptions o;
    o.kind = kSourceWindow;
    o.hwnd = hwnd;
    o.region = {0, 0, cropW, cropW};
    return o;
  };
  const auto record = [](const std::string& id, std::uint64_t hwnd, bool pending, bool disconnected,
                         int cropW = 0) {
    SavedSource r;
    r.streamId = id;
    r.kind = "window";
    r.window.hwnd = hwnd;
    r.pendingConnect = pending;
    r.disconnected = disconnected;
    r.crop.w = r.crop.h = cropW;
    return r;
  };
  // Where a live session exists it decides and the record is not consulted: the record of "h"
  // alone would count 0x70, just as "a" counts 0x30, but its session is a display. Without a
  // session, a record counts only if it is waiting to connect, not disconnected, not cropped and
  // has a window handle.
  struct Row {
    std::string id;
    std::optional<SourceOptions> live;
    SavedSource saved;
  };
  SourceOptions display;
  display.kind = kSourceDisplay;
  display.hwnd = 0x90;
  const std::vector<Row> rows = {
      {"a", std::nullopt, record("a", 0x30, true, false)},        // connecting: counts
      {"b", window(0x20, 10), record("b", 0x20, false, false)},  // cropped
      {"c", display, record("c", 0x90, false, false)},           // not a window
      {"d", window(0x10), record("d", 0x10, false, false)},      // counts
      {"e", std::nullopt, record("e", 0x40, true, true)},        // removed on the wall
      {"f", std::nullopt, record("f", 0x50, false, false)},      // not asked for
      {"g", std::nullopt, record("g", 0x60, true, false, 5)},    // cropped
      {"h", display, record("h", 0x70, true, false)},            // its session decides
      {"i", window(0), record("i", 0, true, false)},             // no window
  };
  for (const auto& row : rows) {
    c.insertSourceRecordForTest(row.saved);
    if (row.live) addSession(row.id, *row.live);
  }
  c.setWindowShareStateCallback(states_.callback());
  // 0x30 comes before 0x10 because "a" sorts before "d"; the handles themselves are not sorted.
  EXPECT_EQ(states_.last().sharedWindows, (Handles{0x30, 0x10}));  // in stream-id order

  ui_.clear();
  c.startTaskbarShare(0x10);
  c.startTaskbarShare(0x30);
  c.startTaskbarShare(0);
  c.stopTaskbarShare(0);
  c.stopTaskbarShare(0x20);  // shared only cropped
  waitForWorkers();
  EXPECT_EQ(logCount("info: taskbar share (simulated command source) ignored: that window is already a source"), 2u);
  EXPECT_EQ(logCount("info: taskbar stop (simulated command source) ignored: that window is not a source"), 1u);
  // Five requests leave three lines: two refused shares and one refused stop. The two requests
  // with handle 0 are dropped without a message.
  EXPECT_EQ(ui_.logs().size(), 3u) << json(ui_.logs()).dump();
  EXPECT_EQ(c.sourceRecords().size(), rows.size());
}

TEST_F(WindowShareTest, StartListsTheWindowBeforeItsSourceAndStopEndsEveryWholeWindowSource) {
  auto& c = signedIn();
  c.setWindowShareStateCallback(states_.callback());

  startWindow(kWindow, {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 80}});
  ASSERT_EQ(c.liveStreamIds().size(), 1u);
  EXPECT_EQ(states_.last().sharedWindows, Handles{});  // a crop leaves the whole window to offer

  // Closed only after the cropped source is live, since that start would otherwise wait at the
  // gate too.
  closeGate();
  ui_.clear();
  c.startTaskbarShare(kWindow);
  // The request is carried out on another thread, so the list has to be polled. Waiting for the
  // workers here would hang, as the start is held at the gate.
  ASSERT_TRUE(waitUntil([&] {
    const auto shared = states_.last().sharedWindows;
    return std::find(shared.begin(), shared.end(), kWindow) != shared.end();
  }));
  EXPECT_EQ(c.liveStreamIds().size(), 1u);  // listed while the source is still starting
  EXPECT_TRUE(states_.last().sessionActive);
  gate_.open();
  waitForWorkers();
  EXPECT_EQ(logCount("info: taskbar share (simulated command source): adding window source"), 1u);
  ASSERT_EQ(c.liveStreamIds().size(), 2u);
  EXPECT_EQ(states_.last().sharedWindows, Handles{kWindow});
  // The cropped and the whole source are both records of the same window, so the handle alone
  // cannot tell them apart; the crop does.
  for (const auto& [id, record] : c.sourceRecords()) EXPECT_EQ(record.window.hwnd, kWindow) << id;

  c.startTaskbarShare(kWindow);
  waitForWorkers();
  EXPECT_EQ(logCount("info: taskbar share (simulated command source) ignored: that window is already a source"), 1u);
  EXPECT_EQ(c.liveStreamIds().size(), 2u);

  // Unlike startTaskbarShare(), the plain command does not refuse a window that is already shared.
  // The list has one entry per source, so the handle then appears twice.
  startWindow(kWindow);  // a second whole-window source of it
  ASSERT_EQ(c.liveStreamIds().size(), 3u);
  EXPECT_EQ(states_.last().sharedWindows, (Handles{kWindow, kWindow}));

  c.stopTaskbarShare(kWindow);
  waitForWorkers();
  ASSERT_EQ(c.liveStreamIds().size(), 1u);  // the cropped one stays
  // A crop wider than 0 shows that the remaining record is the cropped source and not one of the
  // two whole ones.
  EXPECT_GT(c.sourceRecords().begin()->second.crop.w, 0);
  EXPECT_EQ(states_.last().sharedWindows, Handles{});
}

TEST_F(WindowShareTest, AFailedStartWithdrawsThePendingHandle) {
  auto& c = signedIn();
  c.setWindowShareStateCallback(states_.callback());
  c.startTaskbarShare(kNeverStarts);
  waitForWorkers();
  EXPECT_TRUE(c.liveStreamIds().empty());
  // Only the waiting source still lists it, once.
  ASSERT_EQ(c.sourceRecords().size(), 1u);
  EXPECT_TRUE(c.sourceRecords().begin()->second.pendingConnect);
  // The handle is listed while the start is under way, and the record left behind lists it as
  // well. Had the failed start not withdrawn its own entry, the handle would appear twice here.
  EXPECT_EQ(states_.last().sharedWindows, Handles{kNeverStarts}) << json(ui_.logs()).dump();

  // Stopping also has to reach a source that has no live session, only a record waiting to
  // connect; otherwise the window would stay listed as shared.
  c.stopTaskbarShare(kNeverStarts);
  waitForWorkers();
  EXPECT_TRUE(c.sourceRecords().empty());
  EXPECT_EQ(states_.last().sharedWindows, Handles{});
}

}  // namespace
}  // namespace halvit
