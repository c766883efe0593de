#pragma once
// Whether a file's AV1 can go to the wall unchanged: Main profile, 8-bit
// 4:2:0, frames in display order, a keyframe first and keyframes at most 5 s
// apart.
#include <cstdint>
#include <string>
#include <vector>

#include "media/av1_temporal_units.h"
#include "media/bitstream_scan.h"
#include "media/video_file_probe.h"
#include "os/media_reader.h"

namespace halvit {

// The sequence header an AV1 stream's decoder configuration carries (an
// AV1CodecConfigurationRecord or bare OBUs) put into `store`.
void storeAv1ContainerHeader(Av1SequenceHeaderStore& store,
                             const std::vector<std::uint8_t>& codecPrivate);

// `hiddenFrames`, when given, is set once a unit holds a hidden frame.
void scanAv1Samples(BitstreamScan& scan, os::MediaReader& reader, int stream,
                    Av1SequenceHeaderStore& store, std::vector<std::uint8_t>& output,
                    bool* hiddenFrames = nullptr);

// Appends the passthrough issues and fills profile, level and the scan's
// figures. Decodability is left to the first-frame decode.
void checkAv1Passthrough(os::MediaReader& reader, const os::MediaStreamInfo& stream,
                         std::int64_t durationHns, VideoFileProbe& probe,
                         std::vector<std::string>& issues);

}  // namespace halvit
