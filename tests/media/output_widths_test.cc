// Transcodes at picture widths that are not a multiple of 16, and the probe
// of each written file that a transcode ends with. Vector code in the
// decoder's scaler writes whole blocks of pixels, past the end of a row that
// is 8, 10 or 12 pixels into its last block; a buffer without room for that
// is damaged, and the damage shows only later, in another allocation: every
// allocation of this test program carries guard bytes, checked when it is
// freed (the scaler is not built with AddressSanitizer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "media/probe_video_file.h"
#include "media/transcoder.h"
#include "media_fixtures.h"

#include "guarded_allocations.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

class OutputWidths : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("halvit-widths-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::atomic<bool> cancel_{false};
};

TEST_F(OutputWidths, EveryWidthIsWrittenAndProbedWhole) {
  struct Case {
    int width, height;  // the source
    int outWidth, outHeight;
    bool av1;  // also through the AV1 path
  };
  const Case cases[] = {
      {1276, 720, 1276, 720, true},  // 12 past a multiple of 16
      {648, 48, 648, 48, true},      // 8
      {650, 48, 650, 48, true},      // 10
      {1916, 32, 1916, 32, true},    // 12
      {30, 30, 30, 30, true},        // 14, and one block only
      {642, 36, 642, 36, true},      // 2
      // Scaled to fit 4096x2160 into the H.264 size limit: 3964 is 12 past.
      {4096, 2160, 3964, 2090, false},
  };
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    HALVIT_FIXTURE_OR_SKIP(input, "gradients_" + size);
    for (const char* codec : {"h264", "av1"}) {
      if (std::string(codec) == "av1" && !c.av1) continue;
      SCOPED_TRACE(codec);
      const std::string output = (dir_ / (size + "-" + codec + ".mp4")).string();
      const TranscodeResult r = transcodeVideoFile(input, output, codec, nullptr, &cancel_);
      ASSERT_TRUE(r.ok) << r.error;
      const VideoFileProbe written = probeVideoFile(output);
      EXPECT_TRUE(written.ok) << written.error;
      EXPECT_TRUE(written.videoDecodable);
      EXPECT_TRUE(written.passthrough);
      EXPECT_FALSE(written.poster.empty());
      EXPECT_EQ(written.width, c.outWidth);
      EXPECT_EQ(written.height, c.outHeight);
    }
  }
}

}  // namespace
}  // namespace halvit
