// The UI's commands: one JSON object per message, dispatched by its "cmd"
// in the order of the table below. Commands that may wait on the network, a
// device, a file or a session run on a counted worker; the rest run here on
// the UI thread and return at once.
#include <algorithm>
#include <utility>

#include "app/app_controller.h"
#include "app/start_request.h"
#include "app/ui_command.h"
#include "capture/audio_mixer.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"
#include "wall/client_identity.h"
#include "wall/client_settings.h"
#include "wall/json_fields.h"

namespace halvit {

namespace jf = json_fields;
using json = nlohmann::json;

// One static handler per command, all with the same signature so that a table of plain function
// pointers can hold them. The message and the replace id belong to dispatch and are gone once it
// returns, so a handler that starts a worker copies the fields it needs into the lambda. Only the
// controller is captured by reference; it has to outlive its workers.
class CommandTable {
 public:
  using Handler = void (*)(AppController& c, const json& m, const std::string& replaceStreamId);
  struct Row {
    const char* name;
    Handler run;
  };

  static void dispatch(AppController& c, const std::string& text);

 private:
  // Starts the restore of saved sources, then sends the page everything it shows, one event after
  // the other. The first call may fill the codec and encoder caches; later ones reuse them.
  static void getState(AppController& c, const json&, const std::string&) {
    c.startRestoreOnce();
    c.publishState();
    c.publishAuth();
    c.publishSettings();
    c.publishCodecs();
    c.publishEncoders();
    c.publishLogHistory();
  }
  static void getAuthState(AppController& c, const json&, const std::string&) { c.publishAuth(); }
  static void setControlHost(AppController& c, const json& m, const std::string&) {
    // The page's own id for the request: a short printable text, echoed back.
    std::string attempt = jf::text(m, "attempt");
    // Accepts up to 64 characters from '!' to '~'. Spaces, control characters and bytes outside
    // ASCII fail the test whether char is signed or not. A text that fails is dropped, and the
    // connection attempt goes on without an id.
    if (attempt.size() > 64 || !std::all_of(attempt.begin(), attempt.end(), [](char ch) { return ch > ' ' && ch < 127; }))
      attempt.clear();
    // What the user typed in the window ("address"), read as --host reads
    // it; else a host the page was given (a wall found), its port beside it.
    const bool typed = m.contains("address");
    // The presence of "address" decides, not its content: an empty "address" still counts as typed
    // and "host" is then not read. The captures are evaluated here, so the default port is the one
    // in force when the command arrived.
    c.runWorker([&c, host = jf::text(m, typed ? "address" : "host"), port = jf::integer(m, "port", c.controlPort()),
                 attempt = std::move(attempt), typed] {
      c.connectToHost(host, port, attempt, typed);
    });
  }
  static void discoverSystems(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.discoverSystems(); });
  }
  static void setSiteKey(AppController& c, const json& m, const std::string&) {
    c.setSiteKey(jf::text(m, "siteKey"));
  }
  static void login(AppController& c, const json& m, const std::string&) {
    c.runWorker([&c, pin = jf::text(m, "pin")] { c.login(pin); });
  }
  static void loginTrusted(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.loginTrusted(); });
  }
  static void requestJoin(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.requestJoin(); });
  }
  static void cancelJoin(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.cancelJoin(); });
  }
  static void logout(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.logout(); });
  }
  // An empty label is ignored, so the current one can't be erased. The controller's copy and the
  // API client's change under one lock; the identity is copied there too, so that the file is
  // written after authMutex_ is free.
  static void setLabel(AppController& c, const json& m, const std::string&) {
    const std::string label = jf::text(m, "label");
    if (label.empty()) return;
    ClientIdentity identity;
    {
      std::lock_guard<std::mutex> lock(c.authMutex_);
      c.clientLabel_ = label;
      c.wallApi_.setClientLabel(label);
      identity = {c.clientId_, label};
    }
    saveClientIdentity(identity);
    c.publishAuth();
    c.publishState();
  }
  static void listDisplays(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.publishDisplays(); });
  }
  static void listWindows(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.publishWindows(); });
  }
  static void listDevices(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.publishDevices(); });
  }
  static void listAudioInputDevices(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.publishAudioInputDevices(); });
  }
  static void refreshThumbnails(AppController& c, const json&, const std::string&) {
    c.refreshThumbnails();
  }
  static void startDevicePreviews(AppController& c, const json&, const std::string&) {
    // Start and stop run on separate workers. previewCommandMutex_ lets one finish before the
    // other begins, so that a stop never works on a half-started set of previews.
    c.runWorker([&c] {
      std::lock_guard<std::mutex> lock(c.previewCommandMutex_);
      c.startDevicePreviews();
    });
  }
  static void stopDevicePreviews(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] {
      std::lock_guard<std::mutex> lock(c.previewCommandMutex_);
      c.stopDevicePreviews();
    });
  }

  // The shared last step of the three start commands. The worker owns the options, because
  // launchSource runs after the handler has returned.
  static void launch(AppController& c, SourceOptions options, const std::string& replace) {
    c.runWorker([&c, options = std::move(options), replace] { c.launchSource(options, replace); });
  }
  static void startDisplay(AppController& c, const json& m, const std::string& replace) {
    launch(c, readStartRequest(m, StartCommand::startDisplay), replace);
  }
  static void startWindow(AppController& c, const json& m, const std::string& replace) {
    SourceOptions o = readStartRequest(m, StartCommand::startWindow);
    // A zero handle names no window, so the request ends here with a message on the page and no
    // worker is started.
    if (o.hwnd == 0) return c.logToUi("error", pageText("startWindow: bad windowId"));
    launch(c, std::move(o), replace);
  }
  static void startDevice(AppController& c, const json& m, const std::string& replace) {
    SourceOptions o = readStartRequest(m, StartCommand::startDevice);
    // Checked before the previews are stopped, so that a request without a device leaves them
    // running.
    if (o.deviceId.empty()) return c.logToUi("error", pageText("startDevice: missing deviceId"));
    // A previewed camera must be closed before the stream opens it.
    c.stopDevicePreviews();
    launch(c, std::move(o), replace);
  }
  static void selectDisplayArea(AppController& c, const json& m, const std::string& replace) {
    c.startAreaSelection(readStartRequest(m, StartCommand::selectDisplayArea), replace);
  }
  static void selectWindowArea(AppController& c, const json& m, const std::string& replace) {
    SourceOptions o = readStartRequest(m, StartCommand::selectWindowArea);
    if (o.hwnd == 0) return c.logToUi("error", pageText("selectWindowArea: bad windowId"));
    c.startAreaSelection(std::move(o), replace);
  }
  static void selectDeviceArea(AppController& c, const json& m, const std::string& replace) {
    SourceOptions o = readStartRequest(m, StartCommand::selectDeviceArea);
    if (o.deviceId.empty())
      return c.logToUi("error", pageText("selectDeviceArea: missing deviceId"));
    // As in startDevice, the previews let go of the camera first; here the selection needs it for
    // a still frame to draw on.
    c.stopDevicePreviews();
    c.startAreaSelection(std::move(o), replace);
  }
  // Lets the user redraw the region of a running display source. The options are copied out inside
  // withSource and the selection starts after it has returned, with the stream's own id as the one
  // to replace. An unknown id, a window or camera source, and a display captured whole (region
  // width or height 0) all leave liveRegion false and end in the error.
  static void updateRegion(AppController& c, const json& m, const std::string&) {
    const std::string id = jf::text(m, "streamId");
    bool liveRegion = false;
    SourceOptions options;
    c.withSource(id, [&](SourceSession& s) {
      if (s.options.kind == kSourceDisplay && s.options.region.w > 0 && s.options.region.h > 0) {
        options = s.options;
        liveRegion = true;
      }
    });
    if (!liveRegion)
      return c.logToUi("error",
                       fillPageText("updateRegion: not a live display region: {id}", {{"id", id}}));
    c.startAreaSelection(std::move(options), id);
  }

  // Has two forms, both limited to developer mode: "source" = "file" plays a video file, anything
  // else makes generated sources. The limits are applied here, before the worker starts, so a
  // count of 40 becomes 16 and a width of 8 becomes 16.
  static void startSynthetic(AppController& c, const json& m, const std::string&) {
    if (!c.developerMode())
      return c.logToUi("error", pageText("startSynthetic ignored (developer mode off)"));
    if (jf::text(m, "source") == "file") {
      const std::string path = jf::text(m, "path");
      if (path.empty()) return c.logToUi("error", pageText("startSynthetic: no video file"));
      const int count = std::clamp(jf::integer(m, "count", 1), 1, 16);
      c.runWorker([&c, path, count, codec = jf::text(m, "codec")] {
        c.startFileSources(path, count, codec);
      });
      return;
    }
    const int count = std::clamp(jf::integer(m, "count", 9), 1, 16);
    const int width = std::clamp(jf::integer(m, "width", 1920), 16, 16384);
    const int height = std::clamp(jf::integer(m, "height", 1080), 16, 16384);
    // Only two rates come out: 50 gives 30, and 120 gives 60.
    const int fps = jf::integer(m, "fps", 30) >= 60 ? 60 : 30;
    std::string audio = jf::text(m, "audio");
    // An unknown audio name is treated like a missing one: the text passed on is empty.
    if (audio != "count" && audio != "lofi") audio.clear();
    c.runWorker([&c, count, width, height, fps, codec = jf::text(m, "codec"), audio] {
      c.startSyntheticSources(count, width, height, fps, codec, audio);
    });
  }
  static void pickVideoFile(AppController& c, const json& m, const std::string&) {
    // Outside developer mode this returns without a message, unlike startSynthetic, which reports
    // it.
    if (!c.developerMode()) return;
    VideoFileChooserTexts texts{jf::text(m, "title"), jf::text(m, "videoFiles"), jf::text(m, "allFiles")};
    c.runWorker([&c, texts] { c.pickVideoFile(texts); });
  }
  static void probeVideoFile(AppController& c, const json& m, const std::string&) {
    const std::string path = jf::text(m, "path");
    if (!c.developerMode() || path.empty()) return;
    c.runWorker([&c, path] { c.probeVideoFile(path); });
  }
  static void transcodeVideoFile(AppController& c, const json& m, const std::string&) {
    const std::string path = jf::text(m, "path");
    if (!c.developerMode() || path.empty()) return;
    // Anything but "av1" becomes "h264", so runTranscode gets one of these two names.
    const std::string codec = jf::text(m, "codec") == "av1" ? "av1" : "h264";
    // Test and set are one atomic step, so of two requests only one gets through. It comes after
    // the other checks because from here on each path has to clear the flag again: the worker when
    // it is done, or the line after runWorker when none was started.
    if (c.transcodeRunning_.exchange(true))
      return c.logToUi("warn", pageText("A re-encode is already running"));
    // Reset only once the slot is taken; done earlier, a refused second request would wipe out a
    // cancel meant for the running re-encode. It also has to come before the worker starts, or a
    // cancel sent right after the start could be lost.
    c.transcodeCancel_ = false;
    const bool started = c.runWorker([&c, path, codec] {
      c.runTranscode(path, codec);
      c.transcodeRunning_ = false;
    });
    // Without a worker the lambda never runs, and the flag would block later re-encodes.
    if (!started) c.transcodeRunning_ = false;
  }
  static void cancelTranscode(AppController& c, const json&, const std::string&) {
    // Only raises the flag, which the re-encode polls. With none running it has no effect, since
    // the next start resets it.
    c.transcodeCancel_ = true;
  }

  static void stopSource(AppController& c, const json& m, const std::string&) {
    c.runWorker([&c, id = jf::text(m, "streamId")] { c.stopSource(id); });
  }
  static void stopAllSources(AppController& c, const json&, const std::string&) {
    c.runWorker([&c] { c.stopAllSources(); });
  }
  static void reconnectSource(AppController& c, const json& m, const std::string&) {
    c.runWorker([&c, id = jf::text(m, "streamId")] { c.reconnectSource(id); });
  }
  static void renameSource(AppController& c, const json& m, const std::string&) {
    c.renameSource(jf::text(m, "streamId"), clampLabel(jf::text(m, "label")));
  }
  static void focusSource(AppController& c, const json& m, const std::string&) {
    c.withSource(jf::text(m, "streamId"), [&c](SourceSession& s) { c.focusWindowSource(s); });
  }
  // A field missing from the message keeps its current value. Host and port are stored under one
  // lock, so a reader holding authMutex_ can't see the new host with the old port.
  static void setSignal(AppController& c, const json& m, const std::string&) {
    const std::string host = jf::text(m, "host", c.controlHost());
    const int port = jf::integer(m, "port", c.signalPort());
    {
      std::lock_guard<std::mutex> lock(c.authMutex_);
      c.controlHost_ = host;
      c.signalPort_ = port;
    }
    c.logToUi("info", fillPageText("signal set to {host}:{port}",
                                   {{"host", host}, {"port", std::to_string(port)}}));
    c.publishState();
  }
  static void setPrivate(AppController& c, const json& m, const std::string&) {
    // A message without "private" turns privacy on, here and in setPrivacyAll. The state is sent
    // only if withSource reports success.
    const bool on = jf::flag(m, "private", true);
    if (c.withSource(jf::text(m, "streamId"), [on](SourceSession& s) { s.setPrivate(on); }))
      c.publishState();
  }
  static void setPrivacyAll(AppController& c, const json& m, const std::string&) {
    c.setPrivacyAll(jf::flag(m, "private", true));
  }
  static void setQuality(AppController& c, const json& m, const std::string&) {
    // Capturing the message by reference works because withSource runs the callback before it
    // returns; a worker would need a copy.
    if (c.withSource(jf::text(m, "streamId"), [&c, &m](SourceSession& s) { c.applyQuality(s, m); }))
      c.publishState();
  }
  static void listMicrophones(AppController& c, const json&, const std::string&) {
    c.publishMicrophones();
  }
  static void addAudioInput(AppController& c, const json& m, const std::string&) {
    const std::string kindText = jf::text(m, "kind", "system");
    // Maps the word to the mixer's number: "mic" 1, "window" 2, and 0 for "system" as well as any
    // other word. The word itself is passed on too.
    const int kind = kindText == "mic" ? 1 : kindText == "window" ? 2 : 0;
    const std::string deviceId = jf::text(m, "deviceId");
    const std::string label = jf::text(m, "label");
    if (c.withSource(jf::text(m, "streamId"), [&](SourceSession& s) {
          c.addAudioInputToSession(s, kind, deviceId, label, kindText);
        }))
      c.publishState();
  }
  // The mixer operations of the three audio-input commands.
  static void onMixer(AppController& c, const json& m, const std::function<void(AudioMixer&)>& op) {
    if (c.withSource(jf::text(m, "streamId"), [&op](SourceSession& s) {
          // A session without a mixer ignores the operation, but the state is still sent.
          if (s.mixer) op(*s.mixer);
        }))
      c.publishState();
  }
  static void removeAudioInput(AppController& c, const json& m, const std::string&) {
    const int input = jf::integer(m, "inputId", -1);
    onMixer(c, m, [input](AudioMixer& mixer) { mixer.removeInput(input); });
  }
  static void setAudioGain(AppController& c, const json& m, const std::string&) {
    const int input = jf::integer(m, "inputId", -1);
    const auto gain = static_cast<float>(jf::real(m, "gain", 1.0));
    onMixer(c, m, [input, gain](AudioMixer& mixer) { mixer.setInputGain(input, gain); });
  }
  static void setAudioMuted(AppController& c, const json& m, const std::string&) {
    const int input = jf::integer(m, "inputId", -1);
    // A message without "muted" mutes the input.
    const bool muted = jf::flag(m, "muted", true);
    onMixer(c, m, [input, muted](AudioMixer& mixer) { mixer.setInputMuted(input, muted); });
  }
  static void getSettings(AppController& c, const json&, const std::string&) {
    c.publishSettings();
  }
  // Works in three steps: change the switches under settingsMutex_, write the file with the mutex
  // released, then lock again to record the outcome. The earlier values are kept from the first
  // step, so that a failed write can put them back.
  static void setSettings(AppController& c, const json& m, const std::string&) {
    bool recover = false;
    std::string matchMode;
    bool developer = false;
    bool keptRecover;
    std::string keptMatchMode;
    bool keptDeveloper;
    {
      std::lock_guard<std::mutex> lock(c.settingsMutex_);
      keptRecover = c.autoRecoverMissing_;
      keptMatchMode = c.autoRecoveryMatchMode_;
      keptDeveloper = c.developerMode_;
      // The current value is the default of each read, so {"developerMode": true} leaves the two
      // recovery settings as they are.
      c.autoRecoverMissing_ = jf::flag(m, "autoRecoverMissing", c.autoRecoverMissing_);
      c.autoRecoveryMatchMode_ = jf::text(m, "autoRecoveryMatchMode", c.autoRecoveryMatchMode_);
      c.developerMode_ = jf::flag(m, "developerMode", c.developerMode_);
      recover = c.autoRecoverMissing_;
      matchMode = c.autoRecoveryMatchMode_;
      developer = c.developerMode_;
    }
    // The lambda uses the local copies, not the controller's members, because the mutex is not
    // held during the write.
    const SettingsWrite write = updateClientSettings([&](ClientSettings& s) {
      s.autoRecoverMissing = recover;
      s.autoRecoveryMatchMode = matchMode;
      s.developerMode = developer;
    });
    {
      std::lock_guard<std::mutex> lock(c.settingsMutex_);
      // A successful save also clears the problem left by an earlier failed one.
      c.settingsSaveProblem_ = write.saved ? UiText() : write.reason;
      c.settingsSaveUnread_ = !write.saved && write.fileUnread;
      // Not kept: the switches go back to what the program goes on with.
      if (!write.saved) {
        // Restores the member and the local copy together, so that the log line below names the
        // values actually in force.
        c.autoRecoverMissing_ = recover = keptRecover;
        c.autoRecoveryMatchMode_ = matchMode = keptMatchMode;
        c.developerMode_ = developer = keptDeveloper;
      }
    }
    // A waiting recovery loop makes its next pass now, under the new settings, instead of at the
    // end of its 3 s period.
    c.wakeAutoRecovery();
    // The switches show the change; Activity keeps what the program did.
    logLine("settings", std::string("recover missing sources ") + (recover ? "on" : "off") +
                            ", matching " + matchMode + ", developer mode " +
                            (developer ? "on" : "off"));
    // Sent after a failed save too, so that the page's switches return to the restored values.
    c.publishSettings();
    c.publishState();
  }

  static const Row kRows[];
};

