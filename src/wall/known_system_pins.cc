#include "wall/known_system_pins.h"

#include "wall/client_settings.h"

namespace halvit {

std::optional<std::string> KnownSystemPinStore::findLocked(const std::string& host) const {
  for (const auto& k : loadClientSettings().knownSystems) {
    if (k.host != host || k.certSha256.empty()) continue;
    const std::string pin = normalizeCertFingerprint(k.certSha256);
    if (!pin.empty()) return pin;
  }
  const auto it = firstContact_.find(host);
  if (it != firstContact_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> KnownSystemPinStore::find(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mu_);
  return findLocked(host);
}

std::string KnownSystemPinStore::pinIfAbsent(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto pin = findLocked(host)) return *pin;
  firstContact_[host] = sha256;
  return sha256;
}

void KnownSystemPinStore::set(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  firstContact_[host] = sha256;
  updateClientSettings([&](ClientSettings& s) {
    for (auto& k : s.knownSystems)
      if (k.host == host) k.certSha256 = sha256;
  });
}

void KnownSystemPinStore::erase(const std::string& host) {
  std::lock_guard<std::mutex> lock(mu_);
  firstContact_.erase(host);
  updateClientSettings([&](ClientSettings& s) {
    for (auto& k : s.knownSystems)
      if (k.host == host) k.certSha256.clear();
  });
}

}  // namespace halvit
