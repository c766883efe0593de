#include "diagnostics/server_clock.h"

#include <atomic>

namespace halvit {
namespace {
std::atomic<std::int64_t> gOffset{0};
std::atomic<bool> gSynced{false};
}  // namespace

std::int64_t ServerClock::offsetMs() { return gOffset.load(std::memory_order_relaxed); }
bool ServerClock::synced() { return gSynced.load(); }

}  // namespace halvit
