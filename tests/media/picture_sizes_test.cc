// Pictures of every small size, and of extreme shapes, through the code that
// transcodes and live playback decode, turn and pad them with: the frame
// handed to an encoder must be the picture padded with black to the
// encoders' smallest side, centred, keeping its shape, and within the
// encoders' limits. The files are raw 4:2:0 (Y4M, any size), written here
// and read through the program's reader and the decoder's scaler. Every
// allocation carries guard bytes (the scaler is not built with
// AddressSanitizer), so a write past a buffer aborts the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "media/transcode_read_loop.h"
#include "media/transcode_source.h"
#include "media/transcoder.h"
#include "media/video_file_capture.h"
#include "media_fixtures.h"

#include "guarded_allocations.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Red, as limited-range BT.601 stores it.
constexpr int kRedY = 81;
constexpr int kRedU = 90;
constexpr int kRedV = 240;

// A few red frames of any size, as a raw 4:2:0 stream: chroma of odd sides
// rounded up, as the format has it.
void writeRedY4m(const fs::path& path, int width, int height) {
  std::ofstream file(path, std::ios::binary);
  file << "YUV4MPEG2 W" << width << " H" << height << " F10:1 Ip A1:1 C420jpeg\n";
  const std::size_t chroma =
      static_cast<std::size_t>((width + 1) / 2) * static_cast<std::size_t>((height + 1) / 2);
  std::string frame(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                    static_cast<char>(kRedY));
  frame.append(chroma, static_cast<char>(kRedU));
  frame.append(chroma, static_cast<char>(kRedV));
  for (int i = 0; i < 2; ++i) file << "FRAME\n" << frame;
}

struct Limits {
  double maxSide = 0;  // 0: none
  double maxPixels = 0;
};
constexpr Limits kNoLimits{};
constexpr Limits kH264Limits{4096, 3840.0 * 2160};
constexpr Limits kAv1Limits{8192, 7680.0 * 4320};

// One NV12 frame as a consumer sees it.
struct Frame {
  const std::uint8_t* y = nullptr;
  int yStride = 0;
  const std::uint8_t* uv = nullptr;
  int uvStride = 0;
  int width = 0;
  int height = 0;
};

// What is wrong with `f` as the frame of a red picture shown at `w` x `h`
// within `limits`; empty when it is right: even sides of at least 16, a red
// rectangle (even sides and place, centred) in black, each side of it the
// shown side times one factor (the limits' or 1), give or take the odd pixel
// NV12 cannot hold, and no side of the frame past what the picture needs.
std::string frameProblem(const Frame& f, int w, int h, const Limits& limits) {
  const auto at = [](int x, int y) { return std::to_string(x) + "," + std::to_string(y); };
  if ((f.width & 1) || (f.height & 1) || f.width < 16 || f.height < 16)
    return "frame " + at(f.width, f.height);
  int left = f.width, top = f.height, right = -1, bottom = -1;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      if (f.y[static_cast<std::size_t>(y) * f.yStride + x] != 16) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return "no picture in the frame";
  const int pw = right - left + 1;
  const int ph = bottom - top + 1;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      const bool inside = x >= left && x <= right && y >= top && y <= bottom;
      const int luma = f.y[static_cast<std::size_t>(y) * f.yStride + x];
      if (inside && std::abs(luma - kRedY) > 3) return "luma " + std::to_string(luma) + " at " + at(x, y);
      const std::uint8_t* pair = f.uv + static_cast<std::size_t>(y / 2) * f.uvStride + (x / 2) * 2;
      if (inside ? std::abs(pair[0] - kRedU) > 3 || std::abs(pair[1] - kRedV) > 3
                 : pair[0] != 128 || pair[1] != 128)
        return "chroma " + std::to_string(pair[0]) + "," + std::to_string(pair[1]) + " at " + at(x, y);
    }
  if ((left & 1) || (top & 1) || (pw & 1) || (ph & 1))
    return "picture " + at(pw, ph) + " at " + at(left, top);
  if (std::abs(2 * left + pw - f.width) > 2 || std::abs(2 * top + ph - f.height) > 2)
    return "off centre: " + at(pw, ph) + " at " + at(left, top) + " in " + at(f.width, f.height);
  double s = 1.0;
  if (limits.maxSide > 0) s = std::min(s, limits.maxSide / std::max(w, h));
  if (limits.maxPixels > 0) s = std::min(s, std::sqrt(limits.maxPixels / (double(w) * h)));
  const auto kept = [s](int shown, int side) {
    const double want = shown * s;
    return want < 2 ? side == 2 : std::abs(side - want) < 2 && side <= want;
  };
  if (!kept(w, pw) || !kept(h, ph))
    return "picture " + at(pw, ph) + " for " + at(w, h) + " scaled by " + std::to_string(s);
  if (f.width != std::max(16, pw) || f.height != std::max(16, ph))
    return "frame " + at(f.width, f.height) + " for a picture " + at(pw, ph);
  return {};
}

