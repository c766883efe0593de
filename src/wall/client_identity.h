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

// The stored identity. A missing or damaged file, or an empty (or non-text)
// id or label, gives a whole new identity, which is saved (a failed save is
// not reported: the new identity is still returned).
ClientIdentity loadClientIdentity();
void saveClientIdentity(const ClientIdentity& identity);

// 36 characters, 8-4-4-4-12 lower-case hex digits, the third group led by 4.
std::string newClientId();
// An adjective, a noun and two hex digits, e.g. "Quiet Falcon 3E".
std::string randomClientLabel();

}  // namespace halvit
