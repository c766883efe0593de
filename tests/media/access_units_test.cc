// The units sent to the wall, built from real files, against what the
// ffmpeg tools report for the same files: one unit per packet, the same
// keyframes and the same NAL units or frame OBUs in the same order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "encode/av1_obu.h"
#include "media/av1_passthrough_check.h"
#include "media/av1_temporal_units.h"
#include "media/h264_access_units.h"
#include "media_fixtures.h"
#include "os/media_reader.h"

namespace halvit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each fixture is read twice: by our reader and unit builders through readUnits, and by the ffmpeg
// tools through ffprobeKeyframes and ffmpegElementaryStream. The tests first compare the unit
// count and the key flags index by index, then join the units and compare them with the tool's
// stream after both went through the same filter. The build callbacks keep state between samples:
// the first call loads the codec's private data, and the calls after it rely on that. Units must
// therefore be built in reading order.
struct Unit {
  Bytes data;
  bool keyframe = false;
};

// ffprobe's packet flags of the first video stream: true for keyframes.
std::vector<bool> ffprobeKeyframes(const std::string& path) {
  std::string text;
  EXPECT_EQ(mediatest::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                   "-show_entries", "packet=flags", "-of", "csv=p=0", path},
                                  &text),
            0);
  // With p=0 each packet prints as a bare line of flags, so a leading K marks a keyframe. Blank
  // lines are skipped because each entry must stand for one packet when the counts are compared.
  std::vector<bool> keys;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) keys.push_back(line[0] == 'K');
  }
  return keys;
}

// A file that did not open reads as empty, so the failure shows up later as a mismatch with our
// units.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The video stream's elementary stream, as the ffmpeg tool writes it.
Bytes ffmpegElementaryStream(const std::string& path, const std::vector<std::string>& args,
                             const std::string& suffix) {
  const std::string out = path + suffix;
  // Stream copy keeps the coded bytes as they are in the file; a re-encode would leave nothing to
  // compare. The -y lets a file left by an earlier run be overwritten.
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-map",
                                  "0:v:0", "-c:v", "copy"};
  // ffmpeg applies output options to the next output named, so the extra arguments have to come
  // before the path.
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(out);
  EXPECT_EQ(mediatest::runProgram(all), 0);
  Bytes bytes = readAll(out);
  std::filesystem::remove(out);
  return bytes;
}

// Turns each compressed sample of the default video stream into one Unit by calling build(stream
// info, sample, unit). A failed open is recorded and gives an empty list, which the callers' first
// ASSERT then stops on.
template <typename Build>
std::vector<Unit> readUnits(const std::string& path, bool annexB, Build build) {
  std::vector<Unit> units;
  std::unique_ptr<os::MediaReader> reader;
  EXPECT_EQ(os::MediaReader::open(path, reader), os::S_OK);
  if (!reader) return units;
  const int video = reader->defaultStream(os::MediaKind::video);
  EXPECT_EQ(reader->selectCompressed(video, annexB), os::S_OK);
  os::MediaSample sample;
  for (;;) {
    const os::ReadStatus status = reader->read(sample);
    // A read may succeed without a sample; taking that for the end would cut the list short.
    if (status == os::ReadStatus::noSample) continue;
    // Errors end the loop just as the end of the file does, so a stream that breaks off early is
    // noticed as a count below ffprobe's.
    if (status != os::ReadStatus::sample) break;
    Unit unit;
    EXPECT_TRUE(build(reader->streams()[video], sample, unit));
    // The unit is kept even if build failed, so that later indexes still line up with ffprobe's
    // packets.
    units.push_back(std::move(unit));
  }
  return units;
}

// The NAL units of an Annex B stream without delimiters and filler.
std::vector<Bytes> nalUnits(const Bytes& stream) {
  std::vector<Bytes> out;
  for (const NalUnitRef& nal : splitAnnexB(stream.data(), stream.size())) {
    if (nal.type == 9 || nal.type == 12) continue;
    out.emplace_back(stream.begin() + nal.offset, stream.begin() + nal.offset + nal.size);
  }
  return out;
}

class H264Units : public ::testing::TestWithParam<const char*> {};

