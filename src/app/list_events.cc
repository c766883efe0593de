/*
 * Publishes the machine's displays, windows, capture devices and audio inputs to the UI. Each
 * publish method takes the current sender, has services_ enumerate afresh, passes the list to its
 * builder and sends the resulting event. The builders depend on their argument alone and keep no
 * state. Both audio events come from the same enumeration call and differ in event name and item
 * fields.
 */
#include "app/list_events.h"

#include "app/app_controller.h"
#include "app/ui_event.h"

namespace halvit {

using json = nlohmann::json;

// Thumbnails of a display are sent under "display:" plus this index, so the item with index 1
// belongs to "display:1".
json displaysEvent(const std::vector<DisplayInfo>& displays) {
  // Made an array explicitly: a default json is null, and a machine with no entries would then
  // send null instead of [].
  json items = json::array();
  for (const DisplayInfo& d : displays)
    items.push_back({{"index", d.index},
                     {"name", d.name},
                     {"width", d.width},
                     {"height", d.height},
                     {"primary", d.primary}});
  return {{"event", "displays"}, {"items", std::move(items)}};
}

json windowsEvent(const std::vector<WindowInfo>& windows) {
  json items = json::array();
  for (const WindowInfo& w : windows)
    items.push_back({{"id", w.id},
                     {"title", w.title},
                     {"processName", w.processName},
                     {"width", w.width},
                     {"height", w.height},
                     {"icon", w.icon}});
  return {{"event", "windows"}, {"items", std::move(items)}};
}

// recommendedModeIndex is passed on as it came and counts into the modes array, so filtering or
// sorting the modes here would make it point at a different mode.
json devicesEvent(const std::vector<CaptureDeviceInfo>& devices) {
  json items = json::array();
  for (const CaptureDeviceInfo& d : devices) {
    json modes = json::array();
    for (const DeviceMode& m : d.modes)
      modes.push_back({{"width", m.width},
                       {"height", m.height},
                       {"fps", m.fps},
                       {"format", m.format},
                       {"label", m.label}});
    // The id is the device path, which device preview thumbnails also carry as their id.
    items.push_back({{"id", d.path},
                     {"name", d.name},
                     {"modes", std::move(modes)},
                     {"recommendedModeIndex", d.recommendedModeIndex},
                     {"hasAudioPin", d.hasAudioPin},
                     {"containerId", d.containerId}});
  }
  return {{"event", "devices"}, {"items", std::move(items)}};
}

json microphonesEvent(const std::vector<AudioEndpointInfo>& microphones) {
  json items = json::array();
  for (const AudioEndpointInfo& m : microphones)
    items.push_back({{"id", m.id}, {"name", m.name}, {"default", m.isDefault}});
  return {{"event", "microphones"}, {"items", std::move(items)}};
}

// containerId also appears in the items of devicesEvent, so a reader can compare the two.
json audioInputDevicesEvent(const std::vector<AudioEndpointInfo>& microphones) {
  json items = json::array();
  for (const AudioEndpointInfo& m : microphones)
    items.push_back(
        {{"id", m.id}, {"name", m.name}, {"default", m.isDefault}, {"containerId", m.containerId}});
  return {{"event", "audioInputDevices"}, {"items", std::move(items)}};
}

// Each builder enumerates only with a UI to send to.
void AppController::publishDisplays() {
  const UiSender send = sender();
  if (send) sendEvent(send, displaysEvent(services_.listDisplays()));
}

void AppController::publishWindows() {
  const UiSender send = sender();
  if (send) sendEvent(send, windowsEvent(services_.listWindows()));
}

void AppController::publishDevices() {
  const UiSender send = sender();
  if (send) sendEvent(send, devicesEvent(services_.listCaptureDevices()));
}

void AppController::publishMicrophones() {
  const UiSender send = sender();
  if (send) sendEvent(send, microphonesEvent(services_.listMicrophones()));
}

// Enumerates again instead of sharing a list with publishMicrophones, so the two events can differ
// when a device comes or goes in between.
void AppController::publishAudioInputDevices() {
  const UiSender send = sender();
  if (send) sendEvent(send, audioInputDevicesEvent(services_.listMicrophones()));
}

}  // namespace halvit
