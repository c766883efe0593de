// The text helpers of the video-file messages and the BGRA picture helpers.
#include "media/video_file_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "media/bgra_frames.h"

namespace halvit {
namespace {

TEST(VideoFileText, NamesAndNumbers) {
  EXPECT_EQ(fileBaseName("C:\\clips/a\\b/clip.mp4"), "clip.mp4");
  EXPECT_EQ(fileBaseName("dir\\sub/x.mkv"), "x.mkv");
  EXPECT_EQ(fileBaseName("plain"), "plain");
  EXPECT_EQ(fileExtension("/v/clip.mp4"), "MP4");
  EXPECT_EQ(fileExtension("/v/clip.Mkv"), "MKV");
  EXPECT_EQ(fileExtension("/v.d/clip"), "");
  EXPECT_EQ(fileExtension("/v/clip."), "");
  EXPECT_EQ(hresultText(static_cast<os::HRESULT>(0xC00D36B2u)), "0xC00D36B2");
}

// The container is what the demuxer read; the name only picks among the
// members of its family.
TEST(VideoFileText, ContainerIsWhatWasRead) {
  const struct {
    const char* path;
    const char* format;
    const char* container;
  } cases[] = {
      {"/v/clip.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "MP4"},
      {"/v/clip.MOV", "mov,mp4,m4a,3gp,3g2,mj2", "MOV"},
      {"/v/clip.mkv", "mov,mp4,m4a,3gp,3g2,mj2", "MP4"},  // misnamed
      {"/v/clip.mp4", "matroska,webm", "MKV"},
      {"/v/clip.webm", "matroska,webm", "WEBM"},
      {"/v/clip", "matroska,webm", "MKV"},
      {"/v/clip.mp4", "mpegts", "TS"},
      {"/v/clip.m2ts", "mpegts", "M2TS"},
      {"/v/clip.mp4", "avi", "AVI"},
      {"/v/clip.avi", "ivf", "IVF"},
      {"/v/clip.264", "h264", "264"},
      {"/v/clip.bin", "h264", "H264"},
      {"/v/clip.mp4", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(containerName(c.path, c.format), c.container) << c.path << " read by " << c.format;
}

// Failures a user can act on are said in words, with the code beside them.
TEST(VideoFileText, MediaErrorsInWords) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x80070005u, "permission denied, 0x80070005"},
      {0x80070013u, "the disk or folder is read-only, 0x80070013"},
      {0x80070070u, "the disk is full, 0x80070070"},
      {0x887A0005u, "0x887A0005"},
  };
  for (const auto& [code, text] : cases)
    EXPECT_EQ(mediaErrorText(static_cast<os::HRESULT>(code)), text);
}

TEST(VideoFileText, Numbers) {
  EXPECT_EQ(hresultText(0), "0x00000000");
  EXPECT_EQ(formatFixed(12.345, 1), "12.3");
  EXPECT_EQ(formatFps(30), "30");
  EXPECT_EQ(formatFps(59.996), "60");
  EXPECT_EQ(formatFps(0), "0");
  EXPECT_EQ(formatFps(29.97), "29.97");
  EXPECT_EQ(formatFps(59.94), "59.94");
  EXPECT_EQ(formatFps(23.976), "23.98");
  EXPECT_EQ(fourccText(0x31637661), "avc1");
  EXPECT_EQ(fourccText(0x1610), "????");  // a wave-format tag shows mostly '?'
  EXPECT_EQ(fourccText(0x7E207F41), "A? ~");
}

// A figure said beside its limit reads on the side of the limit it is on:
// with the digit that puts it over, never one that rounds to the limit
// itself; and no more digits than the figure needs otherwise.
TEST(VideoFileText, AFigureReadsOnItsSideOfItsLimit) {
  const struct {
    double value, limit;
    int decimals;
    const char* text;
  } worded[] = {
      {5.00001, 5, 1, "5.00001"}, {5.001, 5, 2, "5.001"},      {5.04, 5, 1, "5.04"},
      {5.06, 5, 1, "5.1"},        {5.0000001, 5, 1, "5.0000001"}, {12.5, 5, 1, "12.5"},
      {4.9999, 5, 1, "5.0"},      {5, 5, 2, "5.00"},           {70.001, 70, 1, "70.001"},
      {0.4999, 0.5, 2, "0.50"},   {0.5001, 0.5, 2, "0.5001"},
  };
  for (const auto& c : worded)
    EXPECT_EQ(formatAgainst(c.value, c.limit, c.decimals), c.text) << c.value << " against " << c.limit;
  // Figures a step above and below each limit, down to steps a double can
  // barely hold.
  for (const double limit : {0.5, 2.0, 5.0, 70.0}) {
    for (int exponent = 1; exponent <= 14; ++exponent) {
      for (const double sign : {1.0, -1.0}) {
        const double value = limit + sign * std::pow(10.0, -exponent);
        for (const int decimals : {1, 2}) {
          const std::string text = formatAgainst(value, limit, decimals);
          EXPECT_EQ(std::strtod(text.c_str(), nullptr) > limit, value > limit)
              << value << " against " << limit << " reads " << text;
          EXPECT_GE(text.size() - text.find('.') - 1, static_cast<std::size_t>(decimals)) << text;
        }
      }
    }
  }
}

std::vector<std::uint8_t> numbered(int width, int height) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  for (int i = 0; i < width * height; ++i) {
    bgra[i * 4] = static_cast<std::uint8_t>(i);
    bgra[i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
  }
  return bgra;
}

int pixelId(const std::vector<std::uint8_t>& bgra, int width, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return bgra[i] | (bgra[i + 1] << 8);
}

TEST(BgraFrames, CopyChecksPitchAndLength) {
  const std::vector<std::uint8_t> source(100, 7);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(copyPackedRows(source.data(), source.size(), 32, 16, 3, out));
  EXPECT_EQ(out.size(), 48u);
  // Last row ends exactly at the end of the buffer.
  EXPECT_TRUE(copyPackedRows(source.data(), source.size(), 42, 16, 3, out));
  EXPECT_FALSE(copyPackedRows(source.data(), source.size(), 43, 16, 3, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(copyPackedRows(source.data(), source.size(), 8, 16, 3, out));   // pitch < row
  EXPECT_FALSE(copyPackedRows(source.data(), source.size(), -32, 16, 3, out));
  EXPECT_FALSE(copyPackedRows(nullptr, 0, 16, 16, 1, out));
}

TEST(BgraFrames, NearestShrinkNeverEnlarges) {
  int w = 1000;
  int h = 500;
  auto small = scaleToFitNearest(numbered(1000, 500), w, h, 480);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 240);
  ASSERT_EQ(small.size(), 480u * 240 * 4);
  EXPECT_EQ(pixelId(small, w, 1, 1), 2 * 1000 + 2);  // (1000*1/480, 500*1/240)
  int tallW = 30;
  int tallH = 900;
  scaleToFitNearest(numbered(30, 900), tallW, tallH, 480);
  EXPECT_EQ(tallH, 480);
  EXPECT_EQ(tallW, 16);
  int thinW = 1;
  int thinH = 2000;
  scaleToFitNearest(numbered(1, 2000), thinW, thinH, 480);
  EXPECT_EQ(thinW, 1);  // at least one pixel
  int smallW = 64;
  int smallH = 48;
  EXPECT_EQ(scaleToFitNearest(numbered(64, 48), smallW, smallH, 480), numbered(64, 48));
}

TEST(BgraFrames, RotationTurnsClockwise) {
  const auto picture = numbered(3, 2);  // ids: row 0 = 0 1 2, row 1 = 3 4 5
  int w = 3;
  int h = 2;
  const auto turned = rotateBgra(picture, w, h, 90);
  ASSERT_EQ(w, 2);
  ASSERT_EQ(h, 3);
  // Clockwise: the left column, bottom up, becomes the top row.
  EXPECT_EQ(pixelId(turned, w, 0, 0), 3);
  EXPECT_EQ(pixelId(turned, w, 1, 0), 0);
  EXPECT_EQ(pixelId(turned, w, 1, 2), 2);
  w = 3;
  h = 2;
  const auto upside = rotateBgra(picture, w, h, 180);
  EXPECT_EQ(pixelId(upside, w, 0, 0), 5);
  w = 3;
  h = 2;
  const auto back = rotateBgra(picture, w, h, 270);
  EXPECT_EQ(pixelId(back, w, 0, 0), 2);
  EXPECT_EQ(pixelId(back, w, 1, 2), 3);
  w = 3;
  h = 2;
  EXPECT_EQ(rotateBgra(picture, w, h, 45), picture);
}

}  // namespace
}  // namespace halvit
