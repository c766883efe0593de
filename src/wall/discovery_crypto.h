#pragma once
// The three cryptographic operations of LAN discovery, over OpenSSL: the
// run's nonce, the site-key proof in a probe and the check of an offer's
// signature. Any thread may call them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvit {

// True when the system's cryptographic generator filled all `count` bytes.
bool randomBytes(std::uint8_t* buffer, std::size_t count);
// HMAC-SHA256 over the bytes of `key` and `message` as given; false on failure.
bool hmacSha256(std::string_view key, std::string_view message, std::array<std::uint8_t, 32>& out);
// Pure Ed25519 (no pre-hash) of a 64-byte signature over `message`.
bool verifyEd25519(const std::array<std::uint8_t, 32>& publicKey,
                   const std::array<std::uint8_t, 64>& signature, std::string_view message);

}  // namespace halvit
