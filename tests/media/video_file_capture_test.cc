// File playback on real files: pacing, loop seams and sequence numbers of
// passed-through units, decoded pictures, the file's sound, start failures,
// and stop and start bounded when the file or decoder does not answer.
#include "media/video_file_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/playback_clock.h"
#include "media_fixtures.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;

struct Delivered {
  std::int64_t sequence = 0;
  std::int64_t dueUs = 0;
  std::int64_t arrivedUs = 0;
  bool keyframe = false;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> data;
  int rotation = 0;
  VideoColour colour;
};

class UnitRecorder {
 public:
  void attach(ICapture& capture) {
    capture.setEncodedCallback(
        [this](const std::shared_ptr<const EncodedAccessUnit>& unit, std::int64_t dueUs) {
          std::lock_guard<std::mutex> lock(mutex_);
          units_.push_back({unit->sequence, dueUs, steadyNowUs(), unit->keyframe, unit->width,
                            unit->height, unit->data, unit->rotation, unit->colour});
        });
  }
  std::vector<Delivered> units() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_;
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (units().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Delivered> units_;
};

// Waits, polling, until `enough` holds under `mutex` or `timeout` passes.
template <typename Enough>
bool waitLocked(std::mutex& mutex, std::chrono::milliseconds timeout, Enough enough) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (enough()) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A capture of fixture `name`, passed through as `codec` or decoded; null,
// with `failure` saying why, when the fixture cannot be made.
std::unique_ptr<ICapture> openFixtureCapture(const char* name, const std::string& codec,
                                             std::string& failure) {
  std::string why;
  const std::string path = mediatest::fixturePath(name, &why);
  if (path.empty()) {
    failure = "fixture: " + why;
    return nullptr;
  }
  return openVideoFileCapture(path, codec);
}

bool hasH264Nal(const std::vector<std::uint8_t>& unit, int type) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == type)
      return true;
  return false;
}

TEST(VideoFileCapture, PassthroughH264LoopsWithoutAGapAndKeepsCounting) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");  // 2 s at 30 fps, 320x240
  testing::LogCapture logs("file-capture-loop");
  auto capture = openVideoFileCapture(path, "h264");
  EXPECT_TRUE(capture->deliversEncoded());
  EXPECT_FALSE(capture->deliversNv12());
  UnitRecorder recorder;
  recorder.attach(*capture);
  const std::int64_t before = steadyNowUs();
  ASSERT_TRUE(capture->start());
  // The open is done when start returns: how long it took on a busy machine is no fault.
  const std::int64_t started = steadyNowUs();
  EXPECT_EQ(capture->width(), 320);
  EXPECT_EQ(capture->height(), 240);
  // A little over one pass and a half.
  ASSERT_TRUE(recorder.waitFor(95, 6s));
  capture->stop();
  const auto units = recorder.units();

  // Time 0 plays 150 ms after the open; each unit is handed on when due.
  EXPECT_GE(units[0].dueUs - before, 150000);
  EXPECT_LT(units[0].dueUs - started, 150000 + 1000000);
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_TRUE(hasH264Nal(units[0].data, 7)) << "a keyframe carries its SPS";
  EXPECT_TRUE(hasH264Nal(units[0].data, 5));
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(units[i].sequence, static_cast<std::int64_t>(i));
    EXPECT_EQ(units[i].width, 320);
    EXPECT_GE(units[i].arrivedUs, units[i].dueUs);
    EXPECT_LT(units[i].arrivedUs - units[i].dueUs, 200000);
    if (i > 0) {
      // One frame apart, the seam between passes included.
      EXPECT_NEAR(units[i].dueUs - units[i - 1].dueUs, 33333, 40000 - 33333);
    }
  }
  // The second pass starts one file length after the first, with a keyframe.
  EXPECT_NEAR(units[60].dueUs - units[0].dueUs, 2000000, 34000);
  EXPECT_TRUE(units[60].keyframe);
  const auto loops = logs.settledLines("looped - pass ");
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_NE(loops[0].find("'h264_aac.mp4' looped - pass 2, playing for 0d 0h 0m, 60 frames delivered"),
            std::string::npos)
      << loops[0];
  EXPECT_EQ(logs.count("as passthrough H.264"), 1);
}

// Pulls `source` like the mixer, 960 samples every 10 ms for `span`, and
// counts the blocks, and those that carry the tone, read at least `skipUs`
// after `fromUs`.
struct ToneBlocks {
  int loud = 0;
  int blocks = 0;
};
ToneBlocks pullLikeTheMixer(IAudioSource& source, std::chrono::milliseconds span,
                            std::int64_t fromUs = 0, std::int64_t skipUs = 0) {
  ToneBlocks counted;
  std::vector<std::int16_t> block(960);
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    source.read(block.data(), block.size());
    if (steadyNowUs() - fromUs < skipUs) continue;
    int peak = 0;
    for (auto s : block) peak = std::max(peak, std::abs(static_cast<int>(s)));
    ++counted.blocks;
    if (peak > 1000) ++counted.loud;
  }
  return counted;
}

// A transport stream's clock starts wherever the camera or muxer stood: ten
// minutes in, or just before its 33-bit wrap. Picture and sound play from
// the file's first sample, across the wrap and into the next pass.
TEST(VideoFileCapture, TransportStreamsPlayFromTheirFirstSample) {
  for (const char* name : {"ts_late_start", "ts_pts_wrap"}) {
    SCOPED_TRACE(name);
    HALVIT_FIXTURE_OR_SKIP(path, name);  // 1.02 s, 30 fps, 440 Hz tone
    auto capture = openVideoFileCapture(path, "h264");
    UnitRecorder recorder;
    recorder.attach(*capture);
    auto audio = capture->createAudioSource();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(audio->start());
    const std::int64_t before = steadyNowUs();
    ASSERT_TRUE(capture->start());
    const ToneBlocks tone = pullLikeTheMixer(*audio, 1400ms, before, 300000);  // past the lead-in
    // Past the loop seam at 1.02 s: a fault waiting on the file's clock
    // delivers nothing for ten minutes (or a day).
    ASSERT_TRUE(recorder.waitFor(36, 3s)) << recorder.units().size() << " units";
    capture->stop();
    audio->stop();
    const auto units = recorder.units();
    EXPECT_GE(units[0].dueUs - before, 150000) << "the first sample plays at time 0";
    EXPECT_LT(units[0].dueUs - before, 150000 + 1000000);
    for (std::size_t i = 1; i < units.size(); ++i)
      EXPECT_NEAR(units[i].dueUs - units[i - 1].dueUs, 33333, 60000 - 33333) << "unit " << i;
    EXPECT_NEAR(units[30].dueUs - units[0].dueUs, 1000000, 40000);
    EXPECT_GT(tone.loud, tone.blocks * 3 / 4) << tone.loud << " of " << tone.blocks;
  }
}

