// The "encode-test" mode as the real program on this machine's encoders
// (software here): the report and exit code per codec, the default run, the
// note for an encoder that could not be used, a codec nothing encodes and
// unusable options; and how the options are read.
#include "ui-host/encode_test_mode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ui-host/child_process.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;

// The program in the mode, with its log folder in the child's scratch folder.
class Client : public testing::ClientProcess {
 public:
  // The mode word goes in front of the options before the base class starts the program, so a test
  // lists only what follows "encode-test".
  explicit Client(std::vector<std::string> args)
      : ClientProcess(HALVIT_CLIENT_EXE, withMode(std::move(args)), "encode-test") {}

 private:
  // Works on its own copy of the list: {"--codec", "vp8"} becomes {"encode-test", "--codec",
  // "vp8"}, and an empty list becomes the mode word alone.
  static std::vector<std::string> withMode(std::vector<std::string> args) {
    args.insert(args.begin(), "encode-test");
    return args;
  }
};

// An empty needle is found in any text, at position 0, so a table row with an empty expectation
// passes here.
bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Counts the lines that begin with the prefix. The newline put before it keeps matches in the
// middle of a line out, and also means that the very first line of the text is not counted.
int lineCount(const std::string& text, const std::string& prefix) {
  int count = 0;
  // The search goes on one character after the last newline found, so two matching lines in a row
  // both count.
  for (std::size_t at = text.find("\n" + prefix); at != std::string::npos;
       at = text.find("\n" + prefix, at + 1))
    ++count;
  return count;
}

