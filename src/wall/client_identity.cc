#include "wall/client_identity.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <random>

#include "diagnostics/app_data.h"
#include "diagnostics/json_file.h"
#include "diagnostics/log.h"
#include "diagnostics/printable_text.h"
#include "wall/json_fields.h"

namespace halvit {

std::string identityFilePath() {
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/identity.json";
}

namespace {

// Why the file there may not be replaced: it is there and was not read
// (another user's, a hard link, not JSON...); said once. Empty otherwise.
std::string unreadIdentity(const std::string& path, nlohmann::json& doc) {
  const JsonFileRead read = readJsonObjectFile(path, doc);
  if (read.state != JsonFileRead::State::damaged) return {};
  static std::once_flag said;
  std::call_once(said, [&] {
    logLine("error", "identity: " + printableText(path) + " cannot be read: " + printableText(read.problem) +
                         " - it is left as it is, and this run uses an identity of its own until it is mended or "
                         "moved away");
  });
  return read.problem;
}

}  // namespace

ClientIdentity loadClientIdentity() {
  const std::string path = identityFilePath();
  nlohmann::json doc;
  const bool unread = !path.empty() && !unreadIdentity(path, doc).empty();
  if (doc.is_object()) {
    ClientIdentity id{json_fields::text(doc, "clientId"), json_fields::text(doc, "clientLabel")};
    if (!id.clientId.empty() && !id.clientLabel.empty()) return id;
  }
  ClientIdentity fresh{newClientId(), randomClientLabel()};
  if (!unread) saveClientIdentity(fresh);
  return fresh;
}

void saveClientIdentity(const ClientIdentity& identity) {
  const std::string path = identityFilePath();
  nlohmann::json doc;
  if (path.empty() || !unreadIdentity(path, doc).empty()) return;
  writeJsonFileAtomic(path, {{"clientId", identity.clientId}, {"clientLabel", identity.clientLabel}});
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
