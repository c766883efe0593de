/*
 * Decodes the first picture of a video file, either on the calling thread or on a worker that the
 * caller waits for only until a deadline. Caller and worker share a reference-counted hand-over
 * block, so either may finish last. A worker that misses the deadline is counted in a registry,
 * which refuses further tries on the same file and caps the total, and the worker takes its own
 * entry out when it finally ends. Previews use the direct path and scale the result down.
 */
#include "media/first_frame_decode.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "diagnostics/log.h"
#include "diagnostics/process_services.h"
#include "media/bgra_frames.h"
#include "media/source_reader.h"
#include "media/video_file_text.h"

namespace halvit {
namespace {

// The failure text in decodeFirstFrame spells out this number, so the two have to change together.
constexpr int kMaxReads = 120;
constexpr int kDefaultMaxStuck = 4;
constexpr int kPreviewSide = 256;

bool reportFirstFrameFailure(const std::string& reason) {
  logLine("warn", "video file probe: first frame not decoded - " + reason);
  return false;
}

// A file's identity: a file replaced under the same path is tried afresh.
std::string fileKey(const std::string& path) {
  struct stat st {};
  // A file that cannot be examined is still tracked, by its path alone.
  if (::stat(path.c_str(), &st) != 0) return path;
  return path + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
         std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec);
}

// The hand-over between the waiting caller and one worker.
struct Shared {
  // Guards the plain fields below. The interrupt flag is atomic instead, because the decode polls
  // it without taking the lock.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller gave up waiting
  bool decodable = false;
  bool audioDecodable = false;
  std::vector<std::uint8_t> frame;
  int width = 0;
  int height = 0;
  std::atomic<bool> interrupt{false};
};

}  // namespace

bool decodeFirstFrame(const std::string& path, bool checkAudio, bool& audioDecodable,
                      std::vector<std::uint8_t>& bgra, int& width, int& height,
                      const std::function<bool()>& interrupt) {
  // The outputs are cleared first, so a failure at any later step leaves no old frame behind.
  // audioDecodable may already be true when the picture then fails.
  audioDecodable = false;
  bgra.clear();
  width = 0;
  height = 0;
  std::unique_ptr<os::MediaReader> reader;
  os::HRESULT hr = openSourceReader(path, reader, interrupt);
  if (os::failed(hr)) return reportFirstFrameFailure("cannot open (" + hresultText(hr) + ")");
  // The audio track is selected only to learn whether that succeeds, and deselected again before
  // the video is set up and read.
  if (checkAudio) {
    const int audio = reader->defaultStream(os::MediaKind::audio);
    audioDecodable = audio >= 0 && os::succeeded(reader->selectAudio(audio));
    reader->deselectAll();
  }
  const int video = reader->defaultStream(os::MediaKind::video);
  if (video < 0) return reportFirstFrameFailure("no video track");
  const os::MediaStreamInfo& info = reader->streams()[video];
  if (info.width < 1 || info.height < 1) return reportFirstFrameFailure("no frame size");
  os::VideoOutput output;
  output.format = os::PixelFormat::bgra;
  output.width = info.width;
  output.height = info.height;
  output.decoderThreads = 1;  // the first frame comes soonest without frame threads
  hr = reader->selectVideo(video, output);
  if (os::failed(hr)) {
    return reportFirstFrameFailure("no decoder accepted it (" + hresultText(hr) + ")");
  }
  const std::string decoder = describeVideoDecoder(*reader, video);
  logLine("info", "video file probe: decoder " + (decoder.empty() ? "(not reported)" : decoder));

  os::MediaSample sample;
  bool got = false;
  // A read can succeed without bringing a picture, so the loop counts reads, not frames, and stays
  // finite on a file that never delivers one.
  for (int i = 0; i < kMaxReads && !got; ++i) {
    if (interrupt && interrupt()) return reportFirstFrameFailure("abandoned");
    switch (reader->read(sample)) {
      case os::ReadStatus::failed:
        return reportFirstFrameFailure("the decoder failed (" + hresultText(reader->lastError()) +
                                       ")");
      case os::ReadStatus::endOfStream:
        return reportFirstFrameFailure("the file ended before a frame");
      case os::ReadStatus::sample:
        got = sample.kind == os::MediaSample::Kind::video;
        break;
      case os::ReadStatus::noSample:
        break;
    }
  }
  if (!got) return reportFirstFrameFailure("no frame in the first 120 reads");
  std::vector<std::uint8_t> frame;
  // The sample's own size describes its buffer, not the size the stream announced. Four bytes per
  // pixel make a packed row of 1920 pixels 7680 bytes.
  if (sample.width < 1 || sample.height < 1 ||
      !copyPackedRows(sample.data.data(), sample.data.size(), sample.stride,
                      static_cast<std::size_t>(sample.width) * 4, sample.height, frame)) {
    return reportFirstFrameFailure("the frame could not be read");
  }
  // Every fourth byte is alpha; setting it to 255 makes the picture opaque whatever the decoder
  // left there.
  for (std::size_t i = 3; i < frame.size(); i += 4) frame[i] = 0xFF;
  int w = sample.width;
  int h = sample.height;
  bgra = rotateBgra(frame, w, h, info.rotation, info.mirrored);
  width = w;
  height = h;
  return true;
}

