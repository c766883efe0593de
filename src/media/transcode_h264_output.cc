/*
 * Sets up the MP4 sink writer for one H.264 output and writes its samples. `openH264Output` tries
 * encoders in turn, and each try builds a fresh writer, adds the video stream, then the AAC
 * stream, and begins writing. The writer reaches `TranscodeOutput` only after all of that has
 * succeeded, so a non-null `writer` means ready for samples. Losing the audio is survivable and
 * leaves a note, while a file that cannot be created ends the setup at once.
 */
#include "media/transcode_h264_output.h"

#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "media/video_file_text.h"

namespace halvit {

std::unique_ptr<os::Mp4SinkWriter> createMp4SinkWriter(const std::string& partialPath,
                                                       bool hardware, TranscodeResult& result,
                                                       os::DxgiDeviceManager* deviceManager) {
  os::SinkWriterAttributes attributes;
  attributes.hardwareTransforms = hardware;
  // With throttling off, `WriteSample` does not hold back a caller that runs ahead of the encoder,
  // so the caller has to bound the queue itself, as `waitForEncoder` does in the H.264 pass.
  attributes.disableThrottling = true;
  attributes.deviceManager = deviceManager;
  std::unique_ptr<os::Mp4SinkWriter> writer;
  const os::HRESULT hr = os::Mp4SinkWriter::create(partialPath, attributes, writer);
  if (os::succeeded(hr)) return writer;
  // Assigned either way, so a value from an earlier attempt does not linger.
  result.outputNotWritable = hr == os::hresultFromWin32(os::ERROR_PATH_NOT_FOUND_CODE) ||
                             hr == os::hresultFromWin32(os::ERROR_ACCESS_DENIED_CODE) ||
                             hr == os::hresultFromWin32(os::ERROR_WRITE_PROTECT_CODE);
  result.error =
      fillPageText("The output file could not be created ({detail}).", {{"detail", mediaErrorText(hr)}});
  return nullptr;
}

bool addAacStream(os::Mp4SinkWriter& writer, const TranscodeContext& context, int* audioStream) {
  os::AacOutputType type;
  type.sampleRate = context.audioSampleRate;
  type.channels = context.audioChannels;
  // Bytes, not bits: 16000 is 128 kbps for mono, 24000 is 192 kbps for anything else.
  type.avgBytesPerSecond = context.audioChannels == 1 ? 16000 : 24000;
  // The stream must exist before its input type can be set, and `*audioStream` is read only once
  // the first call has succeeded.
  return os::succeeded(writer.AddAudioStream(type, audioStream)) &&
         os::succeeded(
             writer.SetAudioInputType(*audioStream, context.audioSampleRate, context.audioChannels));
}

namespace {

// `refused` leaves room for the next encoder; `fatal` means the file itself could not be created,
// which another encoder would not change.
enum class Attempt { opened, fatal, refused };

// Goes round at most twice: the second turn happens only after `out.audio` was cleared, and then
// the AAC step is skipped.
Attempt attemptH264Output(const TranscodeContext& context, TranscodeOutput& out,
                          os::DxgiDeviceManager* manager, bool hardware, TranscodeResult& result) {
  const char* kind = hardware ? "hardware" : "software";
  for (;;) {
    auto writer = createMp4SinkWriter(out.partialPath, hardware, result, manager);
    if (!writer) return Attempt::fatal;
    os::H264OutputType type;
    type.width = out.width;
    type.height = out.height;
    type.frameRateNum = context.frameRateNum;
    type.frameRateDen = context.frameRateDen;
    type.avgBitrate = static_cast<std::uint32_t>(out.bitrate);
    type.colourPrimaries = context.colour.primaries;
    type.colourTransfer = context.colour.transfer;
    type.colourMatrix = context.colour.matrix;
    type.fullRange = context.colour.fullRange;
    int video = 0;
    if (os::failed(writer->AddVideoStream(type, &video))) return Attempt::refused;
    const os::Nv12InputType input{out.width, out.height};
    os::H264EncodingParameters full;
    full.gopSize = static_cast<std::uint32_t>(context.gop);
    full.bPictureCount = 0;
    full.meanBitRate = static_cast<std::uint32_t>(out.bitrate);
    // Peaks may reach one and a half times the mean: 4000000 bits per second allows 6000000.
    full.maxBitRate = static_cast<std::uint32_t>(out.bitrate * 1.5);
    full.cabac = true;
    os::HRESULT hr = writer->SetVideoInputType(video, input, full);
    if (os::failed(hr)) {
      // A second offer for encoders that refuse the full set: only the keyframe distance and the
      // absence of B-pictures remain. The mean rate still stands in the output type.
      os::H264EncodingParameters reduced;
      reduced.full = false;
      reduced.gopSize = full.gopSize;
      reduced.bPictureCount = 0;
      hr = writer->SetVideoInputType(video, input, reduced);
      if (os::failed(hr)) {
        logLine("warn", std::string("transcode: ") + kind + " H.264 encoder refused the input (" +
                            hresultText(hr) + ")");
        return Attempt::refused;
      }
    }
    (void)writer->SetVideoCodecValue(video, false, 0);
    (void)writer->SetVideoCodecValue(video, true, static_cast<std::uint32_t>(context.gop));
    int audio = 0;
    // The writer already holds the video stream and perhaps half an audio stream, so going on
    // without sound takes a new writer and an empty file.
    if (out.audio && context.hasAudio && !addAacStream(*writer, context, &audio)) {
      logLine("warn", "transcode: AAC encoder refused the audio - retrying without audio");
      // Stays cleared for later attempts too, so a software try after this one does not offer the
      // audio again and the note appears once.
      out.audio = false;
      out.notes.push_back(pageText("Audio could not be encoded and was left out."));
      writer.reset();
      deleteTranscodeFile(out.partialPath);
      continue;
    }
    if (os::failed(writer->BeginWriting())) return Attempt::refused;
    // Until here the writer is local, and each early return destroys it.
    out.writer = std::move(writer);
    out.videoStreamIndex = video;
    // The 0 without audio is only a filler; `writeAudioSample` checks `out.audio` before using the
    // index.
    out.audioStreamIndex = out.audio && context.hasAudio ? audio : 0;
    return Attempt::opened;
  }
}

}  // namespace

// Needs the size, bitrate, audio flag and partial path of `out` filled in. On false,
// `result.error` comes from the file creation or from the refusal below.
bool openH264Output(const TranscodeContext& context, TranscodeOutput& out,
                    os::DxgiDeviceManager* deviceManager, TranscodeResult& result) {
  // The GPU pass has no software fallback; the CPU pass allows a hardware
  // encoder first, then takes the software one.
  const bool flags[] = {true, false};
  const int attempts = deviceManager ? 1 : 2;
  bool hardware = true;
  // Stops at the first attempt that sets the writer; `hardware` then still holds that attempt's
  // flag for the log line.
  for (int i = 0; i < attempts && !out.writer; ++i) {
    hardware = flags[i];
    const Attempt a = attemptH264Output(context, out, deviceManager, hardware, result);
    if (a == Attempt::fatal) return false;
  }
  if (!out.writer) {
    // A refused attempt may leave its partial file behind.
    deleteTranscodeFile(out.partialPath);
    result.error = pageText("No H.264 encoder on this machine accepted the video.");
    return false;
  }
  // Brings the flag in line with the source, as the log line and `writeAudioSample` rely on it.
  if (!context.hasAudio) out.audio = false;
  logLine("info", "transcode: '" + fileBaseName(context.path) + "' -> " + std::to_string(out.width) +
                      "x" + std::to_string(out.height) + "@" + formatFps(context.fps) +
                      " H.264 High, " + std::to_string(static_cast<std::int64_t>(out.bitrate / 1000)) +
                      "kbps, gop=" + std::to_string(context.gop) + ", " +
                      (hardware ? "hardware" : "software") + " encoder, " +
                      (deviceManager ? "frames on the GPU" : "frames in system memory") +
                      ", audio=" + (out.audio ? "aac" : "none"));
  return true;
}

// Times are in 100 ns units. False carries the error text and is meant to stop the read loop.
bool writeVideoSample(TranscodeResult& result, os::Mp4SinkWriter& writer, int streamIndex,
                      const os::MediaSample& sample, std::int64_t timeHns,
                      std::int64_t durationHns) {
  const os::HRESULT hr = writer.WriteSample(streamIndex, sample, timeHns, durationHns);
  if (os::succeeded(hr)) return true;
  result.error = fillPageText("Encoding failed partway ({detail}).", {{"detail", mediaErrorText(hr)}});
  return false;
}

// Stops at the first output that fails, so later ones may lack this sample; the whole pass fails
// then.
bool writeAudioSample(std::vector<TranscodeOutput>& outputs, TranscodeResult& result,
                      const os::MediaSample& sample, std::int64_t timeHns) {
  for (TranscodeOutput& out : outputs) {
    if (!out.audio || !out.writer) continue;
    const os::HRESULT hr = out.writer->WriteSample(out.audioStreamIndex, sample, timeHns, 0);
    if (os::failed(hr)) {
      result.error = fillPageText("Encoding failed partway ({detail}).", {{"detail", mediaErrorText(hr)}});
      return false;
    }
  }
  return true;
}

}  // namespace halvit
