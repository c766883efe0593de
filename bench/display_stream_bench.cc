// Display 0 streamed at 1920x1080 30 fps by the program's own "stream" mode
// beside a bare sender on the same libwebrtc, per picture, sound, codec, on
// the same picture and to the same receiver:
//
//   ours       halvit-source-client stream (the display path as a user runs
//              it, cursor included; --no-audio when the sound is off)
//   bare       the shortest path this libwebrtc allows: an XShm grab paced at
//              30 fps, libyuv ARGB to I420, an AdaptedVideoTrackSource, the
//              default content hint, the same bitrate ceiling and start
//              estimate (so it starts at full size too); with sound, the
//              default sink's monitor read 10 ms at a time into the
//              library's Opus
//   bare_hint  the bare sender with the content hint the transport gives the
//              codec ("detailed", VP9 "fluid"), so the hint's own cost is
//              visible
//
//   baseline   another build of the program (HALVIT_BENCH_BASELINE names its
//              binary), run as "ours" is: before and after a change measured
//              in one sitting, interleaved
//
// Benchmarks are named BM_DisplayStream/<picture>/<sound>/<codec>/<load>/<sender>:
//
//   full       a painter in this process changes the whole of display 0 30
//              times a second (a gradient, a moving box, and a millisecond
//              stamp along the top edge)
//   still      a still desktop (the gradient) with a 200x64 px clock in the
//              top-left corner redrawn 200 times a second (the stamp as 8x4
//              blocks and a sweeping hand): the common shared screen
//
// and, received by a browser (headless Chromium on the test wall's renderer
// page, software decoding, browser_stamp_wall.h) and timed from its first
// decoded frame on, second by second:
//
//   bar        the still desktop under a dark 120 px bar across the top that
//              holds the clock: the clock alone changes
//   motion     the bar over a zooming, panning picture played at 60 fps
//              (zoom_pan_picture.h): everything under the bar changes every
//              frame, a shared video or game
//   still2motion  the bar's still screen, turning to the motion picture 10 s
//              after the first frame (a video started in the middle of a share)
//   move2still the motion picture until 2 s after the first frame, then the
//              bar's still screen for 60 s at least (a window dragged, then
//              a still share): whether the sender settles again
//   sound      the sender sends the system's sound; the benchmark plays a
//              440 Hz tone into the default sink meanwhile (pactl
//              load-module module-sine), so there is sound to encode
//   quiet      video only
//   idle       nothing else runs on purpose
//   busy       one busy loop per core at normal priority (a build beside the
//              share), started by the benchmark before the wall and the
//              sender and stopped after the window, so every sender of a
//              case meets the same load; the loops end on their own after
//              the window and a minute should the benchmark die
//   narrow     (browser pictures) the media goes through a relay that holds it
//              to 6 Mbit/s with 100 ms of queue, a wall on Wi-Fi
//   lossy      (browser pictures) the relay loses 2% of the packets each way,
//              at random from a fixed seed (udp_path.h; HALVIT_BENCH_LOSS_SEED
//              sets another)
// Through the relay both sides see each other as host candidates, as on a
// LAN; HALVIT_BENCH_RELAY=1 puts the idle and busy runs through it too,
// unshaped, which times the senders' packets as they arrive there.
// The test wall and its answerer run in a child process and decode only the
// codec under test; each sender is a child process of its own, so its CPU
// time and peak resident memory are its alone. Both sides stamp and read the
// system-wide monotonic clock.
//
// For the browser's pictures also: the freezes the browser counted and their
// seconds, the keyframes it decoded, the program's moves between core budgets
// (its "coding on ..." log lines), and the video's and the sound's jitter
// buffers: the mean delay, the delay aimed at and the least the buffer would
// aim at for its own stream (video_target_ms above video_min_ms is the wall
// holding the picture in step with the sound).
//
// Counters: the sender's CPU seconds per second and milliseconds per decoded
// frame, frames decoded at the wall and frames painted in the window, offer
// to first decoded frame, p50/p95 paint-to-decode latency, peak RSS, and
// what the wall received: bit rate, mean QP, frames decoded below full size;
// for the browser's pictures also its jitter buffer's mean delay, frames it
// dropped, its decode time a frame, and the p50 and p95 delay and the frames
// of every second, each sender beside the others (medians of its runs).
// Compare variants only within one run, interleaved:
//   display_stream_bench --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
//       --benchmark_filter='full/quiet/VP8/busy/(ours|bare_hint)/'
// prints, after the benchmark's own table, the medians per variant and the
// ratios of ours (and of the baseline) to bare_hint.
//
// Needs DISPLAY with a display 0 of at least 1920x1080 that nothing else
// draws on (a private Xvfb), and for the sound variants a private PulseAudio
// server (PULSE_SERVER) whose default sink's monitor is the system's sound;
// e.g. --benchmark_filter='still/sound/VP8' picks one case. HALVIT_BENCH_SECONDS sets the measured window
// (20 s);
// HALVIT_BENCH_THREADS=1 prints each sender thread's CPU time in the window;
// HALVIT_BENCH_BARE_SETTINGS=1 gives the bare senders the program's own
// settings that cost: the direct-path floor (the ceiling as a fixed rate from
// 2 s in), no adaptation of the library's own (degradation preference
// disabled: every frame is encoded at full size however late the encoder
// runs), two read-back buffers used in turn, a log queue of 8192 records;
// HALVIT_BENCH_CLIENT names another build of the program to run as "ours",
// HALVIT_BENCH_BASELINE one to run as "baseline";
// HALVIT_BENCH_PERF=<folder> records each sender's window with perf there;
// HALVIT_BENCH_TRACE=1 has the bare sender log a line a second on its video
// (send_trace.h), and the relay and the wall one on what they see (in the
// wall's log: lateness at the path; the receiver's losses, the delay its
// jitter buffer aimed at and the one its frames had);
// HALVIT_BENCH_STALL_MS=<ms> stops the sender (SIGSTOP) for that long 8 s
// after the first frame, as a machine too busy to run it would.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "bare_peer.h"
#include "browser_stamp_wall.h"
#include "busy_loops.h"
#include "capture/capture.h"
#include "child_process.h"
#include "clock_stamp.h"
#include "encode/software_encoder_factory.h"
#include "encode/video_decoder_factory.h"
#include "libyuv/convert_from_argb.h"
#include "os/audio_endpoints.h"
#include "spdlog/async.h"
#include "media/base/adapted_video_track_source.h"
#include "rtc_base/time_utils.h"
#include "send_trace.h"
#include "wall_reports.h"
#include "stream/injectable_audio_device.h"
#include "stream/peer_connection_factory.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"
#include "zoom_pan_picture.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWallRole = "--serve-wall";
constexpr const char* kBrowserWallRole = "--serve-browser-wall";
constexpr const char* kBareRole = "--bare-sender";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// The still picture's clock: the stamp in 8 columns (128x64) and a hand.
constexpr int kClockWidth = 200;
constexpr int kClockHeight = 64;
constexpr int kClockStampColumns = 8;
constexpr int kClockHz = 200;
// The moving pictures: a bar this tall across the top holds the clock, and
// everything under it changes 60 times a second.
constexpr int kBarHeight = 120;
constexpr int kMotionHz = 60;
// The still picture turns to motion this long after the first decoded frame.
constexpr int kStillSecondsBeforeMotion = 10;
// The moving picture turns still this long after the first decoded frame,
// and stays still this long at least.
constexpr int kMotionSecondsBeforeStill = 2;
constexpr int kStillSecondsAfterMotion = 60;
// HALVIT_BENCH_STALL_MS stops the sender this long after the first frame.
constexpr int kStallSecondsIn = 8;
// The product's ceiling for a 1920x1080 30 fps capture: pixels x fps x 0.15.
constexpr int kCeilingBps = static_cast<int>(1920LL * 1080 * 30 * 15 / 100);
using halvit::bench::BenchChild;
using halvit::bench::drawStamp;
using halvit::bench::kCommandFd;
using halvit::bench::kReportFd;
using halvit::bench::readLine;
using halvit::bench::readStamp;
using halvit::bench::steadyMs;
using halvit::bench::writeLine;