class PictureSizes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("halvit-sizes-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(int w, int h) {
    const fs::path path = dir_ / (std::to_string(w) + "x" + std::to_string(h) + ".y4m");
    if (!fs::exists(path)) writeRedY4m(path, w, h);
    return path.string();
  }

  // Through the transcode's own decode side and read loop: every frame the
  // encoders would be handed. Empty when each is right.
  std::string transcodeFrames(int w, int h, bool av1) {
    TranscodeContext context;
    TranscodeResult result;
    if (!openTranscodeSource(file(w, h), av1, 0, false, nullptr, context, result))
      return "not opened: " + result.error;
    std::string problem;
    int frames = 0;
    TranscodeSampleSink sink;
    sink.video = [&](const os::MediaSample& s, std::int64_t) {
      ++frames;
      if (s.width != context.width || s.height != context.height) {
        problem = "a frame of another size than the encoders'";
        return false;
      }
      problem = frameProblem({s.data.data(), s.stride, s.data.data() + s.uvOffset, s.uvStride,
                              s.width, s.height},
                             w, h, av1 ? kAv1Limits : kH264Limits);
      return problem.empty();
    };
    std::uint64_t written = 0;
    const bool read = readTranscodeSamples(context, {}, nullptr, result, sink, written);
    if (!problem.empty()) return problem;
    if (!read) return "read failed: " + result.error;
    return frames == 2 ? "" : std::to_string(frames) + " frames";
  }

  // Live playback of each file, a batch at a time: the first frame each
  // capture delivers. Empty per file when it is right.
  std::vector<std::string> liveFrames(const std::vector<std::pair<int, int>>& sizes) {
    struct Played {
      std::mutex mutex;
      std::condition_variable done;
      bool got = false;
      std::string problem;
    };
    std::vector<std::string> problems(sizes.size());
    constexpr std::size_t kBatch = 16;
    for (std::size_t first = 0; first < sizes.size(); first += kBatch) {
      const std::size_t end = std::min(sizes.size(), first + kBatch);
      std::vector<std::unique_ptr<ICapture>> captures;
      std::vector<std::unique_ptr<Played>> played;
      for (std::size_t i = first; i < end; ++i) {
        const auto [w, h] = sizes[i];
        auto capture = openVideoFileCapture(file(w, h), "");
        auto p = std::make_unique<Played>();
        capture->setNv12Callback([p = p.get(), w = w, h = h](const std::uint8_t* y, int yStride,
                                                              const std::uint8_t* uv, int uvStride,
                                                              int width, int height, std::int64_t) {
          std::lock_guard<std::mutex> lock(p->mutex);
          if (p->got) return;
          p->problem = frameProblem({y, yStride, uv, uvStride, width, height}, w, h, kNoLimits);
          p->got = true;
          p->done.notify_all();
        });
        if (!capture->start()) problems[i] = "did not start";
        captures.push_back(std::move(capture));
        played.push_back(std::move(p));
      }
      for (std::size_t i = first; i < end; ++i) {
        Played& p = *played[i - first];
        std::unique_lock<std::mutex> lock(p.mutex);
        // A frame is due 0.15 s after the open; a busy machine gets far more.
        if (problems[i].empty() && !p.done.wait_for(lock, 30s, [&] { return p.got; }))
          problems[i] = "no frame";
        else if (problems[i].empty())
          problems[i] = p.problem;
      }
      for (auto& capture : captures) capture->stop();
    }
    return problems;
  }

  fs::path dir_;
};

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

