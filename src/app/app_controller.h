#pragma once
// The application logic behind the web UI: the client's identity and wall
// endpoint, the sign-in state, the live source sessions, the settings the UI
// changes, and the long-lived threads that keep the UI's picture current.
// This file is the core (members, threads, lifetime); each concern adds its
// operations in a file of its own (command_table.cc, list_events.cc,
// codec_choices.cc, status_events.cc, ...).
//
// Threads: attachUi, handleMessage, shutdown and the destructor run on the
// main (UI) thread. Blocking commands run on counted detached workers, which
// shutdown waits for after cancelling open requests; the destructor waits
// for any still running, so no worker outlives the controller. The publish*
// and logToUi operations may run on any thread.
//
// Locks: authMutex and sessionsMutex are never held together; no thread
// record's mutex is held across a UI send, a file write or a request.
// The UI sender never waits for a controller lock, so any thread may call it,
// also while holding authMutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_services.h"
#include "app/area_selection.h"
#include "app/command_workers.h"
#include "app/device_preview.h"
#include "app/preview_schedule.h"
#include "app/recovery_retry.h"
#include "app/saved_source_store.h"
#include "app/system_watch.h"
#include "app/thread_record.h"
#include "app/token_wall.h"
#include "app/ui_bridge.h"
#include "diagnostics/ui_text.h"
#include "media/video_file_probe.h"
#include "wall/client_settings.h"
#include "wall/wall_api_client.h"
#include "wall/wall_api_records.h"
#include "wall/wall_target.h"

namespace halvit {

class SourceSession;

class AppController final : public IUiBridge {
 public:
  enum AuthState : int { unauth = 0, authing = 1, awaitingApproval = 2, authed = 3 };

  AppController(std::string clientId, std::string clientLabel, std::string host, int controlPort);
  // The same with the machine's enumerations and the session factory replaced.
  AppController(std::string clientId, std::string clientLabel, std::string host, int controlPort,
                AppServices services);
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // IUiBridge.
  void attachUi(UiSender sender) override;
  void handleMessage(const std::string& json) override;

  // Once, after the message loop ended: stops the monitors, the device
  // previews, the command workers and every session.
  void shutdown();

  // Runs `operation` on the live session of `streamId` with sessionsMutex
  // held; logs "no such source: <id>" to the UI and returns false without one.
  bool withSource(const std::string& streamId, const std::function<void(SourceSession&)>& operation);

  // A text-log line with `level` as tag and, with a UI attached, the "log" event.
  void logToUi(const std::string& level, const std::string& message);
  // The same for a page text: the log keeps its English, the page words it
  // with each value isolated (the event's "text").
  void logToUi(const std::string& level, const UiText& text);
  void logToUi(const std::string& level, const char* message) { logToUi(level, std::string(message)); }
  // A wall's certificate refused because its host's pin names another;
  // `port` is 0 when the refusing connection did not say it (a source's
  // signaling, which is the current wall's).
  void onCertificateRefused(const std::string& host, const std::string& presented,
                            const std::string& pinned, int port = 0);

  // One coalesced "state" event 60 ms after the first request of a burst;
  // published at once on the calling thread while the push thread is
  // stopped, or from a worker when that thread holds the sessions lock.
  void requestStatePush();
  void ensureAutoRecoveryThread();
  void wakeAutoRecovery();

  void stopStatePush();
  void stopSystemMonitor();
  void stopPreviewStats();
  void stopSessionSupervisor();
  void stopAutoRecovery();
  // Every thread of the controller's own, one after another.
  void stopBackgroundThreads();