// Works in local variables and writes the outputs only after both decoding and scaling have
// succeeded, so on failure the caller's picture stays as it was.
bool decodePreviewFrame(const std::string& path, std::vector<std::uint8_t>& bgra, int& width,
                        int& height) {
  ScopedComInit com;
  ensureMediaFoundation();
  bool audio = false;
  std::vector<std::uint8_t> frame;
  int w = 0;
  int h = 0;
  if (!decodeFirstFrame(path, false, audio, frame, w, h)) return false;
  std::vector<std::uint8_t> small = scaleToFitNearest(frame, w, h, kPreviewSide);
  if (small.empty()) return false;
  bgra = std::move(small);
  width = w;
  height = h;
  return true;
}

std::string describeVideoDecoder(const os::MediaReader& reader, int stream) {
  const os::DecoderInfo info = reader.decoderInfo(stream);
  if (info.name.empty() && info.modulePath.empty()) return {};
  std::string text = info.name;
  // Without a name the module path stands alone, with no joining word.
  if (!info.modulePath.empty()) text += (text.empty() ? "" : " in ") + info.modulePath;
  return text;
}

// Owned jointly by the FirstFrameWorkers object and its running workers, so a worker that ends
// after the object is gone can still lower the counts. A stuck worker is counted twice: once in
// the total and once under its file.
struct FirstFrameWorkers::Registry {
  std::mutex mutex;
  int stuck = 0;
  std::map<std::string, int> hungFiles;  // file identity -> stuck workers on it
};

FirstFrameWorkers::FirstFrameWorkers(Decode decode, int maxStuck, StartThread startThread)
    : decode_(std::move(decode)),
      maxStuck_(maxStuck),
      startThread_(std::move(startThread)),
      registry_(std::make_shared<Registry>()) {
  // The default starter detaches its thread, as nobody could join one that hangs. The std::thread
  // constructor throws std::system_error when no thread can be made, which decodeWithin catches.
  if (!startThread_) {
    startThread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }
}

FirstFrameWorkers::~FirstFrameWorkers() = default;

FirstFrameWorkers& FirstFrameWorkers::process() {
  // Never destroyed: stuck workers may outlive every caller.
  static auto* workers = new FirstFrameWorkers(
      [](const std::string& path, bool checkAudio, bool& audioDecodable,
         std::vector<std::uint8_t>& bgra, int& width, int& height,
         const std::function<bool()>& interrupt) {
        return decodeFirstFrame(path, checkAudio, audioDecodable, bgra, width, height, interrupt);
      },
      kDefaultMaxStuck);
  return *workers;
}

int FirstFrameWorkers::stuckWorkers() const {
  std::lock_guard<std::mutex> lock(registry_->mutex);
  return registry_->stuck;
}

