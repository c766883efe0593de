#pragma once
// A share-window command on other programs' windows, offered by the desktop
// shell on behalf of one application window. Linux desktops have no such
// command, so the shell's side is simulated here: the application registers
// its command source and answers its events as it would with a real shell,
// and a driver plays the shell (asks which command a window shows, clicks
// it) through the same object.
//
// Threads: every call may come from any thread. The two events run on the
// thread of the driver's call, never under the source's lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace halvit::os {

enum class ShareWindowCommand : int { none = 0, start = 1, stop = 2 };

class ShareWindowCommandSource {
 public:
  // The shell asks which command to show on `window`.
  using CommandRequested = std::function<ShareWindowCommand(std::uint64_t window)>;
  // The user clicked `command` on `window`.
  using CommandInvoked = std::function<void(std::uint64_t window, ShareWindowCommand command)>;

  // Registers the command for `appWindow` (an X11 window id); null with the
  // reason when the window is 0 or already has a source.
  static std::shared_ptr<ShareWindowCommandSource> registerFor(std::uint64_t appWindow,
                                                               std::string* error);
  // The source registered for `appWindow`, for the shell's side; null when none.
  static std::shared_ptr<ShareWindowCommandSource> registeredFor(std::uint64_t appWindow);
  ~ShareWindowCommandSource();
  ShareWindowCommandSource(const ShareWindowCommandSource&) = delete;
  ShareWindowCommandSource& operator=(const ShareWindowCommandSource&) = delete;

  // Subscribes the two events (replacing earlier handlers); empty handlers
  // unsubscribe.
  void subscribe(CommandRequested requested, CommandInvoked invoked);
  // The application's calls: offer the command, withdraw it, and say that the
  // commands to show have changed. False with the reason when the shell refused.
  bool start(std::string* error);
  bool stop(std::string* error);
  bool reportCommandChanged(std::string* error);
  // Ends the registration: the shell forgets the source.
  void unregister();

  // The shell's side. request answers none while the command is not offered
  // or nobody subscribed; invoke does nothing then.
  ShareWindowCommand request(std::uint64_t window);
  void invoke(std::uint64_t window, ShareWindowCommand command);
  bool offered() const;
  int changeReports() const;
  // The next `count` start, stop or change calls fail (a shell that refuses).
  void failNextCalls(int count);

  struct State;

 private:
  explicit ShareWindowCommandSource(std::uint64_t appWindow);
  std::unique_ptr<State> state_;
};

}  // namespace halvit::os
