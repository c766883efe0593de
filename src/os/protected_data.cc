/*
 * Seals a short text into a self-describing blob and opens it again. Sealing takes the first
 * Secret Service key, or else the key file's, and writes the source and key id into the header.
 * Opening reads that header to choose the source, compares ids, and decrypts with the matching
 * key. Both directions hold the cache's mutex throughout, so simultaneous first callers wait for
 * one Secret Service answer instead of each asking.
 */
#include "os/protected_data.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "os/protection_keys.h"

namespace halvit::os {
namespace {

// Blob: magic, key source, key id, nonce, ciphertext, tag. The header up to
// the nonce is authenticated with the ciphertext.
constexpr char kMagic[4] = {'H', 'P', 'D', '1'};
constexpr std::size_t kIdBytes = 8;
// The cipher's nonce length is never set, so this must stay at GCM's default of 12.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// 4 + 1 + 8 = 13 bytes, so the smallest blob, with empty plaintext, is 13 + 12 + 16 = 41.
constexpr std::size_t kHeaderBytes = sizeof kMagic + 1 + kIdBytes;
// Authenticated with the header but not stored in the blob; changing it makes every existing blob
// fail to open.
constexpr char kDescription[] = "halvit-source-client";

std::atomic<bool> gSecretServiceEnabled{true};

// What the Secret Service answered; asked once per process for reading and
// once more for making a key. The key file is read at each use: a file
// removed or replaced meanwhile is never outlived by a copy in memory.
struct KeyCache {
  std::mutex mu;
  bool asked = false;        // guarded by mu
  bool askedCreate = false;  // guarded by mu
  std::vector<ProtectionKey> service;  // guarded by mu
};

KeyCache& cache() {
  static auto* c = new KeyCache;  // never destroyed: callers may run at exit
  return *c;
}

// Call with c.mu held, and keep holding it while using the result, which may refer to the cached
// list.
const std::vector<ProtectionKey>& serviceKeys(KeyCache& c, bool create) {
  if (!gSecretServiceEnabled.load()) {
    static const std::vector<ProtectionKey> none;
    return none;
  }
  // An empty answer to a read still allows one later request that may create a key. After that, or
  // once a key is cached, the service is not asked again.
  if (!c.asked || (create && c.service.empty() && !c.askedCreate)) {
    c.service = secretServiceKeys(create);
    c.asked = true;
    c.askedCreate = c.askedCreate || create;
  }
  return c.service;
}

bool seal(const ProtectionKey& key, const std::string& header, std::string_view plaintext,
          std::string& blob) {
  unsigned char nonce[kNonceBytes];
  // GCM breaks down if a nonce repeats under one key, so each seal draws a new one and gives up
  // when no random bytes can be had.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
  std::string out = header;
  out.append(reinterpret_cast<char*>(nonce), sizeof nonce);
  const std::size_t cipherAt = out.size();
  // GCM ciphertext is as long as its plaintext: 5 bytes give a blob of 13 + 12 + 5 + 16 = 46.
  out.resize(cipherAt + plaintext.size() + kTagBytes);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + cipherAt);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  const std::string aad = header + kDescription;
  // The order matters: the header goes in first with a null output, then the text, and the tag can
  // be read only after the final step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, cipher, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, cipher + n, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // The caller's blob is left untouched on failure, so a half-made one never gets out.
  if (ok) blob = std::move(out);
  return ok;
}

std::optional<std::string> unseal(const ProtectionKey& key, std::string_view blob) {
  const std::string header(blob.substr(0, kHeaderBytes));
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kHeaderBytes);
  const std::size_t cipherAt = kHeaderBytes + kNonceBytes;
  // The caller must have checked the minimum size, or this subtraction wraps around. A 46-byte
  // blob leaves 5 bytes here, a 41-byte one leaves none.
  const std::size_t cipherBytes = blob.size() - cipherAt - kTagBytes;
  const auto* cipher = reinterpret_cast<const unsigned char*>(blob.data() + cipherAt);
  unsigned char tag[kTagBytes];
  std::memcpy(tag, cipher + cipherBytes, kTagBytes);

  std::string plain(cipherBytes, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  const std::string aad = header + kDescription;
  // The final step compares the tag, so the tag must be set before it; text decrypted up to then
  // is dropped if they differ.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, cipher,
                        static_cast<int>(cipherBytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

std::string headerFor(ProtectionKeySource source, const ProtectionKey& key) {
  std::string h(kMagic, sizeof kMagic);
  // unprotectData tests for these same two values, so they are part of the stored format.
  h += static_cast<char>(source == ProtectionKeySource::secretService ? 1 : 2);
  const auto id = protectionKeyId(key);
  h.append(reinterpret_cast<const char*>(id.data()), id.size());
  return h;
}

}  // namespace

SealedData protectData(std::string_view plaintext, const std::filesystem::path& keyFile) {
  KeyCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  SealedData out;
  const auto& service = serviceKeys(c, /*create=*/true);
  if (!service.empty()) {
    if (seal(service.front(), headerFor(ProtectionKeySource::secretService, service.front()),
             plaintext, out.blob))
      out.source = ProtectionKeySource::secretService;
    // A service key that fails to seal does not fall back to the key file; the result keeps an
    // empty blob and source none.
    return out;
  }
  if (auto key = keyFileKey(keyFile, /*create=*/true, out.keyFile)) {
    if (seal(*key, headerFor(ProtectionKeySource::keyFile, *key), plaintext, out.blob))
      out.source = ProtectionKeySource::keyFile;
  }
  return out;
}

std::optional<std::string> unprotectData(std::string_view blob, const std::filesystem::path& keyFile,
                                         KeyFileProblem* keyFileProblem) {
  // The size is tested first, so the fixed offsets used here and in unseal stay inside the blob.
  if (blob.size() < kHeaderBytes + kNonceBytes + kTagBytes ||
      std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  const char source = blob[sizeof kMagic];
  const auto* id = reinterpret_cast<const std::uint8_t*>(blob.data() + sizeof kMagic + 1);
  auto matches = [&](const ProtectionKey& key) {
    const auto keyId = protectionKeyId(key);
    return std::equal(keyId.begin(), keyId.end(), id);
  };

  KeyCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (source == 1) {
    // Reading never asks for a new key, since a new one could not open an old blob.
    for (const auto& key : serviceKeys(c, /*create=*/false))
      if (matches(key)) return unseal(key, blob);
    return std::nullopt;
  }
  if (source == 2) {
    KeyFileProblem problem;
    const auto key = keyFileKey(keyFile, /*create=*/false, problem);
    if (keyFileProblem) *keyFileProblem = problem;
    if (key && matches(*key)) return unseal(*key, blob);
  }
  return std::nullopt;
}

// The cached answer is kept: switching off hides its keys, and switching on again brings them back
// without a new request.
void setSecretServiceEnabledForTest(bool enabled) { gSecretServiceEnabled.store(enabled); }

}  // namespace halvit::os
