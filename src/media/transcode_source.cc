#include "media/transcode_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "media/file_figures.h"
#include "media/source_reader.h"
#include "media/video_file_text.h"

namespace halvit {

void fitOutputSize(int w, int h, bool allow8k, int maxLongSide, int* width, int* height) {
  const double maxSide = allow8k ? 8192.0 : 4096.0;
  const double maxArea = allow8k ? 33177600.0 : 8294400.0;
  const double dw = w;
  const double dh = h;
  double s = std::min({1.0, maxSide / dw, maxSide / dh, std::sqrt(maxArea / (dw * dh))});
  if (maxLongSide > 0) s = std::min(s, maxLongSide / std::max(dw, dh));
  const auto even = [](double v) {
    const int i = static_cast<int>(v) & ~1;
    return i <= 16 ? 16 : i;
  };
  *width = even(dw * s);
  *height = even(dh * s);
}

std::vector<std::string> collectTranscodeNotes(const TranscodeContext& context, int width,
                                               int height, const std::vector<std::string>& extra) {
  std::vector<std::string> notes = context.notes;
  const bool padded = (context.pictureWidth > 0 && context.pictureWidth < context.width) ||
                      (context.pictureHeight > 0 && context.pictureHeight < context.height);
  if (padded) {
    notes.push_back(fillPageText(
        "Padded with black from {width}x{height} to {newWidth}x{newHeight}: the encoders take no "
        "side under 16 pixels.",
        {{"width", std::to_string(context.sourceWidth)},
         {"height", std::to_string(context.sourceHeight)},
         {"newWidth", std::to_string(width)},
         {"newHeight", std::to_string(height)}}));
  } else if (width != (context.sourceWidth & ~1) || height != (context.sourceHeight & ~1)) {
    notes.push_back(fillPageText("Scaled from {width}x{height} to {newWidth}x{newHeight}.",
                                 {{"width", std::to_string(context.sourceWidth)},
                                  {"height", std::to_string(context.sourceHeight)},
                                  {"newWidth", std::to_string(width)},
                                  {"newHeight", std::to_string(height)}}));
  }
  notes.insert(notes.end(), extra.begin(), extra.end());
  return notes;
}

bool findVideoAndAudioStreams(const os::MediaReader& reader, int* videoStream, int* audioStream,
                              bool* hasAudio) {
  const int video = reader.defaultStream(os::MediaKind::video);
  const int audio = reader.defaultStream(os::MediaKind::audio);
  *hasAudio = audio >= 0;
  if (video >= 0) *videoStream = video;
  if (audio >= 0) *audioStream = audio;
  return video >= 0;
}

void frameRateFraction(double fps, std::uint32_t* num, std::uint32_t* den) {
  *num = *den = 0;
  if (!(fps > 0) || fps > 1e6) return;
  const double ntsc = std::round(fps * 1.001);
  if (std::abs(fps - ntsc * 1000.0 / 1001.0) < 0.0005 && std::abs(fps - std::round(fps)) > 0.0005) {
    *num = static_cast<std::uint32_t>(ntsc * 1000);
    *den = 1001;
  } else if (std::abs(fps - std::round(fps)) < 0.0005) {
    *num = static_cast<std::uint32_t>(std::round(fps));
    *den = 1;
  } else {
    *num = static_cast<std::uint32_t>(std::round(fps * 1000));
    *den = 1000;
  }
}

namespace {

os::AudioOutput transcodeAudioOutput(int nativeRate, int nativeChannels, int attempt) {
  os::AudioOutput output;
  // The encoder takes 44.1 and 48 kHz: a file at either keeps its rate, any
  // other is resampled; the second try always asks for 48 kHz.
  output.sampleRate = attempt == 0 && (nativeRate == 44100 || nativeRate == 48000) ? nativeRate
                                                                                   : 48000;
  // Mono stays mono (and gets the smaller AAC rate); more channels are mixed
  // down to stereo.
  output.channels = nativeChannels == 1 ? 1 : 2;
  return output;
}

// Selects the audio track as PCM the AAC encoder takes, in at most two tries.
bool chooseTranscodeAudio(os::MediaReader& reader, TranscodeContext& context) {
  const os::MediaStreamInfo& audio =
      reader.streams()[static_cast<std::size_t>(context.audioStream)];
  for (int attempt = 0; attempt < 2; ++attempt) {
    const os::AudioOutput output = transcodeAudioOutput(audio.sampleRate, audio.channels, attempt);
    if (os::failed(reader.selectAudio(context.audioStream, output))) continue;
    context.audioSampleRate = output.sampleRate;
    context.audioChannels = output.channels;
    if ((context.audioSampleRate == 44100 || context.audioSampleRate == 48000) &&
        (context.audioChannels == 1 || context.audioChannels == 2))
      return true;
  }
  context.audioSampleRate = 0;
  context.audioChannels = 0;
  return false;
}

}  // namespace

bool openTranscodeSource(const std::string& input, bool allow8k, int maxLongSide, bool wantAudio,
                         os::DxgiDeviceManager* deviceManager, TranscodeContext& context,
                         TranscodeResult& result) {
  context.path = input;
  // Regular files only: opening a pipe or a device could wait for ever.
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) {
    result.error =
        openFailureText(errno == EACCES ? os::E_ACCESSDENIED : os::HRESULT_FILE_NOT_FOUND);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = notAVideoFileText(S_ISDIR(st.st_mode));
    return false;
  }
  if (st.st_size == 0) {
    result.error = emptyFileText();
    return false;
  }
  // A GPU whose device is gone cannot decode; the reader itself decodes in
  // system memory and only the frames' home is reported.
  const os::HRESULT device = deviceManager ? deviceManager->deviceState() : os::S_OK;
  if (os::failed(device)) {
    result.error =
        fillPageText("The file could not be opened ({detail}).", {{"detail", mediaErrorText(device)}});
    return false;
  }
  os::HRESULT hr = openSourceReader(input, context.reader);
  if (os::failed(hr)) {
    result.error = openFailureText(hr);
    return false;
  }
  os::MediaReader& reader = *context.reader;
  if (!findVideoAndAudioStreams(reader, &context.videoStream, &context.audioStream,
                                &context.hasAudio)) {
    result.error = pageText("The file has no video track.");
    return false;
  }

