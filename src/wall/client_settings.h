#pragma once
// The client's settings and the walls it has met, kept in "config.json" in
// the application folder. Nothing is cached: every load reads the file and
// every save replaces it whole, so a reader never sees half a file.
//
// Any thread may call any function. Every change of the file (save, remember,
// update) runs under a lock shared by every process of the user (an flock on
// "config.json.lock" beside the file, under a process-wide mutex), so two
// load-modify-save sequences never lose each other's change. A lock another
// process holds for more than a few seconds is said (which lock) and the
// change is not saved.
//
// A file that is there but cannot be read (not JSON, not an object, no
// permission, a symbolic link, a hard link, another user's, larger than any
// the program writes, UTF-16, a member written twice, a number out of
// range, nesting too deep) is never written over: loads give the defaults,
// every change is refused until the user mends or moves the file, and the
// program says so once with the path and what is wrong. So is a settings
// folder the program refuses (appDataDir): its file is there, unread. A
// UTF-8 byte order mark is read as the parser reads it, and kept.
//
// In a file that reads, every member is read, kept as written (members this
// version does not know, in the file and in list entries), or cannot be
// read: a member or list entry of the wrong form is said once (the file,
// the member, the host), kept as written through every save, and one that
// may pin a certificate holds its host (every host, when its host cannot be
// told) to no first contact until it is mended (settingsPinProblem). What
// is said of one kind of part (a list, a setting) is a few lines, the rest
// counted.
//
// Every host in the file (known walls, pinned certificates, lastHost) is
// read as an address is (readWallAddress): a scheme, a port, a path and one
// final dot do not make another host, and a host that is none is a part
// that cannot be read. Hosts of known walls and pinned certificates are
// held in one form (canonicalHost): entries of older versions are read in it. Fingerprints
// are read in the forms the usual tools print (colons, blanks, either case,
// openssl's "SHA256 Fingerprint=") and kept as 64 lower-case hex digits.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/ui_text.h"

namespace halvit {

// One wall address the client has met: the certificate kept for it, and the
// id and discovery key the wall there named (pinWallIdentity keeps one entry
// per address; an id may appear at several).
struct KnownSystem {
  std::string systemId;
  std::string systemName;
  std::string site;
  std::string host;  // host only; the port is beside it
  int port = 8443;
  std::string signPubKey;  // pinned Ed25519 identity key, standard base64 of 32 bytes
  std::string certSha256;  // pinned fingerprint of the wall's server certificate
  std::int64_t lastSeenMs = 0;
  bool operator==(const KnownSystem&) const = default;
};

// A wall's certificate pinned where no sign-in recorded the wall (the
// "stream" mode's first contact), kept so that a later run holds the host to it.
struct PinnedCertificate {
  std::string host;
  std::string certSha256;  // lower-case hex, 64 digits
  bool operator==(const PinnedCertificate&) const = default;
};

struct ClientSettings {
  // Every member is written; a file's members not named here are kept.
  std::string lastHost;  // host only: a port written with it moves to controlPort on load
  int controlPort = 8443;
  std::vector<KnownSystem> knownSystems;  // most recently recorded first
  std::vector<PinnedCertificate> pinnedCertificates;  // most recently used first, one per host
  bool autoRecoverMissing = true;
  std::string autoRecoveryMatchMode = "strict";
  bool developerMode = false;
  bool operator==(const ClientSettings&) const = default;
};

inline constexpr std::size_t kMaxKnownSystems = 32;
inline constexpr std::size_t kMaxPinnedCertificates = 32;

// <appDataDir>/config.json; empty when the application folder is unknown.
std::string settingsFilePath();

// What a change of the file came to.
struct SettingsWrite {
  bool saved = false;   // the file holds the change (or needed none)
  std::string problem;  // why not: the path and the reason, printable
  UiText reason;        // the same, as the page words it
  bool fileUnread = false;  // refused because the file cannot be read
  explicit operator bool() const { return saved; }
};

// The settings on disk; defaults for a missing or damaged file and for every
// member that is missing or of the wrong JSON type. A damaged file is said
// once (logged as an error, so the modes show it on standard error).
ClientSettings loadClientSettings();
// The same, with what keeps the file from being read: "<path> cannot be
// read: <what is wrong>" (printable); empty when it was read or is missing.
ClientSettings loadClientSettings(std::string& problem);
// Only the check: empty when the file reads or is missing.
std::string settingsFileProblem();
// The same, as the page words it (with the file's path); empty when it reads.
UiText settingsFileReason();
// Why a certificate of `host` must not be taken on first contact: the file
// cannot be read, or a part that may pin `host` (or a host it cannot tell)
// cannot ("<path>: pinnedCertificates[2] (host h) cannot be read: ...").
// Empty when nothing stands in the way.
std::string settingsPinProblem(const std::string& host);
// Asked while another process holds the settings lock: true ends the wait
// at once (the process is stopping), as a wait past its bound does; the
// change is then not saved.
void setSettingsLockStop(std::function<bool()> stopAsked);
// Replaces the settings in the file (members it does not know are kept).
// Refused while the file on disk cannot be read. A failed write keeps the
// old file and is logged once per distinct reason. A list of pins past
// kMaxPinnedCertificates loses the ones used least recently, said by host.
// Temporary files of saves that were killed are removed.
SettingsWrite saveClientSettings(const ClientSettings& settings);
// Loads, lets `change` modify and saves, all under the settings lock.
// Without a readable file `change` is not called; a change that changes
// nothing writes nothing.
SettingsWrite updateClientSettings(const std::function<void(ClientSettings&)>& change);

// Copies the stored entry with this id into `out`; false (out untouched) when
// there is none or the id is empty (then without reading the file).
bool findKnownSystem(const std::string& systemId, KnownSystem& out);
// Records a wall at the front of the list (at most kMaxKnownSystems kept).
// An entry already held keeps its signing key and name when the new one has
// none. Nothing happens for an empty systemId.
void rememberKnownSystem(const KnownSystem& entry);

}  // namespace halvit
