/*
 * Dumps an event to one line of JSON and hands it to the sender, if set.
 */
#include "app/ui_event.h"

namespace halvit {

std::string serializeEvent(const nlohmann::json& event) {
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sendEvent(const UiSender& sender, const nlohmann::json& event) {
  if (sender) sender(serializeEvent(event));
}

}  // namespace halvit
