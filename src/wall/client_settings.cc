#include "wall/client_settings.h"

#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "diagnostics/app_data.h"
#include "diagnostics/atomic_file.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/json_file.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "diagnostics/system_error_text.h"
#include "os/kept_files.h"
#include "wall/host_key.h"
#include "wall/host_port.h"
#include "wall/json_fields.h"

namespace halvit {
namespace {

namespace jf = json_fields;
using Clock = std::chrono::steady_clock;

// Another process holds the settings lock for one save at a time: a wait
// longer than this is a process that hangs (or a lock held by hand).
constexpr auto kLockWait = std::chrono::seconds(5);

std::mutex& stopMutex() {
  static std::mutex mu;
  return mu;
}
std::function<bool()>& stopAsked() {
  static std::function<bool()> asked;  // guarded by stopMutex()
  return asked;
}

bool stopRequested() {
  std::lock_guard<std::mutex> lock(stopMutex());
  return stopAsked() && stopAsked()();
}

// Recursive: an update's change may save or remember on the same thread.
std::recursive_mutex& settingsLock() {
  static std::recursive_mutex mu;
  return mu;
}

// The process-wide mutex, and for the outermost holder an exclusive flock
// on the lock file beside the settings: other processes of the user wait,
// for kLockWait at most, and not past a stop.
// The lock file stays (removing it would let two processes lock two files).
class SettingsFileLock {
 public:
  explicit SettingsFileLock(const std::string& settingsPath) : hold_(settingsLock()) {
    if (depth_++ > 0) return;
    problem_.clear();
    reason_.clear();
    if (settingsPath.empty()) return;
    const std::string path = settingsPath + ".lock";
    const nlohmann::json shownPath = printableText(path);
    const auto cannotLock = [&](int error) {
      problem_ = "cannot lock " + path + " (" + std::strerror(error) + ")";
      reason_ = UiText(pageText("{path} cannot be locked: {error}"),
                       {{"path", shownPath}, {"error", systemErrorText(error).toJson()}});
    };
    const int fd = os::openKeptFile(path, os::PrivateOpen::append);
    if (fd < 0) {
      cannotLock(-fd);
      return;
    }
    const auto deadline = Clock::now() + kLockWait;
    for (bool said = false;; said = true) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        cannotLock(errno);
        break;
      }
      if (!said)
        logLine("warn", "settings: waiting for the lock " + printableText(path) +
                            ", which another process holds (a few seconds at most)");
      if (stopRequested()) {
        problem_ = "the wait for the lock " + path + ", held by another process, was ended by the stop";
        reason_ = UiText(pageText("the wait for the lock {path} was ended by the program stopping"),
                         {{"path", shownPath}});
        break;
      }
      if (Clock::now() >= deadline) {
        const std::string seconds =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count());
        problem_ = "the lock " + path + " is held by another process (waited " + seconds + " s)";
        reason_ = UiText(pageText("another program holds the lock {path} (waited {seconds} s)"),
                         {{"path", shownPath}, {"seconds", seconds}});
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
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
  const UiText& reason() const { return reason_; }

