#pragma once
// The Secret Service side of the protection keys (protection_keys.h), made by
// a module of its own (libsecret/secret_store_module.cc) that the program
// loads when it first looks for a key (secret_store_loader.h): libsecret and
// libgcrypt are then mapped only by a process that reads or seals a secret.
//
// Both the program and the module compile this header. A change to this
// table or to ProtectionKey renames the entry.
//
// Threads: any.
#include <vector>

#include "os/protection_keys.h"

namespace halvit::os {

// What the module's entry returns.
struct SecretStoreModule {
  // secretServiceKeys.
  std::vector<ProtectionKey> (*keys)(bool create);
};

// The module's file name, beside the executable.
inline constexpr char kSecretStoreModuleFile[] = "halvit-secret-store.so";
// extern "C" const SecretStoreModule* <kSecretStoreModuleEntry>();
inline constexpr char kSecretStoreModuleEntry[] = "halvit_secret_store_module_1";

}  // namespace halvit::os