bool envFlag(const char* name) {
  const char* env = std::getenv(name);
  return env && *env && std::strcmp(env, "0") != 0;
}

enum class Picture { full, still, bar, motion, still2motion, move2still };

Picture pictureNamed(const std::string& name) {
  if (name == "still") return Picture::still;
  if (name == "bar") return Picture::bar;
  if (name == "motion") return Picture::motion;
  if (name == "still2motion") return Picture::still2motion;
  if (name == "move2still") return Picture::move2still;
  return Picture::full;
}

// The pictures a browser receives, timed from its first decoded frame.
bool browserWall(Picture picture) {
  return picture == Picture::bar || picture == Picture::motion ||
         picture == Picture::still2motion || picture == Picture::move2still;
}

// The stamp's layout in a picture.
int stampColumns(Picture picture) {
  return picture == Picture::full ? halvit::bench::kStampBits : kClockStampColumns;
}

std::atomic<bool> gStop{false};
void onStopSignal(int) { gStop = true; }

// ---- The picture ----

// One shared-memory picture of the root window's top-left 1920x1080.
class ShmPicture {
 public:
  explicit ShmPicture(Display* display) : display_(display) {
    if (!display_ || !XShmQueryExtension(display_)) return;
    const int screen = DefaultScreen(display_);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen),
                             DefaultDepth(display_, screen), ZPixmap, nullptr, &shm_, kWidth,
                             kHeight);
    if (!image_) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * kHeight,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return;
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    attached_ = XShmAttach(display_, &shm_);
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~ShmPicture() {
    if (attached_) XShmDetach(display_, &shm_);
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  bool ok() const { return attached_ && image_ && image_->bits_per_pixel == 32; }
  XImage* image() const { return image_; }
  std::uint8_t* pixels() const { return reinterpret_cast<std::uint8_t*>(image_->data); }
  int stride() const { return image_->bytes_per_line; }

 private:
  Display* display_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// Paints display 0 until destroyed: the whole of it at 30 fps (full), or a
// still desktop with a clock in the top-left corner redrawn at 200 Hz
// (still); the same under a dark 120 px bar holding the clock (bar), with a
// zooming, panning picture under the bar at 60 fps (motion), or with that
// picture from a given time on (still2motion) or until then (move2still).
// Counts the frames (clock
// faces) painted.
class Painter {
 public:
  Painter() : display_(XOpenDisplay(nullptr)) {
    if (display_) picture_ = std::make_unique<ShmPicture>(display_);
    if (picture_ && picture_->ok()) thread_ = std::thread([this] { run(); });
  }
  // Returns once `picture` is on the screen, painted afresh; a still2motion
  // picture stays still until motionFrom.
  void show(Picture picture) {
    motionFromMs_ = 0;
    stillFromMs_ = 0;
    wanted_ = picture;
    const int request = ++requests_;
    while (ok() && shownRequest_.load() != request) std::this_thread::sleep_for(5ms);
  }
  // The still2motion picture moves from `steadyMs` on.
  void motionFrom(std::int64_t steadyMs) { motionFromMs_ = steadyMs; }
  // The move2still picture stands still from `steadyMs` on.
  void stillFrom(std::int64_t steadyMs) { stillFromMs_ = steadyMs; }
  ~Painter() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    picture_.reset();
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return thread_.joinable(); }
  long long painted() const { return painted_.load(); }

 private:
  void run() {
    const int stride = picture_->stride();
    std::vector<std::uint8_t> base(static_cast<std::size_t>(stride) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &base[static_cast<std::size_t>(y) * stride + x * 4];
        p[0] = static_cast<std::uint8_t>(x / 8);
        p[1] = static_cast<std::uint8_t>(y / 5);
        p[2] = static_cast<std::uint8_t>((x + y) / 12);
        p[3] = 255;
      }
    }
    const halvit::bench::ZoomPanPicture moving;
    const Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    const auto began = std::chrono::steady_clock::now();
    auto next = began;
    auto nextMotion = began;
    int shownRequest = -1;
    for (long long n = 0; running_; ++n) {
      const Picture picture = wanted_.load();
      const int request = requests_.load();
      std::uint8_t* frame = picture_->pixels();
      if (picture == Picture::full) {
        std::memcpy(frame, base.data(), base.size());
        const int boxX = static_cast<int>((n * 12) % (kWidth - 200));
        for (int y = 400; y < 600; ++y) {
          std::memset(frame + static_cast<std::size_t>(y) * stride + boxX * 4, 0xE0, 200 * 4);
        }
        drawStamp(frame, stride, static_cast<std::uint32_t>(steadyMs()));
        XShmPutImage(display_, root, gc, picture_->image(), 0, 0, 0, 0, kWidth, kHeight, False);
      } else {
        const bool barred = picture != Picture::still;
        if (shownRequest != request) {
          std::memcpy(frame, base.data(), base.size());
          if (barred) std::memset(frame, 0x20, static_cast<std::size_t>(stride) * kBarHeight);
          XShmPutImage(display_, root, gc, picture_->image(), 0, 0, 0, 0, kWidth, kHeight,
                       False);
        }
        const auto now = std::chrono::steady_clock::now();
        const std::int64_t from = motionFromMs_.load();
        const std::int64_t until = stillFromMs_.load();
        const bool moves = picture == Picture::motion ||
                           (picture == Picture::still2motion && from > 0 && steadyMs() >= from) ||
                           (picture == Picture::move2still && (until == 0 || steadyMs() < until));
        if (moves && now >= nextMotion) {
          const double seconds = std::chrono::duration<double>(now - began).count();
          moving.draw(frame + static_cast<std::size_t>(stride) * kBarHeight, stride, kWidth,
                      kHeight - kBarHeight, seconds);
          XShmPutImage(display_, root, gc, picture_->image(), 0, kBarHeight, 0, kBarHeight,
                       kWidth, kHeight - kBarHeight, False);
          nextMotion += std::chrono::microseconds(1'000'000 / kMotionHz);
          if (now - nextMotion > 100ms) nextMotion = now;
        }
        // The hand sweeps the clock's right part, one 8 px step a face.
        const int handLeft = kClockStampColumns * halvit::bench::kStampBlock;
        const int handX = handLeft + static_cast<int>(n % ((kClockWidth - handLeft) / 8)) * 8;
        for (int y = 0; y < kClockHeight; ++y) {
          std::uint8_t* row = frame + static_cast<std::size_t>(y) * stride;
          std::memset(row + handLeft * 4, 0x30, (kClockWidth - handLeft) * 4);
          std::memset(row + handX * 4, 0xF0, 8 * 4);
        }
        drawStamp(frame, stride, static_cast<std::uint32_t>(steadyMs()), kClockStampColumns);
        XShmPutImage(display_, root, gc, picture_->image(), 0, 0, 0, 0, kClockWidth,
                     kClockHeight, False);
      }
      XSync(display_, False);
      ++painted_;
      shownRequest = request;
      shownRequest_ = request;
      next += std::chrono::microseconds(1'000'000 / (picture == Picture::full ? kFps : kClockHz));
      // A late painter (a switch of picture, a stalled machine) starts afresh.
      const auto now = std::chrono::steady_clock::now();
      if (now - next > 100ms) next = now;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(display_, gc);
  }

  Display* display_;
  std::unique_ptr<ShmPicture> picture_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<Picture> wanted_{Picture::full};
  std::atomic<int> requests_{0};
  std::atomic<int> shownRequest_{-1};
  std::atomic<std::int64_t> motionFromMs_{0};
  std::atomic<std::int64_t> stillFromMs_{0};
  std::atomic<long long> painted_{0};
};

