#include "app/list_events.h"

#include "app/app_controller.h"
#include "app/ui_event.h"

namespace halvit {

using json = nlohmann::json;

json displaysEvent(const std::vector<DisplayInfo>& displays) {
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

// Each builder enumerates only with a UI to send to.
void AppController::publishDisplays() {
  const UiSender send = sender();
  if (send) sendEvent(send, displaysEvent(services_.listDisplays()));
}

void AppController::publishWindows() {
  const UiSender send = sender();
  if (send) sendEvent(send, windowsEvent(services_.listWindows()));
}

}  // namespace halvit