// A file passed through to a stream that cannot take it yet waits: its
// first unit is offered again and again, the sound silent, until the
// stream's encoder says it went out; the file then plays from there, its
// next unit a frame later and its sound with it.
TEST(VideoFileCapture, APassedThroughFileStartsWhenItsStreamTakesTheFirstUnit) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_halves");  // 2 s at 30 fps, 440 Hz tone
  auto capture = openVideoFileCapture(path, "h264", {}, true);
  struct Offer {
    std::shared_ptr<const EncodedAccessUnit> unit;
    std::int64_t dueUs;
  };
  std::mutex mutex;
  std::vector<Offer> offers;
  capture->setEncodedCallback(
      [&](const std::shared_ptr<const EncodedAccessUnit>& unit, std::int64_t dueUs) {
        std::lock_guard<std::mutex> lock(mutex);
        offers.push_back({unit, dueUs});
      });
  auto audio = capture->createAudioSource();
  ASSERT_NE(audio, nullptr);
  ASSERT_TRUE(audio->start());
  ASSERT_TRUE(capture->start());
  const ToneBlocks waiting = pullLikeTheMixer(*audio, 600ms);
  std::shared_ptr<const EncodedAccessUnit> first;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(offers.size(), 2u) << "offered again while nothing takes it";
    first = offers[0].unit;
    for (const Offer& o : offers) EXPECT_EQ(o.unit, first) << "only the first unit, as it is";
    ASSERT_TRUE(first->keyframe);
    ASSERT_NE(first->sent, nullptr);
  }
  EXPECT_EQ(waiting.loud, 0) << "the sound waits with the picture";
  const std::int64_t takenUs = steadyNowUs();
  first->sent->store(true);
  const ToneBlocks playing = pullLikeTheMixer(*audio, 700ms);
  ASSERT_TRUE(waitLocked(mutex, 5s, [&] {
    return !offers.empty() && offers.back().unit->sequence >= 20;
  }));
  capture->stop();
  audio->stop();
  std::lock_guard<std::mutex> lock(mutex);
  const auto next = std::find_if(offers.begin(), offers.end(),
                                 [&](const Offer& o) { return o.unit != first; });
  ASSERT_NE(next, offers.end());
  EXPECT_EQ(next->unit->sequence, 1);
  EXPECT_NEAR(next->dueUs - takenUs, 33333, 25000) << "a frame after the first went out";
  for (auto o = next + 1; o != offers.end(); ++o) {
    EXPECT_EQ(o->unit->sequence, (o - 1)->unit->sequence + 1);
    EXPECT_NEAR(o->dueUs - (o - 1)->dueUs, 33333, 1000);
  }
  EXPECT_GT(playing.loud, playing.blocks * 3 / 4) << playing.loud << " of " << playing.blocks;
}

TEST(VideoFileCapture, PassthroughAv1UnitsStartWithTheSequenceHeader) {
  HALVIT_FIXTURE_OR_SKIP(path, "av1");  // 1 s at 30 fps, 160x120
  auto capture = openVideoFileCapture(path, "av1");
  UnitRecorder recorder;
  recorder.attach(*capture);
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(recorder.waitFor(35, 5s));
  capture->stop();
  const auto units = recorder.units();
  ASSERT_TRUE(units[0].keyframe);
  ASSERT_FALSE(units[0].data.empty());
  EXPECT_EQ((units[0].data[0] >> 3) & 0x0F, 1) << "sequence header OBU first";
  EXPECT_EQ(units[0].width, 160);
  for (std::size_t i = 0; i < units.size(); ++i) ASSERT_EQ(units[i].sequence, static_cast<std::int64_t>(i));
  EXPECT_TRUE(units[30].keyframe) << "the next pass starts at the file's first keyframe";
}

TEST(VideoFileCapture, DecodedPlaybackHandsOnTheFilesPictures) {
  HALVIT_FIXTURE_OR_SKIP(path, "red_h264");  // 64x48 red, 10 fps, 1 s
  auto capture = openVideoFileCapture(path, "");
  EXPECT_TRUE(capture->deliversNv12());
  EXPECT_FALSE(capture->deliversEncoded());
  std::mutex mutex;
  int frames = 0;
  int y = 0, u = 0, v = 0, w = 0, h = 0;
  std::vector<std::int64_t> dues;
  capture->setNv12Callback([&](const std::uint8_t* yp, int yStride, const std::uint8_t* uv,
                               int uvStride, int width, int height, std::int64_t dueUs) {
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    w = width;
    h = height;
    y = yp[yStride * (height / 2) + width / 2];
    u = uv[uvStride * (height / 4) + (width / 2 & ~1)];
    v = uv[uvStride * (height / 4) + (width / 2 & ~1) + 1];
    dues.push_back(dueUs);
  });
  ASSERT_TRUE(capture->start());
  std::vector<std::uint8_t> preview;
  int pw = 0, ph = 0;
  EXPECT_FALSE(capture->copyLatestFrame(preview, pw, ph)) << "only passthrough keeps a preview";
  std::this_thread::sleep_for(1500ms);  // one pass and a half at 10 fps
  capture->stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GE(frames, 12);
  EXPECT_LE(frames, 17);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  // Red in limited-range BT.601: Y 81, U 90, V 240.
  EXPECT_NEAR(y, 81, 8);
  EXPECT_NEAR(u, 90, 8);
  EXPECT_NEAR(v, 240, 8);
  ASSERT_GE(dues.size(), 11u);
  EXPECT_NEAR(dues[10] - dues[0], 1000000, 5000) << "the loop is one file length";
}

