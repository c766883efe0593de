/*
 * Builds stream ids from one engine shared by the process. The first freshStreamId call seeds it,
 * and each id then advances it by 31 outputs, one per random digit.
 */
#include "app/stream_id.h"

#include <mutex>
#include <vector>

namespace halvit {

std::string randomHexDigits(std::mt19937_64& engine, int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) out += kDigits[engine() & 15];
  return out;
}

std::string streamIdFrom(std::mt19937_64& engine) {
  return randomHexDigits(engine, 8) + "-" + randomHexDigits(engine, 4) + "-4" +
         randomHexDigits(engine, 3) + "-" + randomHexDigits(engine, 4) + "-" +
         randomHexDigits(engine, 12);
}

std::mt19937_64 seededStreamIdEngine(const std::function<std::uint32_t()>& entropy) {
  // Two 32-bit words per 64-bit word of the engine's state.
  std::vector<std::uint32_t> words(std::mt19937_64::state_size * 2);
  // state_size is 312, so entropy is called 624 times for one engine.
  for (auto& w : words) w = entropy();
  std::seed_seq seed(words.begin(), words.end());
  return std::mt19937_64(seed);
}

std::string freshStreamId() {
  static std::mutex mutex;
  static std::mt19937_64 engine = [] {
    std::random_device device;
    return seededStreamIdEngine([&device] { return static_cast<std::uint32_t>(device()); });
  }();
  // Drawing digits changes the engine's state, so callers on different threads take turns.
  std::lock_guard<std::mutex> lock(mutex);
  return streamIdFrom(engine);
}

}  // namespace halvit
