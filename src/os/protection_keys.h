#pragma once
// The two homes of the per-user protection key (see protected_data.h).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "os/kept_files.h"

namespace halvit::os {

using ProtectionKey = std::array<std::uint8_t, 32>;

// The first 8 bytes of the key's SHA-256: names the key inside a blob.
std::array<std::uint8_t, 8> protectionKeyId(const ProtectionKey& key);

// Every key the Secret Service holds for us (unlocked items only). When
// `create` is set and none is held, one is made in the default collection,
// but only when that collection exists and is unlocked: nothing here ever
// asks the user. Empty when no Secret Service answers in time.
std::vector<ProtectionKey> secretServiceKeys(bool create);

// Why the key file gives no key, for its caller to word.
struct KeyFileProblem {
  enum class Why {
    none,
    refused,       // not a file the program may read (`refusal`)
    openToOthers,  // others may read or write it
    notAKey,       // it holds `size` bytes, not a key's 32
    cannotMake,    // missing, and it cannot be made (`error`)
  };
  Why why = Why::none;
  KeptFileRefusal refusal;
  std::uint64_t size = 0;
  int error = 0;
};

// The key file's key, read as every kept file is (kept_files.h). With
// `create`, a missing file is made (mode 0600). Nothing, with `problem`, for
// a file that is not a regular file of this user with 32 bytes and no
// access for others.
std::optional<ProtectionKey> keyFileKey(const std::filesystem::path& path, bool create, KeyFileProblem& problem);

}  // namespace halvit::os
