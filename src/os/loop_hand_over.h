#pragma once
// A task handed to GLib's main context crosses locks GLib takes with futexes
// of its own, which a thread checker cannot see: the task's captures look
// written on one thread and read on another with nothing in between. These
// mark the hand-over the loop guarantees (before posting, and where the loop
// takes the task), so a checker build sees it; elsewhere they are empty.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace halvit::os {

inline void markHandedToLoop(void* task) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(task);
#else
  (void)task;
#endif
}

inline void markTakenByLoop(void* task) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(task);
#else
  (void)task;
#endif
}

}  // namespace halvit::os