  // Events (any thread); each does nothing without a UI sender.
  void publishState();
  void publishAuth();
  void publishSettings();
  void publishLoad(bool heavy, const std::string& bottleneck, int cpu, int gpu,
                   const std::vector<std::string>& sources);
  void publishStreamPreview(const std::string& streamId, const std::string& data);
  // "videoFileInfo" for `context` "pick" or "probe", with the file's earlier
  // re-encoded copies the wall takes as they are; may probe those copies.
  void publishVideoFileInfo(const VideoFileProbe& info, const std::string& context);
  void publishCodecs();
  void publishEncoders();
  // "logHistory": the log lines given to the UI since the start (the newest
  // kLogHistoryLines), so a page that loads after them still shows them.
  // Nothing when there are none.
  void publishLogHistory();
  static constexpr std::size_t kLogHistoryLines = 200;
  void publishDisplays();
  void publishWindows();
  void publishDevices();
  void publishMicrophones();
  void publishAudioInputDevices();

  // Adopts the wall's source configuration for the current host: the codec
  // choices and the sign-in modes follow it from the next send.
  void setSourceConfig(const SourceConfig& config);

  // The file's probe (cached by path, size and write time; the probe blocks
  // for seconds) with this wall's decoders applied as they are now.
  VideoFileProbe probeVideoFileForWall(const std::string& path);

  // Settings the UI changes; read by several threads.
  bool developerMode() const;
  bool autoRecoverMissing() const;
  std::string autoRecoveryMatchMode() const;

  // Inspection (tests and the later controller parts).
  AuthState authState() const;
  std::string clientLabel() const;
  std::string controlHost() const;
  int controlPort() const;
  int signalPort() const;
  std::string apiHost() const { return wallApi_.host(); }
  std::size_t runningWorkers() { return workers_.running(); }
  bool transcodeRunning() const { return transcodeRunning_.load(); }
  bool transcodeCancelRequested() const { return transcodeCancel_.load(); }
  // Adds a session as if it had been started (tests of the session commands).
  void insertSessionForTest(const std::string& streamId, std::unique_ptr<SourceSession> session);

  // --- sources and their launch (source_launch.cc, wall_start.cc,
  // session_spawn.cc, saved_sources_scope.cc) ---------------------------------
  // A fresh stream id: 8-4-4-4-12 lower-case hex digits, the third group
  // starting with "4".
  static std::string newStreamId();
  // The scope key of the connected wall in "sessions.json"; `hostHint`, when
  // given, receives host ":" port, or "" without a host, and `choice` the
  // count of wall choices it was read under.
  std::string savedSourcesScope(std::string* hostHint = nullptr, std::uint64_t* choice = nullptr);
  // The codec and encoder preference a session is started with.
  std::string resolveCodec(const SourceOptions& options);
  static std::string resolveEncoder(const SourceOptions& options);
  // Inspection: the per-stream records, why starts failed, the retry
  // schedule of missing sources, live session ids.
  std::map<std::string, SavedSource> sourceRecords();
  std::map<std::string, std::string> inactiveReasons();
  std::map<std::string, RecoveryRetry> recoveryRetries();
  std::vector<std::string> liveStreamIds();
  bool wallReachable() const { return wallReachable_.load(); }
  // Changes the reachable flag; a change is reported and published.
  void setWallReachable(bool reachable);
  // Adds a per-stream record, with the reason its last start failed (tests
  // of the state event).
  void insertSourceRecordForTest(const SavedSource& record, const std::string& reason = {});

  // ---- Region selection (region_requests.cc) ----
  // Replaces the window facts, camera frames, overlay or launch behind the
  // region requests; empty members keep the real ones. Before any request.
  void setAreaSelectionServices(AreaSelectionServices services);
  // A full, uncropped frame of the live device capture of `replaceStreamId`
  // as BGRA: 1 copied, 0 no live source uses the device (open it yourself),
  // 2 refused or failed (already logged).
  int grabLiveDeviceFrame(const std::string& deviceId, const std::string& replaceStreamId,
                          std::vector<std::uint8_t>& pixels, int& width, int& height);
  // ---- end of region selection ----

 private:
  friend class CommandTable;

  UiSender sender() const;
  // A log line as the page gets it: `text`, when not null, its page text.
  void logToUiWith(const std::string& level, const std::string& message, const nlohmann::json& text);
  // Starts a counted detached worker; refused (false) once shutting down.
  bool runWorker(std::function<void()> work);

