/*
 * Remembers the certificate fingerprint a host is held to, in two places: the client settings and
 * a map that lives as long as the store. A lookup asks the settings first, then the map. A newly
 * seen fingerprint goes through keepLocked, which answers with the pin already held if there is
 * one, and otherwise records the new one in the map alone or in the settings as well, depending on
 * the first-contact mode. The mutex covers both the map and the settings calls made along with it.
 */
#include "wall/known_system_pins.h"

#include <algorithm>

#include "diagnostics/log.h"
#include "diagnostics/printable_text.h"
#include "wall/client_settings.h"

namespace halvit {

namespace {

void removePinOf(ClientSettings& s, const std::string& host) {
  std::erase_if(s.pinnedCertificates, [&](const PinnedCertificate& p) { return p.host == host; });
}

// The pin the settings hold for `host` (canonical): a recorded wall's first.
std::optional<std::string> storedPin(const ClientSettings& settings, const std::string& host) {
  for (const auto& k : settings.knownSystems) {
    if (k.host != host || k.certSha256.empty()) continue;
    const std::string pin = normalizeCertFingerprint(k.certSha256);
    // A fingerprint that normalizes to nothing doesn't end the search: a later entry for the same
    // host, or the pinned list, may still supply one.
    if (!pin.empty()) return pin;
  }
  for (const auto& p : settings.pinnedCertificates)
    if (p.host == host) return p.certSha256;
  return std::nullopt;
}

}  // namespace

KnownSystemPinStore::KnownSystemPinStore(FirstContact firstContact) : firstContact_(firstContact) {}

std::optional<std::string> KnownSystemPinStore::findLocked(const std::string& host) const {
  if (auto pin = storedPin(loadClientSettings(), host)) return pin;
  const auto it = thisRun_.find(host);
  if (it != thisRun_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> KnownSystemPinStore::find(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mu_);
  return findLocked(canonicalHost(host));
}

std::string KnownSystemPinStore::unreadablePins(const std::string& host) const {
  const std::string problem = settingsPinProblem(host);
  return problem.empty() ? problem : "the kept certificate pins cannot be read: " + problem;
}

// The caller holds mu_. The pin in the result is the one in force, which may differ from `sha256`,
// so a changed certificate never replaces a held pin here.
PinConfirmation KnownSystemPinStore::keepLocked(const std::string& host, const std::string& sha256) {
  PinConfirmation c;
  const auto memory = thisRun_.find(host);
  const std::string pin = normalizeCertFingerprint(sha256);
  // A fingerprint that cannot be normalized stays in memory even in the kept mode, so it is never
  // written to the settings.
  if (firstContact_ == FirstContact::thisRun || pin.empty()) {
    if (auto held = findLocked(host)) {
      c.pin = *held;
      return c;
    }
    thisRun_[host] = sha256;
    c.pin = sha256;
    c.firstContact = true;
    return c;
  }
  // Under the settings lock: another process may have pinned the host since.
  std::optional<std::string> stored;
  // A pin this run already holds, say after a failed save, wins over the one just presented.
  const std::string wanted = memory != thisRun_.end() ? memory->second : pin;
  const SettingsWrite write = updateClientSettings([&](ClientSettings& s) {
    stored = storedPin(s, host);
    const auto at = std::find_if(s.pinnedCertificates.begin(), s.pinnedCertificates.end(),
                                 [&](const PinnedCertificate& p) { return p.host == host; });
    if (stored) {
      // Used: the list is in the order of use, so a full list drops the pin
      // used least recently, never one in daily use.
      if (at != s.pinnedCertificates.end()) std::rotate(s.pinnedCertificates.begin(), at, at + 1);
      return;
    }
    // New to the settings (or only held by this run, whose save failed before).
    s.pinnedCertificates.insert(s.pinnedCertificates.begin(), PinnedCertificate{host, wanted});
    // The new pin went in at the front, so the one dropped from the back is another host's unless
    // the limit is below one.
    if (s.pinnedCertificates.size() > kMaxPinnedCertificates) {
      c.evictedHost = s.pinnedCertificates.back().host;
      s.pinnedCertificates.pop_back();
    }
  });
  c.firstContact = !stored && memory == thisRun_.end();
  c.pin = stored ? *stored : wanted;
  // Held for the rest of this run whatever the settings hold.
  thisRun_[host] = c.pin;
  // Without a save no pin was dropped, so no host is named as evicted. If the settings already
  // held the pin, only its move to the front was lost, and it still counts as kept.
  if (!write.saved) {
    c.evictedHost.clear();
    if (!stored) {
      c.kept = false;
      c.problem = write.problem;
    }
    return c;
  }
  if (!c.evictedHost.empty())
    logLine("warn", "the list of kept certificate pins is full (" + std::to_string(kMaxPinnedCertificates) +
                        "): the pin of " + printableText(c.evictedHost) + ", used least recently, was dropped to keep " + printableText(host) +
                        "'s; its next certificate will be taken as a first contact");
  return c;
}

// The same step as confirmWall, but a failed save or an eviction is not passed on to the caller.
std::string KnownSystemPinStore::pinIfAbsent(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  return keepLocked(canonicalHost(host), sha256).pin;
}

PinConfirmation KnownSystemPinStore::confirmWall(const std::string& host, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mu_);
  return keepLocked(canonicalHost(host), sha256);
}

void KnownSystemPinStore::set(const std::string& host, const std::string& sha256) {
  const std::string key = canonicalHost(host);
  std::lock_guard<std::mutex> lock(mu_);
  thisRun_[key] = sha256;
  const std::string pin = normalizeCertFingerprint(sha256);
  (void)updateClientSettings([&](ClientSettings& s) {
    // This only changes entries that exist: a host in neither list gets its new pin in memory
    // alone.
    for (auto& k : s.knownSystems)
      if (k.host == key) k.certSha256 = sha256;
    for (auto& p : s.pinnedCertificates)
      if (p.host == key && !pin.empty()) p.certSha256 = pin;
  });
}

void KnownSystemPinStore::erase(const std::string& host) {
  const std::string key = canonicalHost(host);
  std::lock_guard<std::mutex> lock(mu_);
  thisRun_.erase(key);
  (void)updateClientSettings([&](ClientSettings& s) {
    // The wall's entry stays, and storedPin passes over its empty fingerprint. The map and the
    // pinned list must lose the host too, or findLocked would still find a pin there.
    for (auto& k : s.knownSystems)
      if (k.host == key) k.certSha256.clear();
    removePinOf(s, key);
  });
}

}  // namespace halvit
