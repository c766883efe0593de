// The share command on other programs' windows, with the shell played through
// the simulated command source: what it offers on which window, when it
// calls the shell, what a click does, and windows shared and unshared on the
// test wall through a real controller.
#include "ui-host/taskbar_share.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <gdk/gdkx.h>

#include <mutex>
#include <thread>

#include "app/launch_helpers.h"
#include "app/wall_controller_fixture.h"
#include "os/gui_loop.h"
#include "os/share_window_commands.h"
#include "os/ui_loop.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"

namespace halvit {
namespace {

using os::ShareWindowCommand;
using json = nlohmann::json;

// Runs what is queued on the UI loop so far.
void settle() {
  // Works as a barrier: the marker goes into the queue behind whatever setState has posted, and
  // the loop is served until the marker has run. Tests call this before reading the shell's state,
  // because shell calls are made on the UI loop.
  bool done = false;
  os::runOnUiLoop([&] { done = true; });
  os::waitServingUiLoop([&] { return done; });
}

// A realized top-level window of this process (GDK marks it with our pid).
class OwnWindow {
 public:
  // The toolkit has to be initialised before any widget is created. Realizing gives the widget its
  // underlying window without showing it; unrealized, it has none and id() would have nothing to
  // read the XID from.
  OwnWindow() {
    std::string error;
    EXPECT_TRUE(os::initGui(&error)) << error;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(window_);
  }
  ~OwnWindow() { gtk_widget_destroy(window_); }
  std::uint64_t id() const { return gdk_x11_window_get_xid(gtk_widget_get_window(window_)); }

 private:
  GtkWidget* window_ = nullptr;
};

// The members depend on their order: the log capture comes first so that it is already listening
// when the others are built, and the window comes before the command attached to it, so it
// outlives that command.
class TaskbarShareTest : public ::testing::Test {
 protected:
  // A separate step rather than part of SetUp, so a test can call setState before or after it. The
  // simulated shell is found through the same window id that was attached.
  void attach() {
    TaskbarShare::Handlers handlers;
    handlers.onStart = [this](std::uint64_t hwnd) { record("start", hwnd); };
    handlers.onStop = [this](std::uint64_t hwnd) { record("stop", hwnd); };
    taskbar.attach(app.id(), std::move(handlers));
    shell = os::ShareWindowCommandSource::registeredFor(app.id());
    ASSERT_NE(shell, nullptr);
  }
  // Keeps the order of the calls, so a test can compare both which handler ran and in what
  // sequence.
  void record(const std::string& what, std::uint64_t hwnd) {
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back(what, hwnd);
  }
  // Returns a count rather than a yes or no, so tests can show that something was logged once and
  // not repeated.
  std::size_t linesWith(const std::string& needle) { return log.settledLines(needle).size(); }

