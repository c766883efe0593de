// Device previews, stream previews with the transport statistics, and
// thumbnails of displays and windows.
#include <pthread.h>

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "app/app_controller.h"
#include "app/sessions_lock.h"
#include "app/ui_event.h"
#include "capture/bgra_sink.h"
#include "capture/image_encoding.h"
#include "capture/snapshots.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDevicePreviewFps = 10;
constexpr int kDevicePictureSide = 320;
constexpr int kStreamPictureSide = 256;
constexpr int kThumbnailSide = 320;
constexpr int kPictureQuality = 70;
constexpr auto kPreviewStatsTick = std::chrono::milliseconds(25);
constexpr auto kDevicePreviewStep = std::chrono::milliseconds(100);
// With steps of 100 ms the first pictures go out after about 0.8 s, giving the devices time to
// deliver a frame, and later rounds follow about 2 s apart.
constexpr int kStepsBeforeFirstPictures = 8;
constexpr int kStepsBetweenPictures = 20;

std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Falls back to the first mode when the recommended index is out of range: with 3 modes, -1 and 5
// both give mode 0. A device that lists no modes gets a fixed 1280x720 MJPG request.
DeviceMode previewMode(const CaptureDeviceInfo& device) {
  if (device.modes.empty()) return DeviceMode{1280, 720, 30, "MJPG", ""};
  const int index = device.recommendedModeIndex < 0 ? 0 : device.recommendedModeIndex;
  return device.modes[static_cast<std::size_t>(index) < device.modes.size() ? index : 0];
}

void sendThumbnail(const UiSender& send, const std::string& id, const char* kind,
                   const std::string& data) {
  if (!data.empty())
    sendEvent(send, {{"event", "thumbnail"}, {"id", id}, {"kind", kind}, {"data", data}});
}

// Waits `steps` steps of 100 ms; false as soon as the set stops running.
bool waitSteps(const DevicePreviewSet& set, int steps) {
  // Sleeping in short steps lets the loop notice a stop within about 100 ms; stopDevicePreviews
  // joins this thread and would otherwise block for the whole wait.
  for (int i = 0; i < steps; ++i) {
    if (!set.running.load()) return false;
    std::this_thread::sleep_for(kDevicePreviewStep);
  }
  return set.running.load();
}

}  // namespace

// --- device previews ---------------------------------------------------------