TEST_F(PictureSizes, EverySmallSizeIsPaddedKeepingItsShape) {
  std::vector<std::pair<int, int>> sizes;
  for (int w = 1; w <= 33; ++w)
    for (int h = 1; h <= 33; ++h) sizes.emplace_back(w, h);
  int wrong = 0;
  for (const auto& [w, h] : sizes) {
    const std::string problem = transcodeFrames(w, h, false);
    EXPECT_EQ(problem, "") << "transcode of " << sizeText(w, h);
    if (!problem.empty() && ++wrong == 10) FAIL() << "and more";
  }
  const std::vector<std::string> live = liveFrames(sizes);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(live[i], "") << "live playback of " << sizeText(sizes[i].first, sizes[i].second);
    if (!live[i].empty() && ++wrong == 10) FAIL() << "and more";
  }
}

// Pictures at and past the encoders' longest side, and far thinner than
// they are long: scaled by one factor for both sides where a limit binds
// (6000x12 is 4096x8 for H.264, padded to 4096x16), never on one side only.
TEST_F(PictureSizes, ExtremeShapesKeepTheirShapeWithinTheLimits) {
  const std::vector<std::pair<int, int>> sizes = {
      {4095, 1}, {4096, 2}, {4097, 3}, {4097, 17}, {1, 4095}, {3, 4097},
      {6000, 12}, {12, 6000}, {8193, 5}, {9000, 33}, {20000, 1}, {1, 20000}};
  for (const auto& [w, h] : sizes) {
    EXPECT_EQ(transcodeFrames(w, h, false), "") << "H.264 transcode of " << sizeText(w, h);
    EXPECT_EQ(transcodeFrames(w, h, true), "") << "AV1 transcode of " << sizeText(w, h);
  }
  const std::vector<std::string> live = liveFrames(sizes);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(live[i], "") << "live playback of " << sizeText(sizes[i].first, sizes[i].second);
}

// Whole transcodes of thin pictures: each output decodes (by ffmpeg) to the
// size the geometry gives, red in the middle and black around it.
TEST_F(PictureSizes, ThinPicturesTranscodeToWholeFiles) {
  struct Case {
    int w, h;
    const char* codec;
    int outWidth, outHeight;  // the frame
    int pictureWidth, pictureHeight;
  };
  const Case cases[] = {
      {1, 1, "h264", 16, 16, 2, 2},        {3, 81, "h264", 16, 80, 2, 80},
      {2, 17, "h264", 16, 16, 2, 16},      {7, 33, "h264", 16, 32, 6, 32},
      {33, 5, "h264", 32, 16, 32, 4},      {6000, 12, "h264", 4096, 16, 4096, 8},
      {12, 6000, "h264", 16, 4096, 8, 4096}, {3, 81, "av1", 16, 80, 2, 80},
      {5, 2, "av1", 16, 16, 4, 2},         {6000, 12, "av1", 6000, 16, 6000, 12},
  };
  std::atomic<bool> cancel{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(sizeText(c.w, c.h) + " " + c.codec);
    const std::string out = (dir_ / (sizeText(c.w, c.h) + "-" + c.codec + ".mp4")).string();
    const TranscodeResult r = transcodeVideoFile(file(c.w, c.h), out, c.codec, nullptr, &cancel);
    ASSERT_TRUE(r.ok) << r.error;
    const mediatest::ShownPicture made = mediatest::ffmpegShownPicture(out);
    ASSERT_EQ(made.width, c.outWidth);
    ASSERT_EQ(made.height, c.outHeight);
    // Centred, on an even row and column.
    const int left = (c.outWidth - c.pictureWidth) / 4 * 2;
    const int top = (c.outHeight - c.pictureHeight) / 4 * 2;
    // The picture's middle is red; the frame's corners, and the middle of
    // each padded band, are black.
    const std::vector<int> middle =
        made.at(left + (c.pictureWidth - 1) / 2, top + (c.pictureHeight - 1) / 2);
    EXPECT_GT(middle[0], 150);
    EXPECT_LT(middle[1], 100);
    std::vector<std::pair<int, int>> black = {
        {0, 0}, {c.outWidth - 1, 0}, {0, c.outHeight - 1}, {c.outWidth - 1, c.outHeight - 1}};
    if (left >= 4) black.push_back({left / 2, c.outHeight / 2});
    if (top >= 4) black.push_back({c.outWidth / 2, top / 2});
    for (const auto& [x, y] : black) {
      if (x >= left && x < left + c.pictureWidth && y >= top && y < top + c.pictureHeight)
        continue;  // the picture fills the frame that way
      EXPECT_LT(made.at(x, y)[0], 60) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace halvit
