// The protection keys' Secret Service side, which lives in a module loaded at
// the first look for a key (secret_store.h), and the keys' ids.
#include <openssl/sha.h>

#include <cstring>

#include "os/protection_keys.h"
#include "os/secret_store_loader.h"

namespace halvit::os {

std::array<std::uint8_t, 8> protectionKeyId(const ProtectionKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  std::array<std::uint8_t, 8> id;
  std::memcpy(id.data(), digest, id.size());
  return id;
}

std::vector<ProtectionKey> secretServiceKeys(bool create) {
  // Without libsecret no Secret Service can be asked: as when none answers,
  // the key file holds the key. Tried again at the next call.
  const SecretStoreModule* module = loadSecretStoreModule(nullptr);
  return module ? module->keys(create) : std::vector<ProtectionKey>{};
}

}  // namespace halvit::os