  // Thread bodies.
  void statePushLoop();
  void systemMonitorLoop();
  void previewStatsLoop();
  void sessionSupervisorLoop();
  void autoRecoveryLoop();

  // Sources (later): see source_commands.cc.
  void launchSource(const SourceOptions& options, const std::string& replaceStreamId);
  void startAreaSelection(SourceOptions options, std::string replaceStreamId);
  void startSyntheticSources(int count, int width, int height, int fps, const std::string& codec,
                             const std::string& audio);
  void startFileSources(const std::string& path, int count, const std::string& codec);
  void stopSource(const std::string& streamId);
  void stopAllSources();
  // Stops every session at once (each stop may wait for its peer) and frees them.
  static void stopInParallel(std::vector<std::unique_ptr<SourceSession>>& sessions);
  void reconnectSource(const std::string& streamId);
  void renameSource(const std::string& streamId, const std::string& label);
  void setPrivacyAll(bool on);
  void applyQuality(SourceSession& session, const nlohmann::json& command);
  void focusWindowSource(SourceSession& session);
  void addAudioInputToSession(SourceSession& session, int kind, const std::string& deviceId,
                              const std::string& label, const std::string& kindText);
  void saveSources(bool cleanShutdown);
  // Previews and thumbnails: see previews.cc.
  void startDevicePreviews();
  void stopDevicePreviews();
  void refreshThumbnails();
  // Video files: see video_file_requests.cc.
  // `texts`: the dialog's words in the page's language.
  void pickVideoFile(const VideoFileChooserTexts& texts = {});
  void probeVideoFile(const std::string& path);
  // One re-encode with its "videoTranscode" events (transcode_requests.cc);
  // the command lets only one run at a time.
  void runTranscode(const std::string& path, const std::string& codec);

  // --- sources and their launch -------------------------------------------
  // Each start is for the wall in use when the work began (`wall`): a start
  // whose wall was left meanwhile stops where it is, its session never
  // filed and its record never written among the next wall's.
  // Start the stream of an existing record: slot, session, record update.
  bool resumeSavedSource(const WallTarget& wall, const std::string& streamId,
                         const SourceOptions& options);
  // One start at a time per id: slot reservation, then spawnSession.
  bool reserveAndSpawn(const WallTarget& wall, const std::string& streamId,
                       const SourceOptions& options);
  // Tears the live session down (keeping its slot) and starts it again.
  bool restartSource(const WallTarget& wall, const std::string& streamId,
                     const SourceOptions& options);
  SavedSource makeSourceRecord(const std::string& streamId, const SourceOptions& options);
  // Makes, starts and files a session with its six callbacks; its
  // signaling and token are `wall`'s, read with the wall's configuration.
  bool spawnSession(const WallTarget& wall, const std::string& streamId,
                    const SourceOptions& options);
  void fallBackToLiveEncode(const std::string& streamId, int estimateKbps);
  // The session events, each handled on a worker of its own.
  void onSourceRemovedOnWall(const std::string& streamId);
  void onSourceLost(const std::string& streamId);
  // The launch's default label and region reference size.
  void completeLaunchOptions(SourceOptions& options);

  // Says that a request reached a part of the program that is not built yet.
  void notAvailableYet(const std::string& what);

