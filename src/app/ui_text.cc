/*
 * Pairs a text's key with its variables and writes both as JSON.
 */
#include "app/ui_text.h"

#include <utility>

namespace halvit {

UiText::UiText(std::string k, nlohmann::json v) : key(std::move(k)), vars(std::move(v)) {
  if (!vars.is_object()) vars = nlohmann::json::object();
}

// A null pointer gives an empty text, as `std::string` cannot take one.
UiText::UiText(const char* text) : key(text ? text : "") {}

nlohmann::json UiText::toJson() const {
  if (key.empty()) return nullptr;
  return {{"key", key}, {"vars", vars}};
}

void UiText::clear() {
  key.clear();
  vars = nlohmann::json::object();
}

}  // namespace halvit
