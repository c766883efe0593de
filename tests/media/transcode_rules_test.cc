// The transcode's pure rules: output sizes, bit rates, notes, frame-rate
// fractions, the jobs' combined limits, and putting a finished file in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media/file_figures.h"
#include "media/transcode_records.h"
#include "media/transcode_source.h"
#include "media/transcoder.h"
#include "os/picture_geometry.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

// Checks the arithmetic and wording around a transcode without decoding anything, then the last
// step on real files. The first tests feed tables of sizes, rates and options to the rule
// functions and compare exact results; the notes test passes fitPicture's result on to
// collectTranscodeNotes, as the notes depend on the fitted size. The FinishOutput tests write
// small text files in a folder of their own and check what finishTranscodeOutput leaves on disk
// and in the result.
struct SizeCase {
  int w, h;
  bool allow8k;
  int maxLongSide;
  int ew, eh;
};

TEST(TranscodeRules, FitOutputSize) {
  // 4096x2160 has more pixels than 3840x2160, so both sides shrink by the square root of 0.9375,
  // about 0.968, to 3965.9 and 2091.4, and then drop to even numbers: 3964x2090. With a long side
  // of 720, 1920x1080 comes to 720x405 and is written as 720x404.
  const SizeCase cases[] = {
      {1920, 1080, false, 0, 1920, 1080}, {3840, 2160, false, 0, 3840, 2160},
      {4096, 2160, false, 0, 3964, 2090}, {5120, 2880, false, 0, 3840, 2160},
      {7680, 4320, false, 0, 3840, 2160}, {1921, 1081, false, 0, 1920, 1080},
      {1920, 1080, false, 1280, 1280, 720}, {1080, 1920, false, 1280, 720, 1280},
      {1920, 1080, false, 720, 720, 404},  {20, 10, false, 0, 20, 16},
      {7680, 4320, true, 0, 7680, 4320},   {8192, 4320, true, 0, 7930, 4182},
  };
  for (const SizeCase& c : cases) {
    const os::PictureFit fit =
        os::fitPicture(c.w, c.h, 1, 1, 0, transcodeLimits(c.allow8k, c.maxLongSide));
    EXPECT_EQ(fit.frameWidth, c.ew) << c.w << "x" << c.h << " limit " << c.maxLongSide;
    EXPECT_EQ(fit.frameHeight, c.eh) << c.w << "x" << c.h << " limit " << c.maxLongSide;
  }
}

// Stored pixels made square keep the picture's shape, the stretched side
// even, as the encoder is given it.
TEST(TranscodeRules, SquarePixelSizes) {
  struct Case {
    int w, h, num, den, ew, eh;
  };
  // Wide pixels stretch the width: 720 x 32 / 27 = 853.3, made 854. Narrow ones stretch the height
  // instead of shrinking the width, so no stored detail is dropped: 480 x 9 / 8 = 540. Square
  // pixels leave even an odd size alone.
  const Case cases[] = {
      {720, 576, 64, 45, 1024, 576}, {720, 480, 32, 27, 854, 480}, {640, 480, 1, 1, 640, 480},
      {720, 480, 8, 9, 720, 540},    {721, 481, 1, 1, 721, 481},   {352, 480, 10, 11, 352, 528},
  };
  for (const Case& c : cases) {
    int w = 0, h = 0;
    os::squarePixelSize(c.w, c.h, c.num, c.den, &w, &h);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " " << c.num << ":" << c.den;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " " << c.num << ":" << c.den;
  }
}

struct RateCase {
  int w, h;
  double fps;
  double sourceBitrate;
  int minKbps;
  double bitsPerPixel;
  double expected;
};