  // ---------------------------------------------------------------------------
  // Sign-in and the wall connection: sign_in.cc (PIN, trusted, join request,
  // sign-out, site key), wall_session.cc (control host, supervisor, ended
  // sessions, parking), identity_pinning.cc, restore_after_sign_in.cc and
  // discovery_requests.cc. The state lives under authMutex_ below.
 public:
  // True when the configuration was not fetched or its protocol range meets
  // ours; a new mismatch is logged and recorded once.
  bool checkServerProtocol(const SourceConfig& config);
  // The same for a configuration read from `wall`: the mismatch is the wall
  // in use's only while `wall` is (true and nothing changed once left).
  bool checkServerProtocol(const WallTarget& wall, const SourceConfig& config);
  // The wall ended the sign-in (a session's signaling or the supervisor)
  // made with the token `wall` was read with: nothing happens once that
  // wall is no longer in use or holds another token (a wall left, or signed
  // in to again, is not signed out by an answer meant for the one before).
  // False then; `warning` is said only when the session did end.
  bool onAuthError(const std::string& reason, const WallTarget& wall,
                   const std::string& warning = {});
  // The same for the sign-in held now.
  bool onAuthError(const std::string& reason) { return onAuthError(reason, wallInUse()); }
  // A session found the wall speaking a protocol this client does not.
  void onProtocolError(const std::string& reason, const std::string& message);
  // The same from a session of `wall`: nothing once that wall was left.
  void onProtocolError(const std::string& reason, const std::string& message,
                       const WallTarget& wall);
  // Saves, then tears down every live session without releasing its slot.
  // With `nextChoice` (a switch to another wall), the emptied maps belong to
  // that wall choice from then on: nothing started for the wall left can
  // be filed among them.
  void parkSources(std::optional<std::uint64_t> nextChoice = std::nullopt);
  // The session token when the wall now configured issued it, else empty:
  // a token is never presented to another wall.
  std::string sessionTokenForCurrentWall() const;
  bool restoring() const { return restoring_.load(); }
  // One pass of the session supervisor, whose thread runs one every 5 s.
  void superviseWallSession();