// A subtitle cue that runs on 2 s past the picture and the sound does not
// hold the picture still: each pass lasts as long as they do.
TEST(VideoFileCapture, APassLastsAsLongAsThePictureAndSound) {
  HALVIT_FIXTURE_OR_SKIP(path, "mkv_long_subtitle");  // 1 s at 10 fps, cue to 3 s
  auto capture = openVideoFileCapture(path, "h264");
  UnitRecorder recorder;
  recorder.attach(*capture);
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(recorder.waitFor(12, 8s));
  capture->stop();
  const auto units = recorder.units();
  EXPECT_TRUE(units[10].keyframe);
  EXPECT_NEAR(units[10].dueUs - units[0].dueUs, 1000000, 34000);
}

// An interlaced file played for a live encode hands on whole frames, not
// woven fields that comb every moving edge.
TEST(VideoFileCapture, InterlacedFilesAreDeinterlacedForTheLiveEncode) {
  HALVIT_FIXTURE_OR_SKIP(path, "interlaced_motion");  // 160x120, woven fields comb at 20+
  auto capture = openVideoFileCapture(path, "");
  std::mutex mutex;
  std::vector<double> combs;
  capture->setNv12Callback([&](const std::uint8_t* y, int yStride, const std::uint8_t*, int,
                               int width, int height, std::int64_t) {
    const double c = mediatest::combing(y, yStride, width, height);
    std::lock_guard<std::mutex> lock(mutex);
    combs.push_back(c);
  });
  ASSERT_TRUE(capture->start());
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (bool enough = false; !enough && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(mutex);
    enough = combs.size() >= 10;
  }
  capture->stop();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(combs.size(), 10u);
  for (std::size_t i = 0; i < combs.size(); ++i) EXPECT_LT(combs[i], 6.0) << "frame " << i;
}

// A file cut short while it plays (replaced, on a disk that went away)
// cannot be played on: the capture says its picture stalled and ends,
// instead of looping over nothing while the wall keeps its last frame.
TEST(VideoFileCapture, AFileCutShortWhilePlayingIsLost) {
  HALVIT_FIXTURE_OR_SKIP(fixture, "h264_aac");  // 2 s at 30 fps
  testing::LogCapture logs("file-capture-lost");
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("halvit-lost-" + std::to_string(::getpid()) + ".mp4"))
                               .string();
  for (const char* codec : {"", "h264"}) {
    SCOPED_TRACE(*codec ? "passthrough" : "decoded");
    std::filesystem::copy_file(fixture, path, std::filesystem::copy_options::overwrite_existing);
    auto capture = openVideoFileCapture(path, codec);
    std::mutex mutex;
    std::vector<ContentState> states;
    int ended = 0;
    std::atomic<int> frames{0};
    capture->setNv12Callback(
        [&](const std::uint8_t*, int, const std::uint8_t*, int, int, int, std::int64_t) { ++frames; });
    capture->setEncodedCallback(
        [&](const std::shared_ptr<const EncodedAccessUnit>&, std::int64_t) { ++frames; });
    capture->setContentStateCallback([&](ContentState state) {
      std::lock_guard<std::mutex> lock(mutex);
      states.push_back(state);
    });
    capture->setEndedCallback([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++ended;
    });
    ASSERT_TRUE(capture->start());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (frames < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GE(frames.load(), 5);
    EXPECT_EQ(capture->contentState(), ContentState::Live);
    std::filesystem::resize_file(path, 0);
    // The rest of the pass may still come from what the reader holds; the
    // end of it is the end.
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < until + 5s) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard<std::mutex> lock(mutex);
      done = ended > 0;
    }
    EXPECT_TRUE(done) << "the source never ended";
    EXPECT_EQ(capture->contentState(), ContentState::Stalled);
    capture->stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(states, std::vector<ContentState>{ContentState::Stalled});
  }
  std::filesystem::remove(path);
}

// 720x576 stored with 64:45 pixels: the live encode gets square pixels at
// the picture's own 16:9 shape.
TEST(VideoFileCapture, DecodedPlaybackHasSquarePixels) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_anamorphic");
  auto capture = openVideoFileCapture(path, "");
  std::mutex mutex;
  int frames = 0, w = 0, h = 0;
  capture->setNv12Callback([&](const std::uint8_t*, int, const std::uint8_t*, int, int width,
                               int height, std::int64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    w = width;
    h = height;
  });
  ASSERT_TRUE(capture->start());
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (frames > 0) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  capture->stop();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GT(frames, 0);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 576);
}

