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

// The GUI's X server going away runs `handler` on the GUI thread's loop
// instead of the toolkit ending the process on the spot, so the program can
// stop what it streams and close down without its window. Once per process.
void onDisplayLost(std::function<void()> handler);

}  // namespace halvit::os