TEST(TranscodeRules, TargetBitrate) {
  // With no source rate the target is pixels per second times bits per pixel: 1920 x 1080 x 30 =
  // 62208000, times 0.12 for H.264 or 0.08 for AV1. A source of 500000 caps it at 750000, which
  // the floor then lifts to 1000000. A minimum of 60000 kbps cannot lift it past the 50000000
  // ceiling.
  const RateCase cases[] = {
      {1920, 1080, 30, 0, 0, kH264BitsPerPixel, 7464960},
      {1920, 1080, 30, 0, 0, kAv1BitsPerPixel, 4976640},
      {1920, 1080, 30, 2000000, 0, kH264BitsPerPixel, 3000000},   // 1.5 x the source
      {1920, 1080, 30, 500000, 0, kH264BitsPerPixel, 1000000},    // the floor
      {7680, 4320, 60, 0, 60000, kH264BitsPerPixel, 50000000},    // ceiling before floor
      {7680, 4320, 60, 0, 60000, kAv1BitsPerPixel, 50000000},
      {160, 120, 30, 0, 2500, kH264BitsPerPixel, 2500000},
  };
  for (const RateCase& c : cases) {
    TranscodeContext ctx;
    ctx.fps = c.fps;
    ctx.sourceBitrate = c.sourceBitrate;
    // The source is as large as the output here, so its cap is not scaled by area.
    ctx.sourceWidth = c.w;
    ctx.sourceHeight = c.h;
    TranscodeOptions o;
    o.minKbps = c.minKbps;
    EXPECT_DOUBLE_EQ(transcodeTargetBitrate(ctx, c.w, c.h, o, c.bitsPerPixel), c.expected)
        << c.w << "x" << c.h << " source " << c.sourceBitrate;
  }
  // A smaller output scales the source cap with its area.
  TranscodeContext ctx;
  ctx.fps = 30;
  ctx.sourceBitrate = 8000000;
  ctx.sourceWidth = 1920;
  ctx.sourceHeight = 1080;
  EXPECT_DOUBLE_EQ(transcodeTargetBitrate(ctx, 960, 540, {}, kH264BitsPerPixel), 1866240);
  TranscodeOptions own;
  // Replaces the codec's figure: 960 x 540 x 30 x 1.0 = 15552000, which meets the cap. That is 1.5
  // x 8000000, quartered because the output has a quarter of the source's area. The default's
  // 1866240 above stays under it.
  own.bitsPerPixel = 1.0;
  EXPECT_DOUBLE_EQ(transcodeTargetBitrate(ctx, 960, 540, own, kH264BitsPerPixel), 3000000);
}

TEST(TranscodeRules, NotesReportRealScalingOnly) {
  TranscodeContext ctx;
  ctx.notes = {"Frame rate unknown - assumed 30 fps."};
  const auto fit = [](int w, int h, int maxLongSide) {
    return os::fitPicture(w, h, 1, 1, 0, transcodeLimits(false, maxLongSide));
  };
  // Dropping the odd column and row, to 1920x1080, is not reported as scaling.
  EXPECT_EQ(collectTranscodeNotes(ctx, fit(1921, 1081, 0), {"x"}),
            (std::vector<std::string>{"Frame rate unknown - assumed 30 fps.", "x"}));
  EXPECT_EQ(collectTranscodeNotes(ctx, fit(1921, 1081, 1280), {}),
            (std::vector<std::string>{"Frame rate unknown - assumed 30 fps.",
                                      "Scaled from 1921x1081 to 1280x720."}));
  // A thin picture is padded from its own size, or from the size it was
  // scaled to; a side of 1 made 2 is no scaling.
  EXPECT_EQ(collectTranscodeNotes(ctx, fit(80, 1, 0), {}),
            (std::vector<std::string>{
                "Frame rate unknown - assumed 30 fps.",
                "Padded with black from 80x1 to 80x16: the encoders take no side under 16 "
                "pixels."}));
  // The long side stops at 4096, so the height is 12 x 4096 / 6000 = 8.19, cut to 8. Padding comes
  // after scaling, so its note starts from 4096x8.
  EXPECT_EQ(collectTranscodeNotes(ctx, fit(6000, 12, 0), {}),
            (std::vector<std::string>{
                "Frame rate unknown - assumed 30 fps.", "Scaled from 6000x12 to 4096x8.",
                "Padded with black from 4096x8 to 4096x16: the encoders take no side under 16 "
                "pixels."}));
}