// A picture thinner than the encoders' smallest side (16) is played padded
// to it with black, keeping its shape: not stretched, not rounded away.
TEST(VideoFileCapture, AThinPictureIsPaddedToTheEncodersSmallestSize) {
  const struct {
    const char* fixture;
    int width, height;  // as played
    int pictureRows;    // rows of red in the middle, NV12's even sides kept
    int pictureColumns;
  } cases[] = {{"tiny_1x1", 16, 16, 2, 2}, {"thin_80x1", 80, 16, 2, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(path, c.fixture);
    auto capture = openVideoFileCapture(path, "");
    std::mutex mutex;
    int frames = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> luma;
    capture->setNv12Callback([&](const std::uint8_t* y, int stride, const std::uint8_t*, int,
                                 int w, int h, std::int64_t) {
      std::lock_guard<std::mutex> lock(mutex);
      width = w;
      height = h;
      luma.clear();
      for (int r = 0; r < h; ++r) luma.insert(luma.end(), y + r * stride, y + r * stride + w);
      ++frames;
    });
    ASSERT_TRUE(capture->start()) << capture->startFailure();
    EXPECT_EQ(capture->width(), c.width);
    EXPECT_EQ(capture->height(), c.height);
    waitLocked(mutex, 5s, [&] { return frames > 0; });
    capture->stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GT(frames, 0);
    ASSERT_EQ(width, c.width);
    ASSERT_EQ(height, c.height);
    // Red in the middle, black around it.
    const int top = (c.height - c.pictureRows) / 2;
    const int left = (c.width - c.pictureColumns) / 2;
    EXPECT_NEAR(luma[static_cast<std::size_t>(top) * width + left], 81, 12) << "the picture";
    EXPECT_NEAR(luma[0], 16, 4) << "the top left corner";
    EXPECT_NEAR(luma.back(), 16, 4) << "the bottom right corner";
  }
}

// A picture whose size changes partway keeps its shape in the first size's
// frame: 160x90 of blue, then 16x160 of red, shown as a red column 8 wide
// in the middle of the 160x90 frame, black on either side; and the change
// is said.
TEST(VideoFileCapture, APictureThatChangesSizeKeepsItsShape) {
  HALVIT_FIXTURE_OR_SKIP(path, "size_change_mkv");
  testing::LogCapture logs("file-capture-size-change");
  auto capture = openVideoFileCapture(path, "");
  std::mutex mutex;
  int frames = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;  // the latest red picture's
  capture->setNv12Callback([&](const std::uint8_t* y, int stride, const std::uint8_t* uv,
                               int uvStride, int w, int h, std::int64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    width = w;
    height = h;
    // Red at the centre (V high): the second size.
    if (uv[static_cast<std::size_t>(h / 4) * uvStride + (w / 4) * 2 + 1] < 180) return;
    luma.clear();
    for (int r = 0; r < h; ++r) luma.insert(luma.end(), y + r * stride, y + r * stride + w);
  });
  ASSERT_TRUE(capture->start());
  waitLocked(mutex, 10s, [&] { return frames >= 40; });
  capture->stop();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(width, 160);
  ASSERT_EQ(height, 90);
  ASSERT_FALSE(luma.empty()) << "no picture of the second size";
  // 16x160 scaled by 90/160 is 9x90, 8 wide on NV12's even sides, centred.
  for (int row : {0, 45, 89}) {
    SCOPED_TRACE(row);
    const std::uint8_t* r = luma.data() + static_cast<std::size_t>(row) * width;
    EXPECT_NEAR(r[80], 81, 12) << "the picture";
    EXPECT_NEAR(r[2], 16, 4) << "black on the left";
    EXPECT_NEAR(r[157], 16, 4) << "black on the right";
    EXPECT_NEAR(r[70], 16, 6) << "not stretched";
  }
  const auto said = logs.settledLines("changes its picture size at 1.00 s, from 160x90 to 16x160");
  EXPECT_EQ(said.size(), 1u);
}

// Every change of size is said once, each from the size before it, and
// whether the new size fills the frame or keeps its shape inside it.
TEST(VideoFileCapture, EveryChangeOfSizeIsSaid) {
  HALVIT_FIXTURE_OR_SKIP(path, "size_changes_mkv");  // 160x90, 320x180, 16x160, 160x90
  testing::LogCapture logs("file-capture-size-changes");
  auto capture = openVideoFileCapture(path, "");
  std::atomic<int> frames{0};
  capture->setNv12Callback(
      [&](const std::uint8_t*, int, const std::uint8_t*, int, int, int, std::int64_t) { ++frames; });
  ASSERT_TRUE(capture->start());
  // Into the second pass's last size: its changes were said in the first.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (frames < 60 + 50 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  capture->stop();
  ASSERT_GE(frames, 110);
  const auto said = logs.settledLines("changes its picture size at ");
  ASSERT_EQ(said.size(), 3u) << ::testing::PrintToString(said);
  EXPECT_NE(said[0].find("at 0.60 s, from 160x90 to 320x180 - it fills the 160x90 frame"),
            std::string::npos)
      << said[0];
  EXPECT_NE(said[1].find("at 1.20 s, from 320x180 to 16x160 - it keeps its shape in the 160x90 "
                         "frame, with black around it"),
            std::string::npos)
      << said[1];
  EXPECT_NE(said[2].find("at 1.80 s, from 16x160 to 160x90 - it fills the 160x90 frame"),
            std::string::npos)
      << said[2];
}

// A sparse recording's last picture lasts its own length, as the file gives
// it, not a frame at the average rate (well under one a second): a picture
// of about 3 s then one of 1/30 s, and one of 0.5 s then a slide held 5 s,
// loop as long as ffprobe says their pictures last. Passed through and
// decoded, without sound.
TEST(VideoFileCapture, TheLastPictureLastsItsOwnLength) {
  const struct {
    const char* fixture;
    std::string codec;
  } cases[] = {{"vfr_two_frames", "h264"},
               {"vfr_two_frames", ""},
               {"vfr_held_slide", "h264"},
               {"vfr_held_slide", ""}};
  struct Played {
    std::string failure;
    double passSeconds = 0;  // where ffprobe says the last picture ends
    std::vector<std::int64_t> due;
  };
  std::vector<Played> played(std::size(cases));
  std::vector<std::thread> players;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    players.emplace_back([&c = cases[i], &result = played[i]] {
      std::string why;
      const std::string path = mediatest::fixturePath(c.fixture, &why);
      if (path.empty()) {
        result.failure = "fixture: " + why;
        return;
      }
      std::string packets;
      mediatest::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "packet=pts_time,duration_time", "-of", "csv=p=0", path},
                            &packets);
      std::istringstream lines(packets);
      for (std::string line; std::getline(lines, line);)
        if (line.find(',') != std::string::npos)
          result.passSeconds = std::max(result.passSeconds,
                                        std::stod(line) + std::stod(line.substr(line.find(',') + 1)));
      auto capture = openVideoFileCapture(path, c.codec);
      std::mutex mutex;
      const auto record = [&](std::int64_t dueUs) {
        std::lock_guard<std::mutex> lock(mutex);
        result.due.push_back(dueUs);
      };
      capture->setEncodedCallback(
          [&](const std::shared_ptr<const EncodedAccessUnit>&, std::int64_t dueUs) { record(dueUs); });
      capture->setNv12Callback([&](const std::uint8_t*, int, const std::uint8_t*, int, int, int,
                                   std::int64_t dueUs) { record(dueUs); });
      if (!capture->start()) {
        result.failure = "no start";
        return;
      }
      // The second pass's first picture.
      waitLocked(mutex, 20s, [&] { return result.due.size() >= 3; });
      capture->stop();
    });
  }
  for (std::thread& player : players) player.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].fixture) + (cases[i].codec.empty() ? " decoded" : " passed through"));
    ASSERT_EQ(played[i].failure, "");
    ASSERT_GE(played[i].due.size(), 3u);
    ASSERT_GT(played[i].passSeconds, 3.0);
    EXPECT_NEAR(static_cast<double>(played[i].due[2] - played[i].due[0]) / 1e6,
                played[i].passSeconds, 0.002);
  }
}

