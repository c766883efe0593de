#pragma once
// Plays a video file on the X display's top-left 1920x1080 at the file's own
// pace, looping, so a display stream carries the same moving picture as the
// file streamed itself. The ffmpeg command line decodes to BGRA on a pipe;
// this process puts each frame on the root window. Both costs fall outside
// the program being measured.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvit::bench {

class ScreenFilePlayer {
 public:
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;

  explicit ScreenFilePlayer(const std::string& file) : display_(XOpenDisplay(nullptr)) {
    if (!display_ || DefaultDepth(display_, DefaultScreen(display_)) != 24) return;
    // -re reads at the file's frame rate; scaled so any file fills the area.
    const std::string scale = "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight);
    std::vector<std::string> args = {"ffmpeg", "-loglevel", "error", "-nostdin", "-re",
                                     "-stream_loop", "-1", "-i", file, "-an", "-vf", scale,
                                     "-f", "rawvideo", "-pix_fmt", "bgra", "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const bool spawned =
        posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    readFd_ = fds[0];
    if (spawned) thread_ = std::thread([this] { run(); });
  }
  ~ScreenFilePlayer() {
    running_ = false;
    // Killed outright: ffmpeg's own SIGTERM handling would wait on a pipe
    // nobody reads any more. Its end closes the pipe, so a read returns.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (readFd_ >= 0) ::close(readFd_);
    if (display_) XCloseDisplay(display_);
  }
  ScreenFilePlayer(const ScreenFilePlayer&) = delete;
  ScreenFilePlayer& operator=(const ScreenFilePlayer&) = delete;

  bool ok() const { return thread_.joinable(); }
  long long shown() const { return shown_.load(); }

 private:
  void run() {
    std::vector<char> frame(static_cast<std::size_t>(kWidth) * kHeight * 4);
    const int screen = DefaultScreen(display_);
    XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                                 frame.data(), kWidth, kHeight, 32, kWidth * 4);
    const Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    while (running_ && readFrame(frame)) {
      XPutImage(display_, root, gc, image, 0, 0, 0, 0, kWidth, kHeight);
      XSync(display_, False);
      ++shown_;
    }
    XFreeGC(display_, gc);
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
  }

  bool readFrame(std::vector<char>& frame) {
    for (std::size_t got = 0; got < frame.size();) {
      const ssize_t n = ::read(readFd_, frame.data() + got, frame.size() - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  Display* display_;
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<long long> shown_{0};
};

}  // namespace halvit::bench
