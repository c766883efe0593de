#pragma once
// What running work hands on to the work it queues. This layer's queues (the
// UI loop, the GUI thread) know nothing of what is handed on: a higher layer
// says once how to take it from the queuing thread, and each queued task then
// runs inside what its queuing thread handed on.
#include <functional>
#include <type_traits>

namespace halvit::os {

// Runs `work` inside what was taken from the queuing thread.
using HandedOn = std::function<void(const std::function<void()>& work)>;

// Set once, at start-up; `take` answers on the queuing thread, empty when
// there is nothing to hand on.
void setWorkHandOver(HandedOn (*take)());
// What the calling thread hands on now; empty without anything.
HandedOn handedOn();

// `task` made to run inside what the calling thread hands on now.
template <class Result>
std::function<Result()> handingOn(std::function<Result()> task) {
  HandedOn carried = handedOn();
  if (!carried) return task;
  return [carried = std::move(carried), task = std::move(task)]() {
    if constexpr (std::is_void_v<Result>) {
      carried(task);
    } else {
      Result result{};
      carried([&] { result = task(); });
      return result;
    }
  };
}

}  // namespace halvit::os
