// The real file-open dialog on a display of its own (so no other test's
// screen is covered): cancelled with Escape, and a file typed into it.
#include "os/file_dialog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace halvit::os {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A private virtual display for this process; GTK and xdotool use it.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the number and the newline apart; the pipe stays open
    // until it is gone, or a write to a closed pipe ends it.
    readEnd_ = fds[0];
    std::string text;
    char c = 0;
    while (::read(readEnd_, &c, 1) == 1 && c != '\n') text += c;
    if (!text.empty()) {
      display_ = ":" + text;
      ::setenv("DISPLAY", display_.c_str(), 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus for a throwaway dialog
    }
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (readEnd_ >= 0) ::close(readEnd_);
  }
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::string display_;
};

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
