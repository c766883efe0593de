#pragma once
// The certificate pins of the HTTPS client kept with the walls the client
// has met: a host that a KnownSystem entry names is held to that entry's
// certificate fingerprint, across restarts; so is a host pinned in the
// settings' pinned certificates (the "stream" mode's first contacts).
// A wall met for the first time is pinned once it answered as a wall
// (confirmWall): in memory until its identity is recorded (pinWallIdentity),
// or, when the store keeps first contacts, in the settings. The settings
// keep at most kMaxPinnedCertificates, in the order of their last use; a
// full list drops the least recently used and says which. A pin that could
// not be written is held for the rest of the run. While the settings cannot
// be read, or a pin entry of a host cannot, that host trusts no first
// contact (unreadablePins). Install with setCertPinStore.
#include <map>
#include <mutex>

#include "diagnostics/cert_pin_store.h"

namespace halvit {

class KnownSystemPinStore final : public CertPinStore {
 public:
  enum class FirstContact {
    thisRun,  // kept in memory: a sign-in records the wall with its pin
    kept,     // written to the settings: no sign-in will record the wall
  };
  explicit KnownSystemPinStore(FirstContact firstContact = FirstContact::thisRun);

  // The fingerprint of the most recently recorded wall at `host`, else the
  // one kept in the settings for it, else the one pinned in memory by this process.
  std::optional<std::string> find(const std::string& host) const override;
  std::string pinIfAbsent(const std::string& host, const std::string& sha256) override;
  PinConfirmation confirmWall(const std::string& host, const std::string& sha256) override;
  std::string unreadablePins(const std::string& host) const override;
  // Re-pairing: memory, every stored wall at `host` and its kept pin take
  // the new pin (or lose it).
  void set(const std::string& host, const std::string& sha256) override;
  void erase(const std::string& host) override;

 private:
  // `host` is canonical.
  std::optional<std::string> findLocked(const std::string& host) const;
  PinConfirmation keepLocked(const std::string& host, const std::string& sha256);

  const FirstContact firstContact_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> thisRun_;  // canonical host -> pin; guarded by mu_
};

}  // namespace halvit
