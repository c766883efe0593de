#pragma once
// The share command on other programs' windows: while the program is signed
// in to a wall the shell offers "start" on windows of other processes and
// "stop" on those already shared, and a click starts or stops a window
// source through the handlers.
//
// Threads: attach and shutdown on the main (GUI) thread; setState from any
// thread. Shell calls are made on the GUI thread; the shell's questions and
// clicks may arrive on any thread and never wait for a launch.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace halvit {

class TaskbarShare {
 public:
  struct Handlers {
    std::function<void(std::uint64_t hwnd)> onStart;
    std::function<void(std::uint64_t hwnd)> onStop;
  };

  TaskbarShare();
  ~TaskbarShare();
  TaskbarShare(const TaskbarShare&) = delete;
  TaskbarShare& operator=(const TaskbarShare&) = delete;

  // Registers the command for the application window (an X11 window id) and
  // applies the current state; once.
  void attach(std::uint64_t appWindow, Handlers handlers);
  void setState(bool sessionActive, std::vector<std::uint64_t> sharedWindows);
  // Withdraws the command and unregisters it; safe to call twice.
  void shutdown();

  struct Impl;

 private:
  // Shared with tasks queued on the GUI loop, which may run after shutdown.
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvit
