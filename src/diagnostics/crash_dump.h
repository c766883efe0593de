#pragma once
// The crash handler's dump file, written with async-signal-safe calls only
// (no allocation, no locks, no stdio), so it is complete even when the heap
// or a lock is what broke. A text format that reads without tools:
//
//   HALVIT-CRASH-DUMP 1
//   app <name>
//   pid <pid>
//   thread <id of the crashing thread>
//   reason <reason text>
//   signal <number> code <si_code> address 0x<fault address>   (signals only)
//   exception 0x<code as 8 hex digits>                          (when there is one)
//   register <name> 0x<value>                                   (one line each)
//   stack 0x<first address> <byte count>
//   <that many raw bytes of the crashing thread's stack>
//   end stack
//   frames
//   0x<return address>                                          (one line each, innermost first)
//   end frames
//   threads
//   <id> <name>                                                 (one line each)
//   end threads
//   maps
//   <the process's /proc/self/maps>
//   end maps
//   end
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "diagnostics/crash_handler.h"

namespace halvit::crash_dump {

// "<folder>/<app>-crash-<YYYYMMDD_hhmmss>-<pid>.dmp" in local time, given as
// UTC plus `utcOffsetSeconds` (localtime is not safe in a signal handler).
// False when it does not fit.
bool dumpPath(char* out, std::size_t size, const char* folder, const char* app, std::time_t now,
              long utcOffsetSeconds, pid_t pid);

enum class Result { written, notCreated, writeFailed };

// Creates the folder (0700) and a new file (0600, never through a link) at
// `path` and writes the dump of the calling thread's crash, with the stack's
// code addresses as the crash handler walked them.
Result write(const char* path, const char* app, const char* reason, const CrashSignal* crash,
             std::uint32_t exceptionCode, const std::uintptr_t* frames, std::size_t frameCount);

}  // namespace halvit::crash_dump
