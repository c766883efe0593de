/*
 * Runs one AV1 transcode: the shared read loop hands decoded pictures to an AV1 encoder whose
 * output lands in an `Mp4Writer`, and PCM sound to a sink writer that encodes AAC into a side
 * file. The order at the end matters: the encoder is drained first, then the side file is
 * finalized and closed, then its AAC samples are copied over, and last the MP4 is finished. Sound
 * the encoder refuses costs only the audio track, while a failure after that point fails the run.
 * The side file is deleted on either outcome.
 */
#include "media/transcode_av1.h"

#include <cerrno>
#include <cmath>
#include <system_error>

#include "api/video_codecs/video_encoder.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "media/av1_encoder_bridge.h"
#include "media/transcode_h264_output.h"
#include "media/transcode_read_loop.h"
#include "media/video_file_text.h"
#include "os/media_reader.h"

namespace halvit {

namespace {

// Reads in a row that may bring no sample before the copy gives up; any sample starts the count
// again.
constexpr int kMaxEmptyReads = 10000;
// Samples per channel in one AAC-LC frame, about 21.3 ms at 48000 Hz.
constexpr std::int64_t kAacFrameSamples = 1024;

}  // namespace

// Must run before the read loop starts: a refusal clears `context.hasAudio`, and the loop selects
// the audio stream only while that is set.
std::unique_ptr<os::Mp4SinkWriter> openAacSideWriter(TranscodeContext& context,
                                                     const std::string& sidePath,
                                                     TranscodeResult& result, int* audioStream) {
  // Takes the error of a failed creation, so that `result` does not report a failed run when only
  // the sound is lost.
  TranscodeResult scratch;
  std::unique_ptr<os::Mp4SinkWriter> writer = createMp4SinkWriter(sidePath, false, scratch, nullptr);
  if (writer && addAacStream(*writer, context, audioStream) &&
      os::succeeded(writer->BeginWriting()))
    return writer;
  // The writer goes before the delete, since it may still hold the file open.
  writer.reset();
  deleteTranscodeFile(sidePath);
  logLine("warn", "transcode: AAC encoder refused the audio - continuing without audio");
  context.hasAudio = false;
  result.notes.push_back(pageText("Audio could not be encoded and was left out."));
  return nullptr;
}

// Copies the packets as they are, without decoding them, so the side file must be finalized and
// its writer released first. False leaves `writer` with whatever was added up to then.
bool copyAacIntoMp4(Mp4Writer& writer, const std::string& sidePath) {
  std::unique_ptr<os::MediaReader> reader;
  if (os::failed(os::MediaReader::open(sidePath, reader))) return false;
  const int stream = reader->defaultStream(os::MediaKind::audio);
  if (stream < 0) return false;
  const os::MediaStreamInfo& info = reader->streams()[static_cast<std::size_t>(stream)];
  // The track needs the decoder configuration in `codecPrivate`, and the decode times below are
  // scaled by `sampleRate`.
  if (info.codec != "aac" || info.codecPrivate.empty() || info.sampleRate < 1 ||
      info.channels < 1)
    return false;
  writer.setAudioFormat(info.sampleRate, info.channels, static_cast<int>(info.bitRate),
                        info.codecPrivate);
  reader->deselectAll();
  if (os::failed(reader->selectCompressed(stream, false))) return false;
  os::MediaSample sample;
  int emptyReads = 0;
  for (;;) {
    switch (reader->read(sample)) {
      case os::ReadStatus::failed:
        return false;
      case os::ReadStatus::endOfStream:
        return true;
      case os::ReadStatus::noSample:
        if (++emptyReads > kMaxEmptyReads) return false;
        // Goes on with the outer loop; the `break` below leaves only the switch and so reaches the
        // copy.
        continue;
      case os::ReadStatus::sample:
        break;
    }
    emptyReads = 0;
    // Microseconds become ticks of the sample rate. At 48000 Hz, 21333 us gives 1023.98, which
    // rounds to 1024; truncating would put the second frame one tick early.
    const auto decodeTime = static_cast<std::int64_t>(
        std::llround(static_cast<double>(sample.timeUs) * info.sampleRate / 1e6));
    if (!writer.addAudioSample(sample.data.data(), sample.data.size(), decodeTime)) return false;
  }
}

bool transcodeToAv1(TranscodeContext& context, const TranscodeProgress& progress,
                    const std::atomic<bool>* cancel, TranscodeResult& result,
                    std::uint64_t& framesWritten) {
  Mp4Writer writer;
  int error = 0;
  if (!writer.open(context.partialPath, error)) {
    // These errors concern the place itself: no such folder, no permission, a read-only file
    // system. Others, such as a full disk, leave the flag false.
    result.outputNotWritable = error == ENOENT || error == EACCES || error == EROFS;
    result.error = fillPageText("The output file could not be created ({reason}, error {code}).",
                                {{"reason", std::generic_category().message(error)},
                                 {"code", std::to_string(error)}});
    return false;
  }
  const std::string sidePath = context.partialPath + ".aac.mp4";
  int audioStream = 0;
  std::unique_ptr<os::Mp4SinkWriter> aac;
  if (context.hasAudio) aac = openAacSideWriter(context, sidePath, result, &audioStream);

  Av1EncodeContext bridge(context, result, writer, framesWritten);
  std::string description;
  bridge.encoder = createAv1Encoder(context, *bridge.collector, description);
  if (!bridge.encoder) {
    // The side writer has already begun writing here, so it is closed before its file is deleted.
    aac.reset();
    deleteTranscodeFile(sidePath);
    result.error = pageText("No AV1 encoder on this machine accepted the video.");
    return false;
  }
  logLine("info", "transcode: '" + fileBaseName(context.path) + "' -> " +
                      std::to_string(context.width) + "x" + std::to_string(context.height) + "@" +
                      formatFps(context.fps) + " AV1, " +
                      std::to_string(static_cast<std::int64_t>(context.bitrate / 1000)) +
                      "kbps, gop=" + std::to_string(context.gop) + ", " + description +
                      ", audio=" + (context.hasAudio ? "aac" : "none"));

  TranscodeSampleSink sink;
  sink.audio = [&](const os::MediaSample& sample, std::int64_t relative) {
    // True drops the sample and lets the reading go on; false would end the whole run.
    if (!aac) return true;
    const os::HRESULT hr = aac->WriteSample(audioStream, sample, relative, 0);
    if (os::succeeded(hr)) return true;
    result.error =
        fillPageText("Encoding the audio failed partway ({detail}).", {{"detail", mediaErrorText(hr)}});
    return false;
  };
  sink.video = [&](const os::MediaSample& frame, std::int64_t relative) {
    return encodeAv1Frame(bridge, frame, relative);
  };
  std::uint64_t frames = 0;
  // `frames` counts pictures handed to the sink, repeats of held ones included. Success is judged
  // by `framesWritten` instead.
  bool ok = readTranscodeSamples(context, progress, cancel, result, sink, frames);
  if (ok) {
    // The submitted frames are waited for before the encoder is released, and what is left of its
    // output is drained after that. A drain that succeeds with nothing written still fails the
    // run.
    waitForEncodedFrames(*bridge.collector, bridge.submitted, 0, 5000);
    bridge.encoder->Release();
    ok = drainAv1Output(bridge) && framesWritten != 0;
  } else {
    bridge.encoder->Release();
  }

  if (aac) {
    // After an earlier failure the writer is dropped without finalizing, and S_OK keeps the error
    // already in `result` from being replaced.
    const os::HRESULT hr = ok ? aac->Finalize() : os::S_OK;
    // Closes the side file before `copyAacIntoMp4` opens it for reading.
    aac.reset();
    if (ok && os::failed(hr)) {
      result.error =
          fillPageText("Finishing the audio failed ({detail}).", {{"detail", mediaErrorText(hr)}});
      ok = false;
    } else if (ok && !copyAacIntoMp4(writer, sidePath)) {
      result.error = pageText("The encoded audio could not be copied into the output.");
      ok = false;
    }
    deleteTranscodeFile(sidePath);
  }
  if (!ok) return false;

  // Lost frames are a note, not a failure: 300 submitted and 298 written reports 2.
  if (framesWritten < bridge.submitted)
    result.notes.push_back(fillPageText("{count} frame(s) were dropped by the encoder.",
                                        {{"count", std::to_string(bridge.submitted - framesWritten)}}));
  // Turns the frame duration from 100 ns units into 90 kHz ticks, rounded: at 30 fps, 333333 * 9 +
  // 500 is 3000497, giving 3000. Without the 500 it would be 2999.
  if (!writer.finish((context.frameDuration * 9 + 500) / 1000, kAacFrameSamples)) {
    result.error = pageText("Finishing the output file failed - is the disk full?");
    return false;
  }
  return true;
}

}  // namespace halvit
