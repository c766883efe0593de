// The media-reader layer on real files: stream types, decoded pictures and
// sound in the promised formats, compressed samples, seeking and errors.
#include "os/media_reader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "media/probe_video_file.h"
#include "media_fixtures.h"
#include "os/picture_geometry.h"

namespace halvit::os {
namespace {

std::unique_ptr<MediaReader> openOk(const std::string& path) {
  std::unique_ptr<MediaReader> reader;
  const HRESULT hr = MediaReader::open(path, reader);
  EXPECT_EQ(hr, S_OK) << path;
  return reader;
}

// The next sample, skipping decoder delay; false at the end or on failure.
bool next(MediaReader& reader, MediaSample& sample) {
  for (int i = 0; i < 1000; ++i) {
    const ReadStatus status = reader.read(sample);
    if (status == ReadStatus::sample) return true;
    if (status != ReadStatus::noSample) return false;
  }
  return false;
}

TEST(MediaReader, DescribesStreams) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");
  auto reader = openOk(path);
  ASSERT_TRUE(reader);
  const int video = reader->defaultStream(MediaKind::video);
  const int audio = reader->defaultStream(MediaKind::audio);
  ASSERT_GE(video, 0);
  ASSERT_GE(audio, 0);
  const MediaStreamInfo& v = reader->streams()[video];
  EXPECT_EQ(v.codec, "h264");
  EXPECT_EQ(v.width, 320);
  EXPECT_EQ(v.height, 240);
  EXPECT_NEAR(v.frameRate, 30.0, 0.01);
  EXPECT_EQ(v.rotation, 0);
  EXPECT_FALSE(v.interlaced);
  ASSERT_FALSE(v.codecPrivate.empty());
  EXPECT_EQ(v.codecPrivate[0], 1);  // an avcC record
  const MediaStreamInfo& a = reader->streams()[audio];
  EXPECT_EQ(a.codec, "aac");
  EXPECT_EQ(a.sampleRate, 44100);
  EXPECT_EQ(a.channels, 1);
  EXPECT_NEAR(reader->durationUs(), 2000000, 100000);
}

// A codec nothing here knows is named by its Matroska id, from the track
// entry its stream was made of: found past a segment element nested 30,000
// deep and 600,000 deep (1.2 MB, stepped over by its size), and when the
// file lists an entry the demuxer makes no stream of; never "none".
TEST(MediaReader, AnUnknownMatroskaCodecIsNamedByItsEntry) {
  for (const char* fixture :
       {"unknown_codec_30000", "unknown_codec_600000", "unknown_codec_0_left_out"}) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(path, fixture);
    auto reader = openOk(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->streams().size(), 1u);
    EXPECT_EQ(reader->streams()[0].kind, MediaKind::video);
    EXPECT_EQ(reader->streams()[0].codec, "V_ZZZZ");
  }
}

TEST(MediaReader, RotationIsClockwiseDegrees) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_rotated");
  auto reader = openOk(path);
  ASSERT_TRUE(reader);
  // ffprobe gives the display matrix's counter-clockwise angle.
  std::string text;
  ASSERT_EQ(halvit::mediatest::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                           "-show_entries", "stream_side_data=rotation", "-of",
                                           "csv=p=0", path},
                                          &text),
            0);
  const int counterClockwise = std::stoi(text);
  EXPECT_EQ(reader->streams()[reader->defaultStream(MediaKind::video)].rotation,
            ((-counterClockwise) % 360 + 360) % 360);
  EXPECT_EQ(reader->streams()[reader->defaultStream(MediaKind::video)].rotation, 90);
}

// A colour code no standard defines (a WebM's primaries element of 69 or 77)
// reads as unspecified; the other codes the file gives stay.
TEST(MediaReader, UndefinedColourCodesReadAsUnspecified) {
  for (const char* fixture : {"webm_primaries_69", "webm_primaries_77"}) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(path, fixture);
    auto reader = openOk(path);
    ASSERT_TRUE(reader);
    const int video = reader->defaultStream(MediaKind::video);
    ASSERT_GE(video, 0);
    EXPECT_EQ(reader->streams()[video].colourPrimaries, 2);
    EXPECT_EQ(os::nv12ColourOf(reader->streams()[video]).primaries, 6);  // 525-line, by size
    // Its pictures decode.
    VideoOutput output;
    ASSERT_TRUE(succeeded(reader->selectVideo(video, output)));
    MediaSample sample;
    ReadStatus status = ReadStatus::noSample;
    for (int i = 0; i < 100 && status != ReadStatus::sample; ++i) status = reader->read(sample);
    EXPECT_EQ(status, ReadStatus::sample);
  }
}

