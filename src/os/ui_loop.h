#pragma once
// Where windows of the program live: the GLib default main context, run by the
// UI thread (the windowed host) or, when nobody runs it, by a thread that
// waits for a window's answer.
#include <functional>

namespace halvit::os {

using UiTask = std::function<void()>;
using UiTaskRunner = std::function<void(UiTask)>;

// Queues `task` to run on the UI loop; any thread. The default queues it on
// the GLib default main context; a host with a loop of its own may set its
// runner (an empty runner restores the default).
void runOnUiLoop(UiTask task);
void setUiTaskRunner(UiTaskRunner runner);

// Blocks until `finished` answers true. When no other thread runs the
// default main context the caller runs it meanwhile, so tasks queued with the
// default runner are served; otherwise it only waits. `finished` is asked on
// the calling thread after each served event or wake-up; wakeUiWaiters makes
// waiters ask again.
// Runs `tick` on the UI loop every `periodMs` until it answers false or the
// timer is stopped; call both on the UI loop's thread. 0 stands for no timer.
using UiTimerId = unsigned;
UiTimerId startUiTimer(int periodMs, std::function<bool()> tick);
void stopUiTimer(UiTimerId id);

void waitServingUiLoop(const std::function<bool()>& finished);
void wakeUiWaiters();

}  // namespace halvit::os
