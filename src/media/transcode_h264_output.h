#pragma once
// One output of an H.264 transcode: its MP4 sink writer with an H.264 High
// stream (and AAC when it carries audio), set up hardware first and software
// after on the CPU pass, and the writes the pass makes for each sample.
// Runs on the transcode's thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/transcode_records.h"
#include "os/mp4_sink_writer.h"

namespace halvit {

struct TranscodeOutput {
  std::string path;
  std::string partialPath;
  // Its picture's geometry: the shared decode refitted to this output's limit.
  os::PictureFit picture;
  int width = 0;  // encoded size: the picture's frame
  int height = 0;
  double bitrate = 0;
  bool audio = false;
  std::unique_ptr<os::Mp4SinkWriter> writer;
  int videoStreamIndex = 0;
  int audioStreamIndex = 0;
  std::vector<std::string> notes;
};

// Creates the partial file's writer; null with `error` (and
// `outputNotWritable` for the folder errors) set.
std::unique_ptr<os::Mp4SinkWriter> createMp4SinkWriter(const std::string& partialPath,
                                                       bool hardware, TranscodeResult& result,
                                                       os::DxgiDeviceManager* deviceManager);

// Adds the AAC stream for the context's PCM format.
bool addAacStream(os::Mp4SinkWriter& writer, const TranscodeContext& context, int* audioStream);

bool openH264Output(const TranscodeContext& context, TranscodeOutput& out,
                    os::DxgiDeviceManager* deviceManager, TranscodeResult& result);

bool writeVideoSample(TranscodeResult& result, os::Mp4SinkWriter& writer, int streamIndex,
                      const os::MediaSample& sample, std::int64_t timeHns,
                      std::int64_t durationHns);

// To every output that carries audio.
bool writeAudioSample(std::vector<TranscodeOutput>& outputs, TranscodeResult& result,
                      const os::MediaSample& sample, std::int64_t timeHns);

}  // namespace halvit
