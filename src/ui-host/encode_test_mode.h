#pragma once
// The "encode-test" mode: can this machine encode the chosen codec with the
// chosen encoder into a bitstream the wall can decode? Lists the encoder
// devices, builds an encoder as a stream would, feeds it synthetic frames
// at 30 frames a second, checks and decodes what comes out, and ends with
// one "RESULT:" line and an exit code scripts can test.
#include <string>

namespace halvit {

struct EncodeTestOptions {
  std::string codec = "AV1";  // upper-case; "H.264" is "H264"
  std::string encoder = "auto";
  int seconds = 3;
  int width = 1920;
  int height = 1080;
  int dump = 0;  // how many of the first encoded frames are printed in detail
};

// The longest test; a frame count beyond it would only wait out a typo.
inline constexpr int kEncodeTestMaxSeconds = 3600;

// Reads the mode's options. False, with the text to print in `error`, for an
// argument the mode does not know, an option without its value or given
// twice, or a "--seconds", "--size" or "--dump" that is not a whole number
// (for the size: two, around an "x") in range. "--seconds 0" runs 1 s.
bool readEncodeTestOptions(int argc, char** argv, EncodeTestOptions& options, std::string& error);

// "--size" text "<width>x<height>", each side a whole number from 1 to 8192,
// raised to 16 and made even; false (sizes untouched) for anything else.
bool parseEncodeTestSize(const std::string& text, int& width, int& height);

// Exit codes: 0 passed on a hardware encoder, 2 passed in software, 1 the
// output failed the checks, 3 the codec cannot be encoded here, the
// factory declined it or the encoder did not start, 64 an option was unusable.
int runEncodeTest(int argc, char** argv);

}  // namespace halvit