// ---- The wall process ----

// A test wall that decodes only `codec`: asks for an offer once the client
// said hello, reports "ready <offer to first decoded frame, ms>", and counts
// decoded frames and stamp latencies between "begin" and "end".
int serveWall(const std::string& codec, Picture picture) {
  const int columns = stampColumns(picture);
  halvit::test::TestWall wall;
  std::mutex latencyMutex;
  std::vector<std::int64_t> latencies;
  std::atomic<bool> measuring{false};
  std::atomic<std::int64_t> firstDecodedMs{0};
  std::atomic<long long> smaller{0};
  halvit::test::WebRtcAnswerer::Options options;
  options.videoCodecs = {codec};
  options.onLuma = [&](const std::uint8_t* y, int stride, int width, int) {
    const std::int64_t now = steadyMs();
    std::int64_t none = 0;
    firstDecodedMs.compare_exchange_strong(none, now);
    if (!measuring) return;
    if (width < kWidth) ++smaller;
    const auto latency =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - readStamp(y, stride, width, columns));
    if (latency < 0 || latency > 10000) return;  // a misread stamp
    std::lock_guard<std::mutex> lock(latencyMutex);
    latencies.push_back(latency);
  };
  halvit::test::WebRtcAnswerer answerer(wall, options);
  writeLine(kReportFd, "port " + std::to_string(wall.port()));
  if (!wall.waitForMessages("hello", 1, 20s)) return 1;
  wall.send(R"({"type":"request_reoffer"})");
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (firstDecodedMs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  if (firstDecodedMs.load() == 0) {
    const halvit::test::ReceivedMedia media = answerer.media();
    std::fprintf(stderr, "no decoded frame: %d offers, connected %d, %lld frames\n", media.offers,
                 media.connected ? 1 : 0, media.videoFrames);
    return 1;
  }
  const std::int64_t offerMs = halvit::bench::firstOfferAtMs(wall);
  writeLine(kReportFd, "ready " + std::to_string(offerMs ? firstDecodedMs - offerMs : -1));
  if (readLine(kCommandFd, 60s) != "begin") return 1;
  const long long before = answerer.media().videoFrames;
  const auto receivedBefore = answerer.videoReceived();
  const auto beganAt = std::chrono::steady_clock::now();
  measuring = true;
  if (readLine(kCommandFd, 600s) != "end") return 1;
  measuring = false;
  const auto receivedAfter = answerer.videoReceived();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - beganAt).count();
  const long long bytes = receivedAfter.bytes - receivedBefore.bytes;
  const long long frames = receivedAfter.framesDecoded - receivedBefore.framesDecoded;
  const double kbps = seconds > 0 ? bytes * 8.0 / seconds / 1000.0 : 0.0;
  const double meanQp =
      frames > 0 && receivedAfter.qpSum >= 0 && receivedBefore.qpSum >= 0
          ? static_cast<double>(receivedAfter.qpSum - receivedBefore.qpSum) / frames
          : -1;
  const halvit::test::ReceivedMedia media = answerer.media();
  std::int64_t p50 = -1, p95 = -1;
  {
    std::lock_guard<std::mutex> lock(latencyMutex);
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      p50 = latencies[latencies.size() / 2];
      p95 = latencies[latencies.size() * 95 / 100];
    }
  }
  writeLine(kReportFd, "result " + std::to_string(media.videoFrames - before) + " " +
                           std::to_string(p50) + " " + std::to_string(p95) + " " +
                           std::to_string(media.width) + " " + std::to_string(media.height) +
                           " " + (media.lastCodec.empty() ? "-" : media.lastCodec) + " " +
                           std::to_string(smaller.load()) + " " + std::to_string(kbps) + " " +
                           std::to_string(meanQp));
  readLine(kCommandFd, 60s);  // "quit" or the parent's end
  answerer.stop();
  wall.stop();
  return 0;
}

// ---- The bare sender process ----

class BareSource : public rtc::AdaptedVideoTrackSource {
 public:
  void push(rtc::scoped_refptr<webrtc::I420Buffer> buffer, std::int64_t timestampUs) {
    int outW = 0, outH = 0, cropW = 0, cropH = 0, cropX = 0, cropY = 0;
    if (!AdaptFrame(buffer->width(), buffer->height(), timestampUs, &outW, &outH, &cropW, &cropH,
                    &cropX, &cropY)) {
      return;
    }
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> out = buffer;
    if (outW != buffer->width() || outH != buffer->height()) {
      auto scaled = webrtc::I420Buffer::Create(outW, outH);
      scaled->CropAndScaleFrom(*buffer, cropX, cropY, cropW, cropH);
      out = scaled;
    }
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(out)
                .set_timestamp_us(timestampUs)
                .build());
  }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return absl::nullopt; }
};

