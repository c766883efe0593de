/*
 * Turns a window or a screen rectangle into a small base64 JPEG. For a window it starts a capture,
 * keeps the first usable frame and stops again; if none comes within a second, it photographs the
 * part of the screen where the window lies. Both routes end in the same encoder, and failures
 * along the way come back as empty text.
 */
#include "capture/snapshots.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/image_encoding.h"
#include "os/x11_capture.h"
#include "os/x11_display.h"

namespace halvit {
namespace {

constexpr int kSnapshotQuality = 70;

// One picture of the window through its composite pixmap, as tight BGRA.
bool readWindowContents(WindowHandle window, std::vector<std::uint8_t>& bgra, int& width,
                        int& height) {
  std::string error;
  auto item = os::X11CaptureItem::forWindow(window, &error);
  if (!item) return false;
  // The handlers capture these locals and the output arguments by reference, so the item has to be
  // stopped before this function returns.
  std::mutex mutex;
  std::condition_variable arrived;
  bool done = false;
  os::X11CaptureItem::Handlers handlers;
  handlers.frameArrived = [&](const os::X11CapturedFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    // The first usable frame wins; a later one must not resize the buffer once the waiting side
    // has been told it is ready.
    if (done) return;
    // Frame and content sizes can differ, and the overlap is what both cover: a frame 800 wide
    // with content 790 wide gives 790.
    const int w = std::min(frame.width, frame.contentWidth);
    const int h = std::min(frame.height, frame.contentHeight);
    // An unusable frame is passed over and the wait goes on for the next.
    if (w < 1 || h < 1 || !frame.pixels) return;
    // Source rows are stride bytes apart while the result has no padding, hence the copy row by
    // row.
    bgra.resize(static_cast<std::size_t>(w) * h * 4);
    for (int row = 0; row < h; ++row)
      std::memcpy(bgra.data() + static_cast<std::size_t>(row) * w * 4,
                  frame.pixels + static_cast<std::size_t>(row) * frame.stride,
                  static_cast<std::size_t>(w) * 4);
    width = w;
    height = h;
    done = true;
    arrived.notify_all();
  };
  handlers.closed = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    arrived.notify_all();
  };
  if (!item->start(std::move(handlers))) return false;
  bool ok = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    ok = arrived.wait_for(lock, std::chrono::seconds(1), [&] { return done; });
  }
  // Called after the lock is released, so a handler still waiting for the mutex can finish.
  item->stop();
  return ok;
}

}  // namespace

std::string snapshotScreenRect(int x, int y, int width, int height, int longestSide) {
  if (width < 1 || height < 1) return "";
  os::HRESULT hr = os::S_OK;
  std::string error;
  auto reader = os::X11ScreenReader::open(os::X11ScreenReader::Method::SharedMemory, &hr, &error);
  // Shared memory is tried first; the plain image request is the fallback where that cannot be
  // opened.
  if (!reader)
    reader = os::X11ScreenReader::open(os::X11ScreenReader::Method::GetImage, &hr, &error);
  if (!reader || os::failed(reader->read(x, y, width, height))) return "";
  return encodeJpegBase64(reader->pixels(), reader->width(), reader->height(), reader->stride(),
                          longestSide, kSnapshotQuality);
}

std::string snapshotWindow(WindowHandle window, int longestSide) {
  if (window == 0 || !os::x11WindowExists(window)) return "";
  std::vector<std::uint8_t> bgra;
  int width = 0;
  int height = 0;
  if (readWindowContents(window, bgra, width, height))
    return encodeJpegBase64(bgra.data(), width, height, width * 4, longestSide, kSnapshotQuality);
  // This fallback reads the screen itself, so windows lying on top do show in the picture.
  os::X11WindowFacts facts;
  if (!os::x11WindowFacts(window, &facts)) return "";
  return snapshotScreenRect(facts.x, facts.y, facts.width, facts.height, longestSide);
}

}  // namespace halvit