TEST_P(H264Units, MatchTheToolsAnnexBStream) {
  HALVIT_FIXTURE_OR_SKIP(path, GetParam());
  H264Framing framing;
  bool first = true;
  const auto units = readUnits(
      path, true, [&](const os::MediaStreamInfo& info, const os::MediaSample& s, Unit& unit) {
        // The NAL length size and the parameter sets are known only once the stream info is at
        // hand, and must be set before the first buildAccessUnit call.
        if (first) {
          const H264ParameterSets sets = parseH264SequenceHeader(info.codecPrivate);
          framing.nalLengthSize = sets.nalLengthSize;
          framing.parameterSets = sets.annexB;
          first = false;
        }
        return framing.buildAccessUnit(s.data.data(), s.data.size(), unit.data, unit.keyframe);
      });
  const std::vector<bool> keys = ffprobeKeyframes(path);
  ASSERT_FALSE(units.empty());
  // The loop below indexes keys with the unit's number, so the sizes have to match before it runs.
  ASSERT_EQ(units.size(), keys.size());
  Bytes ours;
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].keyframe, keys[i]) << "unit " << i;
    // Every keyframe can start a decoder: an SPS comes before its IDR slice.
    if (units[i].keyframe) {
      // -1 stands for not found. With an SPS at 0, a PPS at 1 and the IDR slice at 2 the check is
      // 0 < 2; if the IDR slice is missing, idr stays -1 and the second check fails.
      int sps = -1;
      int idr = -1;
      const auto nals = splitAnnexB(units[i].data.data(), units[i].data.size());
      for (std::size_t n = 0; n < nals.size(); ++n) {
        if (nals[n].type == 7 && sps < 0) sps = static_cast<int>(n);
        if (nals[n].type == 5 && idr < 0) idr = static_cast<int>(n);
      }
      EXPECT_GE(sps, 0) << "unit " << i;
      EXPECT_LT(sps, idr) << "unit " << i;
    }
    ours.insert(ours.end(), units[i].data.begin(), units[i].data.end());
  }
  const Bytes theirs = ffmpegElementaryStream(path, {"-bsf:v", "h264_mp4toannexb", "-f", "h264"},
                                              ".h264");
  // Delimiters and filler are dropped on purpose (a transport stream has them).
  EXPECT_EQ(nalUnits(ours), nalUnits(theirs));
}

INSTANTIATE_TEST_SUITE_P(Files, H264Units,
                         ::testing::Values("h264_aac", "h264_bframes", "h264_ts", "h264_noext"));

struct Obu {
  int type;
  Bytes payload;
  bool operator==(const Obu&) const = default;
};

// Keeps only type and payload, so differences in how an OBU's size is written do not count.
// Sequence headers are left out because our key units may get one in front that the file's own
// sample lacks; delimiters and padding (type 15) are not sent to the wall.
std::vector<Obu> frameObus(const Bytes& data) {
  std::vector<Av1ObuInfo> infos;
  EXPECT_TRUE(parseAv1Obus(data.data(), data.size(), infos));
  std::vector<Obu> out;
  for (const auto& o : infos) {
    if (o.type == kAv1ObuSequenceHeader || o.type == kAv1ObuTemporalDelimiter || o.type == 15) {
      continue;
    }
    out.push_back({o.type, Bytes(data.begin() + o.payloadOffset,
                                 data.begin() + o.payloadOffset + o.payloadSize)});
  }
  return out;
}

class Av1Units : public ::testing::TestWithParam<const char*> {};

TEST_P(Av1Units, MatchTheToolsObuStream) {
  HALVIT_FIXTURE_OR_SKIP(path, GetParam());
  Av1SequenceHeaderStore store;
  bool first = true;
  const auto units = readUnits(
      path, false, [&](const os::MediaStreamInfo& info, const os::MediaSample& s, Unit& unit) {
        if (first) {
          // The container's header goes into the store before any unit is built, so a first key
          // sample without its own header can still be given one.
          storeAv1ContainerHeader(store, info.codecPrivate);
          first = false;
        }
        return store.buildTemporalUnit(s.data.data(), s.data.size(), unit.data, unit.keyframe);
      });
  const std::vector<bool> keys = ffprobeKeyframes(path);
  ASSERT_FALSE(units.empty());
  ASSERT_EQ(units.size(), keys.size());
  EXPECT_TRUE(store.info.valid);
  EXPECT_EQ(store.info.maxFrameWidth, 160);
  EXPECT_EQ(store.info.maxFrameHeight, 120);
  std::vector<Obu> ours;
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].keyframe, keys[i]) << "unit " << i;
    std::vector<Av1ObuInfo> infos;
    ASSERT_TRUE(parseAv1Obus(units[i].data.data(), units[i].data.size(), infos));
    // The key check reads infos[0], so an empty list has to stop the test here.
    ASSERT_FALSE(infos.empty());
    // Key units open with the sequence header; no unit carries a delimiter.
    if (units[i].keyframe) {
      EXPECT_EQ(infos[0].type, kAv1ObuSequenceHeader) << "unit " << i;
    }
    for (const auto& o : infos) EXPECT_NE(o.type, kAv1ObuTemporalDelimiter) << "unit " << i;
    const auto frames = frameObus(units[i].data);
    ours.insert(ours.end(), frames.begin(), frames.end());
  }
  const Bytes theirs = ffmpegElementaryStream(path, {"-f", "obu"}, ".obu");
  EXPECT_EQ(ours, frameObus(theirs));
}

INSTANTIATE_TEST_SUITE_P(Files, Av1Units, ::testing::Values("av1", "av1_ivf"));

}  // namespace
}  // namespace halvit