// The default sink's monitor as 48 kHz stereo 16-bit samples: a thread
// drains the sound server into a queue the library's 10 ms pump reads.
class BareLoopback final : public halvit::IAudioSource {
 public:
  ~BareLoopback() override { stop(); }
  bool start() override {
    halvit::os::AudioError error;
    endpoints_ = halvit::os::AudioEndpoints::connect(&error);
    if (!endpoints_) return false;
    const auto sink = endpoints_->defaultDevice(halvit::os::AudioFlow::render, &error);
    if (!sink) return false;
    capture_ = endpoints_->openCapture(*sink, {48000, 2, halvit::os::AudioSampleType::int16}, 20,
                                       &error);
    if (!capture_) return false;
    running_ = true;
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> packet;
      while (running_) {
        if (!capture_->waitForPacket(50)) continue;
        const halvit::os::AudioPacket taken = capture_->takePacket(packet);
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken.silent) {
          queue_.insert(queue_.end(), taken.frames * 2, 0);
        } else {
          const auto* samples = reinterpret_cast<const std::int16_t*>(packet.data());
          queue_.insert(queue_.end(), samples, samples + taken.frames * 2);
        }
        // At most 200 ms waits; older sound is dropped.
        if (queue_.size() > 48000 / 5 * 2) queue_.erase(queue_.begin(), queue_.end() - 48000 / 5 * 2);
      }
    });
    return true;
  }
  void stop() override {
    running_ = false;
    if (capture_) capture_->wake();
    if (thread_.joinable()) thread_.join();
    capture_.reset();
    endpoints_.reset();
  }
  int sampleRate() const override { return 48000; }
  int channels() const override { return 2; }
  bool read(std::int16_t* destination, std::size_t samples) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t n = std::min(samples, queue_.size());
    std::copy_n(queue_.begin(), n, destination);
    std::fill(destination + n, destination + samples, 0);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }

 private:
  std::shared_ptr<halvit::os::AudioEndpoints> endpoints_;
  std::unique_ptr<halvit::os::AudioCapture> capture_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::deque<std::int16_t> queue_;
};

// Prints the sender's trace line of each statistics report.
class TraceCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit TraceCallback(std::shared_ptr<halvit::bench::SendTrace> trace)
      : trace_(std::move(trace)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    const std::string line = trace_->line(*report, steadyMs());
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  std::shared_ptr<halvit::bench::SendTrace> trace_;
};

int runBareSender(int port, const std::string& codec, bool hint, bool sound) {
  const bool programSettings = envFlag("HALVIT_BENCH_BARE_SETTINGS");
  // The program's log queue: the library's worker with 8192 records.
  if (programSettings) spdlog::init_thread_pool(8192, 1);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  BareLoopback loopback;
  if (sound && !loopback.start()) {
    std::fprintf(stderr, "cannot record the default sink's monitor\n");
    return 3;
  }
  halvit::PeerConnectionThreads threads;
  threads.start("bare");
  halvit::PeerConnectionFactoryOptions factoryOptions;
  if (sound) factoryOptions.audioDevice = halvit::makeInjectableAudioDevice(&loopback);
  factoryOptions.videoEncoders = halvit::makeSoftwareEncoderFactory();
  factoryOptions.videoDecoders = halvit::makeVideoDecoderFactory();
  factoryOptions.loopbackOnly = true;
  factoryOptions.threadPrefix = "bare";
  auto factory = halvit::makePeerConnectionFactory(threads, std::move(factoryOptions));
  if (!factory) return 2;
  auto source = rtc::make_ref_counted<BareSource>();
  auto track = factory->CreateVideoTrack("video0", source.get());
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack;
  if (sound) {
    audioTrack =
        factory->CreateAudioTrack("audio0", factory->CreateAudioSource(cricket::AudioOptions()).get());
  }
  // The hint the transport gives each codec: VP9 goes as fluid content.
  if (hint) {
    track->set_content_hint(codec == "VP9" ? webrtc::VideoTrackInterface::ContentHint::kFluid
                                           : webrtc::VideoTrackInterface::ContentHint::kDetailed);
  }

  halvit::bench::BarePeer peer;
  std::mutex madeMutex;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> madePc;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> madeSender;
  const auto prepare = [&](webrtc::PeerConnectionInterface& pc) {
    // The transport's start estimate, so both begin at full size.
    auto transceiver = halvit::bench::addSendOnlyVideo(pc, track, "bare-stream", kCeilingBps / 4,
                                                       0, kCeilingBps);
    if (!transceiver) return false;
    if (programSettings) {
      webrtc::RtpParameters params = transceiver->sender()->GetParameters();
      params.degradation_preference = webrtc::DegradationPreference::DISABLED;
      if (!transceiver->sender()->SetParameters(params).ok()) return false;
    }
    if (audioTrack) {
      webrtc::RtpTransceiverInit init;
      init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
      init.stream_ids = {"bare-stream"};
      if (!pc.AddTransceiver(audioTrack, init).ok()) return false;
    }
    std::lock_guard<std::mutex> lock(madeMutex);
    madePc = rtc::scoped_refptr<webrtc::PeerConnectionInterface>(&pc);
    madeSender = transceiver->sender();
    return true;
  };
  if (!peer.connect(factory, port, "bare-stream", "Bare", "screen", prepare)) return 2;

  // HALVIT_BENCH_TRACE=1: a line a second on what the sender's video does.
  std::thread tracer;
  if (envFlag("HALVIT_BENCH_TRACE")) {
    tracer = std::thread([&] {
      auto trace = std::make_shared<halvit::bench::SendTrace>();
      while (!gStop) {
        std::this_thread::sleep_for(1s);
        rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
        {
          std::lock_guard<std::mutex> lock(madeMutex);
          pc = madePc;
        }
        if (pc) pc->GetStats(rtc::make_ref_counted<TraceCallback>(trace).get());
      }
    });
  }
  Display* display = XOpenDisplay(nullptr);
  {
    // The program's two read-back buffers, used in turn, or the one a bare
    // grab needs.
    std::vector<std::unique_ptr<ShmPicture>> pictures;
    for (int i = 0; i < (programSettings ? 2 : 1); ++i) {
      pictures.push_back(std::make_unique<ShmPicture>(display));
      if (!pictures.back()->ok()) return 3;
    }
    const Window root = DefaultRootWindow(display);
    auto next = std::chrono::steady_clock::now();
    for (int pushed = 0; !gStop; ++pushed) {
      // The program's direct-path floor: the target as a fixed rate, set
      // once the first frames are out.
      if (programSettings && pushed == 2 * kFps) {
        std::lock_guard<std::mutex> lock(madeMutex);
        if (madePc && madeSender) {
          webrtc::BitrateSettings settings;
          settings.min_bitrate_bps = kCeilingBps;
          settings.start_bitrate_bps = kCeilingBps;
          madePc->SetBitrate(settings);
          webrtc::RtpParameters params = madeSender->GetParameters();
          for (auto& encoding : params.encodings) encoding.min_bitrate_bps = kCeilingBps;
          madeSender->SetParameters(params);
        }
      }
      const ShmPicture& picture = *pictures[pushed % pictures.size()];
      if (XShmGetImage(display, root, picture.image(), 0, 0, AllPlanes)) {
        auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
        libyuv::ARGBToI420(picture.pixels(), picture.stride(), buffer->MutableDataY(),
                           buffer->StrideY(), buffer->MutableDataU(), buffer->StrideU(),
                           buffer->MutableDataV(), buffer->StrideV(), kWidth, kHeight);
        source->push(buffer, rtc::TimeMicros());
      }
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);
    }
  }
  XCloseDisplay(display);
  if (tracer.joinable()) tracer.join();
  {
    // Released before the library's threads stop.
    std::lock_guard<std::mutex> lock(madeMutex);
    madeSender = nullptr;
    madePc = nullptr;
  }
  peer.close();
  track = nullptr;
  audioTrack = nullptr;
  factory = nullptr;
  threads.stop();
  loopback.stop();
  return 0;
}