void AppController::startDevicePreviews() {
  const UiSender send = sender();
  if (!send) return;
  // A repeated request starts from scratch.
  stopDevicePreviews();

  // Devices are opened without the mutex, so the stop count is noted first: if it was 3 and a stop
  // makes it 4, cancelled() turns true. Reading it and registering the start under one lock leaves
  // no gap for a stop to slip through. This must come after the stop above, which raises the count
  // itself.
  std::int64_t stopsAtStart = 0;
  {
    std::lock_guard<std::mutex> lock(devicePreviewsMutex_);
    stopsAtStart = previewStops_;
    ++previewStartsOpening_;
  }
  const auto cancelled = [&] {
    std::lock_guard<std::mutex> lock(devicePreviewsMutex_);
    return previewStops_ != stopsAtStart;
  };

  // Paths held by sessions are gathered up front, so sessionsMutex_ is not held while devices
  // open.
  std::set<std::string> inUse;
  {
    SessionsLock lock(sessionsMutex_);
    for (const auto& [id, session] : sessions_)
      if (session->options.kind == kSourceDevice) inUse.insert(session->sourceId());
  }

  auto set = std::make_unique<DevicePreviewSet>();
  for (const CaptureDeviceInfo& device : services_.listCaptureDevices()) {
    if (cancelled()) break;
    if (inUse.count(device.path)) {
      logToUi("info",
              fillPageText("device preview skipped (in use): {device}", {{"device", device.name}}));
      continue;
    }
    // Previews run at a low rate whatever the mode's own.
    auto capture = services_.createDeviceCapture(device.path, previewMode(device), kDevicePreviewFps);
    if (!capture) continue;
    auto preview = std::make_unique<DevicePreview>(device.path, std::move(capture));
    // The sink keeps this raw pointer. Moving the unique_ptr into the set does not move the
    // preview itself, so the pointer stays valid until the set is destroyed.
    DevicePreview* target = preview.get();
    wireBgraSink(*preview->capture,
                 [target](const std::uint8_t* bgra, int width, int height, int stride,
                          std::int64_t) { target->storeFrame(bgra, width, height, stride); });
    if (preview->capture->start()) {
      set->previews.push_back(std::move(preview));
    } else {
      logToUi("error",
              fillPageText("device preview failed to open: {device}", {{"device", device.name}}));
      preview->capture->stop();
    }
  }

  bool stored = false;
  {
    // The count is compared again under the mutex that a stop needs to raise it. Either the stop
    // came first and the set is not stored, or the set is stored and the stop finds it in
    // devicePreviews_.
    std::lock_guard<std::mutex> lock(devicePreviewsMutex_);
    if (previewStops_ == stopsAtStart && !set->previews.empty()) {
      // Must be set before the thread starts, or waitSteps could return false at once and end the
      // loop.
      set->running = true;
      DevicePreviewSet* running = set.get();
      set->thread = std::thread([this, send, running] { devicePreviewLoop(send, running); });
      devicePreviews_ = std::move(set);
      stored = true;
      logToUi("info", pageText("device previews started"));
    }
  }
  if (!stored && set && !set->previews.empty()) {
    // A stop came while the devices opened: it is waiting for them to close.
    for (auto& preview : set->previews) preview->capture->stop();
    logToUi("info", fillPageText("device previews cancelled ({count} device(s))",
                                 {{"count", std::to_string(set->previews.size())}}));
  }
  // Devices are released before the counter drops, because a waiting stop returns at zero and its
  // caller may open the same device. A stored set has been moved away, so this does nothing to it.
  set.reset();
  {
    std::lock_guard<std::mutex> lock(devicePreviewsMutex_);
    --previewStartsOpening_;
  }
  previewStartsDone_.notify_all();
}

void AppController::stopDevicePreviews() {
  std::unique_ptr<DevicePreviewSet> set;
  {
    std::unique_lock<std::mutex> lock(devicePreviewsMutex_);
    // Raised before the wait below, which releases the mutex, so that a start still opening
    // devices sees the change and gives up.
    ++previewStops_;
    // Moving the set out under the lock gives it to one caller; a second stop finds null and
    // returns once no start is opening.
    set = std::move(devicePreviews_);
    // A start still opening devices closes them before this returns, so the
    // caller may open any device next.
    previewStartsDone_.wait(lock, [this] { return previewStartsOpening_ == 0; });
  }
  if (!set) return;
  const auto start = Clock::now();
  logToUi("info", fillPageText("device previews stopping ({count} device(s))",
                               {{"count", std::to_string(set->previews.size())}}));
  // The order matters: the loop thread reads the set through a raw pointer, so it is joined first,
  // and the captures are stopped before the previews their sinks write into are destroyed.
  set->running = false;
  if (set->thread.joinable()) set->thread.join();
  for (auto& preview : set->previews) preview->capture->stop();
  set.reset();
  logToUi("info", fillPageText("device previews stopped ({ms}ms)",
                               {{"ms", std::to_string(millisSince(start))}}));
}

void AppController::devicePreviewLoop(UiSender send, DevicePreviewSet* set) {
  int steps = kStepsBeforeFirstPictures;
  std::vector<std::uint8_t> pixels;
  while (waitSteps(*set, steps)) {
    steps = kStepsBetweenPictures;
    for (const auto& preview : set->previews) {
      int width = 0;
      int height = 0;
      // A device without a frame yet is passed over and tried again in the next round.
      if (!preview->copyFrame(pixels, width, height)) continue;
      sendThumbnail(send, preview->deviceId, "device",
                    encodeJpegBase64(pixels.data(), width, height, width * 4, kDevicePictureSide,
                                     kPictureQuality));
    }
  }
}

// --- stream previews and statistics ------------------------------------------

