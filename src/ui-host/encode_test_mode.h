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

// Reads the mode's options. False, with the text to print in `error`, when
// "--seconds" or "--dump" does not begin with a number or is out of range.
bool readEncodeTestOptions(int argc, char** argv, EncodeTestOptions& options, std::string& error);

// "--size" text: each side a decimal number (no digits is 0), clamped to
// 16..8192 and made even; without an "x" both sides stay as they are.
void parseEncodeTestSize(const std::string& text, int& width, int& height);

// Exit codes: 0 passed on a hardware encoder, 2 passed in software, 1 the
// output failed the checks, 3 the codec cannot be encoded here, the
// factory declined it, the encoder did not start, or an option was unusable.
int runEncodeTest(int argc, char** argv);

}  // namespace halvit