// ---- The benchmark process ----

// utime + stime of a process, or of one of its threads.
double cpuSecondsOf(const std::string& statPath, std::string* name = nullptr) {
  std::ifstream in(statPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name) *name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The "Name:  N kB" fields of /proc/<pid>/status, in MB by name.
std::map<std::string, double> statusMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, double> fields;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && line.ends_with(" kB"))
      fields[line.substr(0, colon)] = std::atof(line.c_str() + colon + 1) / 1024.0;
  }
  return fields;
}

// Per thread name (threads of one name summed): CPU seconds and context
// switches (each a wake-up or a preemption).
struct ThreadUse {
  double cpu = 0;
  long long switches = 0;
};
std::map<std::string, ThreadUse> threadUse(pid_t pid) {
  std::map<std::string, ThreadUse> use;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    std::string name;
    const double seconds = cpuSecondsOf(entry.path() / "stat", &name);
    ThreadUse& u = use[name];
    u.cpu += seconds;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        u.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return use;
}

int measuredSeconds() {
  const char* env = std::getenv("HALVIT_BENCH_SECONDS");
  return env ? std::max(1, std::atoi(env)) : 20;
}

struct Sample {
  double cpuPerSecond = 0;
  double cpuMsPerFrame = 0;
  double decoded = 0;
  double painted = 0;
  double firstFrameMs = 0;
  double p50 = 0;
  double p95 = 0;
  double rssMb = 0;
  // Resident at the end of the window, by kind: private memory, mapped
  // files (libraries), shared memory (screen read-back segments).
  double anonMb = 0;
  double fileMb = 0;
  double shmemMb = 0;
  // What the wall received: payload bit rate, mean QP of the decoded frames
  // (the codec's own scale), frames decoded below 1920x1080.
  double kbps = 0;
  double qp = 0;
  double scaled = 0;
  // A browser wall's own counters: its jitter buffer's mean delay, frames it
  // dropped, decode time a frame; and per second from the first frame, the
  // frames and the p50 and p95 delay.
  double jitterMs = -1;
  double dropped = 0;
  double decodeMs = 0;
  double jitterTargetMs = 0;
  double jitterMinimumMs = 0;
  double soundJitterMs = -1;
  // The delay the sound's jitter buffer aimed at and the least it would have
  // aimed at; the video's aim above its least is the wall holding the picture
  // in step with the sound.
  double soundTargetMs = -1;
  double soundMinimumMs = -1;
  // The browser's freezes and their seconds in the window, the keyframes it
  // decoded from the start, and the program's moves between core budgets.
  double freezes = 0;
  double freezeSeconds = 0;
  double keyframes = 0;
  double coreChanges = 0;
  // With a relay on the path: how late the sender's sound packets and video
  // frames reached it, p95 against their own RTP clocks (ms), the longest
  // wait between two sound packets, the packets the path dropped, the sound
  // packets that came bunched (within 5 ms of the one before), and how far
  // the sound's clock ran ahead of the window.
  double soundLateMs = -1;
  double soundGapMs = -1;
  double videoLateMs = -1;
  double pathDropped = 0;
  double soundBunched = 0;
  double soundClockAheadMs = 0;
  std::vector<std::array<int, 3>> seconds;
};
// By case ("still sound VP8"), then sender.
std::map<std::string, std::map<std::string, std::vector<Sample>>> gSamples;
Painter* gPainter = nullptr;

// The program's log lines in `log` that move its encoder between core budgets.
double coreChangesIn(const fs::path& log) {
  std::ifstream in(log);
  double changes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" - coding on ") != std::string::npos) ++changes;
  }
  return changes;
}

// The path the media of a browser picture takes under `load`.
std::string pathFor(const std::string& load) {
  if (load == "narrow" || load == "lossy") return load;
  return envFlag("HALVIT_BENCH_RELAY") ? "relay" : "direct";
}