 private:
  // `attempt`: the page's id for this request, echoed as the auth event's
  // "answered" once the request has ended, whatever the address came to.
  // The last address the user chose is the one used: a request whose answer
  // comes after a later one began changes nothing. `typed`: the text as the
  // user typed it, else a host the program gave the page, its port beside it.
  void connectToHost(const std::string& host, int port, const std::string& attempt = {}, bool typed = false);
  void discoverSystems();
  void setSiteKey(const std::string& siteKey);
  void login(const std::string& pin);
  void loginTrusted();
  void requestJoin();
  void cancelJoin();
  // Withdraws join request `requestId` at `wall`, the wall it was made to.
  void withdrawJoin(const WallTarget& wall, const std::string& requestId);
  // The join request waiting at the wall in use, taken as the user leaves
  // that wall, so that it is withdrawn there at once; empty id when none
  // (authMutex_ held).
  std::pair<WallTarget, std::string> takeJoinOfWallLeftLocked();
  // Takes `requestId` as the one to withdraw, once: false when it was
  // withdrawn already or another request took its place.
  bool takePendingJoin(const std::string& requestId);
  void logout();
  void startRestoreOnce();
  void restoreWorker(std::int64_t generation, WallTarget wall);
  // The saved list of `wall`, signed in to, handed to the restore.
  void restoreSavedListOfWall(const WallTarget& wall, std::int64_t generation);
  // The wall in use, naming `claimed` and held to `shown`, has no saved
  // list at its address: the list of an address where it was met before
  // (proven the same, wallsProvenSame) comes here, and so does one an
  // earlier version kept under a system id and last used at this address
  // when a wall of that id was kept with this certificate (or none was kept
  // with any, and the wall names it); each said. A wall that names the id of
  // a wall kept with another certificate gets nothing of that wall's, which
  // is said (authMutex_ held).
  void carryListOfWallLocked(const std::string& shown, const std::string& claimed, const ClientSettings& settings);
  void pinSystemIdentity();
  // PIN and trusted sign-in share everything but the call and the refusal text.
  void signIn(const std::function<AuthResponse(const WallTarget&)>& call,
              const std::function<UiText(const AuthResponse&)>& refusalText);
  // Keeps a token the wall at `issuer` just issued as that wall's sign-in;
  // the sign-in state changes only when `issuer` is the wall in use
  // (authMutex_ held).
  void acceptSessionLocked(const std::string& token, const std::string& label,
                           const TokenWall& issuer);
  // Parks the sources and forgets the token; `notice` says why the wall
  // ended the session (empty for the user's own sign-out). With `sentTo`,
  // only while that wall is in use with the token it was read with: false,
  // and nothing changed, otherwise. `warning`, when given, goes to the page
  // once the session is ended, before the sources are parked.
  bool endSession(const UiText& notice, const WallTarget* sentTo = nullptr,
                  const std::string& warning = {});
  // After every sign-in attempt at `asked`: pin the identity, restore
  // once, publish; only publish once another wall is in use.
  void finishSignInAttempt(const WallTarget& asked);
  // Adopts a configuration read from `wall` while it is the wall in use;
  // false, and nothing changed, once it was left (authMutex_ held).
  bool adoptSourceConfigLocked(const WallTarget& wall, const SourceConfig& config);
  // The supervisor's reading while signed out: adopted whole when the wall
  // has just come back or nothing was read yet, else only its sign-in
  // choices; "auth" is published when what it shows changed.
  void adoptSignedOutConfig(const WallTarget& wall, const SourceConfig& config, bool cameBack);
  // Signed out of the wall at hand: its saved sources are listed as parked,
  // waiting for the sign-in that restores them.
  void showSavedSourcesAsParked();
  // authed while the held token belongs to the current wall, unauth while it
  // does not; a sign-in in progress is left alone (authMutex_ held).
  void matchTokenToWallLocked();
  TokenWall currentWallLocked() const;
  // The wall in use, read once: the API's endpoint, the token held for it
  // (empty when it did not issue the one held) and the count of wall
  // choices. No pin: holdWallToKeptPin looks it up.
  WallTarget wallInUse() const;
  WallTarget wallInUseLocked() const;
  // The same, read once no switch of walls is under way.
  WallTarget settledWallInUse();
  // `wall` is still the wall in use: the same choice, host and port
  // (authMutex_ held for the Locked forms).
  bool sameWallLocked(const WallTarget& wall) const;
  bool sameWall(const WallTarget& wall) const;
  // ... and it holds the same token.
  bool stillInUseLocked(const WallTarget& wall) const;
  bool stillInUse(const WallTarget& wall) const;
  // sessionTokenForCurrentWall with authMutex_ held (a session's signaling
  // takes its token from here with the rest of the wall's endpoint).
  std::string sessionTokenForCurrentWallLocked() const;
  // Drops the per-stream records of parked sources (sessionsMutex_ held).
  void forgetSourceRecordsLocked();
  // Why host:port gave no configuration: its certificate refused since the
  // refusal count was `refusalsBefore` (said with the wall its host is
  // pinned to), else that it did not answer.
  UiText unansweredText(const std::string& host, int port, std::uint64_t refusalsBefore);
  // The text of a certificate refused at host:port whose host holds `pinned`.
  UiText refusedCertificateText(const std::string& host, int port, const std::string& pinned);
  // The one check every path passes before the token leaves (the session
  // check, the restore, a source's signaling, whoever started it): `wall`'s
  // certificate pin is kept in the settings; when it is not, the wall is
  // read without the token and its certificate recorded with it. The pin
  // held then goes into `wall.pin`, the one certificate the token may go
  // over. False when none is held, or the wall was left meanwhile: the
  // token then stays back.
  bool holdWallToKeptPin(WallTarget& wall);
  // The address's entry with its certificate emptied by hand: the user's
  // re-pair, which hands the address's sign-in to the certificate met next.
  static bool rePairedByUser(const ClientSettings& settings, const std::string& host, int port);
  // The certificate `signIn` was kept over: its own, or, for one an earlier
  // version kept without it, the one kept for the id it (or else the wall,
  // `claimedId`) names; empty when none is known.
  static std::string signInKeptWith(const ClientSettings& settings, const KeptSignIn& signIn,
                                    const std::string& claimedId);
  // `signIn` may go over `certificate`: the one it was kept with, any after
  // the user re-paired its address, or any when none is known.
  static bool signInGoesOver(const ClientSettings& settings, const KeptSignIn& signIn,
                             const std::string& certificate, const std::string& claimedId);
  // The wall in use showed `shown`, which its sign-in may not go over: the
  // sign-in stays back (kept, never sent), the page says why (authMutex_ held).
  void holdSignInBackLocked(const WallTarget& wall, const std::string& shown, const ClientSettings& settings);
  // The configuration of the wall in use was just read: a wall proven the
  // same as one kept at another address takes that one's sign-in; one held
  // to another certificate than its sign-in's is not signed in; one that
  // has nothing of its own hears where walls of its id keep theirs (authMutex_ held).
  void recogniseWallLocked(const WallTarget& wall);

