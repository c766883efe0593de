#pragma once
// Handing memory the process freed back to the system. The allocator keeps
// freed blocks in per-thread arenas for reuse; after a large owner goes (a
// peer connection with its encoder and packet buffers, made on threads of
// its own) those arenas keep hundreds of megabytes resident that the next
// owner, on other threads, does not reuse.
namespace halvit::os {

// Returns the free pages of every arena to the system. Takes a few
// milliseconds per hundred megabytes: call it after releasing something
// large, never on a real-time path.
void releaseFreedHeap();

}  // namespace halvit::os
