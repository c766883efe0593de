/*
 * Drives one EncoderSelection through requests, reports and resets and checks the snapshots it
 * hands back. The requested value outlives both later reports and a reset, while the other fields
 * follow the latest report or fall back to their defaults. The last case shares the object between
 * a writing thread and a reading one, so a snapshot has to be consistent as a whole, not just
 * field by field.
 */
#include "encode/encoder_selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace halvit {
namespace {

TEST(EncoderSelection, FreshRecordReadsEmptyAndAsRequested) {
  EncoderSelection selection;
  auto s = selection.snapshot();
  EXPECT_EQ(s.requested, "");
  EXPECT_EQ(s.kind, "");
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.implementation, "");
  EXPECT_EQ(s.codec, "");
  EXPECT_FALSE(s.hardware);
  EXPECT_FALSE(s.zeroCopy);
  EXPECT_TRUE(s.asRequested);
}

TEST(EncoderSelection, ReportLeavesRequestedAndResetClearsTheRest) {
  auto selection = std::make_shared<EncoderSelection>();
  selection->setRequested("ven_10de:dev_2684");
  selection->report("software", "Software (CPU)", "libvpx", "VP9", false, false, false);
  selection->report("ven_10de:dev_2684", "NVIDIA RTX", "NVIDIA H.264 Encoder MFT", "H264", true,
                    true, true);
  auto s = selection->snapshot();
  EXPECT_EQ(s.requested, "ven_10de:dev_2684");
  EXPECT_EQ(s.kind, "ven_10de:dev_2684");
  EXPECT_EQ(s.name, "NVIDIA RTX");
  EXPECT_EQ(s.implementation, "NVIDIA H.264 Encoder MFT");
  EXPECT_EQ(s.codec, "H264");
  EXPECT_TRUE(s.hardware);
  EXPECT_TRUE(s.zeroCopy);
  EXPECT_TRUE(s.asRequested);

  // The final false comes back as asRequested, so the reset below has a non-default flag to
  // restore to true.
  selection->report("software", "Software (CPU)", "libvpx", "VP9", false, false, false);
  EXPECT_FALSE(selection->snapshot().asRequested);
  selection->reset();
  s = selection->snapshot();
  EXPECT_EQ(s.requested, "ven_10de:dev_2684");
  EXPECT_EQ(s.kind, "");
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.implementation, "");
  EXPECT_EQ(s.codec, "");
  EXPECT_FALSE(s.hardware);
  EXPECT_FALSE(s.zeroCopy);
  EXPECT_TRUE(s.asRequested);
}

TEST(EncoderSelection, ReadersNeverSeeHalfAReport) {
  EncoderSelection selection;
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Odd and even rounds differ in kind, implementation, zeroCopy and asRequested, so a blend
      // of the two matches neither pattern below. The codec is AV1 in both and could not reveal
      // one.
      if (i & 1) {
        selection.report("passthrough", "Video file (no re-encode)", "Passthrough", "AV1", false,
                         true, true);
      } else {
        selection.report("software", "Software (CPU)", "libaom", "AV1", false, false, false);
      }
    }
  });
  for (int i = 0; i < 100000; ++i) {
    auto s = selection.snapshot();
    bool passthrough = s.kind == "passthrough" && s.implementation == "Passthrough" && s.zeroCopy &&
                       s.asRequested;
    bool software = s.kind == "software" && s.implementation == "libaom" && !s.zeroCopy &&
                    !s.asRequested;
    // An empty kind is accepted because the reader may take snapshots before the writer's first
    // report.
    if (!passthrough && !software && !s.kind.empty()) mixed.fetch_add(1);
  }
  stop = true;
  // The thread uses locals of this test by reference, so it has to end before they do.
  writer.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace halvit
