#pragma once
// A user-facing text in an event: an English template with {name}
// placeholders that the UI translates and fills in from `vars`.
#include <string>

#include <nlohmann/json.hpp>

namespace halvit {

struct UiText {
  UiText() = default;
  UiText(std::string key, nlohmann::json vars);
  UiText(const char* text);  // NOLINT(google-explicit-constructor): texts read as UiTexts

  // {"key", "vars"}, or null while the key is empty.
  nlohmann::json toJson() const;
  void clear();
  bool empty() const { return key.empty(); }

  std::string key;
  nlohmann::json vars = nlohmann::json::object();
};

}  // namespace halvit