  // The sign-ins kept, one per wall address; authMutex_.
  KeptSignIns signIns_;
  // The wall in use holds another certificate than its sign-in was kept
  // with: the sign-in is not its own (authMutex_).
  bool signInHeldBack_ = false;
  // Each address and certificate whose sign-in was held back, said once (authMutex_).
  std::set<std::string> heldBackSaid_;
  // The wall choice already told where walls of its id keep their sign-in
  // and sources (authMutex_).
  std::uint64_t toldWhereItStays_ = UINT64_MAX;
  // ---------------------------------------------------------------------------

  // ---------------------------------------------------------------------------
  // Source control, wall-side source events, saving and restoring, automatic
  // recovery: source_control.cc, session_events.cc, source_saving.cc,
  // restore.cc, auto_recovery.cc (window_reidentify.h matches saved targets).
 public:
  // Makes every missing source that the wall did not remove due now and
  // wakes the recovery thread, starting it when needed.
  void kickAutoRecovery();
  // One pass of the recovery thread, whose loop runs one every 3 s.
  void recoveryPass();
  // The user's session is ending: the list is saved once, marked clean, before
  // the orderly shutdown that may not get to run.
  void onSessionEnding();

 private:
  // Puts the loaded list into the records and starts what can be found, all
  // for `wall` and this restore's `generation`: once either is over, it stops.
  // `adding`: only the entries the records lack, the others left as they are.
  void restoreSavedSources(const WallTarget& wall, std::int64_t generation,
                           const std::vector<SavedSource>& entries, bool previousRunUnclean,
                           bool adding = false);
  // The current wall's list, read once "sessions.json" reads again after the
  // restore found it unreadable: what the run lacks of it is restored.
  void restoreWhatTheUnreadListHeld();
  // Says each kept file that does not read, once (Activity and the log), and
  // the page's lasting notice when the list changed.
  void sayKeptFileProblems();
  std::atomic<bool> sessionEndSaved_{false};
  // The restore of this sign-in found "sessions.json" unreadable.
  std::atomic<bool> savedListUnread_{false};
  // The kept files the page was last told do not read.
  std::mutex keptFilesMutex_;
  std::vector<std::pair<std::string, std::string>> shownKeptFiles_;  // path, problem
  // ---------------------------------------------------------------------------

  // ---------------------------------------------------------------------------
  // Device previews, stream previews with the statistics poll, thumbnails:
  // previews.cc; the system monitor: system_monitor.cc.
  // devicePreviewsMutex_ is taken after previewCommandMutex_ and never with
  // sessionsMutex_; a stop waits for a start still opening devices.
 private:
  void devicePreviewLoop(UiSender send, DevicePreviewSet* set);
  // The pictures, statistics poll and "state" republication of one tick.
  void previewStatsTick();
  static void thumbnailWorker(UiSender send, std::atomic<std::int64_t>* generation,
                              std::int64_t mine, AppServices services);
  // One sample of memory and load, with its events.
  void systemMonitorCycle(SystemWatch& watch, ISystemLoadMonitor* monitor);

  std::mutex devicePreviewsMutex_;
  std::condition_variable previewStartsDone_;         // devicePreviewsMutex_
  std::unique_ptr<DevicePreviewSet> devicePreviews_;  // devicePreviewsMutex_; null when none
  // Stops so far: a start that sees it move while opening devices closes
  // them again instead of storing its set. devicePreviewsMutex_.
  std::int64_t previewStops_ = 0;
  int previewStartsOpening_ = 0;  // devicePreviewsMutex_
  PreviewSchedule previewSchedule_;  // the preview/statistics thread's own
  // ---------------------------------------------------------------------------