 private:
  std::lock_guard<std::recursive_mutex> hold_;
  // Guarded by the recursive mutex.
  static inline int depth_ = 0;
  static inline int fd_ = -1;
  static inline std::string problem_;
  static inline UiText reason_;
};

// Each problem is said once per run, not at every load.
void sayOnce(const std::string& level, const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> lock(mu);
  if (said.insert(line).second) logLine(level.c_str(), line);
}
void sayOnce(const std::string& line) { sayOnce("error", line); }

// A member as written in the file.
struct RawMember {
  std::string key;        // decoded
  std::string keyText;    // as written
  std::string valueText;  // as written
};

// A part of the file this version cannot read. It is kept as written;
// one that may pin a certificate holds its host (every host, when its host
// cannot be told) to no first contact.
struct Unreadable {
  std::string member;  // "pinnedCertificates[2]", "controlPort"
  std::string host;    // canonical; empty when none can be told
  bool pin = false;
  std::string why;
};

// The file read as it is: the settings it holds, and what a save must keep.
struct StoredSettings {
  std::string path;
  std::string problem;  // "<path> cannot be read: <what>", printable; empty when readable
  UiText reason;        // the same, as the page words it
  bool present = false;  // an object was read
  std::string mark;      // the byte order mark the file begins with, written back by a save
  ClientSettings settings;
  std::vector<Unreadable> unreadable;
  std::vector<RawMember> members;        // every top-level member, in the file's order
  std::set<std::string> keptScalars;     // own members kept as written (unreadable)
  bool systemsKept = false, pinsKept = false;  // a list member kept whole (not a list)
  std::vector<std::string> keptSystems, keptPins;  // unreadable entries as written
  // For each kept pin entry that is a second pin of a host: that host, else empty.
  std::vector<std::string> keptPinSecondOf;
  // By the entry's address and id (systemExtrasKey): members we do not know.
  std::map<std::string, std::vector<RawMember>> systemExtras;
  std::map<std::string, std::vector<RawMember>> pinExtras;     // by host
};

std::vector<RawMember> rawMembers(std::string_view objectText) {
  std::vector<RawMember> out;
  for (const auto& m : jsonObjectMembers(objectText))
    out.push_back({m.key, std::string(m.keyText), std::string(m.valueText)});
  return out;
}

bool isWholeNumber(const nlohmann::json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// What is wrong with a member of an entry that should be of `kind`; empty when it is right.
std::string typeProblem(const nlohmann::json& entry, const char* key, const char* kind) {
  const auto it = entry.find(key);
  if (it == entry.end()) return {};
  const std::string k = kind;
  const bool right = k == "text" ? it->is_string() : k == "port" ? isWholeNumber(*it) && jf::integer(entry, key, 0) >= 1 && jf::integer(entry, key, 0) <= 65535
                   : k == "time" ? isWholeNumber(*it) && jf::integer64(entry, key, -1) >= 0
                                 : false;
  if (right) return {};
  if (k == "port") return std::string(key) + " is not a port (1 to 65535)";
  if (k == "time") return std::string(key) + " is not a whole number of milliseconds";
  return std::string(key) + " is not a text";
}

// An entry is one wall address's; an earlier version keyed entries by the
// id a wall names, so one address may still have several, the first its own.
std::string systemExtrasKey(const std::string& host, int port, const std::string& systemId) {
  return canonicalHost(host) + ":" + std::to_string(port) + "\n" + systemId;
}

void readKnownSystems(const nlohmann::json& list, std::string_view text, StoredSettings& stored) {
  static const std::set<std::string> kOwn = {"systemId", "systemName", "site", "host", "port",
                                             "signPubKey", "certSha256", "lastSeenMs"};
  const auto elements = jsonArrayElements(text);
  std::unordered_set<std::string> entries;
  for (std::size_t i = 0; i < list.size() && i < elements.size(); ++i) {
    const nlohmann::json& e = list[i];
    Unreadable bad{"knownSystems[" + std::to_string(i) + "]", {}, true, {}};
    if (!e.is_object()) {
      bad.why = "it is not an object";
    } else {
      int port = 8443;
      if (typeProblem(e, "port", "port").empty()) port = jf::integer(e, "port", 8443);
      std::string hostProblem;
      // A wall recorded without an address ("host": "") pins nothing.
      if (const auto h = e.find("host"); h != e.end() && h->is_string() && !h->get<std::string>().empty()) {
        const WallAddress address = readWallAddress(h->get<std::string>(), port, AddressText::hostMember);
        bad.host = address.key;
        if (!address.problem.empty()) hostProblem = "host is not a host name or address: " + address.problem;
      }
      for (const char* key : {"systemId", "systemName", "site", "host", "signPubKey", "certSha256"})
        if (bad.why.empty()) bad.why = typeProblem(e, key, "text");
      if (bad.why.empty()) bad.why = hostProblem;
      if (bad.why.empty()) bad.why = typeProblem(e, "port", "port");
      if (bad.why.empty()) bad.why = typeProblem(e, "lastSeenMs", "time");
      if (bad.why.empty() && jf::text(e, "systemId").empty()) bad.why = "it has no systemId";
      const std::string cert = jf::text(e, "certSha256");
      if (bad.why.empty() && !cert.empty() && normalizeCertFingerprint(cert).empty())
        bad.why = "certSha256 is not a SHA-256 fingerprint (64 hex digits)";
      if (bad.why.empty() && !entries.insert(systemExtrasKey(bad.host, port, jf::text(e, "systemId"))).second)
        bad.why = "it is a second entry for the wall";
      if (bad.why.empty()) {
        KnownSystem k;
        k.systemId = jf::text(e, "systemId");
        k.systemName = jf::text(e, "systemName");
        k.site = jf::text(e, "site");
        k.port = port;
        k.host = bad.host;
        k.signPubKey = jf::text(e, "signPubKey");
        k.certSha256 = normalizeCertFingerprint(cert);
        k.lastSeenMs = jf::integer64(e, "lastSeenMs", 0);
        auto& extras = stored.systemExtras[systemExtrasKey(k.host, k.port, k.systemId)];
        for (auto& m : rawMembers(elements[i]))
          if (!kOwn.count(m.key)) extras.push_back(std::move(m));
        stored.settings.knownSystems.push_back(std::move(k));
        continue;
      }
    }
    stored.keptSystems.emplace_back(elements[i]);
    stored.unreadable.push_back(std::move(bad));
  }
}

void readPins(const nlohmann::json& list, std::string_view text, StoredSettings& stored) {
  const auto elements = jsonArrayElements(text);
  std::unordered_set<std::string> hosts;
  for (std::size_t i = 0; i < list.size() && i < elements.size(); ++i) {
    const nlohmann::json& e = list[i];
    Unreadable bad{"pinnedCertificates[" + std::to_string(i) + "]", {}, true, {}};
    if (!e.is_object()) {
      bad.why = "it is not an object";
    } else {
      const auto h = e.find("host");
      std::string hostProblem = "it names no host";
      if (h != e.end() && h->is_string() && !h->get<std::string>().empty()) {
        // Written as an address ("wss://wall.lan:8443/"): the pin is its host's, at every port.
        int port = 0;
        const WallAddress address = readWallAddress(h->get<std::string>(), port, AddressText::hostMember);
        bad.host = address.key;
        hostProblem = address.problem.empty() ? std::string() : "host is not a host name or address: " + address.problem;
      }
      const auto c = e.find("certSha256");
      if (!hostProblem.empty())
        bad.why = hostProblem;
      else if (c == e.end() || !c->is_string() || normalizeCertFingerprint(c->get<std::string>()).empty())
        bad.why = "certSha256 is not a SHA-256 fingerprint (64 hex digits)";
      else if (!hosts.insert(bad.host).second)
        bad.why = "it is a second pin for the host";
      if (bad.why.empty()) {
        auto& extras = stored.pinExtras[bad.host];
        for (auto& m : rawMembers(elements[i]))
          if (m.key != "host" && m.key != "certSha256") extras.push_back(std::move(m));
        stored.settings.pinnedCertificates.push_back({bad.host, normalizeCertFingerprint(c->get<std::string>())});
        continue;
      }
    }
    stored.keptPins.emplace_back(elements[i]);
    stored.keptPinSecondOf.push_back(bad.why == "it is a second pin for the host" ? bad.host : std::string());
    stored.unreadable.push_back(std::move(bad));
  }
}

// Every member of the file: read, kept as written (members this version
// does not know), or unreadable (kept as written too, and said).
void classify(const nlohmann::json& doc, const std::string& text, StoredSettings& stored) {
  ClientSettings& s = stored.settings;
  stored.members = rawMembers(text);
  std::string lastHost;
  int lastPort = 0;  // a port written with lastHost moves to controlPort
  for (const RawMember& m : stored.members) {
    const auto found = doc.find(m.key);
    if (found == doc.end()) continue;  // kept as written
    const nlohmann::json& v = *found;
    std::string why;
    if (m.key == "lastHost") {
      if (!v.is_string()) why = "it is not a text";
      else if (v.get<std::string>().empty()) lastHost.clear();
      else if (const WallAddress address = readWallAddress(v.get<std::string>(), lastPort, AddressText::hostMember);
               address.problem.empty())
        lastHost = address.host;
      else why = "it is not a host name or address: " + address.problem;
    } else if (m.key == "autoRecoveryMatchMode") {
      if (v.is_string()) s.autoRecoveryMatchMode = v.get<std::string>();
      else why = "it is not a text";
    } else if (m.key == "controlPort") {
      const int port = jf::integer(doc, "controlPort", -1);
      if (isWholeNumber(v) && port >= 1 && port <= 65535) s.controlPort = port;
      else why = "it is not a port (1 to 65535)";
    } else if (m.key == "autoRecoverMissing" || m.key == "developerMode") {
      if (v.is_boolean()) (m.key == "developerMode" ? s.developerMode : s.autoRecoverMissing) = v.get<bool>();
      else why = "it is not true or false";
    } else if (m.key == "knownSystems" || m.key == "pinnedCertificates") {
      const bool systems = m.key == "knownSystems";
      if (v.is_array() && jsonArrayElements(m.valueText).size() == v.size()) {
        systems ? readKnownSystems(v, m.valueText, stored) : readPins(v, m.valueText, stored);
        continue;
      }
      (systems ? stored.systemsKept : stored.pinsKept) = true;
      stored.unreadable.push_back({m.key, {}, true, "it is not a list"});
      continue;
    } else {
      continue;  // not ours: kept as written
    }
    if (!why.empty()) {
      stored.keptScalars.insert(m.key);
      stored.unreadable.push_back({m.key, {}, false, why});
    }
  }
  s.lastHost = lastHost;
  if (!lastHost.empty() && lastPort != 0) s.controlPort = lastPort;
}

std::string unreadableText(const std::string& path, const Unreadable& u) {
  return printableText(path) + ": " + u.member + (u.host.empty() ? "" : " (host " + printableText(u.host) + ")") +
         " cannot be read: " + u.why;
}

// What one file says about its parts: this many lines per kind of part
// (a list, a setting), the rest counted in one more, so a list of thousands
// of bad entries costs a few lines.
constexpr std::size_t kLinesPerKind = 3;

// The hosts a line names: this many, the rest counted.
constexpr std::size_t kHostsNamed = 8;

std::string namedHosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (std::size_t i = 0; i < hosts.size() && i < kHostsNamed; ++i)
    out += (i ? ", " : "") + printableText(hosts[i]);
  if (hosts.size() > kHostsNamed) out += " and " + std::to_string(hosts.size() - kHostsNamed) + " more";
  return out;
}

void sayUnreadable(const StoredSettings& stored) {
  std::map<std::string, std::vector<const Unreadable*>> byKind;  // "pinnedCertificates", "controlPort"...
  for (const Unreadable& u : stored.unreadable) byKind[u.member.substr(0, u.member.find('['))].push_back(&u);
  for (const auto& [kind, parts] : byKind) {
    for (std::size_t i = 0; i < parts.size() && i < kLinesPerKind; ++i) {
      const Unreadable& u = *parts[i];
      std::string after = " - it is kept as written";
      if (!u.pin) after += ", and the default is used until it is mended";
      else if (u.host.empty()) after += ", and no certificate is trusted on first contact until it is mended";
      else after += ", and " + printableText(u.host) + " trusts no certificate on first contact until it is mended";
      sayOnce("settings: " + unreadableText(stored.path, u) + after);
    }
    if (parts.size() <= kLinesPerKind) continue;
    bool everyHost = false;
    std::vector<std::string> hosts;
    std::unordered_set<std::string> seen;
    for (std::size_t i = kLinesPerKind; i < parts.size(); ++i) {
      if (!parts[i]->pin) continue;
      if (parts[i]->host.empty()) everyHost = true;
      else if (seen.insert(parts[i]->host).second) hosts.push_back(parts[i]->host);
    }
    std::string held;
    if (everyHost) held = ", and no certificate is trusted on first contact until they are mended";
    else if (!hosts.empty())
      held = ", and " + std::to_string(hosts.size()) + " host(s) trust no certificate on first contact until they are mended (" +
             namedHosts(hosts) + ")";
    sayOnce("settings: " + printableText(stored.path) + ": " + std::to_string(parts.size() - kLinesPerKind) +
            " more part(s) of " + kind + " cannot be read - they are kept as written" + held);
  }
}

StoredSettings readStoredSettings() {
  StoredSettings stored;
  stored.path = settingsFilePath();
  if (stored.path.empty()) {
    // A folder refused (a link others can change, another user's): its
    // settings are there, unread, and hold every host as a damaged file does.
    if (const std::string why = appDataDirProblem(); !why.empty()) {
      stored.problem = printableText(why);
      stored.reason = appDataDirReason();
    }
    return stored;
  }
  nlohmann::json doc;
  const JsonFileRead read = readJsonObjectFile(stored.path, doc);
  if (read.state == JsonFileRead::State::damaged) {
    stored.problem = printableText(stored.path) + " cannot be read: " + printableText(read.problem);
    stored.reason = read.reason;
    sayOnce("settings: " + stored.problem +
            " - it is left as it is, and nothing is saved to it until it is mended or moved away");
    return stored;
  }
  if (read.state != JsonFileRead::State::object) return stored;
  stored.present = true;
  stored.mark = read.mark;
  classify(doc, read.text, stored);
  sayUnreadable(stored);
  return stored;
}

std::string jsonText(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict); }

std::string pad(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// An object whose members are already written, keys in order.
std::string objectText(const std::map<std::string, std::pair<std::string, std::string>>& members, int indent) {
  if (members.empty()) return "{}";
  std::string out = "{";
  for (const auto& [key, m] : members) {
    out += (out.size() > 1 ? ",\n" : "\n") + pad(indent + 2) + m.first + ": " + m.second;
  }
  return out + "\n" + pad(indent) + "}";
}

std::string arrayText(const std::vector<std::string>& elements, int indent) {
  if (elements.empty()) return "[]";
  std::string out = "[";
  for (const auto& e : elements) out += (out.size() > 1 ? ",\n" : "\n") + pad(indent + 2) + e;
  return out + "\n" + pad(indent) + "]";
}

using Members = std::map<std::string, std::pair<std::string, std::string>>;

void put(Members& members, const std::string& key, const nlohmann::json& value) {
  members[key] = {jsonText(key), jsonText(value)};
}

void putExtras(Members& members, const std::vector<RawMember>* extras) {
  if (!extras) return;
  for (const RawMember& m : *extras) members.emplace(m.key, std::make_pair(m.keyText, m.valueText));
}

template <typename Map>
const std::vector<RawMember>* extrasOf(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The file's text with `s` written over what `stored` read: what this
// version does not read stays as written, so a save never multiplies what it
// keeps. Throws nlohmann's exception for text that is not UTF-8; false, with
// `problem` and `reason`, for a list that is kept as written and cannot take
// `s`'s entries.
bool settingsText(const StoredSettings& stored, const ClientSettings& s, std::string& out, std::string& problem,
                  UiText& reason) {
  Members top;
  for (const RawMember& m : stored.members) top[m.key] = {m.keyText, m.valueText};
  const ClientSettings& was = stored.settings;
  const auto scalar = [&](const char* key, const nlohmann::json& value, bool unchanged) {
    if (unchanged && stored.keptScalars.count(key)) return;
    put(top, key, value);
  };
  scalar("lastHost", s.lastHost, s.lastHost == was.lastHost);
  scalar("controlPort", s.controlPort, s.controlPort == was.controlPort);
  scalar("autoRecoverMissing", s.autoRecoverMissing, s.autoRecoverMissing == was.autoRecoverMissing);
  scalar("autoRecoveryMatchMode", s.autoRecoveryMatchMode, s.autoRecoveryMatchMode == was.autoRecoveryMatchMode);
  scalar("developerMode", s.developerMode, s.developerMode == was.developerMode);

  for (const auto& [kept, member, wanted] : {std::tuple{stored.systemsKept, "knownSystems", !s.knownSystems.empty()},
                                              std::tuple{stored.pinsKept, "pinnedCertificates", !s.pinnedCertificates.empty()}}) {
    if (!kept || !wanted) continue;
    problem = std::string(member) + " in " + printableText(stored.path) +
              " cannot be read and is kept as written until it is mended";
    reason = UiText(pageText("{member} in {path} cannot be read and is kept as written until it is mended"),
                    {{"member", member}, {"path", printableText(stored.path)}});
    return false;
  }
  if (!stored.systemsKept) {
    std::vector<std::string> systems;
    for (const KnownSystem& k : s.knownSystems) {
      Members e;
      put(e, "systemId", k.systemId);
      put(e, "systemName", k.systemName);
      put(e, "site", k.site);
      put(e, "host", canonicalHost(k.host));
      put(e, "port", k.port);
      put(e, "signPubKey", k.signPubKey);
      const std::string cert = normalizeCertFingerprint(k.certSha256);
      put(e, "certSha256", cert.empty() ? k.certSha256 : cert);
      put(e, "lastSeenMs", k.lastSeenMs);
      putExtras(e, extrasOf(stored.systemExtras, systemExtrasKey(k.host, k.port, k.systemId)));
      systems.push_back(objectText(e, 4));
    }
    systems.insert(systems.end(), stored.keptSystems.begin(), stored.keptSystems.end());
    top["knownSystems"] = {jsonText("knownSystems"), arrayText(systems, 2)};
  }
  if (!stored.pinsKept) {
    std::vector<std::string> pins;
    for (const PinnedCertificate& p : s.pinnedCertificates) {
      Members e;
      const std::string host = canonicalHost(p.host);
      put(e, "host", host);
      put(e, "certSha256", p.certSha256);
      putExtras(e, extrasOf(stored.pinExtras, host));
      pins.push_back(objectText(e, 4));
    }
    // A second pin of a host goes with the host's pin: kept alone, it would
    // read as the host's pin at the next load.
    std::unordered_set<std::string> pinned;
    for (const PinnedCertificate& p : s.pinnedCertificates) pinned.insert(canonicalHost(p.host));
    for (std::size_t i = 0; i < stored.keptPins.size(); ++i) {
      const std::string& secondOf = stored.keptPinSecondOf[i];
      if (secondOf.empty() || pinned.count(secondOf)) pins.push_back(stored.keptPins[i]);
    }
    top["pinnedCertificates"] = {jsonText("pinnedCertificates"), arrayText(pins, 2)};
  }
  out = stored.mark + objectText(top, 0) + "\n";
  return true;
}

std::string noFolderProblem() {
  if (const std::string why = appDataDirProblem(); !why.empty()) return printableText(why);
  if (const std::string why = appDataDirUnmade(); !why.empty()) return printableText(why);
  return "no settings folder";
}

SettingsWrite writeLocked(const StoredSettings& stored, const ClientSettings& wanted,
                          const SettingsFileLock& lock) {
  SettingsWrite result;
  const auto refused = [&](std::string problem, UiText reason) {
    result.problem = std::move(problem);
    result.reason = std::move(reason);
    return result;
  };
  if (stored.path.empty()) {
    UiText folder = appDataDirReason();
    if (folder.empty()) folder = appDataDirUnmadeReason();
    return refused(noFolderProblem(), folder.empty() ? UiText(pageText("there is no folder for the settings")) : folder);
  }
  if (!stored.problem.empty()) {
    result.fileUnread = true;
    return refused(stored.problem, stored.reason);
  }
  if (!lock.problem().empty()) {
    sayOnce("settings: cannot save " + printableText(stored.path) + ": " + printableText(lock.problem()));
    return refused("cannot save " + printableText(stored.path) + ": " + printableText(lock.problem()), lock.reason());
  }
  // A list made by hand past the limit is brought to it, the pins used
  // least recently (last) going.
  ClientSettings s = wanted;
  std::vector<std::string> dropped;
  while (s.pinnedCertificates.size() > kMaxPinnedCertificates) {
    dropped.push_back(s.pinnedCertificates.back().host);
    s.pinnedCertificates.pop_back();
  }
  std::string text, failure;
  UiText reason;
  try {
    if (!settingsText(stored, s, text, failure, reason)) {
      sayOnce("settings: cannot save " + printableText(stored.path) + ": " + failure);
      return refused("cannot save " + printableText(stored.path) + ": " + failure, reason);
    }
  } catch (const nlohmann::json::exception&) {
    failure = "a value is not valid UTF-8";
    reason = pageText("a value is not valid UTF-8");
  }
  // Under the lock no save of another process is under way: every
  // temporary file of the settings is one a killed save left.
  os::removeLeftoverTemporaries(stored.path);
  if (failure.empty()) {
    AtomicWriteFailure write;
    if (!writeFileAtomic(stored.path, text, write)) {
      failure = write.text;
      reason = UiText(pageText("{path} cannot be written: {error}"),
                      {{"path", printableText(write.file)}, {"error", systemErrorText(write.error).toJson()}});
    }
  }
  if (!failure.empty()) {
    sayOnce("settings: cannot save " + printableText(stored.path) + ": " + printableText(failure));
    return refused("cannot save " + printableText(stored.path) + ": " + printableText(failure), reason);
  }
  if (!dropped.empty()) {
    const std::string hosts = namedHosts(std::vector<std::string>(dropped.rbegin(), dropped.rend()));
    logLine("warn", "settings: the list of kept certificate pins held " +
                        std::to_string(s.pinnedCertificates.size() + dropped.size()) + ", more than " +
                        std::to_string(kMaxPinnedCertificates) + ": the pins used least recently were dropped (" +
                        hosts + "); their next certificates will be taken as first contacts");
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
  StoredSettings stored = readStoredSettings();
  problem = stored.problem;
  return std::move(stored.settings);
}

ClientSettings loadClientSettings() {
  std::string problem;
  return loadClientSettings(problem);
}

std::string settingsFileProblem() { return readStoredSettings().problem; }

UiText settingsFileReason() { return readStoredSettings().reason; }

std::string settingsPinProblem(const std::string& host) {
  const StoredSettings stored = readStoredSettings();
  if (!stored.problem.empty()) return stored.problem;
  const std::string key = canonicalHost(host);
  for (const Unreadable& u : stored.unreadable)
    if (u.pin && (u.host.empty() || u.host == key)) return unreadableText(stored.path, u);
  return {};
}

void setSettingsLockStop(std::function<bool()> stopAsked_) {
  std::lock_guard<std::mutex> lock(stopMutex());
  stopAsked() = std::move(stopAsked_);
}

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
  ClientSettings s = stored.settings;
  change(s);
  // Nothing changed: nothing to write (a use of the first pin, a repeat).
  if (stored.present && s == stored.settings) {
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
