/*
 * Keeps one process-wide function pointer, swapped atomically; handedOn calls it on the queuing
 * thread and returns an empty function while it is null.
 */
#include "os/handed_work.h"

#include <atomic>

namespace halvit::os {

namespace {

std::atomic<HandedOn (*)()> gTake{nullptr};

}  // namespace

void setWorkHandOver(HandedOn (*take)()) { gTake.store(take); }

HandedOn handedOn() {
  HandedOn (*take)() = gTake.load();
  return take ? take() : HandedOn();
}

}  // namespace halvit::os
