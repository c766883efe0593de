/*
 * Renders a template with its values for the log and packs both as JSON for the page.
 */
#include "diagnostics/ui_text.h"

#include <utility>

namespace halvit {

namespace {

// Scans left to right. Inserted values are not scanned again, while a nested text is filled from
// its own vars.
std::string filled(const std::string& key, const nlohmann::json& vars) {
  std::string out;
  for (std::size_t at = 0; at < key.size();) {
    if (key[at] == '{') {
      const auto end = key.find('}', at);
      if (end != std::string::npos) {
        const auto value = vars.find(key.substr(at + 1, end - at - 1));
        if (value != vars.end()) {
          if (value->is_string()) out += value->get<std::string>();
          else if (value->is_object() && value->contains("key") && (*value)["key"].is_string())
            out += filled((*value)["key"].get<std::string>(), value->value("vars", nlohmann::json::object()));
          else out += value->dump();
          at = end + 1;
          continue;
        }
      }
    }
    // Reached also by a brace with no match, copied alone so the scan resumes right after it: in
    // "{a{b}" the name "a{b" is unknown, yet {b} is still filled.
    out += key[at++];
  }
  return out;
}

}  // namespace

UiText::UiText(std::string k, nlohmann::json v) : key(std::move(k)), vars(std::move(v)) {
  if (!vars.is_object()) vars = nlohmann::json::object();
}

UiText::UiText(const char* text) : key(text ? text : "") {}

nlohmann::json UiText::toJson() const {
  if (key.empty()) return nullptr;
  return {{"key", key}, {"vars", vars}};
}

std::string UiText::english() const { return filled(key, vars); }

void UiText::clear() {
  key.clear();
  vars = nlohmann::json::object();
}

}  // namespace halvit
