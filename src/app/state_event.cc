// The "state" event: the whole picture the UI's main view is drawn from,
// rebuilt from the controller's members on every send.
#include "app/app_controller.h"
#include "app/ui_event.h"
#include "capture/capture_factory.h"

namespace halvit {

using json = nlohmann::json;

namespace {

json capabilitiesJson() {
  const CaptureCapabilities& caps = captureCapabilities();
  return {{"windowCapture", caps.windowCapture},
          {"displayCapture", caps.displayCapture},
          {"displayBackend", caps.displayBackend},
          {"windowReason", UiText(caps.windowReason, json::object()).toJson()},
          {"os", caps.osDescription}};
}

}  // namespace

void AppController::publishState() {
  const UiSender send = sender();
  if (!send) return;
  json event = {{"event", "state"},
                {"halvit", {{"online", wallReachable_.load()}, {"retrySeconds", 5}}},
                {"restoring", restoring_.load()},
                {"capabilities", capabilitiesJson()},
                {"app", {{"version", "2026 R1"}, {"build", "1.0.0.52"}}},
                // The per-source entries come with the source records.
                {"sources", json::array()}};
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    event["signal"] = {{"host", controlHost_}, {"port", signalPort_}};
    event["client"] = {{"id", clientId_}, {"label", clientLabel_}};
  }
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    event["privacy"] = privacyAll_;
  }
  sendEvent(send, event);
}

}  // namespace halvit