  const os::MediaStreamInfo& video = reader.streams()[static_cast<std::size_t>(context.videoStream)];
  int width = video.width;
  int height = video.height;
  // Pixels that are not square are made so, keeping the picture's shape.
  squarePixelSize(video.width, video.height, video.pixelAspectNum, video.pixelAspectDen, &width,
                  &height);
  if (width != video.width || height != video.height)
    context.notes.push_back(
        fillPageText("Pixels made square: {width}x{height} is shown as {newWidth}x{newHeight}.",
                     {{"width", std::to_string(video.width)},
                      {"height", std::to_string(video.height)},
                      {"newWidth", std::to_string(width)},
                      {"newHeight", std::to_string(height)}}));
  const int rotation = ((video.rotation % 360) + 360) % 360;
  if (rotation == 90 || rotation == 270) std::swap(width, height);
  std::uint32_t num = 0;
  std::uint32_t den = 0;
  frameRateFraction(video.frameRate, &num, &den);
  if (num == 0 || den == 0) {
    context.notes.push_back(pageText("Frame rate unknown - assumed 30 fps."));
    num = 30;
    den = 1;
  }
  if (width < 1 || height < 1) {
    result.error = pageText("The video size could not be read.");
    return false;
  }
  context.sourceWidth = width;
  context.sourceHeight = height;
  fitOutputSize(width, height, allow8k, maxLongSide, &context.width, &context.height);
  // A side thinner than the encoders' smallest keeps its size (even, as
  // NV12 has it) and is padded to the smallest: never stretched.
  context.pictureWidth = width < 16 ? std::max(2, width & ~1) : context.width;
  context.pictureHeight = height < 16 ? std::max(2, height & ~1) : context.height;
  context.sourceRotation = rotation;
  context.sourceMirror = video.mirrored;
  // Written into the output, so that no player has to guess (and guess
  // BT.709 for a standard-definition picture).
  context.colour = os::nv12ColourOf(video);
  if (rotation != 0 && !video.mirrored)
    context.notes.push_back(fillPageText("Turned {degrees} degrees to stand upright.",
                                         {{"degrees", std::to_string(rotation)}}));
  if (video.mirrored)
    context.notes.push_back(pageText("Turned and mirrored as the file asks."));

  const double fpsIn = static_cast<double>(num) / den;
  context.frameStep = fpsIn > 60.5 ? static_cast<int>(std::ceil(fpsIn / 60)) : 1;
  context.frameRateNum = num;
  context.frameRateDen = den * static_cast<std::uint32_t>(context.frameStep);
  context.fps = static_cast<double>(context.frameRateNum) / context.frameRateDen;
  if (context.frameStep >= 2)
    context.notes.push_back(fillPageText("Frame rate reduced from {from} to {to} fps.",
                                         {{"from", formatFps(fpsIn)}, {"to", formatFps(context.fps)}}));
  context.frameDuration = static_cast<std::int64_t>(std::nearbyint(10000000.0 / context.fps));
  context.gop = std::max(1, static_cast<int>(std::nearbyint(context.fps)));

  // The reader delivers the unrotated picture; the pass turns it upright.
  os::VideoOutput output;
  output.format = os::PixelFormat::nv12;
  output.width = context.pictureWidth;
  output.height = context.pictureHeight;
  if (rotation == 90 || rotation == 270) std::swap(output.width, output.height);
  hr = reader.selectVideo(context.videoStream, output);
  const char* where = deviceManager ? "on the GPU" : "on the CPU";
  if (os::failed(hr)) {
    result.error = fillPageText("This machine has no decoder for this video ({detail}).",
                                {{"detail", hresultText(hr)}});
    logLine("warn", "transcode: no decoder took '" + fileBaseName(input) + "' " + where + " (" +
                        hresultText(hr) + ")");
    return false;
  }
  std::string decoder = reader.decoderInfo(context.videoStream).name;
  if (decoder.empty()) decoder = "(decoder not reported)";
  logLine("info", "transcode: decoding '" + fileBaseName(input) + "' with " + decoder +
                      (deviceManager ? ", frames on the GPU" : ", frames in system memory"));

  if (!wantAudio) context.hasAudio = false;
  if (context.hasAudio && !chooseTranscodeAudio(reader, context)) {
    context.hasAudio = false;
    context.notes.push_back(pageText("Audio could not be converted and was left out."));
  }
  // The read loop selects what it reads.
  reader.deselectAll();
  // The length of what is written: the file's own may run on with a
  // subtitle or a track left out.
  context.duration =
      tracksLengthHns(reader, {context.videoStream, context.hasAudio ? context.audioStream : -1});

  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(input), ec);
  if (context.duration >= 1 && !ec)
    context.sourceBitrate =
        static_cast<double>(size) * 8 / (static_cast<double>(context.duration) / 10000000.0);
  return true;
}

}  // namespace halvit