TEST(VideoFileCapture, StartFailuresSayWhy) {
  HALVIT_FIXTURE_OR_SKIP(audioOnly, "audio_only");
  HALVIT_FIXTURE_OR_SKIP(h264, "h264_aac");
  testing::LogCapture logs("file-capture-failures");
  struct Case {
    std::string path;
    std::string codec;
    int failure;
    std::string line;
  };
  const Case cases[] = {
      {"/nonexistent/clip.mp4", "", 2, "video file: cannot open 'clip.mp4': 0x"},
      {audioOnly, "", 4, ""},
      {audioOnly, "h264", 4, ""},
      {h264, "av1", 4, "video file: 'h264_aac.mp4' is no longer AV1 - cannot pass it through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.codec);
    auto capture = openVideoFileCapture(c.path, c.codec);
    bool ended = false;
    capture->setEndedCallback([&] { ended = true; });
    EXPECT_FALSE(capture->start());
    EXPECT_EQ(capture->startFailure(), c.failure);
    EXPECT_FALSE(ended) << "a failed start is no lost source";
    if (!c.line.empty()) {
      EXPECT_EQ(logs.count(c.line), 1);
    }
  }
}

TEST(VideoFileCapture, StopWhileWaitingForAFrameReturnsAtOnce) {
  HALVIT_FIXTURE_OR_SKIP(path, "red_h264_slow");  // a frame every 2 s
  auto capture = openVideoFileCapture(path, "");
  bool ended = false;
  capture->setEndedCallback([&] { ended = true; });
  std::atomic<int> frames{0};
  capture->setNv12Callback([&](const std::uint8_t*, int, const std::uint8_t*, int, int, int,
                               std::int64_t) { ++frames; });
  ASSERT_TRUE(capture->start());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (frames == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(frames, 1) << "the first frame plays at once, the second 2 s later";
  const auto before = std::chrono::steady_clock::now();
  capture->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "waited for the next frame";
  EXPECT_FALSE(ended) << "stop is no lost source";
  // And it plays again after a stop.
  ASSERT_TRUE(capture->start());
  capture->stop();
}

TEST(VideoFileCapture, AFileThatNeverOpensBoundsStartAndStop) {
  // A named pipe without a writer: opening it blocks in the kernel, where no
  // interrupt reaches.
  const std::string fifo = (std::filesystem::temp_directory_path() /
                            ("halvit-file-capture-" + std::to_string(::getpid()) + ".mp4"))
                               .string();
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::LogCapture logs("file-capture-stuck");
  {
    auto capture = openVideoFileCapture(fifo, "", {.openWait = 300ms, .stopWait = 200ms});
    std::atomic<bool> ended{false};
    capture->setEndedCallback([&] { ended = true; });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture->start());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(logs.count("did not stop in time - left to end on its own"), 1);
    capture.reset();
    // Let the abandoned thread's open finish: it reads an empty file and ends
    // without touching the capture it was started by.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(writer);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ended);
  }
  ::unlink(fifo.c_str());
}

// The luma of one NV12 picture at the centres of its four quadrants: top
// left, top right, bottom left, bottom right.
struct Quadrants {
  int width = 0;
  int height = 0;
  int luma[4] = {-1, -1, -1, -1};
};

// A phone video stored sideways plays upright for the live encode, with no
// rotation left for the wall; passed through, each unit tells the wall to
// turn it.
TEST(VideoFileCapture, ATurnedFileReachesTheWallUpright) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_quadrants_rotated");  // 640x360, shown 90 degrees clockwise
  auto capture = openVideoFileCapture(path, "");
  std::mutex mutex;
  Quadrants seen;
  int frames = 0;
  capture->setNv12Callback([&](const std::uint8_t* y, int yStride, const std::uint8_t*, int,
                               int width, int height, std::int64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    seen.width = width;
    seen.height = height;
    for (int q = 0; q < 4; ++q)
      seen.luma[q] = y[static_cast<std::size_t>(yStride) * (height / 4 + q / 2 * height / 2) +
                       width / 4 + q % 2 * width / 2];
  });
  ASSERT_TRUE(capture->start());
  EXPECT_EQ(capture->width(), 360);
  EXPECT_EQ(capture->height(), 640);
  waitLocked(mutex, 5s, [&] { return frames >= 3; });
  capture->stop();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(frames, 3);
  EXPECT_EQ(seen.width, 360);
  EXPECT_EQ(seen.height, 640);
  // Stored red | green over blue | white, turned clockwise: blue | red over
  // white | green (BT.601 luma 41, 81, 235, 145).
  EXPECT_NEAR(seen.luma[0], 41, 10) << "top left";
  EXPECT_NEAR(seen.luma[1], 81, 10) << "top right";
  EXPECT_NEAR(seen.luma[2], 235, 10) << "bottom left";
  EXPECT_NEAR(seen.luma[3], 145, 10) << "bottom right";

  auto passed = openVideoFileCapture(path, "h264");
  UnitRecorder recorder;
  recorder.attach(*passed);
  ASSERT_TRUE(passed->start());
  // The size the wall shows, as the live encode's.
  EXPECT_EQ(passed->width(), 360);
  EXPECT_EQ(passed->height(), 640);
  const bool got = recorder.waitFor(3, 5s);
  passed->stop();
  ASSERT_TRUE(got);
  for (const Delivered& unit : recorder.units()) {
    EXPECT_EQ(unit.width, 640) << "the bitstream is not turned";
    EXPECT_EQ(unit.rotation, 90);
  }
}

