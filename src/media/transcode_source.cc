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

os::PictureLimits transcodeLimits(bool allow8k, int maxLongSide) {
  os::PictureLimits limits;
  limits.maxSide = allow8k ? 8192 : 4096;
  limits.maxPixels = allow8k ? 33177600.0 : 8294400.0;
  limits.maxLongSide = maxLongSide > 0 ? maxLongSide : 0;
  return limits;
}

os::PictureFit fitTranscodePicture(const os::MediaStreamInfo& video, bool allow8k,
                                   int maxLongSide) {
  return os::fitPicture(video.width, video.height, video.pixelAspectNum, video.pixelAspectDen,
                        video.rotation, transcodeLimits(allow8k, maxLongSide));
}

std::vector<std::string> collectTranscodeNotes(const TranscodeContext& context,
                                               const os::PictureFit& fit,
                                               const std::vector<std::string>& extra) {
  std::vector<std::string> notes = context.notes;
  // An odd pixel given up, or a side of 1 made 2, is no scaling.
  const bool scaled = fit.pictureWidth != os::nv12Side(fit.shownWidth) ||
                      fit.pictureHeight != os::nv12Side(fit.shownHeight);
  if (scaled)
    notes.push_back(fillPageText("Scaled from {width}x{height} to {newWidth}x{newHeight}.",
                                 {{"width", std::to_string(fit.shownWidth)},
                                  {"height", std::to_string(fit.shownHeight)},
                                  {"newWidth", std::to_string(fit.pictureWidth)},
                                  {"newHeight", std::to_string(fit.pictureHeight)}}));
  // Padded from what was scaled, else from the file's own size.
  if (fit.padded())
    notes.push_back(fillPageText(
        "Padded with black from {width}x{height} to {newWidth}x{newHeight}: the encoders take no "
        "side under 16 pixels.",
        {{"width", std::to_string(scaled ? fit.pictureWidth : fit.shownWidth)},
         {"height", std::to_string(scaled ? fit.pictureHeight : fit.shownHeight)},
         {"newWidth", std::to_string(fit.frameWidth)},
         {"newHeight", std::to_string(fit.frameHeight)}}));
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

double transcodeFrameRate(const os::MediaStreamInfo& video) {
  // Sparse pictures (a slideshow, a screen recording that wrote nothing
  // while nothing moved) average far below the rate their times are laid
  // on; written at that rate, each picture held as long as it shows, the
  // keyframes come as often as in any other file. A still under a song
  // gives no rate but its own length: a frame a second keeps a keyframe a
  // second.
  constexpr double kMaxBaseRate = 60.5;
  constexpr double kMinRate = 1.0;
  double rate = video.frameRate;
  if (video.baseFrameRate > 0 && video.baseFrameRate <= kMaxBaseRate &&
      video.frameRate < video.baseFrameRate / 2)
    rate = video.baseFrameRate;
  return rate > 0 ? std::max(rate, kMinRate) : rate;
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
  if (video.width < 1 || video.height < 1) {
    result.error = video.codec == "webp" && animatedWebp(input)
                       ? animatedWebpText()
                       : pageText("The video size could not be read.");
    return false;
  }
  context.picture = fitTranscodePicture(video, allow8k, maxLongSide);
  const os::PictureFit& fit = context.picture;
  // Pixels that are not square are made so, keeping the picture's shape.
  int squareWidth = 0;
  int squareHeight = 0;
  os::squarePixelSize(video.width, video.height, video.pixelAspectNum, video.pixelAspectDen,
                      &squareWidth, &squareHeight);
  if (squareWidth != video.width || squareHeight != video.height)
    context.notes.push_back(
        fillPageText("Pixels made square: {width}x{height} is shown as {newWidth}x{newHeight}.",
                     {{"width", std::to_string(video.width)},
                      {"height", std::to_string(video.height)},
                      {"newWidth", std::to_string(squareWidth)},
                      {"newHeight", std::to_string(squareHeight)}}));
  const int rotation = ((video.rotation % 360) + 360) % 360;
  std::uint32_t num = 0;
  std::uint32_t den = 0;
  frameRateFraction(transcodeFrameRate(video), &num, &den);
  if (num == 0 || den == 0) {
    context.notes.push_back(pageText("Frame rate unknown - assumed 30 fps."));
    num = 30;
    den = 1;
  }
  context.sourceWidth = fit.shownWidth;
  context.sourceHeight = fit.shownHeight;
  context.width = fit.frameWidth;
  context.height = fit.frameHeight;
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
  output.width = fit.decodeWidth;
  output.height = fit.decodeHeight;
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
