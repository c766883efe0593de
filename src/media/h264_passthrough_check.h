#pragma once
// Whether a file's H.264 can go to the wall unchanged: Baseline, Main or High,
// 8-bit 4:2:0, level 5.2 or lower, no B-frames, a keyframe first and
// keyframes at most 5 s apart.
#include <cstdint>
#include <string>
#include <vector>

#include "media/bitstream_scan.h"
#include "media/h264_access_units.h"
#include "media/h264_picture_order.h"
#include "media/video_file_probe.h"
#include "os/media_reader.h"

namespace halvit {

// The SPS fields the check judges by.
struct H264SpsSummary {
  int profileIdc = 0;
  int constraintByte = 0;
  int levelIdc = 0;
  int chromaFormatIdc = 1;
  bool frameMbsOnly = true;
};

// Reads an SPS NAL unit (header byte included); false when it has 3 bytes or
// fewer. Fields the parser cannot reach keep 4:2:0 and progressive.
bool summarizeH264Sps(const std::vector<std::uint8_t>& sps, H264SpsSummary& out);

// Whether the stream is 8-bit 4:2:0, the H.264 every decoder takes. FFmpeg's
// decodes the other profiles too (High 10, 4:2:2, 4:4:4), so this only names
// the likely cause when a decode fails.
bool h264Decodable(const H264SpsSummary& sps);

// The scan with the access-unit builder; the SPS of the samples fills `sps`
// when it is empty, and every NAL unit read goes to `order`.
void scanH264Samples(BitstreamScan& scan, os::MediaReader& reader, int stream,
                     H264Framing& framing, std::vector<std::uint8_t>& output,
                     std::vector<std::uint8_t>& sps, H264PictureOrder& order);

// Appends the passthrough issues and fills profile, level, interlacing and the
// scan's figures (B-frames from the sample times or the bitstream's picture
// order); returns `h264Decodable` of its SPS (true without one).
bool checkH264Passthrough(os::MediaReader& reader, const os::MediaStreamInfo& stream,
                          std::int64_t durationHns, VideoFileProbe& probe,
                          std::vector<std::string>& issues);

}  // namespace halvit
