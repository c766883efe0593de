#include "wall/client_identity.h"

#include <nlohmann/json.hpp>

#include <random>

#include "diagnostics/app_data.h"
#include "diagnostics/json_file.h"
#include "wall/json_fields.h"

namespace halvit {

std::string identityFilePath() {
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/identity.json";
}

ClientIdentity loadClientIdentity() {
  nlohmann::json doc;
  if (readJsonFile(identityFilePath(), doc)) {
    ClientIdentity id{json_fields::text(doc, "clientId"), json_fields::text(doc, "clientLabel")};
    if (!id.clientId.empty() && !id.clientLabel.empty()) return id;
  }
  ClientIdentity fresh{newClientId(), randomClientLabel()};
  saveClientIdentity(fresh);
  return fresh;
}

void saveClientIdentity(const ClientIdentity& identity) {
  writeJsonFileAtomic(identityFilePath(),
                      {{"clientId", identity.clientId}, {"clientLabel", identity.clientLabel}});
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
