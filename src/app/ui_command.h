#pragma once
// One message the page posts: a JSON object that names its command in "cmd"
// and, when it replaces a running source, that source in "replaceStreamId".
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvit {

struct UiCommand {
  nlohmann::json message;  // an object
  std::string cmd;         // "" when absent or not text
  std::string replaceStreamId;
};

// Nothing for text outside the protocol: not JSON (UTF-8 included), or JSON
// that is not an object. Never throws.
std::optional<UiCommand> readUiCommand(const std::string& text);

}  // namespace halvit