// Every way a display matrix turns and mirrors, read as ffmpeg applies it:
// a clockwise turn, then a mirror.
TEST(MediaReader, DisplayMatricesReadAsTurnAndMirror) {
  const struct {
    const char* fixture;
    int rotation;
    bool mirrored;
  } cases[] = {{"h264_quadrants_rotated", 90, false},
               {"h264_quadrants_hflip", 0, true},
               {"h264_quadrants_vflip", 180, true},
               {"h264_quadrants_transpose", 90, true},
               {"h264_quadrants_antitranspose", 270, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(path, c.fixture);
    auto reader = openOk(path);
    ASSERT_TRUE(reader);
    const MediaStreamInfo& v = reader->streams()[reader->defaultStream(MediaKind::video)];
    EXPECT_EQ(v.rotation, c.rotation);
    EXPECT_EQ(v.mirrored, c.mirrored);
  }
}

TEST(MediaReader, DecodesRedAsNv12AndBgra) {
  HALVIT_FIXTURE_OR_SKIP(path, "red_h264");
  for (PixelFormat format : {PixelFormat::nv12, PixelFormat::bgra}) {
    auto reader = openOk(path);
    ASSERT_TRUE(reader);
    const int video = reader->defaultStream(MediaKind::video);
    VideoOutput output;
    output.format = format;
    output.width = 32;  // scaled on the way out
    output.height = 24;
    ASSERT_EQ(reader->selectVideo(video, output), S_OK);
    MediaSample frame;
    ASSERT_TRUE(next(*reader, frame));
    ASSERT_EQ(frame.kind, MediaSample::Kind::video);
    EXPECT_EQ(frame.width, 32);
    EXPECT_EQ(frame.height, 24);
    const std::size_t mid = static_cast<std::size_t>(frame.stride) * 12;
    // Rows with room for the scaler's whole blocks, as the layouts say.
    if (format == PixelFormat::nv12) {
      const Nv12Layout layout = scaledNv12(32, 24);
      EXPECT_EQ(frame.stride, layout.stride);
      EXPECT_EQ(frame.uvStride, layout.uvStride);
      EXPECT_EQ(frame.uvOffset, layout.uvOffset);
      ASSERT_EQ(frame.data.size(), layout.bytes);
      // Limited-range BT.601 red: Y 81, U 90, V 240.
      EXPECT_NEAR(frame.data[mid + 16], 81, 6);
      const std::size_t uv = frame.uvOffset + static_cast<std::size_t>(frame.uvStride) * 6 + 16;
      EXPECT_NEAR(frame.data[uv], 90, 6);
      EXPECT_NEAR(frame.data[uv + 1], 240, 6);
    } else {
      const BgraLayout layout = scaledBgra(32, 24);
      EXPECT_EQ(frame.stride, layout.stride);
      ASSERT_EQ(frame.data.size(), layout.bytes);
      const std::uint8_t* px = &frame.data[mid + 16 * 4];
      EXPECT_LT(px[0], 20);
      EXPECT_LT(px[1], 20);
      EXPECT_GT(px[2], 235);
      EXPECT_EQ(px[3], 255);
    }
  }
}

// Decodes audio stream `stream` of `path` in `format`: its frames and the
// mean absolute level of its first and last channel.
struct DecodedSound {
  std::int64_t frames = 0;
  double first = 0;
  double last = 0;
};
DecodedSound decodeSound(const std::string& path, int stream, AudioOutput format) {
  DecodedSound sound;
  auto reader = openOk(path);
  if (!reader) return sound;
  EXPECT_EQ(reader->selectAudio(stream, format), S_OK);
  MediaSample sample;
  const int channels = format.channels;
  while (next(*reader, sample)) {
    EXPECT_EQ(sample.kind, MediaSample::Kind::audio);
    EXPECT_EQ(sample.data.size(), static_cast<std::size_t>(sample.audioFrames) * channels * 2);
    if (sample.data.size() < static_cast<std::size_t>(sample.audioFrames) * channels * 2) break;
    const auto* pcm = reinterpret_cast<const std::int16_t*>(sample.data.data());
    for (int i = 0; i < sample.audioFrames; ++i) {
      sound.first += std::abs(pcm[channels * i]);
      sound.last += std::abs(pcm[channels * i + channels - 1]);
    }
    sound.frames += sample.audioFrames;
  }
  EXPECT_EQ(reader->lastError(), S_OK);
  if (sound.frames > 0) {
    sound.first /= static_cast<double>(sound.frames);
    sound.last /= static_cast<double>(sound.frames);
  }
  return sound;
}

// Pictures become BGRA with their own matrix: BT.601 for standard
// definition (the red above), BT.709 for an HD picture that says nothing.
// Read with BT.601, this green comes out as (13, 218, 3).
TEST(MediaReader, HdPicturesBecomeBgraWithTheHdMatrix) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_hd_green");  // 1280x720 of (0, 191, 0) in BT.709
  auto reader = openOk(path);
  ASSERT_TRUE(reader);
  const int video = reader->defaultStream(MediaKind::video);
  const PictureColour colour = nv12ColourOf(reader->streams()[static_cast<std::size_t>(video)]);
  EXPECT_EQ(colour.matrix, 1);
  EXPECT_EQ(colour.primaries, 1);
  VideoOutput output;
  output.format = PixelFormat::bgra;
  ASSERT_EQ(reader->selectVideo(video, output), S_OK);
  MediaSample frame;
  ASSERT_TRUE(next(*reader, frame));
  ASSERT_EQ(frame.width, 1280);
  const std::size_t mid = static_cast<std::size_t>(frame.stride) * 360 + 640 * 4;
  EXPECT_NEAR(frame.data[mid + 2], 0, 6);    // red
  EXPECT_NEAR(frame.data[mid + 1], 188, 8);  // green
  EXPECT_NEAR(frame.data[mid + 0], 0, 6);    // blue
}