TEST(TranscodeRules, FrameRateFractions) {
  // Whole rates go over 1, the NTSC family over 1001, and 12.5 in thousandths, left unreduced. An
  // unknown rate of 0 gives 0/0.
  const struct {
    double fps;
    std::uint32_t num, den;
  } cases[] = {{30, 30, 1},       {60000.0 / 1001, 60000, 1001}, {30000.0 / 1001, 30000, 1001},
               {120000.0 / 1001, 120000, 1001}, {12.5, 12500, 1000}, {0, 0, 0}};
  for (const auto& c : cases) {
    std::uint32_t num = 0, den = 0;
    frameRateFraction(c.fps, &num, &den);
    EXPECT_EQ(num, c.num) << c.fps;
    EXPECT_EQ(den, c.den) << c.fps;
  }
}

TEST(TranscodeRules, CombinedDecodeLimits) {
  const auto job = [](int side, bool audio) {
    TranscodeJob j;
    j.options.maxLongSide = side;
    j.options.audio = audio;
    return j;
  };
  int side = -1;
  bool audio = true;
  combineTranscodeLimits({job(1280, false), job(720, false)}, &side, &audio);
  EXPECT_EQ(side, 1280);
  EXPECT_FALSE(audio);
  combineTranscodeLimits({job(1280, false), job(0, true)}, &side, &audio);
  EXPECT_EQ(side, 0);
  EXPECT_TRUE(audio);
  // One decode serves all the jobs, so it must satisfy the most demanding: the largest side wins,
  // but 0 or less means no limit and beats even 4000.
  combineTranscodeLimits({job(720, true), job(-5, false), job(4000, false)}, &side, &audio);
  EXPECT_EQ(side, 0);
}

class FinishOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("halvit-finish-" + std::to_string(::getpid()));
    // A process that died may have left a folder under the same process ID.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(FinishOutput, ReplacesAnExistingOutput) {
  const std::string out = (dir_ / "a.mp4").string();
  write(out, "old");
  write(partialOutputPath(out), "new");
  TranscodeContext ctx;
  ctx.duration = 10000000;
  TranscodeResult r;
  EXPECT_TRUE(finishTranscodeOutput(ctx, out, partialOutputPath(out), 3, 1e6, r));
  EXPECT_EQ(read(out), "new");
  EXPECT_FALSE(fs::exists(partialOutputPath(out)));
  EXPECT_TRUE(r.error.empty());
}

TEST_F(FinishOutput, AFailedRenameKeepsTheFinishedFileUnderAFreeName) {
  // A folder in the way of the output name cannot be replaced by a file.
  const fs::path out = dir_ / "b.mp4";
  fs::create_directories(out / "inside");
  write(dir_ / "b (1).mp4", "someone else's");
  const std::string partial = partialOutputPath(out.string());
  write(partial, "finished");
  TranscodeContext ctx;
  TranscodeResult r;
  EXPECT_FALSE(finishTranscodeOutput(ctx, out.string(), partial, 3, 1e6, r));
  const fs::path kept = dir_ / "b (2).mp4";
  // False means the output is not under the name asked for, not that it is lost: keptPath says
  // where it went. (1) is taken, so the search goes on to (2).
  EXPECT_EQ(r.keptPath, kept.string());
  EXPECT_EQ(read(kept), "finished");
  EXPECT_EQ(read(dir_ / "b (1).mp4"), "someone else's");
  EXPECT_FALSE(fs::exists(partial));
  // Only the beginning is compared, because the error number after it comes from the system.
  EXPECT_EQ(r.error.rfind("The finished file could not be renamed into place (error ", 0), 0u)
      << r.error;
  EXPECT_NE(r.error.find(kept.string()), std::string::npos) << r.error;
}

}  // namespace
}  // namespace halvit