// A display matrix that mirrors is applied whole for the live encode, as
// ffmpeg applies it; passed through, the wall could only be told the turn,
// so the passthrough does not start.
TEST(VideoFileCapture, AMirroredFileIsShownAsFfmpegShowsIt) {
  for (const char* fixture : {"h264_quadrants_hflip", "h264_quadrants_vflip",
                              "h264_quadrants_transpose", "h264_quadrants_antitranspose"}) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(path, fixture);
    const mediatest::ShownPicture meant = mediatest::ffmpegShownPicture(path);
    ASSERT_GT(meant.width, 0);
    auto capture = openVideoFileCapture(path, "");
    std::mutex mutex;
    Quadrants seen;
    int frames = 0;
    capture->setNv12Callback([&](const std::uint8_t* y, int yStride, const std::uint8_t*, int,
                                 int width, int height, std::int64_t) {
      std::lock_guard<std::mutex> lock(mutex);
      ++frames;
      seen.width = width;
      seen.height = height;
      for (int q = 0; q < 4; ++q)
        seen.luma[q] = y[static_cast<std::size_t>(yStride) * (height / 4 + q / 2 * height / 2) +
                         width / 4 + q % 2 * width / 2];
    });
    ASSERT_TRUE(capture->start());
    EXPECT_EQ(capture->width(), meant.width);
    EXPECT_EQ(capture->height(), meant.height);
    waitLocked(mutex, 10s, [&] { return frames >= 3; });
    capture->stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(frames, 3);
    EXPECT_EQ(seen.width, meant.width);
    EXPECT_EQ(seen.height, meant.height);
    for (int q = 0; q < 4; ++q) {
      const std::vector<int> rgb = meant.at(meant.width / 4 + q % 2 * meant.width / 2,
                                            meant.height / 4 + q / 2 * meant.height / 2);
      // BT.601 luma in the 16-235 range.
      const double luma = 16 + 219 * (0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]) / 255;
      EXPECT_NEAR(seen.luma[q], luma, 12) << "quadrant " << q;
    }

    testing::LogCapture logs(std::string("file-capture-mirror-") + fixture);
    auto passed = openVideoFileCapture(path, "h264");
    EXPECT_FALSE(passed->start());
    passed->stop();
    EXPECT_EQ(logs.count("asks to be shown mirrored - cannot pass it through"), 1);
  }
}

// Colours are described with each picture: what the file says, else BT.601
// for standard definition (which a browser would otherwise show with the
// HD matrix) and BT.709 above it.
TEST(VideoFileCapture, PicturesCarryTheirColourDescription) {
  struct Case {
    const char* fixture;
    VideoColour colour;
  } cases[] = {
      {"h264_pal_bars", {5, 6, 5, false}},  // 720x576, says nothing: 625-line BT.601
      {"red_h264", {6, 6, 6, false}},       // 64x48, says nothing: 525-line BT.601
      // Gamma 2.8 is told as BT.709, which a browser shows as ffmpeg does
      // (told gamma 2.8, it shows 50% grey at 106 of 255).
      {"h264_pal_gamma28", {5, 1, 5, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(path, c.fixture);
    auto live = openVideoFileCapture(path, "");
    std::mutex mutex;
    VideoColour seen;
    int frames = 0;
    ICapture* const raw = live.get();
    live->setNv12Callback([&](const std::uint8_t*, int, const std::uint8_t*, int, int, int,
                              std::int64_t) {
      std::lock_guard<std::mutex> lock(mutex);
      ++frames;
      seen = raw->nv12Colour();
    });
    ASSERT_TRUE(live->start());
    waitLocked(mutex, 5s, [&] { return frames >= 1; });
    live->stop();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_GE(frames, 1);
      EXPECT_EQ(seen, c.colour);
    }

    auto passed = openVideoFileCapture(path, "h264");
    UnitRecorder recorder;
    recorder.attach(*passed);
    ASSERT_TRUE(passed->start());
    const bool got = recorder.waitFor(1, 5s);
    passed->stop();
    ASSERT_TRUE(got);
    EXPECT_EQ(recorder.units().front().colour, c.colour);
  }
}

TEST(VideoFileCapture, PassthroughKeepsASmallPreview) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");
  auto capture = openVideoFileCapture(path, "h264");
  ASSERT_TRUE(capture->start());
  std::vector<std::uint8_t> pixels;
  int w = 0, h = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!capture->copyLatestFrame(pixels, w, h) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  capture->stop();
  ASSERT_EQ(w, 256);
  EXPECT_EQ(h, 192);
  EXPECT_EQ(pixels.size(), 256u * 192 * 4);
}

TEST(VideoFileCapture, TheFilesSoundPlaysWithThePicture) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");  // a 440 Hz tone
  HALVIT_FIXTURE_OR_SKIP(silentFile, "av1");  // no audio track
  EXPECT_EQ(openVideoFileCapture(silentFile, "av1")->createAudioSource(), nullptr);

  auto capture = openVideoFileCapture(path, "h264");
  auto audio = capture->createAudioSource();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->sampleRate(), 48000);
  EXPECT_EQ(audio->channels(), 2);
  ASSERT_TRUE(audio->start());
  std::vector<std::int16_t> block(960);
  // Before the picture starts the clock: silence.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(audio->read(block.data(), block.size()));
  for (auto s : block) ASSERT_EQ(s, 0);

  ASSERT_TRUE(capture->start());
  // Across the loop seam at 2 s.
  const ToneBlocks tone = pullLikeTheMixer(*audio, 2600ms);
  // Apart from the 150 ms lead-in and the edges of the pass, the tone plays.
  EXPECT_GT(tone.loud, tone.blocks * 3 / 4) << tone.loud << " of " << tone.blocks;
  // The sound outlives the capture: it holds its own share of the clock.
  capture.reset();
  audio->read(block.data(), block.size());
  audio->stop();
}

