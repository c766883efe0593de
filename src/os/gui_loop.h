#pragma once
// The GUI thread and its main loop (GTK on the GLib default main context).
// The thread that calls initGui is the GUI thread; every window call is made
// on it.
#include <functional>
#include <string>

namespace halvit::os {

// Opens the display once per process; false (with the reason) when there is none.
bool initGui(std::string* error);
// Runs the main loop until quitGuiLoop; GUI thread.
void runGuiLoop();
void quitGuiLoop();
// Queues `task` to run on the GUI thread from its loop. Any thread, also the
// GUI thread itself (the task then runs after the current one, never inside it).
void postToGuiThread(std::function<void()> task);

// SIGINT, SIGTERM and SIGHUP run `handler` on the GUI thread's loop instead
// of ending the process, so the program can close down in order.
void onTerminationSignals(std::function<void()> handler);

// The GUI's X server going away runs `handler` at once, on the thread whose
// X call found it gone (the GUI thread), instead of the toolkit ending the
// process on the spot; the process then ends with the code it returns. The
// toolkit cannot go on past that call, so the handler must not use it: it
// stops what the program streams and closes down without its window.
// Without a handler the process ends with 1.
void onDisplayLost(std::function<int()> handler);

}  // namespace halvit::os
