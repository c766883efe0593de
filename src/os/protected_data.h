#pragma once
// Small secrets sealed for the current user: AES-256-GCM under a per-user
// key. The key lives in the Secret Service when one answers with an unlocked
// default collection; otherwise in a key file only the user can read. Each
// blob names the key that sealed it, so a blob stays readable when the
// other key source comes or goes later.
//
// Any thread may call these. The first use per process asks the Secret
// Service (bounded by a few seconds, never prompting); its answer is kept
// for the life of the process.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/protection_keys.h"

namespace halvit::os {

enum class ProtectionKeySource { none, secretService, keyFile };

struct SealedData {
  std::string blob;  // empty when no key could be had
  ProtectionKeySource source = ProtectionKeySource::none;
  KeyFileProblem keyFile;  // why the key file, when it was needed, gave no key
};

// `keyFile` is where the fallback key is kept (made with mode 0600 when
// needed, in folders made with mode 0700).
SealedData protectData(std::string_view plaintext, const std::filesystem::path& keyFile);
// The plaintext, or nothing when the blob is damaged, was sealed by a key
// that cannot be had, or was not made by protectData. `keyFileProblem`, when
// given, says why a key file the blob needed gave no key.
std::optional<std::string> unprotectData(std::string_view blob, const std::filesystem::path& keyFile,
                                         KeyFileProblem* keyFileProblem = nullptr);

// Tests only: whether the Secret Service is asked at all.
void setSecretServiceEnabledForTest(bool enabled);

}  // namespace halvit::os