// A damaged or lost sound unit is left out, as the picture's are: its time
// is silence and the sound plays on after it, in that pass and every later
// one. An MP4 with 64 KiB zeroed from 40 % of its data (picture and sound,
// 2.4 to about 3 s of 6) played decoded, and a transport stream that lost
// packets from 1.6 to 2.4 s of 4 passed through; each side by side, its
// tone heard after the damage and again in the next pass.
TEST(VideoFileCapture, TheSoundPlaysOnPastDamageInEveryPass) {
  struct Case {
    const char* fixture;
    std::string codec;
    double passSeconds;
    double damageEndsSeconds;
  };
  const Case cases[] = {{"sound_damaged_zeroed", "", 6, 3.2}, {"sound_damaged_ts", "h264", 4, 2.5}};
  struct Heard {
    std::string failure;
    ToneBlocks afterDamage;
    ToneBlocks nextPass;
  };
  std::vector<Heard> heard(std::size(cases));
  std::vector<std::thread> players;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    players.emplace_back([&c = cases[i], &result = heard[i]] {
      auto capture = openFixtureCapture(c.fixture, c.codec, result.failure);
      if (!capture) return;
      auto audio = capture->createAudioSource();
      if (!audio || !audio->start()) {
        result.failure = "no sound";
        return;
      }
      const std::int64_t startUs = steadyNowUs() + 150000;
      if (!capture->start()) {
        result.failure = "no start";
        return;
      }
      const auto from = [&](double seconds) {
        const std::int64_t at = startUs + static_cast<std::int64_t>(seconds * 1e6);
        while (steadyNowUs() < at) std::this_thread::sleep_for(5ms);
      };
      from(c.damageEndsSeconds + 0.3);
      result.afterDamage = pullLikeTheMixer(
          *audio, std::chrono::milliseconds(static_cast<int>(
                      (c.passSeconds - c.damageEndsSeconds - 0.6) * 1000)));
      from(c.passSeconds + 0.3);
      result.nextPass = pullLikeTheMixer(*audio, 1000ms);
      capture->stop();
      audio->stop();
    });
  }
  for (std::thread& player : players) player.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].fixture);
    const Heard& h = heard[i];
    ASSERT_EQ(h.failure, "");
    EXPECT_GT(h.afterDamage.loud, h.afterDamage.blocks * 3 / 4)
        << h.afterDamage.loud << " of " << h.afterDamage.blocks << " after the damage";
    EXPECT_GT(h.nextPass.loud, h.nextPass.blocks * 3 / 4)
        << h.nextPass.loud << " of " << h.nextPass.blocks << " in the next pass";
  }
}

// The picture and the sound that play are the tracks the file marks as its
// defaults, not the first ones: a 160x90 preview and a near-silent track
// come first in these files. Defaults no decoder here takes, or whose data
// gives no picture or sound, give way to the next tracks that do.
TEST(VideoFileCapture, TheDefaultTracksPlay) {
  const struct {
    const char* fixture;
    int width, height;
  } cases[] = {{"default_tracks_mkv", 1280, 720},
               {"default_tracks_mp4", 1280, 720},
               {"undecodable_defaults_mkv", 320, 180},
               {"damaged_defaults_mkv", 320, 180}};
  for (const auto& [fixture, shownWidth, shownHeight] : cases) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(path, fixture);
    {
      auto capture = openVideoFileCapture(path, "h264");
      UnitRecorder recorder;
      recorder.attach(*capture);
      ASSERT_TRUE(capture->start());
      EXPECT_TRUE(recorder.waitFor(1, 5000ms));
      capture->stop();
      const auto units = recorder.units();
      ASSERT_FALSE(units.empty());
      EXPECT_EQ(units[0].width, shownWidth);
      EXPECT_EQ(units[0].height, shownHeight);
    }
    auto capture = openVideoFileCapture(path, "");
    std::atomic<int> frames{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    capture->setNv12Callback([&](const std::uint8_t*, int, const std::uint8_t*, int, int w, int h,
                                 std::int64_t) {
      width = w;
      height = h;
      ++frames;
    });
    auto audio = capture->createAudioSource();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(audio->start());
    ASSERT_TRUE(capture->start());
    const ToneBlocks tone = pullLikeTheMixer(*audio, 900ms);
    // A slow machine may take longer than that to decode the first picture.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (frames == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    capture->stop();
    audio->stop();
    EXPECT_EQ(width, shownWidth);
    EXPECT_EQ(height, shownHeight);
    // The first track is near-silent throughout: none of its blocks are loud.
    EXPECT_GT(tone.loud, tone.blocks / 4) << tone.loud << " of " << tone.blocks;
  }
}