TEST(MediaReader, DecodesAudioAtTheRateAndChannelsAsked) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");  // 2 s of 44.1 kHz mono
  auto reader = openOk(path);
  ASSERT_TRUE(reader);
  const int stream = reader->defaultStream(MediaKind::audio);
  for (const AudioOutput format : {AudioOutput{}, AudioOutput{44100, 1}, AudioOutput{44100, 2},
                                   AudioOutput{48000, 1}}) {
    SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz x" + std::to_string(format.channels));
    const DecodedSound sound = decodeSound(path, stream, format);
    // Two seconds, give or take the codec's priming and the resampler's delay.
    EXPECT_NEAR(static_cast<double>(sound.frames), 2.0 * format.sampleRate,
                0.05 * format.sampleRate);
    EXPECT_GT(sound.first, 1000);  // the tone is there, in every channel
    EXPECT_NEAR(sound.first, sound.last, sound.first * 0.01);
  }
  EXPECT_EQ(reader->selectAudio(stream, AudioOutput{48000, 6}), MF_E_INVALIDMEDIATYPE);
}

// The same tone in the centre of a 5.1 track and on both sides of a stereo
// one: mixed down, the centre plays 3 dB below the stereo tone.
TEST(MediaReader, ACentreChannelIsMixedDownAtMinus3dB) {
  HALVIT_FIXTURE_OR_SKIP(path, "centre_and_stereo_tone");
  const DecodedSound centre = decodeSound(path, 0, {});
  const DecodedSound stereo = decodeSound(path, 1, {});
  ASSERT_GT(stereo.first, 1000);
  const double db = 20 * std::log10(centre.first / stereo.first);
  EXPECT_NEAR(db, -3.0, 0.5);
  EXPECT_NEAR(centre.first, centre.last, centre.first * 0.01);
}

TEST(MediaReader, CompressedSamplesAsStoredOrAnnexB) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");
  for (bool annexB : {false, true}) {
    auto reader = openOk(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->selectCompressed(reader->defaultStream(MediaKind::video), annexB), S_OK);
    MediaSample sample;
    ASSERT_TRUE(next(*reader, sample));
    EXPECT_EQ(sample.kind, MediaSample::Kind::compressed);
    EXPECT_TRUE(sample.keyframe);
    ASSERT_GT(sample.data.size(), 5u);
    const bool startCode = sample.data[0] == 0 && sample.data[1] == 0 && sample.data[2] == 0 &&
                           sample.data[3] == 1;
    EXPECT_EQ(startCode, annexB);
    if (annexB) {
      // Start codes all through, and the parameter sets in the keyframe.
      bool sps = false;
      for (std::size_t i = 0; i + 4 < sample.data.size(); ++i) {
        if (sample.data[i] == 0 && sample.data[i + 1] == 0 && sample.data[i + 2] == 1) {
          sps = sps || (sample.data[i + 3] & 0x1F) == 7;
        }
      }
      EXPECT_TRUE(sps);
    }
    int count = 1;
    while (next(*reader, sample)) ++count;
    EXPECT_EQ(count, 60);
  }
}

