// The encode-test mode on a machine with simulated hardware encoders, run
// in-process: what the hardware path reports, a preferred device, the
// checks failing on output a wall could not start from, and an encoder
// that stops taking frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode/simulated_hardware.h"
#include "support/log_capture.h"
#include "ui-host/encode_test_mode.h"
#include "ui-host/stdout_capture.h"

namespace halvit {
namespace {

using testing::installSimulatedHardware;
using testing::SimulatedHardware;

// The exit code starts at -1, a value no test here expects, so a result that was never filled in
// cannot pass for a real one.
struct ModeRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the mode as a command line would, with the program name and mode word ahead of the given
// words. The words are taken by value because argv points into their storage, which has to stay
// alive and unchanged until the run returns.
ModeRun runMode(std::vector<std::string> words) {
  std::vector<char*> argv{const_cast<char*>("halvit-source-client"),
                          const_cast<char*>("encode-test")};
  for (auto& w : words) argv.push_back(w.data());
  ModeRun run;
  // The capture has to exist before the run starts, and both streams are copied out of it before
  // it is destroyed on return.
  testing::StdoutCapture capture;
  run.exitCode = runEncodeTest(static_cast<int>(argv.size()), argv.data());
  run.out = capture.out();
  run.err = capture.err();
  return run;
}

class EncodeTestHardware : public ::testing::Test {
 protected:
  // The simulated hardware and the log capture are shared by all tests in the process, so each
  // test starts with a reset. Without it, knobs and counters left by an earlier test would break
  // expectations such as zero activations.
  void SetUp() override {
    logs();
    hw().resetAll();
  }
  static SimulatedHardware& hw() { return installSimulatedHardware(); }
  static testing::LogCapture& logs() {
    static testing::LogCapture capture("encode-test-hardware");
    return capture;
  }
};

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

TEST_F(EncodeTestHardware, ListsTheDevicesAndPassesOnEachHardwareEncoder) {
  struct Case {
    const char* codec;
    // A pointer to member, so that the table can name a slot without holding a reference into the
    // shared hardware object; it is resolved with .* after the run.
    testing::TransformSlot SimulatedHardware::*slot;
    const char* encoder;
    const char* device;
    const char* codecLine;
  };
  const Case cases[] = {
      {"H.264", &SimulatedHardware::h264First, "MediaFoundationH264", "Sim H.264 A", "H264"},
      {"vp9", &SimulatedHardware::vp9, "MediaFoundationVP9", "Sim VP9", "VP9"},
      {"av1", &SimulatedHardware::av1, "MediaFoundationAV1", "Sim AV1", "AV1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    hw().resetAll();
    const ModeRun run = runMode({"--codec", c.codec, "--size", "320x180", "--seconds", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The device list must be the very first output, ahead of the results, and it covers every
    // device whichever codec was asked for.
    EXPECT_TRUE(run.out.starts_with(
        "encoder devices:\n"
        "  ven_10de:dev_2684        GeForce RTX 4090                 H264 VP9 AV1"
        "  [Sim H.264 A, Sim H.264 B, Sim VP9, Sim AV1]\n"
        "  ven_1002:dev_744c        Radeon RX 7900                   H264"
        "  [Sim AMD H.264]\n"
        "  software                 Software (CPU)                   VP8 AV1 VP9"
        "  [libvpx / libaom]\n"))
        << run.out;
    // The leading newline ties the codec name to the start of a line. It also shows that the
    // spellings H.264, vp9 and av1 are accepted and printed in one form. One second gives 30
    // frames.
    EXPECT_TRUE(
        contains(run.out, std::string("\n") + c.codecLine + " 320x180, 30 frames in, 30 out"))
        << run.out;
    EXPECT_TRUE(contains(run.out, std::string("  encoder    ") + c.encoder + " (hardware)\n"))
        << run.out;
    EXPECT_TRUE(
        contains(run.out, std::string("  device     GeForce RTX 4090 - ") + c.device + "\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "  decoded    30 of 30 (0 decode errors) at 320x180\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "NOTE")) << run.out;
    // The verdict has to be the last line, with nothing printed after it.
    EXPECT_TRUE(run.out.ends_with("RESULT: OK - hardware encode\n")) << run.out;
    // The frames really went through the simulated transform.
    EXPECT_EQ((hw().*c.slot).record->cpuInputs, 30);
    EXPECT_EQ((hw().*c.slot).record->outputs, 30);
  }
}

TEST_F(EncodeTestHardware, APreferredDeviceIsUsedOrTheOtherEncoderIsNoted) {
  ModeRun run = runMode({"--codec", "h264", "--encoder", SimulatedHardware::kAmdId, "--size",
                         "320x180", "--seconds", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "  device     Radeon RX 7900 - Sim AMD H.264\n")) << run.out;
  EXPECT_FALSE(contains(run.out, "NOTE")) << run.out;
  // These counters are read before the second run, as nothing resets them in between. Zero
  // activations means that the default first encoder was not even started, rather than tried and
  // dropped.
  EXPECT_EQ(hw().amdH264.record->cpuInputs, 30);
  EXPECT_EQ(hw().h264First.record->activations, 0);

  // The AMD device has no VP9: another device encodes it, which is noted,
  // and the verdict still rests on the output alone.
  run = runMode({"--codec", "vp9", "--encoder", SimulatedHardware::kAmdId, "--size", "320x180",
                 "--seconds", "1"});
  // A preference that cannot be met does not fail the run: the exit code stays 0 and only the note
  // tells the difference.
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "  device     GeForce RTX 4090 - Sim VP9\n")) << run.out;
  EXPECT_TRUE(contains(run.out,
                       "  NOTE       'ven_1002:dev_744c' was requested and could not be "
                       "used\n"))
      << run.out;
}

TEST_F(EncodeTestHardware, KeyframesWithoutTheirSequenceHeaderFail) {
  struct Case {
    const char* codec;
    // Each H.264 encoder is listed so that the damage shows whichever one the run picks; AV1 has a
    // single slot.
    std::vector<testing::TransformSlot SimulatedHardware::*> slots;
  };
  const Case cases[] = {
      {"h264",
       {&SimulatedHardware::h264First, &SimulatedHardware::h264Second,
        &SimulatedHardware::amdH264}},
      {"av1", {&SimulatedHardware::av1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    hw().resetAll();
    // Has to follow the reset, which would clear the knob. From 0 means that the very first output
    // already lacks its header.
    for (auto slot : c.slots) (hw().*slot).knobs->stripSequenceHeaderFrom = 0;
    const ModeRun run = runMode({"--codec", c.codec, "--size", "320x180", "--seconds", "1"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // Just one is counted because the 30 frames of this run contain a single keyframe, the first.
    // That alone is enough for exit code 1.
    EXPECT_TRUE(contains(run.out, "  keyframes without a sequence header: 1\n")) << run.out;
    EXPECT_TRUE(run.out.ends_with("RESULT: FAIL - output the wall may not decode\n")) << run.out;
  }
}

TEST_F(EncodeTestHardware, EncoderFailuresAreReported) {
  // Input that starts failing: the first failure is printed, the encoder
  // recovers with a fresh transform and the output is judged as usual.
  for (auto* slot : {&hw().h264First, &hw().h264Second, &hw().amdH264})
    slot->knobs->failInputsFrom = 10;
  ModeRun run = runMode({"--codec", "h264", "--size", "320x180", "--seconds", "1"});
  // Equal first and last positions mean that the message occurs at most once. They would also be
  // equal if it were absent, which the next expectation rules out.
  EXPECT_EQ(run.err.find("  Encode() returned"), run.err.rfind("  Encode() returned")) << run.err;
  // The knob and the message count frames alike: failing from 10 is reported as frame 10.
  EXPECT_TRUE(contains(run.err, "  Encode() returned -1 on frame 10\n")) << run.err;
  // A failed Encode() call does not decide the verdict, so the exit code is still 0 once the
  // encoder has recovered.
  EXPECT_EQ(run.exitCode, 0) << run.out;

  // No transform starts: nothing is encoded.
  hw().resetAll();
  for (auto* slot : {&hw().h264First, &hw().h264Second, &hw().amdH264})
    slot->knobs->failActivation = true;
  run = runMode({"--codec", "h264", "--size", "320x180", "--seconds", "1"});
  // A codec that never starts gives 3, distinct from the 1 for output that was produced but failed
  // its checks.
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_TRUE(run.out.ends_with("RESULT: InitEncode failed (-1)\n")) << run.out;
}

}  // namespace
}  // namespace halvit