  testing::LogCapture log{"taskbar-share"};
  OwnWindow app;
  TaskbarShare taskbar;
  std::shared_ptr<os::ShareWindowCommandSource> shell;
  std::mutex mu;
  std::vector<std::pair<std::string, std::uint64_t>> calls;
};

TEST_F(TaskbarShareTest, TheShellOffersStartOrStopOnOtherProcessesWindowsWhileASessionIsActive) {
  // The list is unsorted and holds 0x30 twice on purpose: further down, {0x10, 0x30} has to count
  // as the same set.
  taskbar.setState(true, {0x30, 0x10, 0x30});
  attach();
  EXPECT_TRUE(shell->offered());  // the state before attaching applies at once
  EXPECT_EQ(linesWith("[taskbar] taskbar share: offered on the simulated window command source"), 1u);

  // With a session active, a listed window gets stop and an unlisted one gets start. The program's
  // own window and the id 0 get none, although neither is in the list.
  const struct {
    std::uint64_t hwnd;
    ShareWindowCommand answer;
  } cases[] = {
      {0x10, ShareWindowCommand::stop},   {0x30, ShareWindowCommand::stop},
      {0x20, ShareWindowCommand::start},  {app.id(), ShareWindowCommand::none},
      {0, ShareWindowCommand::none},
  };
  for (const auto& c : cases) EXPECT_EQ(shell->request(c.hwnd), c.answer) << std::hex << c.hwnd;
  // Together with the table's request this makes ten for 0x20, all answered start, yet one line is
  // expected: a repeated answer is not logged again.
  for (int i = 0; i < 9; ++i) shell->request(0x20);
  EXPECT_EQ(linesWith("simulated shell asked about window 0x20 -> start"), 1u);

  // The same list again (in another order) changes nothing the shell sees.
  taskbar.setState(true, {0x10, 0x30});
  settle();
  EXPECT_EQ(shell->changeReports(), 0);
  // Dropping 0x30 really changes the set, so one report follows, and the next request for 0x30
  // moves from stop to start. That new answer is logged, unlike a repeated one.
  taskbar.setState(true, {0x10});
  settle();
  EXPECT_EQ(shell->changeReports(), 1);
  EXPECT_EQ(shell->request(0x30), ShareWindowCommand::start);
  EXPECT_EQ(linesWith("simulated shell asked about window 0x30 -> start"), 1u);
}

// Follows the session from signed out to signed in, out and in again. Offering and withdrawing are
// not change reports, so that counter stays at 0 throughout; the second setState(false) must not
// withdraw again, hence the single log line.
TEST_F(TaskbarShareTest, SigningOutWithdrawsOnceAndSigningInOffersAgain) {
  attach();
  EXPECT_FALSE(shell->offered());
  EXPECT_EQ(shell->request(0x20), ShareWindowCommand::none);

  taskbar.setState(true, {});
  settle();
  EXPECT_TRUE(shell->offered());
  taskbar.setState(false, {});
  settle();
  EXPECT_FALSE(shell->offered());
  taskbar.setState(false, {0x40});  // a list change while signed out: no shell call
  settle();
  EXPECT_EQ(shell->changeReports(), 0);
  EXPECT_EQ(linesWith("taskbar share: withdrawn from the simulated window command source (no session)"), 1u);

  taskbar.setState(true, {0x40});  // offered again, not a change report
  settle();
  EXPECT_TRUE(shell->offered());
  EXPECT_EQ(shell->changeReports(), 0);
  // The list passed along with the renewed offer is in force at once, without a change report to
  // announce it.
  EXPECT_EQ(shell->request(0x40), ShareWindowCommand::stop);
}

TEST_F(TaskbarShareTest, AFailedShellCallIsLoggedAndNotRetried) {
  attach();
  // Just the next shell call fails, and that is the offer made by the setState below. The later
  // change report goes through.
  shell->failNextCalls(1);
  taskbar.setState(true, {});
  settle();
  EXPECT_FALSE(shell->offered());
  EXPECT_EQ(linesWith("taskbar share: simulated shell call failed: 0x80004005"), 1u);
  taskbar.setState(true, {0x10});  // counts as offered: only a change report follows
  settle();
  EXPECT_FALSE(shell->offered());
  EXPECT_EQ(shell->changeReports(), 1);
}

TEST_F(TaskbarShareTest, ClicksCallTheHandlersUntilShutdown) {
  taskbar.setState(true, {0x10});
  attach();
  // No settle() comes between the clicks and the comparison, so the handlers have to run before
  // invoke returns. Of the five clicks two arrive; the own window, the id 0 and the command none
  // are dropped.
  shell->invoke(0x20, ShareWindowCommand::start);
  shell->invoke(0x10, ShareWindowCommand::stop);
  shell->invoke(app.id(), ShareWindowCommand::start);  // this program's own window
  shell->invoke(0, ShareWindowCommand::start);
  shell->invoke(0x20, ShareWindowCommand::none);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::uint64_t>>{{"start", 0x20}, {"stop", 0x10}}));
  EXPECT_EQ(linesWith("[taskbar] taskbar share (simulated command source): 'start' clicked for window 0x20"), 1u);
  EXPECT_EQ(linesWith("[taskbar] taskbar share (simulated command source): 'stop' clicked for window 0x10"), 1u);

  // Shutting down withdraws the command and removes the registration. The fixture's shared pointer
  // keeps the source alive, so the test can still click and ask afterwards; a second shutdown and
  // a late setState must have no effect, leaving calls at 2.
  taskbar.shutdown();
  EXPECT_FALSE(shell->offered());  // withdrawn
  EXPECT_EQ(os::ShareWindowCommandSource::registeredFor(app.id()), nullptr);
  shell->invoke(0x20, ShareWindowCommand::start);
  EXPECT_EQ(shell->request(0x20), ShareWindowCommand::none);
  taskbar.shutdown();
  taskbar.setState(false, {});
  settle();
  EXPECT_EQ(calls.size(), 2u);
}

