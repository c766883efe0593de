// Video files: choosing and probing one, checked against the wall's decoders.
#include "app/app_controller.h"
#include "app/ui_event.h"
#include "app/video_file_info.h"

namespace halvit {

// An empty path from the chooser means nothing was picked; the page is then told so with a
// "canceled" event.
void AppController::pickVideoFile(const VideoFileChooserTexts& texts) {
  const std::string path = services_.chooseVideoFile(texts);
  if (!path.empty()) {
    publishVideoFileInfo(probeVideoFileForWall(path), "pick");
    return;
  }
  const UiSender send = sender();
  if (send) sendEvent(send, {{"event", "videoFileInfo"}, {"context", "pick"}, {"canceled", true}});
}

void AppController::probeVideoFile(const std::string& path) {
  publishVideoFileInfo(probeVideoFileForWall(path), "probe");
}

// The cache holds the probe as it was before the wall check, which runs on a copy at each call. A
// change of wall therefore needs no clearing of the cache.
VideoFileProbe AppController::probeVideoFileForWall(const std::string& path) {
  const std::string key = videoProbeCacheKey(path);
  VideoFileProbe probe;
  bool cached = false;
  {
    std::lock_guard<std::mutex> lock(videoProbeMutex_);
    const auto found = videoProbeCache_.find(key);
    if (found != videoProbeCache_.end()) {
      probe = found->second;
      cached = true;
    }
  }
  if (!cached) {
    // Outside the lock: probes of other files go on meanwhile.
    probe = services_.probeVideoFile(path);
    // Two threads may have probed the same file meanwhile; the later result replaces the earlier.
    std::lock_guard<std::mutex> lock(videoProbeMutex_);
    videoProbeCache_[key] = probe;
  }
  // Stays false until configured, which makes the check below leave the probe unchanged.
  bool wallDecodeKnown = false;
  std::vector<WallDecoder> decoders;
  {
    // Copies the list so the check runs without the lock; the two mutexes are never held together
    // here.
    std::lock_guard<std::mutex> lock(authMutex_);
    if (configured_) {
      wallDecodeKnown = sourceConfig_.wallDecodeKnown;
      decoders = sourceConfig_.wallDecoders;
    }
  }
  checkAgainstWallDecoders(probe, wallDecodeKnown, decoders);
  return probe;
}

}  // namespace halvit
