#pragma once
// Who this client is to a wall: a random id made once and a label shown on
// the wall, kept in "identity.json" in the application folder.
#include <string>

namespace halvit {

struct ClientIdentity {
  std::string clientId;
  std::string clientLabel;
};

// <appDataDir>/identity.json; empty when the application folder is unknown.
std::string identityFilePath();

// The stored identity. A missing file, or an empty id or label, gives a
// whole new identity, which is saved (a failed save is not reported: the new
// identity is still returned). A file that does not read (not JSON, not an
// object, an id or label that is not a text) is a kept file: never written
// over; the new identity is this run's, and is written only if the file is
// moved away (a mended file keeps the identity it holds).
ClientIdentity loadClientIdentity();
// Writes the label, and the id where the file holds no whole identity.
void saveClientIdentity(const ClientIdentity& identity);

// 36 characters, 8-4-4-4-12 lower-case hex digits, the third group led by 4.
std::string newClientId();
// An adjective, a noun and two hex digits, e.g. "Quiet Falcon 3E".
std::string randomClientLabel();

}  // namespace halvit
