#include "wall/client_settings.h"

#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "diagnostics/app_data.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/json_file.h"
#include "diagnostics/log.h"
#include "diagnostics/printable_text.h"
#include "os/private_files.h"
#include "wall/host_port.h"
#include "wall/json_fields.h"

namespace halvit {
namespace {

namespace jf = json_fields;

// Recursive: an update's change may save or remember on the same thread.
std::recursive_mutex& settingsLock() {
  static std::recursive_mutex mu;
  return mu;
}

// The process-wide mutex, and for the outermost holder an exclusive flock
// on the lock file beside the settings: other processes of the user wait.
// The lock file stays (removing it would let two processes lock two files).
class SettingsFileLock {
 public:
  explicit SettingsFileLock(const std::string& settingsPath) : hold_(settingsLock()) {
    if (depth_++ > 0) return;
    problem_.clear();
    if (settingsPath.empty()) return;
    const std::string path = settingsPath + ".lock";
    const int fd = os::openPrivateFile(path.c_str(), os::PrivateOpen::append);
    if (fd < 0) {
      problem_ = "cannot lock " + path + " (" + std::strerror(-fd) + ")";
      return;
    }
    int r;
    do r = ::flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      problem_ = "cannot lock " + path + " (" + std::strerror(errno) + ")";
      ::close(fd);
      return;
    }
    fd_ = fd;
  }
  ~SettingsFileLock() {
    if (--depth_ > 0) return;
    if (fd_ >= 0) ::close(fd_);  // releases the flock
    fd_ = -1;
  }
  SettingsFileLock(const SettingsFileLock&) = delete;
  SettingsFileLock& operator=(const SettingsFileLock&) = delete;

  // Why the lock could not be taken; empty when it is held.
  const std::string& problem() const { return problem_; }

 private:
  std::lock_guard<std::recursive_mutex> hold_;
  // Guarded by the recursive mutex.
  static inline int depth_ = 0;
  static inline int fd_ = -1;
  static inline std::string problem_;
};

// Each problem is said once per run, not at every load.
void sayOnce(const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> lock(mu);
  if (said.insert(line).second) logLine("error", line);
}

KnownSystem readKnownSystem(const nlohmann::json& e) {
  KnownSystem k;
  k.systemId = jf::text(e, "systemId");
  k.systemName = jf::text(e, "systemName");
  k.site = jf::text(e, "site");
  k.port = jf::integer(e, "port", 8443);
  k.host = canonicalHost(parseHostPort(jf::text(e, "host"), k.port));
  k.signPubKey = jf::text(e, "signPubKey");
  k.certSha256 = jf::text(e, "certSha256");
  k.lastSeenMs = jf::integer64(e, "lastSeenMs", 0);
  return k;
}

nlohmann::json knownSystemJson(const KnownSystem& k) {
  return {{"systemId", k.systemId}, {"systemName", k.systemName}, {"site", k.site},
          {"host", canonicalHost(k.host)}, {"port", k.port},     {"signPubKey", k.signPubKey},
          {"certSha256", k.certSha256}, {"lastSeenMs", k.lastSeenMs}};
}

ClientSettings settingsFrom(const nlohmann::json& doc) {
  ClientSettings s;
  s.controlPort = jf::integer(doc, "controlPort", 8443);
  s.lastHost = parseHostPort(jf::text(doc, "lastHost"), s.controlPort);
  s.autoRecoverMissing = jf::flag(doc, "autoRecoverMissing", true);
  s.autoRecoveryMatchMode = jf::text(doc, "autoRecoveryMatchMode", "strict");
  s.developerMode = jf::flag(doc, "developerMode", false);
  const auto list = doc.find("knownSystems");
  if (list != doc.end() && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      KnownSystem k = readKnownSystem(e);
      if (!k.systemId.empty()) s.knownSystems.push_back(std::move(k));
    }
  }
  const auto pins = doc.find("pinnedCertificates");
  if (pins != doc.end() && pins->is_array()) {
    for (const auto& e : *pins) {
      PinnedCertificate pin{canonicalHost(jf::text(e, "host")),
                            normalizeCertFingerprint(jf::text(e, "certSha256"))};
      // A damaged entry pins nothing, and the first entry of a host holds.
      const bool seen = std::any_of(s.pinnedCertificates.begin(), s.pinnedCertificates.end(),
                                    [&](const PinnedCertificate& p) { return p.host == pin.host; });
      if (!pin.host.empty() && !pin.certSha256.empty() && !seen)
        s.pinnedCertificates.push_back(std::move(pin));
    }
  }
  return s;
}