// Dispatch order. "startSynthetic" selects its file or pattern form by "source".
const CommandTable::Row CommandTable::kRows[] = {
    {"getState", &CommandTable::getState},
    {"getAuthState", &CommandTable::getAuthState},
    {"setControlHost", &CommandTable::setControlHost},
    {"discoverSystems", &CommandTable::discoverSystems},
    {"setSiteKey", &CommandTable::setSiteKey},
    {"login", &CommandTable::login},
    {"loginTrusted", &CommandTable::loginTrusted},
    {"requestJoin", &CommandTable::requestJoin},
    {"cancelJoin", &CommandTable::cancelJoin},
    {"logout", &CommandTable::logout},
    {"setLabel", &CommandTable::setLabel},
    {"listDisplays", &CommandTable::listDisplays},
    {"listWindows", &CommandTable::listWindows},
    {"listDevices", &CommandTable::listDevices},
    {"listAudioInputDevices", &CommandTable::listAudioInputDevices},
    {"refreshThumbnails", &CommandTable::refreshThumbnails},
    {"startDevicePreviews", &CommandTable::startDevicePreviews},
    {"stopDevicePreviews", &CommandTable::stopDevicePreviews},
    {"startDisplay", &CommandTable::startDisplay},
    {"startWindow", &CommandTable::startWindow},
    {"startDevice", &CommandTable::startDevice},
    {"selectDisplayArea", &CommandTable::selectDisplayArea},
    {"selectWindowArea", &CommandTable::selectWindowArea},
    {"selectDeviceArea", &CommandTable::selectDeviceArea},
    {"updateRegion", &CommandTable::updateRegion},
    {"startSynthetic", &CommandTable::startSynthetic},
    {"pickVideoFile", &CommandTable::pickVideoFile},
    {"probeVideoFile", &CommandTable::probeVideoFile},
    {"transcodeVideoFile", &CommandTable::transcodeVideoFile},
    {"cancelTranscode", &CommandTable::cancelTranscode},
    {"stopSource", &CommandTable::stopSource},
    {"stopAllSources", &CommandTable::stopAllSources},
    {"reconnectSource", &CommandTable::reconnectSource},
    {"renameSource", &CommandTable::renameSource},
    {"focusSource", &CommandTable::focusSource},
    {"setSignal", &CommandTable::setSignal},
    {"setPrivate", &CommandTable::setPrivate},
    {"setPrivacyAll", &CommandTable::setPrivacyAll},
    {"setQuality", &CommandTable::setQuality},
    {"listMicrophones", &CommandTable::listMicrophones},
    {"addAudioInput", &CommandTable::addAudioInput},
    {"removeAudioInput", &CommandTable::removeAudioInput},
    {"setAudioGain", &CommandTable::setAudioGain},
    {"setAudioMuted", &CommandTable::setAudioMuted},
    {"getSettings", &CommandTable::getSettings},
    {"setSettings", &CommandTable::setSettings},
};

// Parses the text, looks for the command's name from the top of the table and runs the first
// match. The comparison is exact, including case. Bad JSON and unknown names are reported to the
// page, and nothing else happens.
void CommandTable::dispatch(AppController& c, const std::string& text) {
  // A message that does not parse, or parses to anything but an object, is
  // outside the protocol: reported, never thrown on the UI thread.
  const std::optional<UiCommand> command = readUiCommand(text);
  if (!command) return c.logToUi("error", pageText("bad message JSON"));
  // The handler gets references into `command`, which lives only until this call returns.
  for (const Row& row : kRows)
    if (command->cmd == row.name) return row.run(c, command->message, command->replaceStreamId);
  c.logToUi("error", fillPageText("unknown cmd: {cmd}", {{"cmd", command->cmd}}));
}

// Where the page's messages enter the controller; handlers without a worker run to their end on
// the calling thread.
void AppController::handleMessage(const std::string& json) { CommandTable::dispatch(*this, json); }

}  // namespace halvit
