#pragma once
// A user-facing text in an event: an English template with {name}
// placeholders that the UI translates and fills in from `vars`. A value may
// itself be such a text ({"key", "vars"}): a reason the page words in its own
// language inside the sentence that gives it.
#include <string>

#include <nlohmann/json.hpp>

namespace halvit {

struct UiText {
  UiText() = default;
  UiText(std::string key, nlohmann::json vars);
  UiText(const char* text);  // NOLINT(google-explicit-constructor): texts read as UiTexts

  // {"key", "vars"}, or null while the key is empty.
  nlohmann::json toJson() const;
  // The English text, every value (and every text among them) filled in:
  // the line the log keeps.
  std::string english() const;
  void clear();
  bool empty() const { return key.empty(); }
  bool operator==(const UiText& other) const { return key == other.key && vars == other.vars; }

  std::string key;
  nlohmann::json vars = nlohmann::json::object();
};

}  // namespace halvit
