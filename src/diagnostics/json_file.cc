#include "diagnostics/json_file.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "diagnostics/atomic_file.h"

namespace halvit {

bool readJsonFile(const std::string& path, nlohmann::json& out) {
  if (path.empty()) return false;
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return false;
  out = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  return out.is_object();
}

bool writeJsonFileAtomic(const std::string& path, const nlohmann::json& value) {
  if (path.empty()) return false;
  std::string text;
  try {
    text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return false;  // invalid UTF-8 in a string value
  }
  return writeFileAtomic(path, text);
}

}  // namespace halvit