// Without its sound (no sound source made, as with "--no-audio") a pass
// lasts as long as the picture: 1 s of picture with 3 s of sound no longer
// holds its last picture for 2 s of every pass. With the sound it does.
// A pass runs from the first track sent to where the last one runs out,
// whatever the file says of its lengths: as long as the picture when its
// sound is not played (made and never started, as a session that does not
// send it does; or let go while the file plays), as long as the sound when
// that plays on, and as long as the picture when that is the longer; also
// where the tracks give no lengths of their own, and where the file's own
// length is written short; passed through or decoded. Without sound the next
// pass's first picture follows the last one by a frame, also where the sound
// that is not sent starts before the picture.
TEST(VideoFileCapture, APassLastsUntilTheLastTrackSentRunsOut) {
  enum class Sound { none, made, played, letGo };
  struct Case {
    const char* name;
    const char* fixture;
    std::string codec;  // passed through, or empty: decoded
    std::size_t picturesPerPass;
    Sound sound;
    std::vector<double> passSeconds;  // the first passes' lengths
  };
  const Case cases[] = {
      // 1 s of picture at 10 fps with 3 s of tone.
      {"mp4 without sound", "short_picture_long_sound", "h264", 10, Sound::none, {1}},
      {"mp4 with its sound made, not sent", "short_picture_long_sound", "h264", 10, Sound::made,
       {1}},
      {"mp4 with sound", "short_picture_long_sound", "h264", 10, Sound::played, {3}},
      {"mp4 with sound let go", "short_picture_long_sound", "h264", 10, Sound::letGo, {3, 1}},
      // 2 s of picture with 1 s of tone: the picture is the longer.
      {"mp4 with a shorter sound", "long_picture_short_sound", "h264", 20, Sound::played, {2}},
      // The same in Matroska, whose sound starts 21 ms before the picture.
      {"matroska without track lengths, without sound", "mkv_no_track_lengths", "h264", 10,
       Sound::none, {1}},
      {"matroska without track lengths, decoded, without sound", "mkv_no_track_lengths", "", 10,
       Sound::none, {1}},
      {"matroska without track lengths, with sound", "mkv_no_track_lengths", "h264", 10,
       Sound::played, {3}},
      // 4 s of picture at 10 fps (and 5 s of tone), files that say 2.5 s and 2 s.
      {"mp4 whose movie header is short, with sound", "mp4_short_movie_header", "h264", 40,
       Sound::played, {5}},
      {"matroska whose segment is short", "mkv_short_segment", "h264", 40, Sound::none, {4}},
  };
  struct Played {
    std::string failure;
    std::vector<std::int64_t> due;
  };
  std::vector<Played> played(std::size(cases));
  std::vector<std::thread> players;
  // Side by side: each plays a few seconds on its own clock.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    players.emplace_back([&c = cases[i], &result = played[i]] {
      auto capture = openFixtureCapture(c.fixture, c.codec, result.failure);
      if (!capture) return;
      std::unique_ptr<IAudioSource> sound;
      if (c.sound != Sound::none) {
        sound = capture->createAudioSource();
        if (!sound || (c.sound != Sound::made && !sound->start())) {
          result.failure = "no sound";
          return;
        }
      }
      std::mutex mutex;
      std::vector<std::int64_t> due;
      capture->setEncodedCallback(
          [&](const std::shared_ptr<const EncodedAccessUnit>&, std::int64_t dueUs) {
            std::lock_guard<std::mutex> lock(mutex);
            due.push_back(dueUs);
          });
      capture->setNv12Callback([&](const std::uint8_t*, int, const std::uint8_t*, int, int, int,
                                   std::int64_t dueUs) {
        std::lock_guard<std::mutex> lock(mutex);
        due.push_back(dueUs);
      });
      const auto handedOn = [&](std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (due.size() >= count) return true;
          }
          std::this_thread::sleep_for(10ms);
        }
        return false;
      };
      if (!capture->start()) {
        result.failure = "no start";
        return;
      }
      // Let go once the second pass has begun: that pass is the picture's.
      if (c.sound == Sound::letGo && handedOn(c.picturesPerPass + 1)) sound.reset();
      handedOn(c.passSeconds.size() * c.picturesPerPass + 1);
      capture->stop();
      std::lock_guard<std::mutex> lock(mutex);
      result.due = due;
    });
  }
  for (std::thread& player : players) player.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(played[i].failure, "");
    const std::vector<std::int64_t>& due = played[i].due;
    ASSERT_GT(due.size(), c.passSeconds.size() * c.picturesPerPass);
    for (std::size_t pass = 0; pass < c.passSeconds.size(); ++pass) {
      // Each pass's first picture is due a pass after the one before's: to
      // the frame where the picture alone plays, to an audio frame (21 ms)
      // where the sound does.
      const bool sound = c.sound == Sound::played || (c.sound == Sound::letGo && pass == 0);
      const std::size_t next = (pass + 1) * c.picturesPerPass;
      EXPECT_NEAR(static_cast<double>(due[next] - due[pass * c.picturesPerPass]) / 1e6,
                  c.passSeconds[pass], sound ? 0.05 : 0.002)
          << "pass " << pass + 1;
      if (!sound) {
        EXPECT_NEAR(static_cast<double>(due[next] - due[next - 1]) / 1e6, 0.1, 0.002)
            << "the seam after pass " << pass + 1;
      }
    }
  }
}

// A WebM written to a pipe gives no duration: the loop's length is known
// only when the picture first reaches its end, after the sound, read a second
// ahead, has already started its next pass. Every pass still has its sound.
TEST(VideoFileCapture, TheSoundLoopsInAFileWithoutDurationOrIndex) {
  HALVIT_FIXTURE_OR_SKIP(path, "webm_piped");  // 2 s, 440 Hz tone
  auto capture = openVideoFileCapture(path, "");
  auto audio = capture->createAudioSource();
  ASSERT_NE(audio, nullptr);
  ASSERT_TRUE(audio->start());
  const std::int64_t before = steadyNowUs();
  ASSERT_TRUE(capture->start());
  // The second pass and most of the third, away from the seams.
  for (const std::int64_t passStartUs : {2150000, 4150000}) {
    SCOPED_TRACE(passStartUs);
    const std::int64_t fromUs = before + passStartUs + 300000;
    while (steadyNowUs() < fromUs) std::this_thread::sleep_for(10ms);
    const ToneBlocks tone = pullLikeTheMixer(*audio, 1400ms);
    EXPECT_GT(tone.loud, tone.blocks * 3 / 4) << tone.loud << " of " << tone.blocks;
  }
  capture->stop();
  audio->stop();
}

}  // namespace
}  // namespace halvit
