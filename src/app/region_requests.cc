// Choosing the part of a display, window or camera picture to stream: the
// overlay on a worker of its own, then the source starts (or replaces a
// stream) on the chosen rectangle.
#include <chrono>
#include <thread>

#include "app/app_controller.h"
#include "capture/device_frame_conversion.h"
#include "diagnostics/page_text.h"
#include "os/video_devices.h"
#include "stream/source_session.h"

namespace halvit {
namespace {

// Lets a raised window settle before windowScreenRect measures it, since the overlay is laid over
// the rectangle measured at that moment.
constexpr auto kWindowRaiseSettle = std::chrono::milliseconds(150);
// Longest wait for a running capture to hand over a frame; past it grabLiveDeviceFrame gives 2 and
// no overlay opens.
constexpr auto kLiveFrameWait = std::chrono::seconds(2);

}  // namespace

// Fills each of the five hooks left empty with its default, so runAreaSelection calls them without
// testing them. launch is not filled: left empty, it means launchSource is used.
void AppController::setAreaSelectionServices(AreaSelectionServices services) {
  AreaSelectionServices d = defaultAreaSelectionServices();
  if (!services.bringWindowToFront) services.bringWindowToFront = std::move(d.bringWindowToFront);
  if (!services.windowScreenRect) services.windowScreenRect = std::move(d.windowScreenRect);
  if (!services.grabDeviceFrame) services.grabDeviceFrame = std::move(d.grabDeviceFrame);
  if (!services.selectOnScreen) services.selectOnScreen = std::move(d.selectOnScreen);
  if (!services.selectOnImage) services.selectOnImage = std::move(d.selectOnImage);
  areaServices_ = std::move(services);
}

void AppController::startAreaSelection(SourceOptions options, std::string replaceStreamId) {
  // Each request waits on its own worker while the overlay is open; the UI
  // thread only serves the overlay's windows.
  runWorker([this, options = std::move(options), replace = std::move(replaceStreamId)] {
    // The lambda's captures are const, so both are copied into by-value parameters, which
    // runAreaSelection is then free to change.
    runAreaSelection(options, replace);
  });
}

// Runs on the worker and blocks while the overlay is open. Every failure or cancel returns before
// the launch, so the stream named by replaceStreamId is not touched from here. Displays and
// windows share the launch at the end; a device launches in its own branch.
void AppController::runAreaSelection(SourceOptions options, std::string replaceStreamId) {
  // A reference to the member, read without a lock, so the services have to be set before a
  // selection starts.
  const AreaSelectionServices& area = areaServices_;
  // An answer that comes once the program is ending starts nothing: the
  // list is already saved for the next run.
  const auto wanted = [this](const RegionSelection& s) { return s.accepted && !shuttingDown_.load(); };
  RegionSelection chosen;
  if (options.kind == kSourceDisplay) {
    const std::vector<DisplayInfo> displays = services_.listDisplays();
    const DisplayInfo* display = nullptr;
    // The loop does not stop at a match, so with a repeated index the last display listed is used.
    for (const DisplayInfo& d : displays)
      if (d.index == options.displayIndex) display = &d;
    if (display == nullptr) return logToUi("error", pageText("area: display not found"));
    // The last argument is the window the overlay belongs to, as in the window branch; a display
    // has none, hence 0.
    chosen = area.selectOnScreen(display->x, display->y, display->width, display->height, 0);
    if (!wanted(chosen)) return logToUi("info", pageText("area selection canceled"));
    // A display's region is held against the size it was drawn on.
    chosen.refWidth = display->width;
    chosen.refHeight = display->height;
  } else if (options.kind == kSourceWindow) {
    area.bringWindowToFront(options.hwnd);
    std::this_thread::sleep_for(kWindowRaiseSettle);
    int x = 0, y = 0, width = 0, height = 0;
    if (!area.windowScreenRect(options.hwnd, x, y, width, height))
      return logToUi("error", pageText("area: bad window"));
    chosen = area.selectOnScreen(x, y, width, height, options.hwnd);
    if (!wanted(chosen)) return logToUi("info", pageText("area selection canceled"));
    // A reference size answered by the overlay wins over the one measured before it opened.
    // Measured 800x600 and answered 1000x700, it stays 1000x700; an answered 0 becomes 800 or 600.
    if (chosen.refWidth < 1) chosen.refWidth = width;
    if (chosen.refHeight < 1) chosen.refHeight = height;
  } else if (options.kind == kSourceDevice) {
    std::vector<std::uint8_t> pixels;
    int width = 0, height = 0;
    // 0 means no session uses the device, so it is opened for a preview below; 1 means pixels came
    // from the running capture; 2 ends the request here without a further message.
    const int live = grabLiveDeviceFrame(options.deviceId, replaceStreamId, pixels, width, height);
    if (live == 2) return;
    if (live == 0 &&
        !area.grabDeviceFrame(options.deviceId, options.deviceMode, pixels, width, height))
      return logToUi("error", pageText("area: device preview failed"));
    chosen = area.selectOnImage(&pixels, width, height);
    if (!wanted(chosen)) return logToUi("info", pageText("area selection canceled"));
    CropRegion region{chosen.x, chosen.y, chosen.width, chosen.height};
    const DeviceMode& mode = options.deviceMode;
    // Only a live frame can have the running format instead of the requested one. A live 1920x1080
    // frame with a 1280x720 request is rescaled; a request of 0x0 names no size, so the region
    // stays as drawn.
    if (live == 1 && mode.width > 0 && mode.height > 0 &&
        (mode.width != width || mode.height != height)) {
      logToUi("info",
              fillPageText("area: region drawn on the live {width}x{height} frame, rescaled to "
                           "the new {newWidth}x{newHeight} format",
                           {{"width", std::to_string(width)},
                            {"height", std::to_string(height)},
                            {"newWidth", std::to_string(mode.width)},
                            {"newHeight", std::to_string(mode.height)}}));
      region = rescaleRegion(region, width, height, mode.width, mode.height);
    }
    // The camera's reference size stays as the request gave it.
    options.region = region;
    // Returning here skips the shared ending, which would overwrite the reference size with the
    // overlay's.
    if (area.launch) return area.launch(options, replaceStreamId);
    return launchSource(options, replaceStreamId);
  } else {
    return logToUi("error", pageText("area: not a display, window or device source"));
  }
  options.region = {chosen.x, chosen.y, chosen.width, chosen.height};
  options.refWidth = chosen.refWidth;
  options.refHeight = chosen.refHeight;
  if (area.launch) return area.launch(options, replaceStreamId);
  launchSource(options, replaceStreamId);
}

// Asks the capture being replaced for a full frame, so the device need not be opened a second
// time. sessionsMutex_ is held only to find the session and place the request; the wait comes
// after its release, so other threads are not kept from the sessions meanwhile.
int AppController::grabLiveDeviceFrame(const std::string& deviceId,
                                       const std::string& replaceStreamId,
                                       std::vector<std::uint8_t>& pixels, int& width,
                                       int& height) {
  bool used = false, usedByOther = false;
  std::shared_ptr<FullFrameRequest> request;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Looks through all sessions without stopping early: one other user of the device is enough to
    // refuse, even when the stream being replaced uses it too.
    for (auto& [id, session] : sessions_) {
      if (session->options.kind != kSourceDevice || session->sourceId() != deviceId) continue;
      used = true;
      // With no stream to replace, any session on this device counts as another user.
      if (replaceStreamId.empty() || id != replaceStreamId) {
        usedByOther = true;
      } else if (session->capture) {
        // A session without a capture leaves the request null, which ends in the same "did not
        // deliver a frame" error as a timeout.
        request = session->capture->requestFullFrame();
      }
    }
  }
  if (!used) return 0;
  if (usedByOther) {
    logToUi("error", pageText("area: device is in use by another source - not opening it again"));
    return 2;
  }
  bool ready = false, nv12 = false;
  std::vector<std::uint8_t> frameBytes;
  if (request) {
    std::unique_lock<std::mutex> lock(request->mutex);
    // The predicate is tested before waiting and after each wake-up, so a frame that is already
    // there returns at once and a spurious wake-up is not taken for one.
    ready = request->condition.wait_for(lock, kLiveFrameWait, [&] { return request->ready; });
    if (ready) {
      width = request->width;
      height = request->height;
      nv12 = request->nv12;
      frameBytes = std::move(request->pixels);
    }
  }
  if (!ready) {
    logToUi("error", pageText("area: the live device capture did not deliver a frame"));
    return 2;
  }
  if (width < 1 || height < 1) return 2;
  // Anything but NV12 is passed on byte for byte; only NV12 goes through the conversion to BGRA.
  if (!nv12) {
    pixels = std::move(frameBytes);
    return 1;
  }
  // The cast makes the whole product a size_t rather than an int. At 4 bytes a pixel, 1920x1080
  // needs 8,294,400 bytes.
  pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  DeviceFrameView frame;
  frame.data = frameBytes.data();
  frame.length = frameBytes.size();
  frame.pixelFormat = os::kPixelNv12;
  frame.width = width;
  frame.height = height;
  // The rows are taken as unpadded: NV12 brightness has one byte per pixel, so a line is width
  // bytes long.
  frame.bytesPerLine = width;
  if (!copyRectToBgra(frame, 0, 0, width, height, pixels.data())) {
    logToUi("error", pageText("area: the live device capture did not deliver a frame"));
    return 2;
  }
  return 1;
}

}  // namespace halvit