// The wiring of the windowed program: the controller's state reaches the
// command, the command's clicks reach the controller.
class TaskbarShareOnWallTest : public test::WallControllerTest {
 protected:
  // Every capture is replaced by a synthetic one, so a window id that belongs to no real window
  // can be shared.
  void SetUp() override {
    WallControllerTest::SetUp();
    SourceSession::setCaptureFactoryForTest([](const SourceOptions&) -> std::unique_ptr<ICapture> {
      return std::make_unique<SyntheticCapture>(320, 180, 30, 1, "window", "");
    });
  }
  // The command is shut down first because its handlers hold a reference to the controller. The
  // factory is a static setting that would carry over into later tests, so it is cleared last.
  void TearDown() override {
    taskbar_.shutdown();
    WallControllerTest::TearDown();
    SourceSession::setCaptureFactoryForTest(nullptr);
  }
  // Serves the UI loop (where the shell calls are made) until `ready`.
  static bool serveUntil(const std::function<bool()>& ready) {
    // The condition is checked before the clock, so one that already holds returns without
    // waiting. After 20 seconds the result is false, and the caller decides whether that ends the
    // test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool met = false;
    while (!(met = ready()) && std::chrono::steady_clock::now() < until) {
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return met;
  }

  test::TestWallApi api_;
  test::TestWall wall_;
  OwnWindow app_;
  TaskbarShare taskbar_;
};

TEST_F(TaskbarShareOnWallTest, WindowsAreSharedAndUnsharedFromTheCommand) {
  announceLoopbackSignaling(api_, wall_.port());
  auto& c = connectedTo(api_);
  // Set before the login, so that the state change the login causes reaches the command. Together
  // with the handlers below this closes the loop: click, controller, state callback, setState,
  // shell answer.
  c.setWindowShareStateCallback([this](const AppController::WindowShareState& s) {
    taskbar_.setState(s.sessionActive, s.sharedWindows);
  });
  TaskbarShare::Handlers handlers;
  handlers.onStart = [&c](std::uint64_t hwnd) { c.startTaskbarShare(hwnd); };
  handlers.onStop = [&c](std::uint64_t hwnd) { c.stopTaskbarShare(hwnd); };
  taskbar_.attach(app_.id(), std::move(handlers));
  const auto shell = os::ShareWindowCommandSource::registeredFor(app_.id());
  ASSERT_NE(shell, nullptr);
  EXPECT_FALSE(shell->offered());  // not signed in yet

  run({{"cmd", "login"}, {"pin", "4321"}});
  ASSERT_TRUE(serveUntil([&] { return shell->offered(); }));
  constexpr std::uint64_t kWindow = 0x4400001;
  EXPECT_EQ(shell->request(kWindow), ShareWindowCommand::start);

  shell->invoke(kWindow, ShareWindowCommand::start);
  // The stream list and the records are read only after the workers have finished.
  waitForWorkers();
  ASSERT_EQ(c.liveStreamIds().size(), 1u);
  EXPECT_EQ(c.sourceRecords().begin()->second.window.hwnd, kWindow);
  // The answer turns to stop once the controller has reported the window as shared and the UI loop
  // has passed that on, so it has to be polled.
  ASSERT_TRUE(serveUntil([&] { return shell->request(kWindow) == ShareWindowCommand::stop; }));
  EXPECT_TRUE(serveUntil([&] { return shell->changeReports() >= 1; }));

  shell->invoke(kWindow, ShareWindowCommand::stop);
  waitForWorkers();
  EXPECT_TRUE(c.liveStreamIds().empty());
  EXPECT_TRUE(c.sourceRecords().empty());
  ASSERT_TRUE(serveUntil([&] { return shell->request(kWindow) == ShareWindowCommand::start; }));

  // Logging out must withdraw the command through the same callback, after which even a window
  // that was shareable gets none.
  run({{"cmd", "logout"}});
  ASSERT_TRUE(serveUntil([&] { return !shell->offered(); }));
  EXPECT_EQ(shell->request(kWindow), ShareWindowCommand::none);
}

}  // namespace
}  // namespace halvit