TEST(EncodeTestMode, SoftwareEncodersPassAndTheirOutputDecodes) {
  struct Case {
    const char* codec;
    const char* encoder;
    // Read in the AV1 branch only; the other rows leave it empty.
    const char* firstBytes;  // of the key frame, as dumped
  };
  // The codec names are spelled in lower and upper case on purpose of coverage: "vp8" and "VP9"
  // both have to be accepted.
  const Case cases[] = {
      {"vp8", "  encoder    libvpx (SOFTWARE)\n  device     Software (CPU) - libvpx\n", ""},
      {"VP9", "  encoder    libvpx (SOFTWARE)\n  device     Software (CPU) - libvpx\n", ""},
      {"av1", "  encoder    libaom (SOFTWARE)\n  device     Software (CPU) - libaom\n",
       "          12 00 0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    // One second gives the 30 frames expected below, and a dump of 2 gives two "out" lines.
    Client client({"--codec", c.codec, "--size", "320x180", "--seconds", "1", "--dump", "2"});
    ASSERT_TRUE(client.spawned());
    // A run that passes but encodes in software ends with 2, matching the RESULT line checked
    // further down.
    EXPECT_EQ(client.wait(60s), 2) << client.err();
    const std::string out = client.out();
    EXPECT_TRUE(out.starts_with("encoder devices:\n")) << out;
    EXPECT_TRUE(contains(out,
                         "\n  software                 Software (CPU)                   "
                         "VP8 AV1 VP9  [libvpx / libaom]\n"))
        << out;
    // The text starts in the middle of the size, so this line checks the height and the frame
    // counts; the full 320x180 is checked on the "decoded" line.
    EXPECT_TRUE(contains(out, "x180, 30 frames in, 30 out (1 key), ")) << out;
    EXPECT_TRUE(contains(out, c.encoder)) << out;
    // No encoder was asked for, so there is no unmet request to note.
    EXPECT_FALSE(contains(out, "NOTE")) << out;
    EXPECT_TRUE(contains(out, "  decoded    30 of 30 (0 decode errors) at 320x180\n")) << out;
    EXPECT_TRUE(out.ends_with("\nRESULT: OK - but in software\n")) << out;
    // Two frames dumped: the key frame, then a delta frame.
    EXPECT_EQ(lineCount(out, "  out "), 2) << out;
    EXPECT_TRUE(contains(out, "\n  out 1   KEY  ")) << out;
    EXPECT_TRUE(contains(out, "\n  out 2   delta ")) << out;
    // Compares with the spelling used in the table above, so changing that row to "AV1" would send
    // it to the other branch.
    if (std::string(c.codec) == "av1") {
      // The key frame's OBUs: a temporal delimiter, the sequence header, the frame.
      EXPECT_TRUE(contains(out, " bytes  TD(0) SEQ(")) << out;
      // The newline in front ties the bytes, with their indentation, to the start of a dump line.
      EXPECT_TRUE(contains(out, "\n" + std::string(c.firstBytes))) << out;
      EXPECT_TRUE(contains(out,
                           "  keyframes without a sequence header: 0\n"
                           "  frames without dependency info:      0\n"))
          << out;
    } else {
      // The two AV1 counters must not show up in the report for VP8 or VP9.
      EXPECT_FALSE(contains(out, "keyframes without")) << out;
    }
  }
}

TEST(EncodeTestMode, WithoutOptionsTestsAv1At1080pForThreeSeconds) {
  Client client({});
  ASSERT_TRUE(client.spawned());
  // This run encodes 90 frames at 1920x1080 instead of 30 small ones, so it may take twice as long
  // as the others before it counts as hung.
  EXPECT_EQ(client.wait(120s), 2) << client.err();
  const std::string out = client.out();
  // One keyframe, at the start: a move to more cores costs none.
  EXPECT_TRUE(contains(out, "\nAV1 1920x1080, 90 frames in, 90 out (1 key), ")) << out;
  EXPECT_TRUE(contains(out, "  decoded    90 of 90 (0 decode errors) at 1920x1080\n")) << out;
  // Without --dump no frame is listed.
  EXPECT_EQ(lineCount(out, "  out "), 0) << out;
  EXPECT_TRUE(out.ends_with("\nRESULT: OK - but in software\n")) << out;
}

TEST(EncodeTestMode, AnEncoderOtherThanTheRequestedOneIsNoted) {
  // No device here answers to this encoder name. The run has to go on with another encoder and say
  // so, rather than fail.
  Client client(
      {"--codec", "vp8", "--encoder", "ven_dead:dev_beef", "--size", "64x64", "--seconds", "1"});
  ASSERT_TRUE(client.spawned());
  EXPECT_EQ(client.wait(60s), 2) << client.err();
  const std::string out = client.out();
  EXPECT_TRUE(contains(out,
                       "  NOTE       'ven_dead:dev_beef' was requested and could not be "
                       "used\n"))
      << out;
  EXPECT_TRUE(out.ends_with("\nRESULT: OK - but in software\n")) << out;
}

TEST(EncodeTestMode, UnencodableCodecsEndWith3AndUnusableOptionsWith64) {
  struct Case {
    std::vector<std::string> args;
    // Also selects what the row expects: with a text here the run must end with 3 after listing
    // the devices, and with an empty one it must end with 64 and print the usage.
    std::string out;  // the end of the output
    std::string err;
  };
  // 3601 is the first value above the limit, and 99999999999 does not fit in 32 bits, so it must
  // be refused rather than wrapped into the range.
  const Case cases[] = {
      {{"--codec", "h.265"}, "RESULT: this build cannot encode H.265 at all\n", ""},
      {{"--seconds", "abc"},
       "",
       "--seconds takes a whole number of seconds up to 3600, not \"abc\""},
      {{"--seconds", ""}, "", "not \"\""},
      {{"--seconds", "3601"}, "", "not \"3601\""},
      {{"--seconds", "99999999999"}, "", "not \"99999999999\""},
      {{"--dump", "x2"}, "", "--dump takes a number of frames, 0 or more, not \"x2\""},
      {{"--dump", "-1"}, "", "not \"-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Client client(c.args);
    ASSERT_TRUE(client.spawned());
    // For "h.265" the expected output is not empty, which gives 3; for the option rows it is
    // empty, which gives 64.
    EXPECT_EQ(client.wait(30s), c.out.empty() ? 64 : 3);
    const std::string out = client.out();
    const std::string err = client.err();
    // An empty ending matches any output, so for the option rows it is the device list check below
    // that tests standard output.
    EXPECT_TRUE(out.ends_with(c.out)) << out;
    EXPECT_TRUE(contains(err, c.err)) << err;
    // An unusable option stops before anything is listed or encoded.
    EXPECT_EQ(contains(err, "usage: halvit-source-client encode-test"), c.out.empty()) << err;
    EXPECT_EQ(contains(out, "encoder devices:"), !c.out.empty()) << out;
  }
}

// argv of the mode from a list of words.
struct Args {
  // The parameter hides the member of the same name and has been moved from by the time the body
  // runs, hence this->words. The pointers lead into the member's strings, so those must not change
  // afterwards, and a copied Args would still point into the strings of the original.
  explicit Args(std::vector<std::string> words) : words(std::move(words)) {
    // The cast only satisfies the char** type: these two are string literals, so the code under
    // test must not write through them.
    pointers.push_back(const_cast<char*>("halvit-source-client"));
    pointers.push_back(const_cast<char*>("encode-test"));
    for (auto& w : this->words) pointers.push_back(w.data());
  }
  // Includes the program name and the mode word, so an empty list gives 2.
  int argc() const { return static_cast<int>(pointers.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

TEST(EncodeTestMode, OptionsAndTheirDefaults) {
  struct Case {
    std::vector<std::string> words;
    std::string codec;
    int seconds;
    int width;
    int height;
    int dump;
  };
  // Values outside the usable range but well formed are adjusted, not refused: 0 seconds becomes
  // 1, 10x10 becomes 16x16, 1281x721 loses its odd pixel on each side, and 8192x1 keeps its width
  // while the height is raised to 16. A leading space before a number is accepted.
  const Case cases[] = {
      {{}, "AV1", 3, 1920, 1080, 0},
      {{"--codec", "h.264"}, "H264", 3, 1920, 1080, 0},
      {{"--seconds", "0"}, "AV1", 1, 1920, 1080, 0},
      {{"--seconds", "3600"}, "AV1", 3600, 1920, 1080, 0},
      {{"--dump", " 4"}, "AV1", 3, 1920, 1080, 4},
      {{"--size", "10x10"}, "AV1", 3, 16, 16, 0},
      {{"--size", "1281x721"}, "AV1", 3, 1280, 720, 0},
      {{"--size", "8192x1"}, "AV1", 3, 8192, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Args args(c.words);
    // New for each row, so a value set by one row cannot pass for a default in the next.
    EncodeTestOptions options;
    std::string error;
    ASSERT_TRUE(readEncodeTestOptions(args.argc(), args.argv(), options, error)) << error;
    EXPECT_EQ(options.codec, c.codec);
    // No row names an encoder, so the default has to stand in each of them.
    EXPECT_EQ(options.encoder, "auto");
    EXPECT_EQ(options.seconds, c.seconds);
    EXPECT_EQ(options.width, c.width);
    EXPECT_EQ(options.height, c.height);
    EXPECT_EQ(options.dump, c.dump);
  }
}

// What cannot be honoured as given is refused, naming the option and value.
TEST(EncodeTestMode, OptionsThatCannotBeHonouredAreRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // A side of 0 is refused although 1 is raised to 16, and 8193 is the first side above the limit.
  // The separator has to be a small "x", and nothing may follow the height.
  const Case cases[] = {
      {{"--codec", "vp9", "--codec", "vp8"}, "--codec is given more than once"},
      {{"--seconds", "-7"}, "--seconds takes a whole number of seconds up to 3600, not \"-7\""},
      {{"--seconds", "2.5"}, "--seconds takes a whole number of seconds up to 3600, not \"2.5\""},
      {{"--size", "1280"}, "--size takes <width>x<height>, each side a whole number from 1 to 8192, not \"1280\""},
      {{"--size", "640X360"}, "--size takes <width>x<height>, each side a whole number from 1 to 8192, not \"640X360\""},
      {{"--size", "x720"}, "--size takes <width>x<height>, each side a whole number from 1 to 8192, not \"x720\""},
      {{"--size", "99999x-4"}, "--size takes <width>x<height>, each side a whole number from 1 to 8192, not \"99999x-4\""},
      {{"--size", "8193x600"}, "--size takes <width>x<height>, each side a whole number from 1 to 8192, not \"8193x600\""},
      {{"--size", "800x600px"}, "--size takes <width>x<height>, each side a whole number from 1 to 8192, not \"800x600px\""},
      {{"--size", "0x600"}, "--size takes <width>x<height>, each side a whole number from 1 to 8192, not \"0x600\""},
      {{"--dump"}, "--dump needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Args args(c.words);
    EncodeTestOptions options;
    std::string error;
    EXPECT_FALSE(readEncodeTestOptions(args.argc(), args.argv(), options, error));
    // The whole message is compared, so any change to its wording has to be made here too.
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace halvit
