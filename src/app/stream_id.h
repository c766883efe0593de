#pragma once
// Stream ids: 36 characters, 8-4-4-4-12 lower-case hex digits with the third
// group starting with "4". The wall places and remembers tiles by them, so
// two sources of any client must never draw the same one: the engine's whole
// state is seeded from the system's entropy, not one 32-bit value.
#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace halvit {

// `count` digits, each the engine's next output masked with 15.
std::string randomHexDigits(std::mt19937_64& engine, int count);
// One id from 31 random digits of `engine`.
std::string streamIdFrom(std::mt19937_64& engine);
// An engine whose whole state comes from `entropy` (32-bit words).
std::mt19937_64 seededStreamIdEngine(const std::function<std::uint32_t()>& entropy);
// A fresh id from the process's engine, seeded once from std::random_device.
std::string freshStreamId();

}  // namespace halvit
