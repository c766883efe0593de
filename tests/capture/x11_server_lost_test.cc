// The X server goes away under a running display capture: the capture ends
// as a lost display does, and the process carries on (Xlib's own handling
// would end it on the spot, with no crash report and no clean stop). Each
// back-end runs in a child process of its own: the process's shared query
// connection talks to the server that dies, and stays lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include "capture/dxgi_duplication_capture.h"
#include "capture/frame_recorder.h"
#include "capture/gdi_display_capture.h"
#include "capture/private_x_server.h"
#include "capture/wgc_capture.h"
#include "capture/x11_fixture.h"
#include "os/session_state.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

struct Backend {
  const char* name;
  std::function<std::unique_ptr<ICapture>()> make;
};

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

const Backend kBackends[] = {
    {"composite", [] { return std::make_unique<WgcCapture>(0, false, 30); }},
    {"xshm", [] { return std::make_unique<DxgiDuplicationCapture>(0, false, 30); }},
    {"get_image", [] { return std::make_unique<GdiDisplayCapture>(0, false, 30); }},
};

// Exit codes of the child: 0 ended once; the others say what went wrong.
int captureOnServerThatDies(const Backend& backend) {
  testing::PrivateXServer server(640, 480, 24);
  if (!server.makeCurrent()) return 10;
  testing::FrameRecorder frames;
  std::unique_ptr<ICapture> capture = backend.make();
  frames.attach(*capture);
  if (!capture->start()) return 11;
  if (!waitFor([&] { return frames.frames() > 0; })) return 12;
  server.kill();
  if (!waitFor([&] { return frames.ended() == 1; }, 5s)) return 13;
  std::this_thread::sleep_for(300ms);
  if (frames.ended() != 1) return 14;
  capture->stop();
  return 0;
}

class X11ServerLost : public ::testing::TestWithParam<Backend> {};

TEST_P(X11ServerLost, TheCaptureEndsAndTheProcessGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(captureOnServerThatDies(GetParam())), ::testing::ExitedWithCode(0), "")
      << "10 no server, 11 no start, 12 no frame, 13 not ended, 14 ended more than once";
}

// A connection whose server went away before anything read from it is
// closed at the end without ending the process: its break is found only by
// the close itself.
int closeWatchOnServerThatDied() {
  testing::PrivateXServer server(640, 480, 24);
  if (!server.makeCurrent()) return 10;
  auto watch = os::ScreenChangeWatch::open();
  if (!watch) return 11;
  server.kill();
  watch.reset();
  return 0;
}

TEST(X11ServerLostUnread, AConnectionIsClosedWithoutEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(closeWatchOnServerThatDied()), ::testing::ExitedWithCode(0), "")
      << "10 no server, 11 no connection";
}

INSTANTIATE_TEST_SUITE_P(Backends, X11ServerLost, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvit
