#include "app/status_events.h"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "app/app_controller.h"
#include "app/ui_event.h"
#include "app/video_file_info.h"
#include "diagnostics/app_data.h"
#include "diagnostics/kept_file.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "wall/client_settings.h"
#include "wall/protected_files.h"

namespace halvit {

using json = nlohmann::json;

std::string authStatusText(int authState) {
  switch (authState) {
    case AppController::authed:
      return "authed";
    case AppController::authing:
      return "authing";
    case AppController::awaitingApproval:
      return "awaiting-approval";
    default:
      return "unauth";
  }
}

std::string authMode(bool configured, const SourceConfig& config) {
  if (!configured) return "pin";
  if (config.clientIsTrusted || !config.pinRequired) return "trusted";
  if (config.joinRequestsEnabled) return "request";
  return "pin";
}

UiText parseProtocolMismatch(const std::string& text) {
  if (text.empty()) return {};
  static const std::regex kMismatch(R"(\(protocol (\S+) vs (\S+)\))");
  std::smatch match;
  if (!std::regex_search(text, match, kMismatch)) return UiText(text, json::object());
  return UiText(match.prefix().str() + "(protocol {peer} vs {self})" + match.suffix().str(),
                {{"peer", match[1].str()}, {"self", match[2].str()}});
}

json loadEvent(bool heavy, const std::string& bottleneck, int cpu, int gpu,
               const std::vector<std::string>& sources) {
  json message = nullptr;
  if (heavy) {
    const char* key = pageText("System under heavy load. Stream quality may be reduced.");
    if (bottleneck == "cpu+gpu")
      key = pageText("CPU and GPU under heavy load. Stream quality may be reduced.");
    else if (bottleneck == "cpu")
      key = pageText("CPU under heavy load. Stream quality may be reduced.");
    else if (bottleneck == "gpu")
      key = pageText("GPU under heavy load. Stream quality may be reduced.");
    message = UiText(key).toJson();
  }
  return {{"event", "load"},     {"heavy", heavy}, {"bottleneck", bottleneck},
          {"cpu", cpu},          {"gpu", gpu},     {"message", std::move(message)},
          {"sources", json(sources)}};
}

UiText settingsTrustText() {
  // The folder is decided once a run: mending it takes a new start.
  if (const UiText folder = appDataDirReason(); !folder.empty())
    return UiText(pageText("The settings folder cannot be used: {problem}. Nothing is read from it or saved to it, "
                           "and no wall's certificate is trusted on first contact. Mend it and start the program "
                           "again."),
                  {{"problem", folder.toJson()}});
  const UiText settingsProblem = settingsFileReason();
  if (settingsProblem.empty()) return {};
  return UiText(pageText("The settings file cannot be read: {problem}. Nothing is saved to it, and "
                         "no wall's certificate is trusted on first contact, until it is mended or "
                         "moved away."),
                {{"problem", settingsProblem.toJson()}});
}

namespace {

// What a kept file that does not read is to the user: which, what is wrong
// (the reader's reason, in the page's words with its values), and how the
// run goes on.
UiText keptFileText(const KeptFileProblem& kept) {
  return UiText(pageText("A file the program keeps cannot be read: {problem}. It is left as it is, and nothing is "
                         "written to it. Mend the file or move it away: what this run saves for it meanwhile is "
                         "kept, and written then."),
                {{"problem", kept.reason.toJson()}});
}

}  // namespace

void AppController::sayKeptFileProblems() {
  // As the files are now: one mended or moved away meanwhile gets what the
  // run kept for it.
  recheckKeptFiles();
  const std::vector<KeptFileProblem> problems = keptFileProblems();
  std::vector<std::pair<std::string, std::string>> now;
  for (const KeptFileProblem& p : problems) now.emplace_back(p.path, p.problem);
  std::vector<std::pair<std::string, std::string>> fresh;
  std::vector<std::string> mended;
  {
    std::lock_guard<std::mutex> lock(keptFilesMutex_);
    if (now == shownKeptFiles_) return;
    for (const auto& p : now)
      if (std::find(shownKeptFiles_.begin(), shownKeptFiles_.end(), p) == shownKeptFiles_.end()) fresh.push_back(p);
    for (const auto& [path, problem] : shownKeptFiles_)
      if (std::none_of(now.begin(), now.end(), [&](const auto& p) { return p.first == path; }))
        mended.push_back(path);
    shownKeptFiles_ = now;
  }
  // Activity says what the lasting notice says, in the page's words with
  // the path and the member isolated; the log keeps it in English.
  for (const KeptFileProblem& p : problems)
    if (std::find(fresh.begin(), fresh.end(), std::make_pair(p.path, p.problem)) != fresh.end())
      logToUi("error", keptFileText(p));
  for (const std::string& path : mended) logLine("info", "kept files: " + printableText(path) + " reads again");
  publishAuth();
}

void AppController::publishAuth() {
  // Before authMutex_: the share state takes it itself.
  publishWindowShareState();
  const UiSender send = sender();
  if (!send) return;
  // Shown where the user looks first, for as long as the file stays unread.
  const UiText settingsText = settingsTrustText();
  // The same for each file the program keeps that does not read.
  json keptFiles = json::array();
  for (const KeptFileProblem& p : keptFileProblems()) keptFiles.push_back(keptFileText(p).toJson());
  // Held through the send, so two auth events go out in the order of the
  // state they show.
  std::lock_guard<std::mutex> lock(authMutex_);
  json event = {
      {"event", "auth"},
      {"status", authStatusText(authState_)},
      {"mode", authMode(configured_, sourceConfig_)},
      {"configured", configured_},
      {"pinRequired", configured_ ? sourceConfig_.pinRequired : true},
      {"joinEnabled", configured_ ? sourceConfig_.joinRequestsEnabled : false},
      {"clientLabel", clientLabel_},
      {"host", controlHost_},
      {"controlPort", controlPort_},
      {"error", authError_.toJson()},
      {"signedOut", signedOutNotice_.toJson()},
      {"protocolError", parseProtocolMismatch(protocolError_).toJson()},
      // The last address typed that did not answer as a wall; the wall above stayed.
      {"attempt", attemptError_.empty() ? nlohmann::json(nullptr)
                                        : nlohmann::json{{"host", attemptHost_},
                                                         {"port", attemptPort_},
                                                         {"error", attemptError_.toJson()},
                                                         {"count", attempts_},
                                                         {"id", attemptId_}}},
      // The page's id of the last address request that ended: the page
      // learns the end of its request from this, not from the address.
      {"answered", answeredAttempt_},
      // Why this wall's certificate is refused, until it answers again.
      {"certificate", certificateRefused_.toJson()},
      {"settingsProblem", settingsText.toJson()},
      {"keptFiles", std::move(keptFiles)},
      // Only whether a site key is stored; the key never leaves the machine.
      {"siteKeySet", !readProtectedFile(kSiteKeyFileName).empty()},
  };
  sendEvent(send, event);
}

void AppController::publishSettings() {
  const UiSender send = sender();
  if (!send) return;
  json event;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    event = {{"event", "settings"},
             {"autoRecoverMissing", autoRecoverMissing_},
             {"autoRecoveryMatchMode", autoRecoveryMatchMode_},
             {"developerMode", developerMode_},
             {"saveProblem",
              settingsSaveProblem_.empty()
                  ? nlohmann::json(nullptr)
                  : UiText(pageText("The change could not be saved: {problem}. The switches show the "
                                    "settings in use."),
                           {{"problem", settingsSaveProblem_.toJson()}})
                        .toJson()}};
  }
  sendEvent(send, event);
}

