/*
 * Offers a start or stop command on other processes' windows through a window command source and
 * keeps that source in step with the session. attach registers the source and routes its questions
 * to commandFor and its clicks to onInvoked; setState stores the session flag and shared list,
 * then queues applyState, which starts, refreshes or stops the offer. One mutex in Impl guards the
 * state they share, and calls into the source or a handler are made after it is released. Once
 * shutdown has set shutDown, questions get none, clicks are dropped and queued updates return
 * early.
 */
#include "ui-host/taskbar_share.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "diagnostics/log.h"
#include "os/share_window_commands.h"
#include "os/ui_loop.h"
#include "os/x11_display.h"

namespace halvit {

using os::ShareWindowCommand;

namespace {

const char* commandText(ShareWindowCommand command) {
  switch (command) {
    case ShareWindowCommand::start:
      return "start";
    case ShareWindowCommand::stop:
      return "stop";
    default:
      return "none";
  }
}

std::string hex(std::uint64_t hwnd) {
  // The longest text is "0x", sixteen digits and the terminator, 19 characters in all.
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(hwnd));
  return text;
}

// Windows of this program are never offered.
bool ofAnotherProcess(std::uint64_t hwnd) {
  return hwnd != 0 && os::x11WindowProcessId(hwnd) != static_cast<std::uint32_t>(::getpid());
}

}  // namespace

struct TaskbarShare::Impl {
  std::mutex mutex;
  bool sessionActive = false;
  std::vector<std::uint64_t> sharedWindows;  // sorted, unique
  std::uint64_t changeCounter = 0;
  bool shutDown = false;
  // The last answer per window, kept only so that commandFor logs a change and not every question.
  std::map<std::uint64_t, ShareWindowCommand> answers;
  bool attached = false;
  Handlers handlers;
  std::shared_ptr<os::ShareWindowCommandSource> source;
  bool offered = false;
  std::uint64_t appliedCounter = 0;

  // GUI thread: brings the shell up to date with the latest state.
  void applyState() {
    std::shared_ptr<os::ShareWindowCommandSource> shell;
    bool active = false;
    std::uint64_t counter = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (shutDown || !source) return;
      // The copy keeps the source alive and lets the calls below run without the mutex, which
      // commandFor needs if the shell asks during them.
      shell = source;
      active = sessionActive;
      counter = changeCounter;
      // A session that ends and returns before this task runs finds active and offered both true,
      // and with an unchanged list no call is made. While nothing is offered, list changes need no
      // call either.
      if (active == offered && (!active || counter == appliedCounter)) return;
    }
    std::string error;
    bool ok = true;
    if (active && offered) {
      // The shell asks again for the windows it shows.
      ok = shell->reportCommandChanged(&error);
    } else if (active) {
      ok = shell->start(&error);
      if (ok) logLine("taskbar", "taskbar share: offered on the simulated window command source");
    } else {
      ok = shell->stop(&error);
      if (ok) {
        logLine("taskbar",
                "taskbar share: withdrawn from the simulated window command source (no session)");
      }
    }
    if (!ok) logLine("warn", "taskbar share: simulated shell call failed: " + error);
    // A failed call is not retried: the next change tries again.
    std::lock_guard<std::mutex> lock(mutex);
    offered = active;
    // Stores the counter read above, not the present one, so a change made during the shell call
    // still counts as new for the next run.
    appliedCounter = counter;
  }

  ShareWindowCommand commandFor(std::uint64_t hwnd) {
    const bool foreign = ofAnotherProcess(hwnd);
    ShareWindowCommand answer = ShareWindowCommand::none;
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // With sharedWindows {3, 7}, window 7 gets stop and window 5 gets start. Without a session,
      // after shutdown or for an own window the answer stays none.
      if (foreign && !shutDown && sessionActive)
        answer = std::binary_search(sharedWindows.begin(), sharedWindows.end(), hwnd)
                     ? ShareWindowCommand::stop
                     : ShareWindowCommand::start;
      const auto it = answers.find(hwnd);
      if (it == answers.end() || it->second != answer) {
        answers[hwnd] = answer;
        changed = true;
      }
    }
    if (changed)
      logLine("taskbar", "taskbar share: simulated shell asked about window " + hex(hwnd) + " -> " +
                             commandText(answer));
    return answer;
  }

  void onInvoked(std::uint64_t hwnd, ShareWindowCommand command) {
    if (!ofAnotherProcess(hwnd)) return;
    // Copied under the lock but called after it, so a handler may call setState without
    // deadlocking on the mutex.
    std::function<void(std::uint64_t)> handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (shutDown) return;
      if (command == ShareWindowCommand::start) handler = handlers.onStart;
      if (command == ShareWindowCommand::stop) handler = handlers.onStop;
    }
    logLine("taskbar", std::string("taskbar share (simulated command source): '") +
                           commandText(command) + "' clicked for window " + hex(hwnd));
    // The controller hands the work to a worker at once.
    if (handler) handler(hwnd);
  }
};

