/*
 * Wraps OpenSSL's random generator, one-shot HMAC and Ed25519 check so that a failure inside
 * OpenSSL comes back as false.
 */
#include "wall/discovery_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace halvit {

bool randomBytes(std::uint8_t* buffer, std::size_t count) {
  // RAND_bytes takes an int, so a larger count is refused before the cast could change it.
  return count <= static_cast<std::size_t>(INT32_MAX) && RAND_bytes(buffer, static_cast<int>(count)) == 1;
}

bool hmacSha256(std::string_view key, std::string_view message, std::array<std::uint8_t, 32>& out) {
  unsigned int len = 0;
  const unsigned char* mac =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return mac != nullptr && len == out.size();
}

bool verifyEd25519(const std::array<std::uint8_t, 32>& publicKey,
                   const std::array<std::uint8_t, 64>& signature, std::string_view message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes in
  // with one call. EVP_MD_CTX_free accepts null, so a failed allocation needs no separate exit.
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace halvit
