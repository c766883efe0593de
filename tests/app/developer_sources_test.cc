// The options of pattern sources.
#include <gtest/gtest.h>

#include "app/developer_sources.h"

namespace halvit {
namespace {

// Checks that syntheticPatternOptions hands its arguments through and labels sources from one, so
// index 1 becomes "Synth 2"; asking for pattern sound ("count") must not switch on capture audio.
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

}  // namespace
}  // namespace halvit
