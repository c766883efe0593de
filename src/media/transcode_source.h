#pragma once
// The decode side of a transcode: opens the input, finds its streams,
// measures the picture, decides the output size and frame rate, sets the
// reader to deliver NV12 video at that size and 16-bit PCM audio, and notes
// every change for the user. Runs on the transcode's thread.
#include <cstdint>
#include <string>
#include <vector>

#include "media/transcode_records.h"
#include "os/dxgi_device_manager.h"
#include "os/media_reader.h"
#include "os/picture_geometry.h"

namespace halvit {

// True with the context complete and the reader configured; false with the
// reason in `result.error`.
bool openTranscodeSource(const std::string& input, bool allow8k, int maxLongSide, bool wantAudio,
                         os::DxgiDeviceManager* deviceManager, TranscodeContext& context,
                         TranscodeResult& result);

// The video and audio streams that play (the container's default of each
// kind, else the first); true when there is a video stream.
bool findVideoAndAudioStreams(const os::MediaReader& reader, int* videoStream, int* audioStream,
                              bool* hasAudio);

// What an output takes: 4096 a side and 3840 x 2160 of area (8192 and
// 7680 x 4320 with allow8k), and `maxLongSide` when it is above 0.
os::PictureLimits transcodeLimits(bool allow8k, int maxLongSide);

// The geometry of `video`'s picture in an output within those limits.
os::PictureFit fitTranscodePicture(const os::MediaStreamInfo& video, bool allow8k,
                                   int maxLongSide);

// The notes of one output of geometry `fit`: the decode side's, a scaling
// note when the picture changed by more than a dropped odd pixel, a padding
// note when it was padded, then `extra`.
std::vector<std::string> collectTranscodeNotes(const TranscodeContext& context,
                                               const os::PictureFit& fit,
                                               const std::vector<std::string>& extra);

// A frame rate as a fraction: NTSC-style rates as n*1000/1001, whole rates
// as n/1, others in thousandths. 0/0 when `fps` is not above 0.
void frameRateFraction(double fps, std::uint32_t* num, std::uint32_t* den);

// The rate a transcode writes `video` at: its average, or where its
// pictures are sparse, the rate their times are laid on.
double transcodeFrameRate(const os::MediaStreamInfo& video);

}  // namespace halvit
