#pragma once
// The certificate pins of the HTTPS client kept with the walls the client
// has met: a host that a KnownSystem entry names is held to that entry's
// certificate fingerprint, across restarts. Hosts met for the first time
// are pinned in memory until the wall's identity is recorded
// (pinWallIdentity). Install with setCertPinStore.
#include <map>
#include <mutex>

#include "diagnostics/cert_pin_store.h"

namespace halvit {

class KnownSystemPinStore final : public CertPinStore {
 public:
  // The fingerprint of the most recently recorded wall at `host`, else the
  // one pinned in memory by this process.
  std::optional<std::string> find(const std::string& host) const override;
  std::string pinIfAbsent(const std::string& host, const std::string& sha256) override;
  // Re-pairing: memory and every stored wall at `host` take the new pin (or lose it).
  void set(const std::string& host, const std::string& sha256) override;
  void erase(const std::string& host) override;

 private:
  std::optional<std::string> findLocked(const std::string& host) const;

  mutable std::mutex mu_;
  std::map<std::string, std::string> firstContact_;  // guarded by mu_
};

}  // namespace halvit