  // ---------------------------------------------------------------------------
  // Window sharing from outside the window (window_share.cc): the controller
  // tells a share-command source whether a wall session is active and which
  // windows are shared, and carries out its start and stop requests.
 public:
  struct WindowShareState {
    bool sessionActive = false;
    // In source order, then the pending starts; may repeat a handle.
    std::vector<std::uint64_t> sharedWindows;
  };
  using WindowShareStateCallback = std::function<void(const WindowShareState&)>;
  // Stores the callback (replacing an earlier one) and calls it at once.
  // The callback runs on whichever thread publishes, with windowShareMutex_
  // held, and must not call back into the controller.
  void setWindowShareStateCallback(WindowShareStateCallback callback);
  // Calls the stored callback with the current state; never call it holding
  // authMutex_ or sessionsMutex_.
  void publishWindowShareState();
  // Both return at once; a worker does the work. A handle of 0 is ignored.
  void startTaskbarShare(std::uint64_t windowHandle);
  void stopTaskbarShare(std::uint64_t windowHandle);

 private:
  // The handles that count as shared (sessionsMutex_ held).
  std::vector<std::uint64_t> sharedWindowHandles() const;
  // The whole window a source shares, or 0 (sessionsMutex_ held).
  std::uint64_t countedWindowLocked(const std::string& streamId, const SavedSource& record) const;
  void callWindowShareCallbackLocked();
  // Taken before authMutex_ and sessionsMutex_, never inside them.
  std::mutex windowShareMutex_;
  WindowShareStateCallback windowShareStateCallback_;
  std::set<std::uint64_t> taskbarPending_;  // sessionsMutex_
  // ---------------------------------------------------------------------------

  AppServices services_;

  // ---- Region selection (region_requests.cc) ----
  // Body of one region request's worker: the overlay, then the launch.
  void runAreaSelection(SourceOptions options, std::string replaceStreamId);
  AreaSelectionServices areaServices_ = defaultAreaSelectionServices();  // set before requests
  // ---- end of region selection ----

  std::mutex previewCommandMutex_;
  std::atomic<bool> transcodeRunning_{false};
  std::atomic<bool> transcodeCancel_{false};

  // Identity and endpoint, guarded by authMutex_.
  mutable std::mutex authMutex_;
  std::string clientId_;
  std::string clientLabel_;
  std::string controlHost_;
  // One more at every switch to another wall: work read under an earlier
  // choice is for a wall left since.
  std::uint64_t wallChoice_ = 0;
  int signalPort_ = 8443;
  int controlPort_ = 8443;
  WallApiClient wallApi_;
  AuthState authState_ = unauth;
  UiText authError_;
  UiText signedOutNotice_;
  // The last address typed that did not answer as a wall (nothing was
  // changed for it): where and why, until the next address or sign-in.
  std::string attemptHost_;
  int attemptPort_ = 0;
  UiText attemptError_;
  int attempts_ = 0;  // failed attempts so far: each is a new answer to the page
  std::string attemptId_;   // the page's id of the failed attempt above
  std::string answeredAttempt_;  // the page's id of the last address request that ended
  // Address requests begun so far: an answer to any but the last changes nothing.
  std::atomic<std::uint64_t> addressRequests_{0};
  // Why the current wall's certificate is refused, until it answers again.
  UiText certificateRefused_;
  std::string protocolError_;
  SourceConfig sourceConfig_;
  bool configured_ = false;

  std::atomic<bool> wallReachable_{true};
  // The supervisor reported a rejected session and no good answer came since.
  std::atomic<bool> sessionEndingHandled_{false};
  std::atomic<bool> shuttingDown_{false};