void AppController::previewStatsLoop() {
  // Named so that its CPU time can be read on its own.
  pthread_setname_np(pthread_self(), "halvit-previews");
  std::unique_lock<std::mutex> lock(previewStats_.mutex);
  for (;;) {
    // The mutex is free during both the wait and the tick, so running can be cleared at any
    // moment; a change made during a tick is seen here without a further wait.
    previewStats_.wake.wait_for(lock, kPreviewStatsTick, [this] { return !previewStats_.running; });
    if (!previewStats_.running) return;
    lock.unlock();
    previewStatsTick();
    lock.lock();
  }
}

void AppController::previewStatsTick() {
  // A frame copied out of its session, so that it can be encoded after the sessions lock is
  // released.
  struct Picture {
    std::string streamId;
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
  };
  std::vector<Picture> pictures;
  bool statsRan = false;
  const std::int64_t now = steadyNowNs();
  {
    // Only transport ticks and frame copies happen under this lock; JPEG encoding and publishing
    // wait until it is released, so they do not hold up other users of the sessions.
    SessionsLock lock(sessionsMutex_);
    const std::size_t live = sessions_.size();
    if (previewSchedule_.takeStatsPass(now, live)) {
      for (auto& [id, session] : sessions_)
        if (session->transport) session->transport->tick();
      statsRan = true;
    }
    std::set<std::string> liveIds;
    for (auto& [id, session] : sessions_) {
      // Entered before the due check: a stream skipped on this tick must still count as live, or
      // retain would forget it and the next tick would find it due again.
      liveIds.insert(id);
      if (!previewSchedule_.previewDue(id, now, live)) continue;
      Picture picture{id, {}, 0, 0};
      if (!session->copyLatestFrame(picture.pixels, picture.width, picture.height) ||
          picture.pixels.empty())
        continue;
      // Marked at the copy, not after encoding, so a frame that is rejected or fails to encode
      // below waits a full interval before the next try.
      previewSchedule_.previewTaken(id, now);
      pictures.push_back(std::move(picture));
    }
    previewSchedule_.retain(liveIds);
  }
  for (const Picture& p : pictures) {
    // The encoder is told that rows are width * 4 bytes, so a 1280x720 picture must hold at least
    // 3,686,400 bytes.
    if (p.width <= 0 || p.height <= 0 ||
        p.pixels.size() < static_cast<std::size_t>(p.width) * p.height * 4)
      continue;
    const std::string jpeg = encodeJpegBase64(p.pixels.data(), p.width, p.height, p.width * 4,
                                              kStreamPictureSide, kPictureQuality);
    if (!jpeg.empty()) publishStreamPreview(p.streamId, jpeg);
  }
  if (statsRan) publishState();
}

// --- thumbnails --------------------------------------------------------------

void AppController::refreshThumbnails() {
  const UiSender send = sender();
  if (!send) return;
  // Each request takes the next number, which retires earlier workers: one started as 4 finds 5 in
  // the counter and ends.
  const std::int64_t mine = ++thumbnailGeneration_;
  // A counted worker: the controller waits for it, so the counter outlives it.
  runWorker([send, counter = &thumbnailGeneration_, mine, services = services_] {
    thumbnailWorker(send, counter, mine, services);
  });
}

void AppController::thumbnailWorker(UiSender send, std::atomic<std::int64_t>* generation,
                                    std::int64_t mine, AppServices services) {
  // Checked before each snapshot and again before its result is sent, since a newer request may
  // arrive while the picture is being taken.
  const auto current = [&] { return generation->load() == mine; };
  const auto deliver = [&](const std::string& id, const char* kind, const std::string& data) {
    if (current()) sendThumbnail(send, id, kind, data);
  };
  for (const DisplayInfo& display : services.listDisplays()) {
    if (!current()) return;
    deliver("display:" + std::to_string(display.index), "display",
            snapshotScreenRect(display.x, display.y, display.width, display.height,
                               kThumbnailSide));
  }
  for (const WindowInfo& window : services.listWindows()) {
    if (!current()) return;
    deliver(window.id, "window", snapshotWindow(window.hwnd, kThumbnailSide));
  }
  // A superseded worker leaves this out, so the UI does not take an interrupted pass for a
  // complete one.
  if (current()) sendEvent(send, {{"event", "thumbnailsComplete"}});
}

}  // namespace halvit
