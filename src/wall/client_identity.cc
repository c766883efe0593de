#include "wall/client_identity.h"

#include <nlohmann/json.hpp>

#include <random>

#include "diagnostics/app_data.h"
#include "diagnostics/kept_file.h"
#include "wall/json_fields.h"

namespace halvit {
namespace {

// A member of another kind would be lost by writing a new identity over it.
KeptJsonProblem identityProblem(const nlohmann::json& doc) {
  for (const char* key : {"clientId", "clientLabel"})
    if (const auto it = doc.find(key); it != doc.end() && !isJsonKind(*it, JsonKind::text))
      return notOfKind(key, JsonKind::text);
  return {};
}

// Writes `identity` into the file's object, its other members kept: the
// label, and the id only where the file holds no whole identity (an id is
// never changed under a wall that knows it). With `onlyWhenNone`, nothing
// over a whole identity.
bool putIdentity(nlohmann::json& doc, const ClientIdentity& identity, bool onlyWhenNone) {
  const bool whole = !json_fields::text(doc, "clientId").empty() && !json_fields::text(doc, "clientLabel").empty();
  if (onlyWhenNone && whole) return false;
  if (!whole) doc["clientId"] = identity.clientId;
  doc["clientLabel"] = identity.clientLabel;
  return true;
}

}  // namespace

std::string identityFilePath() {
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/identity.json";
}

ClientIdentity loadClientIdentity() {
  const std::string path = identityFilePath();
  const KeptJsonFile file = readKeptJsonFile(path, identityProblem);
  ClientIdentity id{json_fields::text(file.doc, "clientId"), json_fields::text(file.doc, "clientLabel")};
  if (!id.clientId.empty() && !id.clientLabel.empty()) return id;
  // Made for this run; over a file that does not read it waits, and a file
  // mended meanwhile keeps the identity it holds.
  ClientIdentity fresh{newClientId(), randomClientLabel()};
  updateKeptJsonFile(
      path, "identity", [fresh](nlohmann::json& doc) { return putIdentity(doc, fresh, true); },
      identityProblem);
  return fresh;
}

void saveClientIdentity(const ClientIdentity& identity) {
  updateKeptJsonFile(
      identityFilePath(), "identity",
      [identity](nlohmann::json& doc) { return putIdentity(doc, identity, false); }, identityProblem);
}

std::string newClientId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device source;
  std::mt19937_64 gen(static_cast<std::uint32_t>(source()));
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kHex[gen() & 15];
    return s;
  };
  std::string id = digits(8) + "-" + digits(4) + "-4";
  id += digits(3) + "-" + digits(4) + "-" + digits(12);
  return id;
}

std::string randomClientLabel() {
  static constexpr const char* kAdjectives[12] = {"Calm",  "Bright", "Swift",  "Quiet",
                                                  "Bold",  "Clever", "Warm",   "Cool",
                                                  "Lucky", "Brave",  "Keen",   "Merry"};
  static constexpr const char* kNouns[12] = {"Otter", "Falcon", "Maple",  "River",
                                             "Comet", "Cedar",  "Harbor", "Meadow",
                                             "Summit", "Willow", "Ember", "Lark"};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::random_device source;
  std::mt19937 gen(source());
  std::string digits;
  digits += kHex[gen() & 15];
  digits += kHex[gen() & 15];
  const char* noun = kNouns[gen() % 12];
  const char* adjective = kAdjectives[gen() % 12];
  return std::string(adjective) + " " + noun + " " + digits;
}

}  // namespace halvit
