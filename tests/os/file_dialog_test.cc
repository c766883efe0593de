// The real file-open dialog on a display of its own (so no other test's
// screen is covered): cancelled with Escape, and a file typed into it.
#include "os/file_dialog.h"

#include "support/private_display.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace halvit::os {
namespace {

using namespace std::chrono_literals;

using halvit::testing::PrivateDisplay;

std::string run(const std::string& command) { return halvit::testing::shellOutput(command); }

// The dialog's window id once it is shown, else empty.
std::string waitForDialog() {
  return run("timeout 20 xdotool search --sync --name '^Choose a clip$' 2>/dev/null | head -n1");
}

FileDialogRequest clipRequest() {
  FileDialogRequest request;
  request.title = "Choose a clip";
  request.filters = {{"Video files", {"*.mp4"}}, {"All files", {"*"}}};
  return request;
}

TEST(FileDialog, RealDialogCancelsAndChooses) {
  if (run("command -v xdotool").empty() || run("command -v Xvfb").empty())
    GTEST_SKIP() << "xdotool or Xvfb missing";
  PrivateDisplay display;
  ASSERT_TRUE(display.ok());

  // GTK is driven from one thread, as the program does.
  std::promise<FileDialogAnswer> first, second;
  auto cancelled = first.get_future();
  auto chosen = second.get_future();
  std::thread ui([&] {
    first.set_value(showOpenFileDialog(clipRequest()));
    second.set_value(showOpenFileDialog(clipRequest()));
  });
  std::string window = waitForDialog();
  if (window.empty()) {
    ui.detach();
    FAIL() << "no dialog shown";
  }
  run("xdotool windowfocus --sync " + window + " key Escape");
  if (cancelled.wait_for(30s) != std::future_status::ready) {
    ui.detach();
    FAIL() << "the dialog did not close";
  }
  const FileDialogAnswer none = cancelled.get();
  EXPECT_EQ(none.outcome, FileDialogOutcome::cancelled);
  EXPECT_EQ(none.path, "");

  const auto file = std::filesystem::temp_directory_path() /
                    ("halvit-clip-" + std::to_string(::getpid()) + ".mp4");
  std::ofstream(file) << "x";
  window = waitForDialog();
  if (window.empty()) {
    ui.detach();
    FAIL() << "no second dialog shown";
  }
  // Ctrl+L opens the location field; the typed path is then accepted.
  // Pauses let a busy machine's dialog open the field and check the path.
  run("xdotool windowfocus --sync " + window + " key ctrl+l");
  std::this_thread::sleep_for(1s);
  run("xdotool type --delay 5 '" + file.string() + "'");
  std::this_thread::sleep_for(1s);
  run("xdotool key Return");
  if (chosen.wait_for(30s) != std::future_status::ready) {
    ui.detach();
    FAIL() << "the dialog did not accept the typed file";
  }
  const FileDialogAnswer answer = chosen.get();
  ui.join();
  EXPECT_EQ(answer.outcome, FileDialogOutcome::chosen) << answer.error;
  EXPECT_EQ(answer.path, file.string());
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace halvit::os
