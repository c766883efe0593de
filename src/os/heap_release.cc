/*
 * Forwards to glibc's malloc_trim with a pad of 0, which keeps no spare space at the heap's top.
 */
#include "os/heap_release.h"

#include <malloc.h>

namespace halvit::os {

void releaseFreedHeap() { ::malloc_trim(0); }

}  // namespace halvit::os