// `doc` with the members of `s` written over it; members it does not know stay.
nlohmann::json withSettings(nlohmann::json doc, const ClientSettings& s) {
  if (!doc.is_object()) doc = nlohmann::json::object();
  nlohmann::json systems = nlohmann::json::array();
  for (const auto& k : s.knownSystems) systems.push_back(knownSystemJson(k));
  nlohmann::json pins = nlohmann::json::array();
  for (const auto& p : s.pinnedCertificates)
    pins.push_back({{"host", canonicalHost(p.host)}, {"certSha256", p.certSha256}});
  doc["lastHost"] = s.lastHost;
  doc["controlPort"] = s.controlPort;
  doc["autoRecoverMissing"] = s.autoRecoverMissing;
  doc["autoRecoveryMatchMode"] = s.autoRecoveryMatchMode;
  doc["developerMode"] = s.developerMode;
  doc["knownSystems"] = std::move(systems);
  doc["pinnedCertificates"] = std::move(pins);
  return doc;
}

// The file read as it is: its document, and what keeps it from being read.
struct StoredSettings {
  std::string path;
  nlohmann::json doc;  // an object, or null for a missing or damaged file
  std::string problem;  // "<path> cannot be read: <what>", printable; empty when readable
};

StoredSettings readStoredSettings() {
  StoredSettings stored;
  stored.path = settingsFilePath();
  const JsonFileRead read = readJsonObjectFile(stored.path, stored.doc);
  if (read.state == JsonFileRead::State::damaged) {
    stored.problem = printableText(stored.path) + " cannot be read: " + printableText(read.problem);
    sayOnce("settings: " + stored.problem +
            " - it is left as it is, and nothing is saved to it until it is mended or moved away");
  }
  return stored;
}

SettingsWrite writeLocked(const StoredSettings& stored, const ClientSettings& s,
                          const SettingsFileLock& lock) {
  SettingsWrite result;
  if (stored.path.empty()) {
    result.problem = "no settings folder";
    return result;
  }
  if (!stored.problem.empty()) {
    result.problem = stored.problem;
    return result;
  }
  if (!lock.problem().empty()) {
    result.problem = "cannot save " + printableText(stored.path) + ": " + printableText(lock.problem());
    sayOnce("settings: " + result.problem);
    return result;
  }
  std::string failure;
  if (!writeJsonFileAtomic(stored.path, withSettings(stored.doc, s), failure)) {
    result.problem = "cannot save " + printableText(stored.path) + ": " + printableText(failure);
    sayOnce("settings: " + result.problem);
    return result;
  }
  result.saved = true;
  return result;
}

}  // namespace

std::string settingsFilePath() {
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/config.json";
}

ClientSettings loadClientSettings(std::string& problem) {
  const StoredSettings stored = readStoredSettings();
  problem = stored.problem;
  return stored.doc.is_object() ? settingsFrom(stored.doc) : ClientSettings{};
}

ClientSettings loadClientSettings() {
  std::string problem;
  return loadClientSettings(problem);
}

std::string settingsFileProblem() { return readStoredSettings().problem; }

SettingsWrite saveClientSettings(const ClientSettings& s) {
  const std::string path = settingsFilePath();
  SettingsFileLock lock(path);
  return writeLocked(readStoredSettings(), s, lock);
}

SettingsWrite updateClientSettings(const std::function<void(ClientSettings&)>& change) {
  const std::string path = settingsFilePath();
  SettingsFileLock lock(path);
  const StoredSettings stored = readStoredSettings();
  if (!stored.problem.empty() || stored.path.empty()) return writeLocked(stored, {}, lock);
  const ClientSettings before = stored.doc.is_object() ? settingsFrom(stored.doc) : ClientSettings{};
  ClientSettings s = before;
  change(s);
  // Nothing changed: nothing to write (a use of the first pin, a repeat).
  if (stored.doc.is_object() && withSettings(stored.doc, s) == withSettings(stored.doc, before)) {
    SettingsWrite unchanged;
    unchanged.saved = true;
    return unchanged;
  }
  return writeLocked(stored, s, lock);
}

bool findKnownSystem(const std::string& systemId, KnownSystem& out) {
  if (systemId.empty()) return false;
  for (const auto& k : loadClientSettings().knownSystems) {
    if (k.systemId == systemId) {
      out = k;
      return true;
    }
  }
  return false;
}

void rememberKnownSystem(const KnownSystem& entry) {
  if (entry.systemId.empty()) return;
  (void)updateClientSettings([&](ClientSettings& s) {
    KnownSystem copy = entry;
    auto& list = s.knownSystems;
    const auto old = std::find_if(list.begin(), list.end(),
                                  [&](const KnownSystem& k) { return k.systemId == entry.systemId; });
    if (old != list.end()) {
      if (copy.signPubKey.empty()) copy.signPubKey = old->signPubKey;
      if (copy.systemName.empty()) copy.systemName = old->systemName;
      list.erase(old);
    }
    list.insert(list.begin(), std::move(copy));
    if (list.size() > kMaxKnownSystems) list.resize(kMaxKnownSystems);
  });
}

}  // namespace halvit
