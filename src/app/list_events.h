#pragma once
// The machine's capture choices as UI events: {"event": name, "items": [...]}
// with the items in the enumeration's order, neither filtered nor sorted.
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/display_enumeration.h"

namespace halvit {

nlohmann::json displaysEvent(const std::vector<DisplayInfo>& displays);
nlohmann::json windowsEvent(const std::vector<WindowInfo>& windows);

}  // namespace halvit
