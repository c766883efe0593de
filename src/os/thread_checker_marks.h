#pragma once
// Marks for a thread checker build (ThreadSanitizer) where our code meets
// uninstrumented libraries whose synchronisation it cannot see; in other
// builds they are empty.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace halvit::os {

// A task handed to GLib's main context crosses locks GLib takes with futexes
// of its own: the task's captures look written on one thread and read on
// another with nothing in between. Marked before posting and where the loop
// takes the task, the checker sees the order the loop guarantees.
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

// For a call that runs wholly inside such libraries and hands its work to a
// library thread of their own (a blocking D-Bus call through GLib's worker):
// the calling thread's accesses during the call are not recorded, so the
// library's hidden hand-overs are not reported against them.
class UnseenByThreadChecker {
 public:
#if defined(__SANITIZE_THREAD__)
  UnseenByThreadChecker() { __tsan_ignore_thread_begin(); }
  ~UnseenByThreadChecker() { __tsan_ignore_thread_end(); }
#else
  UnseenByThreadChecker() = default;
#endif
  UnseenByThreadChecker(const UnseenByThreadChecker&) = delete;
  UnseenByThreadChecker& operator=(const UnseenByThreadChecker&) = delete;
};

}  // namespace halvit::os