TEST(MediaReader, SeekReturnsToTheStart) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_bframes");
  auto reader = openOk(path);
  ASSERT_TRUE(reader);
  const int video = reader->defaultStream(MediaKind::video);
  ASSERT_EQ(reader->selectVideo(video, VideoOutput{}), S_OK);
  MediaSample frame;
  int frames = 0;
  std::int64_t firstTime = -1;
  while (next(*reader, frame)) {
    if (firstTime < 0) firstTime = frame.timeUs;
    ++frames;
  }
  EXPECT_EQ(frames, 30);
  EXPECT_EQ(reader->read(frame), ReadStatus::endOfStream);
  ASSERT_EQ(reader->seek(0), S_OK);
  int again = 0;
  std::int64_t againFirst = -1;
  while (next(*reader, frame)) {
    if (againFirst < 0) againFirst = frame.timeUs;
    ++again;
  }
  EXPECT_EQ(again, frames);
  EXPECT_EQ(againFirst, firstTime);
}

// Every frame's luma, decoded as `output` asks, its rows packed.
std::vector<std::vector<std::uint8_t>> decodedLumas(const std::string& path, VideoOutput output) {
  std::vector<std::vector<std::uint8_t>> lumas;
  auto reader = openOk(path);
  if (!reader) return lumas;
  if (reader->selectVideo(reader->defaultStream(MediaKind::video), output) != S_OK) return lumas;
  MediaSample frame;
  while (next(*reader, frame)) {
    std::vector<std::uint8_t>& luma = lumas.emplace_back();
    for (int row = 0; row < frame.height; ++row) {
      const auto start = frame.data.begin() + static_cast<std::ptrdiff_t>(frame.stride) * row;
      luma.insert(luma.end(), start, start + frame.width);
    }
  }
  return lumas;
}

// Interlaced pictures come out whole: the second field is rebuilt from the
// first, so a moving edge is not combed. Progressive pictures are untouched,
// and the woven fields stay available.
TEST(MediaReader, InterlacedPicturesComeOutProgressive) {
  HALVIT_FIXTURE_OR_SKIP(interlaced, "interlaced_motion");  // 160x120
  HALVIT_FIXTURE_OR_SKIP(progressive, "h264_bframes");
  VideoOutput woven;
  woven.progressive = false;
  for (const VideoOutput& output : {VideoOutput{}, woven}) {
    const auto lumas = decodedLumas(interlaced, output);
    ASSERT_EQ(lumas.size(), 30u);
    double worst = 0;
    double mean = 0;
    for (const auto& y : lumas) {
      const double c = mediatest::combing(y.data(), 160, 160, 120);
      worst = std::max(worst, c);
      mean += c / static_cast<double>(lumas.size());
    }
    if (output.progressive) {
      EXPECT_LT(worst, 6.0) << "deinterlaced";
    } else {
      EXPECT_GT(mean, 20.0) << "the fixture's fields are combed as stored";
    }
  }
  EXPECT_EQ(decodedLumas(progressive, VideoOutput{}), decodedLumas(progressive, woven));
}

TEST(MediaReader, DecoderIsNamedWithItsLibrary) {
  HALVIT_FIXTURE_OR_SKIP(path, "av1");
  auto reader = openOk(path);
  ASSERT_TRUE(reader);
  const int video = reader->defaultStream(MediaKind::video);
  EXPECT_TRUE(reader->decoderInfo(video).name.empty());  // nothing selected yet
  ASSERT_EQ(reader->selectVideo(video, VideoOutput{}), S_OK);
  const DecoderInfo info = reader->decoderInfo(video);
  EXPECT_NE(info.name.find("dav1d"), std::string::npos) << info.name;
  EXPECT_NE(info.modulePath.find("libavcodec"), std::string::npos) << info.modulePath;
  MediaSample frame;
  ASSERT_TRUE(next(*reader, frame));
  EXPECT_EQ(frame.width, 160);
}

TEST(MediaReader, OpenFailuresAreResults) {
  std::unique_ptr<MediaReader> reader;
  EXPECT_EQ(MediaReader::open("/nonexistent/clip.mp4", reader), HRESULT_FILE_NOT_FOUND);
  EXPECT_FALSE(reader);
  HALVIT_FIXTURE_OR_SKIP(garbage, "garbage");
  EXPECT_TRUE(failed(MediaReader::open(garbage, reader)));
  EXPECT_FALSE(reader);
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");
  MediaReaderOptions options;
  options.interrupt = [] { return true; };
  EXPECT_EQ(MediaReader::open(path, reader, options), MF_E_OPERATION_CANCELLED);
}