// Checks the registry, starts one worker and waits for its answer. The frame outputs are written
// whenever the worker answers in time, even if it reports failure; on every other path they are
// left alone.
bool FirstFrameWorkers::decodeWithin(const std::string& path, bool checkAudio,
                                     bool& audioDecodable, std::vector<std::uint8_t>& bgra,
                                     int& width, int& height, std::chrono::milliseconds limit,
                                     bool& hung, bool* notTried) {
  hung = false;
  if (notTried) *notTried = false;
  // Computed once and handed to the worker, because the file may be replaced during the decode and
  // the worker must remove the same entry that was added here.
  const std::string key = fileKey(path);
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    // Tested before the cap, so a file known to hang is reported as hung and not as untried.
    if (registry_->hungFiles.count(key) != 0) {
      hung = true;
      audioDecodable = false;
      return false;
    }
    if (registry_->stuck >= maxStuck_) {
      // Other files' decoders are stuck: this one was never tried.
      logLine("warn", "video file probe: " + std::to_string(registry_->stuck) +
                          " first-frame decodes have stopped responding - not starting another");
      if (notTried) *notTried = true;
      audioDecodable = false;
      return false;
    }
  }
  auto shared = std::make_shared<Shared>();
  try {
    // Everything is captured by value, since the worker may outlive this call, its arguments and
    // this object.
    startThread_([shared, registry = registry_, decode = decode_, path, checkAudio, key] {
      ScopedComInit com;
      bool audio = false;
      std::vector<std::uint8_t> frame;
      int w = 0;
      int h = 0;
      const bool ok = decode(path, checkAudio, audio, frame, w, h,
                             [shared] { return shared->interrupt.load(); });
      bool abandoned = false;
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->decodable = ok;
        shared->audioDecodable = audio;
        shared->frame = std::move(frame);
        shared->width = w;
        shared->height = h;
        shared->done = true;
        // Read under the same lock that sets done, so either the caller sees the answer or the
        // worker sees that it was abandoned, never neither.
        abandoned = shared->abandoned;
        shared->cv.notify_all();
      }
      if (abandoned) {
        std::lock_guard<std::mutex> lock(registry->mutex);
        --registry->stuck;
        // Calls that overlap can leave several workers stuck on one file. With two of them the
        // count goes 2, 1, 0, and only the last one out lets the file be tried again.
        if (--registry->hungFiles[key] <= 0) registry->hungFiles.erase(key);
      }
    });
  } catch (const std::system_error& e) {
    logLine("warn", "video file probe: '" + fileBaseName(path) +
                        "' first-frame decode could not start (" + e.what() + ")");
    audioDecodable = false;
    return false;
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  const auto now = std::chrono::steady_clock::now();
  // A limit of zero or less gives up at once unless the answer is already there. A huge limit is
  // clamped to the clock's maximum, because adding it to now would overflow.
  const auto deadline = limit <= std::chrono::milliseconds::zero() ? now
                        : limit >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::time_point::max() - now)
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;
  shared->cv.wait_until(lock, deadline, [&] { return shared->done; });
  if (!shared->done) {
    shared->abandoned = true;
    shared->interrupt = true;
    // The counts are raised while shared->mutex is still held. A worker can therefore see
    // abandoned only once its entry exists, and never lowers a count that has not been raised yet.
    std::lock_guard<std::mutex> registryLock(registry_->mutex);
    ++registry_->stuck;
    ++registry_->hungFiles[key];
    hung = true;
    audioDecodable = false;
    return false;
  }
  audioDecodable = shared->audioDecodable;
  bgra = std::move(shared->frame);
  width = shared->width;
  height = shared->height;
  return shared->decodable;
}

// Passes no notTried, so false with hung unset covers both a failed decode and one that was never
// started.
bool decodeFirstFrameWithin(const std::string& path, bool checkAudio, bool& audioDecodable,
                            std::vector<std::uint8_t>& bgra, int& width, int& height,
                            std::chrono::milliseconds limit, bool& hung) {
  return FirstFrameWorkers::process().decodeWithin(path, checkAudio, audioDecodable, bgra, width,
                                                   height, limit, hung);
}

}  // namespace halvit