void BM_DisplayStream(benchmark::State& state, const std::string& picture, bool sound,
                      const std::string& codec, const std::string& load,
                      const std::string& variant) {
  const bool browser = browserWall(pictureNamed(picture));
  const bool busy = load == "busy";
  gPainter->show(pictureNamed(picture));
  const std::string tag = picture + (sound ? "-sound-" : "-quiet-") + codec + "-" + load;
  const int window =
      pictureNamed(picture) == Picture::move2still
          ? std::max(measuredSeconds(), kMotionSecondsBeforeStill + kStillSecondsAfterMotion)
          : measuredSeconds();
  const fs::path dir = fs::temp_directory_path() / ("display-stream-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (auto _ : state) {
    // Started first: the wall and the sender start on a busy machine too.
    // Bounded by the longest a run may take (start, warm-up, window, end).
    std::unique_ptr<halvit::bench::BusyLoops> loops;
    if (busy) {
      loops = std::make_unique<halvit::bench::BusyLoops>(std::chrono::seconds(window + 180),
                                                         (dir / "busy.log").string());
    }
    BenchChild wall;
    const std::vector<std::string> wallArgs =
        browser ? std::vector<std::string>{"/proc/self/exe", kBrowserWallRole, codec,
                                           std::to_string(kClockStampColumns), pathFor(load)}
                : std::vector<std::string>{"/proc/self/exe", kWallRole, codec, picture};
    if (!wall.spawn(wallArgs,
                    {.log = (dir / ("wall-" + variant + "-" + tag + ".log")).string(), .pipes = true})) {
      state.SkipWithError("cannot start the wall process");
      return;
    }
    const int port = wall.readPort(browser ? 120s : 20s);
    if (port == 0) {
      state.SkipWithError("the wall process did not start");
      return;
    }
    const std::string signal = "127.0.0.1:" + std::to_string(port);
    BenchChild sender;
    const fs::path log = dir / (variant + "-" + tag + ".log");
    bool spawned = false;
    if (variant == "ours" || variant == "baseline") {
      const char* exe =
          std::getenv(variant == "ours" ? "HALVIT_BENCH_CLIENT" : "HALVIT_BENCH_BASELINE");
      std::vector<std::string> args = {exe && *exe ? exe : HALVIT_CLIENT_EXE,
                                       "stream",
                                       "--signal",
                                       signal,
                                       "--fps",
                                       std::to_string(kFps),
                                       "--label",
                                       "Bench"};
      if (!sound) args.push_back("--no-audio");
      spawned = sender.spawn(args, {.log = log.string(),
                                    .pipes = false,
                                    .env = {{"HALVIT_DECK_LOG_DIR", (dir / "logs").string()}}});
    } else {
      spawned = sender.spawn({"/proc/self/exe", kBareRole, std::to_string(port), codec,
                              variant == "bare_hint" ? "hint" : "default",
                              sound ? "sound" : "quiet"},
                             {.log = log.string()});
    }
    if (!spawned) {
      state.SkipWithError("cannot start the sender");
      return;
    }
    std::istringstream readyLine(wall.read(60s));
    std::string word;
    long long firstFrameMs = -1;
    std::int64_t firstFrameAt = 0;
    readyLine >> word >> firstFrameMs >> firstFrameAt;
    if (word != "ready") {
      state.SkipWithError(("no decoded video at the wall; see " + log.string()).c_str());
      return;
    }
    if (pictureNamed(picture) == Picture::still2motion)
      gPainter->motionFrom(firstFrameAt + kStillSecondsBeforeMotion * 1000);
    if (pictureNamed(picture) == Picture::move2still)
      gPainter->stillFrom(firstFrameAt + kMotionSecondsBeforeStill * 1000);
    // A machine too busy to run the sender for a while: stopped outright.
    std::thread staller;
    if (const char* stall = std::getenv("HALVIT_BENCH_STALL_MS"); stall && std::atoi(stall) > 0) {
      staller = std::thread([pid = sender.pid(), firstFrameAt, ms = std::atoi(stall)] {
        const auto at = std::chrono::steady_clock::time_point(
            std::chrono::milliseconds(firstFrameAt + kStallSecondsIn * 1000));
        std::this_thread::sleep_until(at);
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(pid, SIGCONT);
      });
    }
    // The browser's window starts at the first decoded frame; the other
    // wall's after a warm-up, the encoder settled on its rate.
    if (!browser) std::this_thread::sleep_for(3s);
    const std::string stat = "/proc/" + std::to_string(sender.pid()) + "/stat";
    const bool perThread = envFlag("HALVIT_BENCH_THREADS");
    const auto threadsBefore =
        perThread ? threadUse(sender.pid()) : std::map<std::string, ThreadUse>{};
    const double cpuBefore = cpuSecondsOf(stat);
    const long long paintedBefore = gPainter->painted();
    if (!browser) wall.send("begin");
    BenchChild profiler;
    if (const char* perfDir = std::getenv("HALVIT_BENCH_PERF"); perfDir && *perfDir) {
      profiler.spawn({"/usr/bin/perf", "record", "-F", "499", "-g", "-p",
                      std::to_string(sender.pid()), "-o",
                      (fs::path(perfDir) / (variant + "-" + tag + ".data")).string()},
                     {.log = (dir / "perf.log").string()});
    }
    std::this_thread::sleep_for(std::chrono::seconds(window));
    wall.send("end");
    if (staller.joinable()) staller.join();
    const double cpu = cpuSecondsOf(stat) - cpuBefore;
    const long long painted = gPainter->painted() - paintedBefore;
    const auto threadsAfter =
        perThread ? threadUse(sender.pid()) : std::map<std::string, ThreadUse>{};
    if (loops) loops->stop();
    // After the window's counters: perf takes seconds to write its record.
    profiler.stop(10s, SIGINT);
    std::map<std::string, double> memory = statusMb(sender.pid());
    if (perThread) {
      std::fprintf(stderr, "%s %s threads (CPU s, switches/s in %d s):\n", variant.c_str(),
                   tag.c_str(), window);
      for (const auto& [name, now] : threadsAfter) {
        const auto before = threadsBefore.find(name);
        const ThreadUse then = before == threadsBefore.end() ? ThreadUse{} : before->second;
        const double used = now.cpu - then.cpu;
        const long long switches = now.switches - then.switches;
        if (used >= 0.05 || switches >= window * 10) {
          std::fprintf(stderr, "  %-20s %6.2f %7.0f\n", name.c_str(), used,
                       static_cast<double>(switches) / window);
        }
      }
    }
    const std::string result = wall.read(20s);
    sender.stop(10s, SIGINT);
    std::istringstream fields(result);
    long long decoded = 0, p50 = -1, p95 = -1;
    int width = 0, height = 0;
    std::string decodedCodec;
    long long smaller = 0;
    double kbps = 0, meanQp = -1;
    fields >> word >> decoded >> p50 >> p95 >> width >> height >> decodedCodec >> smaller >>
        kbps >> meanQp;
    if (word != "result") {
      state.SkipWithError("the wall reported no result");
      return;
    }
    Sample s;
    if (browser) {
      fields >> s.jitterMs >> s.dropped >> s.decodeMs >> s.jitterTargetMs >> s.jitterMinimumMs >>
          s.soundJitterMs >> s.freezes >> s.freezeSeconds >> s.keyframes >> s.soundLateMs >>
          s.soundGapMs >> s.videoLateMs >> s.pathDropped >> s.soundBunched >>
          s.soundClockAheadMs >> s.soundTargetMs >> s.soundMinimumMs;
      std::istringstream perSecond(wall.read(5s));
      perSecond >> word;
      for (std::string second; word == "seconds" && perSecond >> second;) {
        std::array<int, 3> v{};
        if (std::sscanf(second.c_str(), "%d:%d:%d", &v[0], &v[1], &v[2]) == 3)
          s.seconds.push_back(v);
      }
    }
    if (variant == "ours" || variant == "baseline") s.coreChanges = coreChangesIn(log);
    s.cpuPerSecond = cpu / window;
    s.cpuMsPerFrame = decoded > 0 ? cpu * 1000.0 / decoded : 0.0;
    s.decoded = static_cast<double>(decoded);
    s.painted = static_cast<double>(painted);
    s.firstFrameMs = static_cast<double>(firstFrameMs);
    s.p50 = static_cast<double>(p50);
    s.p95 = static_cast<double>(p95);
    s.rssMb = memory["VmHWM"];
    s.anonMb = memory["RssAnon"];
    s.fileMb = memory["RssFile"];
    s.shmemMb = memory["RssShmem"];
    s.kbps = kbps;
    s.qp = meanQp;
    s.scaled = static_cast<double>(smaller);
    gSamples[picture + " " + (sound ? "sound" : "quiet") + " " + codec + " " + load]
            [variant]
                .push_back(s);
    state.counters["cpu_s_per_s"] = s.cpuPerSecond;
    state.counters["cpu_ms_per_frame"] = s.cpuMsPerFrame;
    state.counters["decoded"] = s.decoded;
    state.counters["painted"] = s.painted;
    state.counters["first_frame_ms"] = s.firstFrameMs;
    state.counters["p50_ms"] = s.p50;
    state.counters["p95_ms"] = s.p95;
    state.counters["peak_rss_mb"] = s.rssMb;
    state.counters["kbps"] = s.kbps;
    state.counters["qp"] = s.qp;
    state.counters["scaled"] = s.scaled;
    if (browser) {
      state.counters["freezes"] = s.freezes;
      state.counters["freeze_s"] = s.freezeSeconds;
      state.counters["keyframes"] = s.keyframes;
      state.counters["core_changes"] = s.coreChanges;
      state.counters["sound_buffer_ms"] = s.soundJitterMs;
      state.counters["video_buffer_ms"] = s.jitterMs;
      state.counters["video_target_ms"] = s.jitterTargetMs;
      state.counters["video_min_ms"] = s.jitterMinimumMs;
      state.counters["sound_target_ms"] = s.soundTargetMs;
      state.counters["sound_min_ms"] = s.soundMinimumMs;
    }
    state.SetLabel(decodedCodec + " " + std::to_string(width) + "x" + std::to_string(height));
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The system's load averages, to print beside the figures.
std::string loadAverages() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Per second from the first decoded frame, each sender's median over its
// runs of that second's p50 and p95 delay at the wall, and of its frames.
void printSeconds() {
  for (const auto& [name, variants] : gSamples) {
    std::size_t longest = 0;
    for (const auto& [variant, samples] : variants)
      for (const auto& s : samples) longest = std::max(longest, s.seconds.size());
    if (longest == 0) continue;
    std::printf("\n%s: delay at the wall per second from the first frame, ms (p50 / p95, "
                "frames), medians of the runs\n  s",
                name.c_str());
    for (const auto& [variant, samples] : variants) std::printf("  %22s", variant.c_str());
    std::printf("\n");
    for (std::size_t second = 0; second < longest; ++second) {
      std::printf("%3zu", second + 1);
      for (const auto& [variant, samples] : variants) {
        std::vector<double> p50, p95, frames;
        for (const auto& s : samples) {
          if (second >= s.seconds.size()) continue;
          frames.push_back(s.seconds[second][0]);
          p50.push_back(s.seconds[second][1]);
          p95.push_back(s.seconds[second][2]);
        }
        if (frames.empty()) {
          std::printf("  %22s", "-");
        } else {
          char cell[64];
          std::snprintf(cell, sizeof cell, "%.0f / %.0f (%.0f)", median(p50), median(p95),
                        median(frames));
          std::printf("  %22s", cell);
        }
      }
      std::printf("\n");
    }
  }
}

// Medians per case and sender, then ours against bare_hint as the targets
// state them.
void printSummary(const std::string& loadBefore) {
  if (gSamples.empty()) return;
  std::printf("\nload %s at the start, %s at the end\n", loadBefore.c_str(),
              loadAverages().c_str());
  std::printf("\nmedians (runs)                     cpu s/s  cpu ms/frame  decoded  painted  "
              "first ms  p50 ms  p95 ms  peak MB\n");
  std::map<std::string, std::map<std::string, Sample>> medians;
  for (const auto& [name, variants] : gSamples) {
    for (const auto& [variant, samples] : variants) {
      auto pick = [&](double Sample::*field) {
        std::vector<double> values;
        for (const auto& s : samples) values.push_back(s.*field);
        return median(values);
      };
      Sample m;
      m.cpuPerSecond = pick(&Sample::cpuPerSecond);
      m.cpuMsPerFrame = pick(&Sample::cpuMsPerFrame);
      m.decoded = pick(&Sample::decoded);
      m.painted = pick(&Sample::painted);
      m.firstFrameMs = pick(&Sample::firstFrameMs);
      m.p50 = pick(&Sample::p50);
      m.p95 = pick(&Sample::p95);
      m.rssMb = pick(&Sample::rssMb);
      m.anonMb = pick(&Sample::anonMb);
      m.fileMb = pick(&Sample::fileMb);
      m.shmemMb = pick(&Sample::shmemMb);
      m.kbps = pick(&Sample::kbps);
      m.qp = pick(&Sample::qp);
      m.scaled = pick(&Sample::scaled);
      m.jitterMs = pick(&Sample::jitterMs);
      m.dropped = pick(&Sample::dropped);
      m.decodeMs = pick(&Sample::decodeMs);
      m.jitterTargetMs = pick(&Sample::jitterTargetMs);
      m.jitterMinimumMs = pick(&Sample::jitterMinimumMs);
      m.soundJitterMs = pick(&Sample::soundJitterMs);
      m.soundTargetMs = pick(&Sample::soundTargetMs);
      m.soundMinimumMs = pick(&Sample::soundMinimumMs);
      m.freezes = pick(&Sample::freezes);
      m.freezeSeconds = pick(&Sample::freezeSeconds);
      m.keyframes = pick(&Sample::keyframes);
      m.coreChanges = pick(&Sample::coreChanges);
      m.soundLateMs = pick(&Sample::soundLateMs);
      m.soundGapMs = pick(&Sample::soundGapMs);
      m.videoLateMs = pick(&Sample::videoLateMs);
      m.pathDropped = pick(&Sample::pathDropped);
      m.soundBunched = pick(&Sample::soundBunched);
      m.soundClockAheadMs = pick(&Sample::soundClockAheadMs);
      medians[name][variant] = m;
      std::printf("%-20s %-9s (%zu)  %7.3f  %12.2f  %7.0f  %7.0f  %8.0f  %6.0f  %6.0f  %7.0f\n",
                  name.c_str(), variant.c_str(), samples.size(), m.cpuPerSecond, m.cpuMsPerFrame,
                  m.decoded, m.painted, m.firstFrameMs, m.p50, m.p95, m.rssMb);
    }
  }
  std::printf("\nvs bare_hint                  cpu s/s  cpu/frame  decoded  first frame  "
              "p50 latency  p95 latency  peak RSS\n");
  for (const auto& [name, variants] : medians) {
    const auto bare = variants.find("bare_hint");
    if (bare == variants.end()) continue;
    const Sample& b = bare->second;
    for (const char* sender : {"ours", "baseline"}) {
      const auto found = variants.find(sender);
      if (found == variants.end()) continue;
      const Sample& o = found->second;
      auto ratio = [](double a, double c) { return c > 0 ? a / c : 0.0; };
      std::printf("%-20s %-8s  %6.2fx    %6.2fx   %6.2fx   %+7.0f ms   %6.2fx      %6.2fx      "
                  "%6.2fx\n",
                  name.c_str(), sender, ratio(o.cpuPerSecond, b.cpuPerSecond),
                  ratio(o.cpuMsPerFrame, b.cpuMsPerFrame), ratio(o.decoded, b.decoded),
                  o.firstFrameMs - b.firstFrameMs, ratio(o.p50, b.p50), ratio(o.p95, b.p95),
                  ratio(o.rssMb, b.rssMb));
    }
  }
  std::printf("targets (idle)              <= 1.05x   <= 1.05x   >= 0.98x   <= +150 ms   "
              "<= 1.05x                 <= 1.10x\n");
  std::printf("targets (busy)              <= 1.05x              >= 0.98x                "
              "<= 1.10x\n");
  std::printf("targets (bar, motion)                  <= 1.00x   >= 0.98x                "
              "<= 1.10x      <= 1.25x\n");
  std::printf("\nresident at the end (MB)             private   files   shared   received kbps  "
              "qp   scaled\n");
  for (const auto& [name, variants] : medians) {
    for (const auto& [variant, m] : variants) {
      char qp[16] = "   -";  // the decoder reports none
      if (m.qp >= 0) std::snprintf(qp, sizeof qp, "%4.1f", m.qp);
      std::printf("%-20s %-9s       %8.1f  %6.1f  %7.1f   %13.0f  %s  %6.0f\n",
                  name.c_str(), variant.c_str(), m.anonMb, m.fileMb, m.shmemMb, m.kbps, qp,
                  m.scaled);
    }
  }
  bool anyBrowser = false;
  for (const auto& [name, variants] : medians)
    for (const auto& [variant, m] : variants) anyBrowser |= m.jitterMs >= 0;
  if (anyBrowser) {
    std::printf("\nthe browser's receiver, ms a frame   jitter buffer (aimed at, for the "
                "network alone)  sound's jitter buffer (aimed at, least)  dropped  decode\n");
    for (const auto& [name, variants] : medians) {
      for (const auto& [variant, m] : variants) {
        if (m.jitterMs < 0) continue;
        char sound[48] = "     -                 ";
        if (m.soundJitterMs >= 0)
          std::snprintf(sound, sizeof sound, "%6.1f (%6.1f, %6.1f)", m.soundJitterMs,
                        m.soundTargetMs, m.soundMinimumMs);
        std::printf("%-20s %-9s       %6.1f (%6.1f, %6.1f)                    %s  %7.0f  %6.2f\n",
                    name.c_str(), variant.c_str(), m.jitterMs, m.jitterTargetMs,
                    m.jitterMinimumMs, sound, m.dropped, m.decodeMs);
      }
    }
  }
  if (anyBrowser) {
    std::printf("\nthe wall's freezes, medians    freezes  freeze s  (per run)              "
                "keyframes  core changes  sound buffer ms  | at the path: sound late p95, "
                "gap max, video late p95 ms, dropped, sound bunched, sound clock ahead ms\n");
    for (const auto& [name, variants] : medians) {
      for (const auto& [variant, m] : variants) {
        if (m.jitterMs < 0) continue;
        std::string runs;
        for (const auto& s : gSamples[name][variant]) {
          char one[16];
          std::snprintf(one, sizeof one, "%s%.2f", runs.empty() ? "" : " ", s.freezeSeconds);
          runs += one;
        }
        char path[96] = "-";
        if (m.soundLateMs >= 0 || m.videoLateMs >= 0) {
          std::snprintf(path, sizeof path, "%4.0f %4.0f %4.0f %6.0f %5.0f %5.0f", m.soundLateMs,
                        m.soundGapMs, m.videoLateMs, m.pathDropped, m.soundBunched,
                        m.soundClockAheadMs);
        }
        std::printf("%-20s %-9s %6.0f  %7.2f  (%-20s)  %9.0f  %12.0f  %15.1f  | %s\n",
                    name.c_str(), variant.c_str(), m.freezes, m.freezeSeconds, runs.c_str(),
                    m.keyframes, m.coreChanges, m.soundJitterMs, path);
      }
    }
    std::printf("\nvs bare_hint                  freeze s (+ s)   sound buffer   keyframes\n");
    for (const auto& [name, variants] : medians) {
      const auto bare = variants.find("bare_hint");
      if (bare == variants.end() || bare->second.jitterMs < 0) continue;
      const Sample& b = bare->second;
      for (const char* sender : {"ours", "baseline"}) {
        const auto found = variants.find(sender);
        if (found == variants.end()) continue;
        const Sample& o = found->second;
        const double soundRatio =
            o.soundJitterMs >= 0 && b.soundJitterMs > 0 ? o.soundJitterMs / b.soundJitterMs : 0;
        std::printf("%-20s %-8s  %+8.2f         %6.2fx       %+5.0f\n", name.c_str(), sender,
                    o.freezeSeconds - b.freezeSeconds, soundRatio, o.keyframes - b.keyframes);
      }
    }
    std::printf("targets                       <= +0.10        <= 1.10x\n");
  }
  printSeconds();
}

void registerBenchmarks() {
  std::vector<std::string> senders = {"ours", "bare", "bare_hint"};
  if (const char* baseline = std::getenv("HALVIT_BENCH_BASELINE"); baseline && *baseline)
    senders.insert(senders.begin() + 1, "baseline");
  for (const char* picture : {"full", "still", "bar", "motion", "still2motion", "move2still"}) {
    for (const bool sound : {true, false}) {
      for (const char* codec : {"VP8", "VP9", "AV1"}) {
        for (const std::string load : {"idle", "busy", "narrow", "lossy"}) {
          // The shaped paths go through the browser wall's relay.
          if (!browserWall(pictureNamed(picture)) && load != "idle" && load != "busy") continue;
          for (const std::string& variant : senders) {
            const std::string name = std::string("BM_DisplayStream/") + picture + "/" +
                                     (sound ? "sound" : "quiet") + "/" + codec + "/" + load +
                                     "/" + variant;
            benchmark::RegisterBenchmark(
                name.c_str(),
                [picture = std::string(picture), sound, codec = std::string(codec), load,
                 variant](benchmark::State& state) {
                  BM_DisplayStream(state, picture, sound, codec, load, variant);
                })
                ->Iterations(1)
                ->Unit(benchmark::kSecond)
                ->UseRealTime();
          }
        }
      }
    }
  }
}

// What a short command printed, or empty when it could not run.
std::string runCommand(const std::vector<std::string>& args, const fs::path& output) {
  BenchChild child;
  if (!child.spawn(args, {.log = output.string()})) return {};
  child.stop(10s, 0);
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// A 440 Hz tone into the default sink while it lives, so the senders with
// sound have sound to encode.
class Tone {
 public:
  Tone() {
    const fs::path out = fs::temp_directory_path() /
                         ("display-stream-bench-pactl-" + std::to_string(::getpid()));
    const std::string sink = runCommand({"/usr/bin/pactl", "get-default-sink"}, out);
    if (!sink.empty() && sink.find(' ') == std::string::npos) {
      module_ = runCommand({"/usr/bin/pactl", "load-module", "module-sine", "sink=" + sink,
                            "frequency=440"},
                           out);
    }
    if (module_.empty() || !std::all_of(module_.begin(), module_.end(), ::isdigit)) {
      std::fprintf(stderr, "no tone in the default sink (PULSE_SERVER?): sound is silence\n");
      module_.clear();
    }
    fs::remove(out);
  }
  ~Tone() {
    if (module_.empty()) return;
    const fs::path out = fs::temp_directory_path() /
                         ("display-stream-bench-pactl-" + std::to_string(::getpid()));
    runCommand({"/usr/bin/pactl", "unload-module", module_}, out);
    fs::remove(out);
  }

 private:
  std::string module_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], kWallRole) == 0) {
    return serveWall(argv[2], pictureNamed(argv[3]));
  }
  if (argc >= 4 && std::strcmp(argv[1], kBrowserWallRole) == 0) {
    return halvit::bench::serveBrowserWall(argv[2], std::atoi(argv[3]), HALVIT_RENDERER_PAGE,
                                           argc >= 5 ? argv[4] : "direct");
  }
  if (argc >= 3 && std::strcmp(argv[1], halvit::bench::kBusyLoopsRole) == 0) {
    halvit::bench::runBusyLoops(std::atoi(argv[2]));
  }
  if (argc >= 6 && std::strcmp(argv[1], kBareRole) == 0) {
    return runBareSender(std::atoi(argv[2]), argv[3], std::strcmp(argv[4], "hint") == 0,
                         std::strcmp(argv[5], "sound") == 0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::signal(SIGPIPE, SIG_IGN);  // a child that died is reported, not fatal
  Painter painter;
  if (!painter.ok()) {
    std::fprintf(stderr, "no X display with shared memory to paint on (DISPLAY)\n");
    return 1;
  }
  gPainter = &painter;
  const std::string loadBefore = loadAverages();
  Tone tone;
  registerBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  printSummary(loadBefore);
  benchmark::Shutdown();
  return 0;
}
