#include "os/gui_loop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <mutex>

#include "os/handed_work.h"
#include "os/thread_checker_marks.h"
#include "os/x11_internal.h"

namespace halvit::os {

namespace {

gboolean runTask(gpointer data) {
  markTakenByLoop(data);
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) {
  markTakenByLoop(data);  // also when the source goes without having run
  delete static_cast<std::function<void()>*>(data);
}

std::mutex displayLostMutex;
std::function<int()> displayLostHandler;  // guarded by displayLostMutex

// Inside Xlib, on the thread whose call found the connection broken. The
// toolkit cannot go on past that call (it reads the failed answer as if it
// were one), so the handler runs here and the process ends with its code.
void displayLost() {
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) {
    // Another thread's call found it first: its handler ends the process.
    for (;;) pause();
  }
  std::function<int()> handler;
  {
    std::lock_guard<std::mutex> lock(displayLostMutex);
    handler = std::move(displayLostHandler);
  }
  const int code = handler ? handler() : 1;
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void onDisplayLost(std::function<int()> handler) {
  std::lock_guard<std::mutex> lock(displayLostMutex);
  displayLostHandler = std::move(handler);
}

bool initGui(std::string* error) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = gtk_init_check(nullptr, nullptr);
    GdkDisplay* display = ok ? gdk_display_get_default() : nullptr;
    if (display && GDK_IS_X11_DISPLAY(display))
      x11::watchToolkitDisplay(gdk_x11_display_get_xdisplay(display), displayLost);
  });
  if (!ok && error) *error = "cannot open the display";
  return ok;
}

void runGuiLoop() { gtk_main(); }

void quitGuiLoop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void postToGuiThread(std::function<void()> task) {
  auto* posted = new std::function<void()>(handingOn(std::move(task)));
  markHandedToLoop(posted);
  g_idle_add_full(G_PRIORITY_DEFAULT, runTask, posted, deleteTask);
}

void onTerminationSignals(std::function<void()> handler) {
  static std::function<void()>* current = nullptr;
  const bool first = current == nullptr;
  delete current;
  current = new std::function<void()>(std::move(handler));
  if (!first) return;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      if (current && *current) (*current)();
      return G_SOURCE_CONTINUE;
    }, nullptr);
}

}  // namespace halvit::os
