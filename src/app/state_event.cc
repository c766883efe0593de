// The "state" event: the whole picture the UI's main view is drawn from,
// rebuilt from the controller's members on every send.
#include <map>

#include "app/app_controller.h"
#include "app/recovery_retry.h"
#include "app/ui_event.h"
#include "app/sessions_lock.h"
#include "capture/capture_factory.h"
#include "stream/source_session.h"

namespace halvit {

using json = nlohmann::json;

namespace {

json capabilitiesJson() {
  const CaptureCapabilities& caps = captureCapabilities();
  return {{"windowCapture", caps.windowCapture},
          {"displayCapture", caps.displayCapture},
          {"displayBackend", caps.displayBackend},
          {"displayBackendName", captureBackendText(caps.displayBackend)},
          {"windowReason", UiText(caps.windowReason, json::object()).toJson()},
          {"os", caps.osDescription}};
}

// A video file is named as one, with its path, live or saved alike: the
// page shows "Video file: <name>", never the display or test pattern it
// runs as.
std::string liveKindText(const SourceOptions& o) {
  if (o.kind == kSourceWindow) return "window";
  if (o.kind == kSourceDevice) return "device";
  if (o.kind == kSourceSynthetic && !o.file.empty()) return "file";
  return "display";
}
std::string liveSourceKey(const SourceSession& s) {
  const SourceOptions& o = s.options;
  return o.kind == kSourceSynthetic && !o.file.empty() ? "file:" + o.file : s.sourceId();
}
bool isSavedFile(const SavedSource& r) { return r.kind == "synthetic" && !r.synthetic.file.empty(); }

json audioInputsJson(const SourceSession& s) {
  json inputs = json::array();
  for (const AudioMixerInputInfo& in : s.audioInputs())
    inputs.push_back({{"id", in.id},
                      {"label", in.label},
                      {"kind", in.kind},
                      {"gain", in.gain},
                      {"muted", in.muted}});
  return inputs;
}

// Read with sessionsMutex held: each getter takes only a short lock of the
// session's own. What the wall receives (the sent size, rates, the content
// state it is told, the link's frame-rate cap) is shown only while the media
// is connected: the transport keeps its last figures through an outage.
json liveEntry(const std::string& streamId, SourceSession& s) {
  json inputs = audioInputsJson(s);
  const bool connected = s.isConnected();
  const auto whileConnected = [connected](auto value) { return connected ? value : decltype(value){}; };
  int refW = 0, refH = 0, nowW = 0, nowH = 0;
  s.heldRegion(refW, refH, nowW, nowH);
  const EncoderSelection::Snapshot encoder = s.encoderSelection();
  return {{"streamId", streamId},
          {"label", s.options.label},
          {"kind", liveKindText(s.options)},
          {"sourceKey", liveSourceKey(s)},
          {"codec", s.config.codec},
          {"encoder", s.config.encoderPreference},
          {"encoderKey", encoder.kind},
          {"encoderName", encoder.name},
          {"encoderImpl", encoder.implementation},
          {"encoderHardware", encoder.hardware},
          {"encoderZeroCopy", encoder.zeroCopy},
          {"encoderHonored", encoder.asRequested},
          {"area", s.hasRegion()},
          {"width", s.captureWidth()},
          {"height", s.captureHeight()},
          {"connected", connected},
          {"private", s.isPrivate.load()},
          {"onCanvas", s.onCanvas.load()},
          {"maxBitrateKbps", s.maxBitrateKbps()},
          {"maxFps", s.maxFps()},
          {"encodeWidth", whileConnected(s.encodeWidth())},
          {"encodeHeight", whileConnected(s.encodeHeight())},
          {"capturedFps", s.capturedFps()},
          {"encodeFps", whileConnected(s.encodeFps())},
          {"sendKbps", whileConnected(s.sendKbps())},
          {"audioInputs", std::move(inputs)},
          {"missing", false},
          {"searching", false},
          {"pending", false},
          {"reason", ""},
          {"inactive", false},
          {"regionHeld", s.regionHeld.load()},
          {"regionRefW", refW},
          {"regionRefH", refH},
          {"regionNowW", nowW},
          {"regionNowH", nowH},
          {"contentState", whileConnected(s.contentStateName())},
          {"contentSince", whileConnected(s.contentSince.load())},
          {"linkFallback", s.options.linkFallback},
          {"linkKbps", s.options.linkKbps},
          {"fileKbps", s.options.fileKbps},
          {"linkFps", whileConnected(s.linkFps())}};
}

json savedEntry(const SavedSource& r, bool searching, const std::string& reason) {
  return {{"streamId", r.streamId},
          {"label", r.label},
          {"kind", isSavedFile(r) ? "file" : r.kind},
          {"sourceKey", isSavedFile(r) ? "file:" + r.synthetic.file : savedSourceKey(r)},
          {"codec", r.codec},
          {"encoder", r.encoder},
          {"encoderKey", ""},
          {"encoderName", ""},
          {"encoderImpl", ""},
          {"encoderHardware", false},
          {"encoderZeroCopy", false},
          {"encoderHonored", true},
          {"area", r.crop.w > 0 && r.crop.h > 0},
          {"width", 0},
          {"height", 0},
          {"connected", false},
          {"private", false},
          {"onCanvas", false},
          {"maxBitrateKbps", r.maxBitrateKbps},
          {"maxFps", r.maxFps},
          {"encodeWidth", 0},
          {"encodeHeight", 0},
          {"capturedFps", 0},
          {"encodeFps", 0},
          {"sendKbps", 0},
          {"audioInputs", json::array()},
          {"missing", true},
          {"searching", searching},
          {"pending", r.pendingConnect},
          {"reason", reason},
          {"inactive", r.disconnected},
          {"regionHeld", false},
          {"regionRefW", 0},
          {"regionRefH", 0},
          {"regionNowW", 0},
          {"regionNowH", 0},
          {"contentState", ""},
          {"contentSince", 0},
          {"linkFallback", r.synthetic.linkFallback},
          {"linkKbps", r.synthetic.linkKbps},
          {"fileKbps", r.synthetic.kbps},
          {"linkFps", 0}};
}

}  // namespace

void AppController::publishState() {
  // Also without a UI: the share command follows every source change.
  publishWindowShareState();
  const UiSender send = sender();
  if (!send) return;
  json event = {{"event", "state"},
                {"halvit", {{"online", wallReachable_.load()}, {"retrySeconds", 5}}},
                {"restoring", restoring_.load()},
                {"capabilities", capabilitiesJson()},
                {"app", {{"version", "2026 R1"}, {"build", "1.0.0.52"}}},
                {"sources", json::array()}};
  json wallInUse;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    event["signal"] = {{"host", controlHost_}, {"port", signalPort_}};
    event["client"] = {{"id", clientId_}, {"label", clientLabel_}};
    wallInUse = {{"host", controlHost_}, {"port", controlPort_}};
  }
  event["wall"] = wallInUse;
  const bool recoverMissing = autoRecoverMissing();
  {
    // Records and sessions cannot change while the array is built.
    SessionsLock lock(sessionsMutex_);
    json& sources = event["sources"];
    const bool reachable = wallReachable_.load();
    // By stream id; a record of its own outranks a parked one. Nothing
    // looks for a parked source until the next sign-in to its wall. Each
    // source names the wall it is shared with.
    std::map<std::string, json> entries;
    for (const auto& [id, p] : parked_) {
      entries[id] = savedEntry(p.record, false, "parked");
      entries[id]["wall"] = {{"host", p.host}, {"port", p.port}};
    }
    for (const auto& [id, record] : sources_) {
      if (const auto live = sessions_.find(id); live != sessions_.end()) {
        entries[id] = liveEntry(id, *live->second);
        entries[id]["wall"] = wallInUse;
        continue;
      }
      std::string reason;
      if (const auto it = inactiveReasons_.find(id); it != inactiveReasons_.end())
        reason = it->second;
      const bool searching =
          !record.disconnected && (recoverMissing || record.pendingConnect || waitsForSlot(reason));
      SavedSource shown = record;
      if (!record.disconnected && !reachable) {
        reason = "offline";
      } else if (reason == "offline" || reason == "unanswered") {
        // A wall that answers is not offline: the source waits for the slot
        // it is asked for again.
        reason.clear();
        shown.pendingConnect = !record.disconnected;
      }
      entries[id] = savedEntry(shown, searching, reason);
      entries[id]["wall"] = wallInUse;
    }
    for (auto& [id, entry] : entries) sources.push_back(std::move(entry));
    event["privacy"] = privacyAll_;
  }
  sendEvent(send, event);
}

}  // namespace halvit