TaskbarShare::TaskbarShare() : impl_(std::make_shared<Impl>()) {}

TaskbarShare::~TaskbarShare() {
  try {
    shutdown();
  } catch (...) {
  }
}

void TaskbarShare::attach(std::uint64_t appWindow, Handlers handlers) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // attached is set only after a successful registration, so a failed attach may be tried again,
    // while a second one after success is ignored.
    if (appWindow == 0 || impl_->attached || impl_->shutDown) return;
  }
  std::string error;
  auto source = os::ShareWindowCommandSource::registerFor(appWindow, &error);
  if (!source) {
    logLine("warn",
            "taskbar share: the share command could not be registered with the simulated command "
            "source: " + error);
    return;
  }
  // The events reach the Impl only while it lives.
  std::weak_ptr<Impl> weak = impl_;
  source->subscribe(
      [weak](std::uint64_t hwnd) {
        const auto impl = weak.lock();
        return impl ? impl->commandFor(hwnd) : ShareWindowCommand::none;
      },
      [weak](std::uint64_t hwnd, ShareWindowCommand command) {
        if (const auto impl = weak.lock()) impl->onInvoked(hwnd, command);
      });
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->handlers = std::move(handlers);
    impl_->source = std::move(source);
    impl_->attached = true;
  }
  impl_->applyState();
}

void TaskbarShare::setState(bool sessionActive, std::vector<std::uint64_t> sharedWindows) {
  // {7, 3, 7} becomes {3, 7}: the same set in another order then compares equal below, and
  // commandFor can use a binary search.
  std::sort(sharedWindows.begin(), sharedWindows.end());
  sharedWindows.erase(std::unique(sharedWindows.begin(), sharedWindows.end()), sharedWindows.end());
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const bool sameList = sharedWindows == impl_->sharedWindows;
    if (sameList && sessionActive == impl_->sessionActive) return;
    impl_->sessionActive = sessionActive;
    if (!sameList) {
      impl_->sharedWindows = std::move(sharedWindows);
      // Counts list changes only; applyState sees a change of session by comparing it with
      // offered.
      ++impl_->changeCounter;
    }
    // Before attach the state is only stored; attach applies it itself.
    if (!impl_->attached) return;
  }
  // Shell calls are made on the GUI thread.
  std::weak_ptr<Impl> weak = impl_;
  os::runOnUiLoop([weak] {
    if (const auto impl = weak.lock()) impl->applyState();
  });
}

void TaskbarShare::shutdown() {
  std::shared_ptr<os::ShareWindowCommandSource> source;
  bool offered = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->shutDown) return;
    impl_->shutDown = true;
    source = std::move(impl_->source);
    offered = impl_->offered;
  }
  if (!source) return;
  std::string ignored;
  if (offered) source->stop(&ignored);
  source->subscribe({}, {});
  source->unregister();
}

}  // namespace halvit
