#pragma once
// The machine's capture choices as UI events: {"event": name, "items": [...]}
// with the items in the enumeration's order, neither filtered nor sorted.
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/device_enumeration.h"
#include "capture/display_enumeration.h"

namespace halvit {

nlohmann::json displaysEvent(const std::vector<DisplayInfo>& displays);
nlohmann::json windowsEvent(const std::vector<WindowInfo>& windows);
nlohmann::json devicesEvent(const std::vector<CaptureDeviceInfo>& devices);
// "microphones" items carry id, name and default; "audioInputDevices" items
// the container id too.
nlohmann::json microphonesEvent(const std::vector<AudioEndpointInfo>& microphones);
nlohmann::json audioInputDevicesEvent(const std::vector<AudioEndpointInfo>& microphones);

}  // namespace halvit