  // Filled once per process on first use; guarded by cacheMutex_.
  std::mutex cacheMutex_;
  std::vector<std::string> encodableCodecsCache_;
  std::vector<EncoderInventoryEntry> encoderListCache_;

  // Probes as the probe returned them, never with the wall's texts; entries
  // stay for the life of the process. Held only for lookups and stores.
  std::mutex videoProbeMutex_;
  std::map<std::string, VideoFileProbe> videoProbeCache_;

  std::string pendingJoinRequestId_;  // authMutex_
  WallTarget pendingJoinWall_;        // the wall asked; authMutex_
  std::atomic<bool> joinPolling_{false};
  std::atomic<std::int64_t> thumbnailGeneration_{0};

  // Live sessions and the all-sources privacy switch, guarded by sessionsMutex_.
  // Operations on a session under it take it through SessionsLock
  // (sessions_lock.h): the session's callbacks may run inside.
  std::mutex sessionsMutex_;
  bool privacyAll_ = false;
  std::map<std::string, std::unique_ptr<SourceSession>> sessions_;
  // Sources: one record per stream id, live or not; why the last start of a
  // stream failed (see waitsForSlot, recovery_retry.h); ids whose start is under
  // way; the retry schedule of missing sources. All under sessionsMutex_.
  std::map<std::string, SavedSource> sources_;
  std::map<std::string, std::string> inactiveReasons_;
  std::set<std::string> startsInProgress_;
  std::map<std::string, RecoveryRetry> recoveryRetries_;
  // The records of the sources parked by the last sign-out, ended session or
  // switch to another wall, each with the wall (host, port) it stays with:
  // shown as parked until the next restore replaces them. sessionsMutex_.
  struct ParkedSource {
    SavedSource record;
    std::string host;
    int port = 0;
  };
  std::map<std::string, ParkedSource> parked_;
  // The wall choice whose sources the maps above hold. sessionsMutex_.
  std::uint64_t sourcesChoice_ = 0;
  // Held by a switch of walls from the parking of the wall left to the new
  // endpoint; taken before authMutex_ and sessionsMutex_.
  std::mutex wallSwitchMutex_;
  // The saved list whose sources parked_ shows while signed out; read once
  // per wall. sessionsMutex_.
  std::string parkedScope_;

  mutable std::mutex uiSenderMutex_;
  UiSender uiSender_;
  // {"level", "msg", "at"} of each logToUi line, oldest first; guarded by
  // logHistoryMutex_.
  std::mutex logHistoryMutex_;
  std::deque<nlohmann::json> logHistory_;
  // Hosts and certificates already refused on the page: said once each.
  std::mutex refusedMutex_;
  std::set<std::pair<std::string, std::string>> refusedCertificates_;  // guarded by refusedMutex_
  // Every refusal so far, and the last per canonical host and port (port 0:
  // not said); refusedMutex_.
  std::atomic<std::uint64_t> refusals_{0};
  std::map<std::pair<std::string, int>, std::uint64_t> lastRefusal_;

  // Settings, guarded by settingsMutex_.
  mutable std::mutex settingsMutex_;
  bool autoRecoverMissing_ = true;
  std::string autoRecoveryMatchMode_ = "strict";
  bool developerMode_ = false;
  // Why the last change of the settings could not be saved; empty once one
  // was, and once the file whose reading refused it is mended.
  UiText settingsSaveProblem_;
  bool settingsSaveUnread_ = false;
  // The settings file's problem as the page was last told (supervisor's own).
  UiText shownSettingsProblem_;

  std::atomic<bool> restoreArmed_{false};
  std::atomic<bool> restoring_{false};
  std::atomic<std::int64_t> restoreGeneration_{0};
  std::atomic<bool> restoreStarted_{false};

  ThreadRecord autoRecovery_;
  ThreadRecord statePush_;
  ThreadRecord previewStats_;
  ThreadRecord systemMonitor_;
  ThreadRecord sessionSupervisor_;

  // Last: destroyed first, after the destructor has waited for every worker.
  CommandWorkers workers_;
};

}  // namespace halvit
