// The options of pattern sources and of the copies of one video file.
#include <gtest/gtest.h>

#include "app/developer_sources.h"

namespace halvit {
namespace {

TEST(DeveloperSources, PatternsAreNumberedWithoutCursorOrCaptureAudio) {
  const SourceOptions o = syntheticPatternOptions(1, 1280, 720, 60, "av1", "count");
  EXPECT_EQ(o.kind, kSourceSynthetic);
  EXPECT_EQ(o.syntheticIndex, 1);
  EXPECT_EQ(o.syntheticWidth, 1280);
  EXPECT_EQ(o.syntheticHeight, 720);
  EXPECT_EQ(o.fps, 60);
  EXPECT_EQ(o.codec, "av1");
  EXPECT_EQ(o.syntheticAudio, "count");
  EXPECT_EQ(o.label, "Synth 2");
  EXPECT_FALSE(o.cursor);
  EXPECT_FALSE(o.audio);
  EXPECT_TRUE(o.file.empty());
}

TEST(DeveloperSources, BaseNameDropsOnlyTheLastExtension) {
  const struct {
    const char* name;
    const char* base;
  } cases[] = {{"trailer.final.mp4", "trailer.final"},
               {"clip", "clip"},
               {".hidden", ".hidden"},
               {".hidden.mkv", ".hidden"},
               {"a.", "a"}};
  for (const auto& k : cases) EXPECT_EQ(videoFileBaseName(k.name), k.base) << k.name;
}

TEST(DeveloperSources, FileCopiesTakeTheProbedPictureAndRate) {
  VideoFileProbe probe;
  probe.ok = true;
  probe.fileName = "trailer.final.mp4";
  probe.width = 1280;
  probe.height = 536;
  probe.videoKbps = 2400;
  probe.videoCodecId = "h264";
  const struct {
    double fps;
    int expected;
  } rates[] = {{29.97, 30}, {23.976, 24}, {0, 30}, {12.5, 13}, {0.2, 30}};
  for (const auto& r : rates) {
    probe.fps = r.fps;
    EXPECT_EQ(videoFileCopyOptions(probe, "/v/t.mp4", 0, 1, "vp9").fps, r.expected) << r.fps;
  }

  probe.fps = 25;
  const SourceOptions single = videoFileCopyOptions(probe, "/v/trailer.final.mp4", 0, 1, "vp9");
  EXPECT_EQ(single.label, "trailer.final");
  EXPECT_EQ(single.kind, kSourceSynthetic);
  EXPECT_EQ(single.file, "/v/trailer.final.mp4");
  EXPECT_EQ(single.syntheticWidth, 1280);
  EXPECT_EQ(single.syntheticHeight, 536);
  EXPECT_EQ(single.fileKbps, 2400);
  EXPECT_FALSE(single.cursor);
  EXPECT_FALSE(single.audio);
  // Encoded live: the codec the command asked for.
  EXPECT_FALSE(single.passthrough);
  EXPECT_EQ(single.codec, "vp9");

  probe.passthrough = true;
  for (int n = 0; n < 3; ++n) {
    const SourceOptions copy = videoFileCopyOptions(probe, "/v/trailer.final.mp4", n, 3, "vp9");
    EXPECT_EQ(copy.label, "trailer.final " + std::to_string(n + 1));
    EXPECT_EQ(copy.syntheticIndex, n);
    // Sent as it is: the file's own codec.
    EXPECT_TRUE(copy.passthrough);
    EXPECT_EQ(copy.codec, "h264");
  }
}

}  // namespace
}  // namespace halvit
