// The GUI's X server goes away under a running toolkit. Whichever toolkit
// call finds it gone (its event source, or a pointer query from a timer as
// widgets make), the program's handler runs and the process ends with the
// handler's code, never by a crash in the toolkit's next step.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture/private_x_server.h"
#include "os/gui_loop.h"

namespace halvit {
namespace {

constexpr int kHandlerCode = 7;

// The child: a shown window, then the loop; `queryPointer` adds a timer that
// asks the server where the pointer is, every millisecond.
[[noreturn]] void runWindow(const testing::PrivateXServer& server, int ready, bool queryPointer) {
  std::string error;
  if (!server.makeCurrent() || !os::initGui(&error)) _exit(10);
  os::onDisplayLost([] {
    static const char line[] = "handler ran\n";
    (void)!write(2, line, sizeof line - 1);
    return kHandlerCode;
  });
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  while (gtk_events_pending()) gtk_main_iteration();
  gdk_display_sync(gdk_display_get_default());
  if (queryPointer) {
    g_timeout_add(1, [](gpointer data) -> gboolean {
      GdkWindow* gdkWindow = gtk_widget_get_window(static_cast<GtkWidget*>(data));
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      int x = 0, y = 0;
      GdkModifierType mask{};
      gdk_window_get_device_position(gdkWindow, gdk_seat_get_pointer(seat), &x, &y, &mask);
      return G_SOURCE_CONTINUE;
    }, window);
  }
  (void)!write(ready, "r", 1);
  os::runGuiLoop();
  _exit(11);  // the loop must not end on its own
}

struct Case {
  const char* name;
  bool queryPointer;
};

class GuiDisplayLost : public ::testing::TestWithParam<Case> {};

TEST_P(GuiDisplayLost, TheHandlerEndsTheProcessWithItsCode) {
  testing::PrivateXServer server(640, 480, 24);
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    runWindow(server, fds[1], GetParam().queryPointer);
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  const bool ready = poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1;
  close(fds[0]);
  if (!ready) kill(child, SIGKILL);
  ASSERT_TRUE(ready) << "the window did not come up";

  server.kill();
  // The handler runs as soon as the toolkit touches the connection: the
  // limit only keeps a hung child from hanging the suite.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the process did not end after its X server went away";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), kHandlerCode);
}

INSTANTIATE_TEST_SUITE_P(WhicheverCallFindsIt, GuiDisplayLost,
                         ::testing::Values(Case{"EventSource", false}, Case{"PointerQuery", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvit
