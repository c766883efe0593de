#pragma once
// The wire form of every event to the page: compact JSON, members in
// ascending byte order of their keys, non-ASCII written as UTF-8.
#include <string>

#include <nlohmann/json.hpp>

#include "app/ui_bridge.h"

namespace halvit {

// Never throws: text that is not valid UTF-8 (a window title, a device
// name, a message from outside) has each bad sequence replaced by U+FFFD.
std::string serializeEvent(const nlohmann::json& event);

// Serialises and hands the text to `sender`; nothing when it is empty.
void sendEvent(const UiSender& sender, const nlohmann::json& event);

}  // namespace halvit