void AppController::publishLoad(bool heavy, const std::string& bottleneck, int cpu, int gpu,
                                const std::vector<std::string>& sources) {
  const UiSender send = sender();
  if (send) sendEvent(send, loadEvent(heavy, bottleneck, cpu, gpu, sources));
}

void AppController::publishStreamPreview(const std::string& streamId, const std::string& data) {
  const UiSender send = sender();
  if (send) sendEvent(send, {{"event", "streamPreview"}, {"streamId", streamId}, {"data", data}});
}

void AppController::publishVideoFileInfo(const VideoFileProbe& info, const std::string& context) {
  if (!sender()) return;
  json event = {{"event", "videoFileInfo"}, {"context", context}, {"info", videoFileProbeToJson(info)}};
  if (info.ok && !info.passthrough) {
    // Copies re-encoded earlier that the wall takes as they are: offered in
    // place of a live encode.
    json reencoded = json::array();
    for (const char* codec : {"h264", "av1"}) {
      const std::string copy = transcodeOutputPath(info.path, codec);
      std::error_code error;
      if (copy == info.path || !std::filesystem::is_regular_file(copy, error)) continue;
      const VideoFileProbe probe = probeVideoFileForWall(copy);
      if (probe.ok && probe.passthrough) reencoded.push_back(videoFileProbeToJson(probe));
    }
    if (!reencoded.empty()) event["reencoded"] = std::move(reencoded);
  }
  // Taken again: the probes above can take seconds, during which the UI
  // may have gone.
  const UiSender send = sender();
  if (send) sendEvent(send, event);
}

}  // namespace halvit
