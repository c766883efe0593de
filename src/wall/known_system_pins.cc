#include "wall/known_system_pins.h"

#include <algorithm>

#include "wall/client_settings.h"

namespace halvit {

namespace {

void removePinOf(ClientSettings& s, const std::string& host) {
  std::erase_if(s.pinnedCertificates, [&](const PinnedCertificate& p) { return p.host == host; });
}

}  // namespace

KnownSystemPinStore::KnownSystemPinStore(FirstContact firstContact) : firstContact_(firstContact) {}

std::optional<std::string> KnownSystemPinStore::findLocked(const std::string& host) const {
  const ClientSettings settings = loadClientSettings();
  for (const auto& k : settings.knownSystems) {
    if (k.host != host || k.certSha256.empty()) continue;
    const std::string pin = normalizeCertFingerprint(k.certSha256);
    if (!pin.empty()) return pin;
  }
  for (const auto& p : settings.pinnedCertificates)
    if (p.host == host) return p.certSha256;
  const auto it = thisRun_.find(host);
  if (it != thisRun_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> KnownSystemPinStore::find(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mu_);
  return findLocked(host);
}

std::string KnownSystemPinStore::pinIfAbsent(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto pin = findLocked(host)) return *pin;
  // Memory as well: a settings file that cannot be written still holds the
  // host to this certificate for the rest of the run.
  thisRun_[host] = sha256;
  const std::string pin = normalizeCertFingerprint(sha256);
  if (firstContact_ == FirstContact::kept && !pin.empty()) {
    updateClientSettings([&](ClientSettings& s) {
      removePinOf(s, host);
      s.pinnedCertificates.insert(s.pinnedCertificates.begin(), PinnedCertificate{host, pin});
      if (s.pinnedCertificates.size() > kMaxPinnedCertificates)
        s.pinnedCertificates.resize(kMaxPinnedCertificates);
    });
  }
  return sha256;
}

void KnownSystemPinStore::set(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  thisRun_[host] = sha256;
  const std::string pin = normalizeCertFingerprint(sha256);
  updateClientSettings([&](ClientSettings& s) {
    for (auto& k : s.knownSystems)
      if (k.host == host) k.certSha256 = sha256;
    for (auto& p : s.pinnedCertificates)
      if (p.host == host && !pin.empty()) p.certSha256 = pin;
  });
}

void KnownSystemPinStore::erase(const std::string& host) {
  std::lock_guard<std::mutex> lock(mu_);
  thisRun_.erase(host);
  updateClientSettings([&](ClientSettings& s) {
    for (auto& k : s.knownSystems)
      if (k.host == host) k.certSha256.clear();
    removePinOf(s, host);
  });
}

}  // namespace halvit
