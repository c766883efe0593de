#include "os/ui_loop.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "os/handed_work.h"
#include "os/thread_checker_marks.h"

namespace halvit::os {
namespace {

std::mutex runnerMutex;
UiTaskRunner& runnerSlot() {
  static UiTaskRunner runner;
  return runner;
}

std::mutex waitMutex;
std::condition_variable waitCondition;

gboolean runTask(gpointer data) {
  markTakenByLoop(data);
  (*static_cast<UiTask*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) {
  markTakenByLoop(data);  // also when the source goes without having run
  delete static_cast<UiTask*>(data);
}

using TimerTick = std::function<bool()>;
gboolean runTick(gpointer data) {
  markTakenByLoop(data);
  return (*static_cast<TimerTick*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void deleteTick(gpointer data) {
  markTakenByLoop(data);
  delete static_cast<TimerTick*>(data);
}

}  // namespace

void runOnUiLoop(UiTask task) {
  task = handingOn(std::move(task));
  UiTaskRunner runner;
  {
    std::lock_guard<std::mutex> lock(runnerMutex);
    runner = runnerSlot();
  }
  if (runner) return runner(std::move(task));
  // A source of its own, not g_main_context_invoke: the task never runs
  // inside the caller, even when the caller could own the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* posted = new UiTask(std::move(task));
  markHandedToLoop(posted);
  g_source_set_callback(source, &runTask, posted, &deleteTask);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void setUiTaskRunner(UiTaskRunner runner) {
  std::lock_guard<std::mutex> lock(runnerMutex);
  runnerSlot() = std::move(runner);
}

UiTimerId startUiTimer(int periodMs, std::function<bool()> tick) {
  GSource* source = g_timeout_source_new(static_cast<guint>(periodMs));
  auto* ticking = new TimerTick(handingOn(std::move(tick)));
  markHandedToLoop(ticking);
  g_source_set_callback(source, &runTick, ticking, &deleteTick);
  const UiTimerId id = g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return id;
}

void stopUiTimer(UiTimerId id) {
  if (id == 0) return;
  if (GSource* source = g_main_context_find_source_by_id(g_main_context_default(), id))
    g_source_destroy(source);
}

void waitServingUiLoop(const std::function<bool()>& finished) {
  GMainContext* context = g_main_context_default();
  while (!finished()) {
    if (g_main_context_acquire(context)) {
      // Nobody runs the loop: serve it here until the answer is in.
      while (!finished()) g_main_context_iteration(context, TRUE);
      g_main_context_release(context);
      return;
    }
    std::unique_lock<std::mutex> lock(waitMutex);
    // The short period covers the loop's owner leaving without a wake-up.
    waitCondition.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void wakeUiWaiters() {
  {
    std::lock_guard<std::mutex> lock(waitMutex);
  }
  waitCondition.notify_all();
  g_main_context_wakeup(nullptr);
}

}  // namespace halvit::os
