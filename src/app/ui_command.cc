/*
 * Turns one text from the page into a command, with failure as an empty result.
 */
#include "app/ui_command.h"

#include <utility>

#include "wall/json_fields.h"

namespace halvit {

std::optional<UiCommand> readUiCommand(const std::string& text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  UiCommand command;
  // Both fields are read before the move below takes the content of `message`.
  command.cmd = json_fields::text(message, "cmd");
  command.replaceStreamId = json_fields::text(message, "replaceStreamId");
  command.message = std::move(message);
  return command;
}

}  // namespace halvit