// The library reads at most kMaxFileStreams tracks from one file: a file
// with more is refused as such, in words, not as memory that ran out.
TEST(MediaReader, MoreTracksThanTheLibraryReadsAreSaidAsSuch) {
  HALVIT_FIXTURE_OR_SKIP(most, "tracks_1000");
  HALVIT_FIXTURE_OR_SKIP(more, "tracks_1025");
  std::unique_ptr<MediaReader> reader;
  ASSERT_EQ(MediaReader::open(most, reader), S_OK);
  EXPECT_EQ(reader->streams().size(), 1000u);
  EXPECT_EQ(MediaReader::open(more, reader), MF_E_TOO_MANY_STREAMS);
  EXPECT_FALSE(reader);
  const VideoFileProbe probe = probeVideoFile(more);
  EXPECT_EQ(probe.reasonCode, "unreadable");
  EXPECT_EQ(probe.error,
            "The file has more than 1000 tracks, more than the media library (FFmpeg) reads from "
            "one file.");
}

TEST(MediaReader, WrongSelectionsAreRefused) {
  HALVIT_FIXTURE_OR_SKIP(path, "audio_only");
  auto reader = openOk(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->defaultStream(MediaKind::video), -1);
  EXPECT_EQ(reader->selectVideo(0, VideoOutput{}), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(reader->selectCompressed(7, false), MF_E_INVALIDSTREAMNUMBER);
  MediaSample sample;
  EXPECT_EQ(reader->read(sample), ReadStatus::failed);  // nothing selected
}

// An H.264 elementary stream stores no times: its units and pictures are
// counted a frame apart at the stream's own rate (30 fps in its SPS, not the
// demuxer's default of 25), from 0 again after a seek to the start.
TEST(MediaReader, RawH264IsTimedAtItsOwnRate) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_raw");
  for (const bool decoded : {false, true}) {
    SCOPED_TRACE(decoded ? "decoded" : "compressed");
    auto reader = openOk(path);
    ASSERT_TRUE(reader);
    const int video = reader->defaultStream(MediaKind::video);
    ASSERT_GE(video, 0);
    EXPECT_NEAR(reader->streams()[video].frameRate, 30.0, 0.01);
    ASSERT_EQ(decoded ? reader->selectVideo(video, VideoOutput{})
                      : reader->selectCompressed(video, true),
              S_OK);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::int64_t> times;
      MediaSample sample;
      while (next(*reader, sample)) times.push_back(sample.timeUs);
      ASSERT_EQ(times.size(), 60u) << "pass " << pass;
      for (std::size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(times[i], static_cast<std::int64_t>(i) * 1000000 / 30, 2) << i;
      ASSERT_EQ(reader->seek(0), S_OK);
    }
  }
}

// Names are local files: a relative name with a colon is not a URL, and a
// file's own references to other places (a playlist's entries) are never
// fetched over the network.
TEST(MediaReader, OpensLocalFilesOnly) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");
  const std::filesystem::path dir = std::filesystem::path(mediatest::fixtureFolder()) / "local";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(path, dir / "http:clip.mp4",
                             std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::unique_ptr<MediaReader> reader;
  const HRESULT named = MediaReader::open("http:clip.mp4", reader);
  std::filesystem::current_path(home);
  EXPECT_EQ(named, S_OK);
  ASSERT_TRUE(reader);
  EXPECT_GE(reader->defaultStream(MediaKind::video), 0);

  // A loopback listener the playlist points at: nothing may connect to it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/segment.ts";
  const std::filesystem::path playlist = dir / "list.m3u8";
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" << url
                          << "\n#EXT-X-ENDLIST\n";
  MediaReaderOptions options;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  options.interrupt = [deadline] { return std::chrono::steady_clock::now() > deadline; };
  std::unique_ptr<MediaReader> remote;
  const HRESULT hr = MediaReader::open(playlist.string(), remote, options);
  if (succeeded(hr)) {
    remote->selectCompressed(0, false);
    MediaSample sample;
    next(*remote, sample);
  }
  remote.reset();
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the playlist's URL was fetched";
  ::close(listener);
}

}  // namespace
}  // namespace halvit::os
