#include "os/ffmpeg/ffmpeg_media_reader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "os/ffmpeg/h264_frame_numbers.h"
#include "os/picture_geometry.h"

namespace halvit::os {
namespace {

constexpr HRESULT MF_E_BUFFERTOOSMALL = static_cast<HRESULT>(0xC00D36B1u);
constexpr AVRational kMicroseconds{1, 1000000};

HRESULT hresultFromAv(int err) {
  if (err >= 0) return S_OK;
  if (err == AVERROR(ENOENT) || err == AVERROR(ENOTDIR)) return HRESULT_FILE_NOT_FOUND;
  if (err == AVERROR(EACCES) || err == AVERROR(EPERM)) return E_ACCESSDENIED;
  if (err == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
  if (err == AVERROR_EXIT) return MF_E_OPERATION_CANCELLED;
  if (err == AVERROR_INVALIDDATA || err == AVERROR_DEMUXER_NOT_FOUND) {
    return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  }
  if (err == AVERROR_DECODER_NOT_FOUND) return MF_E_TOPO_CODEC_NOT_FOUND;
  return E_FAIL;
}

// How the file asks for its picture to be shown, read from the whole display
// matrix as FFmpeg's own tools apply it: the turn, and whether the turned
// picture is then mirrored left to right. A matrix that mirrors (its
// determinant below zero) reads as a turn of 180 degrees to the angle alone:
// its flips come from the signs FFmpeg tests (a horizontal mirror is 180
// degrees with the first column reversed, a vertical flip 0 degrees with the
// second, a transpose 90 or 270 degrees with the first column's second
// entry of the unexpected sign). Each of the eight is written as a clockwise
// turn then a mirror: a vertical flip is a half turn mirrored, a transpose a
// quarter turn mirrored.
void orientationOf(const AVStream* st, int* rotation, bool* mirrored) {
  *rotation = 0;
  *mirrored = false;
  const auto* m = reinterpret_cast<const int32_t*>(
      av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!m) return;
  const double ccw = av_display_rotation_get(m);
  if (std::isnan(ccw)) return;
  // The matrix turns counter-clockwise; files and users speak clockwise.
  double theta = -std::round(ccw);
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  if (std::fabs(theta - 90) < 1.0) {
    *rotation = 90;
    *mirrored = m[3] > 0;
  } else if (std::fabs(theta - 180) < 1.0) {
    const bool hflip = m[0] < 0;
    const bool vflip = m[4] < 0;
    *rotation = vflip ? 180 : 0;
    *mirrored = hflip != vflip;
  } else if (std::fabs(theta - 270) < 1.0) {
    *rotation = 270;
    *mirrored = m[3] < 0;
  } else if (std::fabs(theta) < 1.0 || std::fabs(theta - 360) < 1.0) {
    *rotation = m[4] < 0 ? 180 : 0;
    *mirrored = m[4] < 0;
  } else {
    // An angle between quarter turns: the nearest quarter turn.
    long degrees = std::lround(theta / 90.0) * 90 % 360;
    if (degrees < 0) degrees += 360;
    *rotation = static_cast<int>(degrees);
  }
}

// a - b, held at the ends of the type.
std::int64_t saturatingDifference(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) return b < 0 ? INT64_MAX : INT64_MIN;
  return d;
}

std::int64_t toMicroseconds(std::int64_t ts, AVRational base) {
  return ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, base, kMicroseconds);
}

// Where a Matroska track ends on the file's clock, from the DURATION tag its
// muxer writes; AV_NOPTS_VALUE without one, or with one that is no time.
std::int64_t matroskaTrackEndUs(const AVFormatContext* format, const AVStream* st) {
  if (!format->iformat || !std::strstr(format->iformat->name, "matroska")) return AV_NOPTS_VALUE;
  const AVDictionaryEntry* tag = av_dict_get(st->metadata, "DURATION", nullptr, 0);
  std::int64_t us = 0;
  if (!tag || av_parse_time(&us, tag->value, 1) < 0 || us <= 0) return AV_NOPTS_VALUE;
  return us;
}

// Where a track's last sample ends on the file's clock; AV_NOPTS_VALUE when
// the file does not say. A length counts only beside the track's own start:
// the demuxer gives a track that has neither the whole file's length.
std::int64_t trackEndUs(const AVFormatContext* format, const AVStream* st) {
  if (st->start_time != AV_NOPTS_VALUE && st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    std::int64_t end = 0;
    if (!__builtin_add_overflow(toMicroseconds(st->start_time, st->time_base),
                                toMicroseconds(st->duration, st->time_base), &end))
      return end;
  }
  return matroskaTrackEndUs(format, st);
}

// One element of a Matroska file: its id (length marker kept) and where its
// body lies.
struct EbmlElement {
  std::uint64_t id = 0;
  std::uint64_t body = 0;
  std::uint64_t end = 0;     // the body's end, cut to the parent's
  std::uint64_t declaredEnd = 0;  // the body's end as its size says, uncut
  bool unknownSize = false;  // the size says "to the parent's end"
};

// The element whose header starts `header` (`available` bytes of it, from
// offset `at`), which must end by `limit`; false when none can be read.
bool parseEbmlElement(const std::uint8_t* header, std::size_t available, std::uint64_t at,
                      std::uint64_t limit, EbmlElement& out) {
  if (at >= limit) return false;
  available = static_cast<std::size_t>(std::min<std::uint64_t>(available, limit - at));
  std::size_t pos = 0;
  // A variable-length number: its length in its first byte's leading zeros.
  const auto vint = [&](int maxLength, bool keepMarker, std::uint64_t& value, bool& allOnes) {
    if (pos >= available || header[pos] == 0) return false;
    int length = 1;
    while (!(header[pos] & (0x80 >> (length - 1)))) ++length;
    if (length > maxLength || available - pos < static_cast<std::size_t>(length)) return false;
    value = keepMarker ? header[pos] : header[pos] & (0xFFu >> length);
    allOnes = value == (0xFFu >> length);
    for (int i = 1; i < length; ++i) {
      value = value << 8 | header[pos + i];
      allOnes = allOnes && header[pos + i] == 0xFF;
    }
    pos += static_cast<std::size_t>(length);
    return true;
  };
  std::uint64_t size = 0;
  bool ignored = false;
  if (!vint(4, true, out.id, ignored) || !vint(8, false, size, out.unknownSize)) return false;
  out.body = at + pos;
  out.end = out.unknownSize || size > limit - out.body ? limit : out.body + size;
  out.declaredEnd = out.unknownSize || size > UINT64_MAX - out.body ? limit : out.body + size;
  return true;
}

// Matroska's track entries as the file lists them, in order: each one's
// type (1 video, 2 audio, ...) and codec id ("V_MPEG4/ISO/AVC"), read from
// the file itself, since the demuxer keeps no id for a codec it does not
// know. Read only where the format puts them: the segment, its track list,
// each entry's own elements, one level at a time, never deeper. What lies
// between is stepped over by its size, at most kMaxSteps elements a level;
// the walk stops at the first cluster, at an element whose end it cannot
// know, and after kMaxTrackEntries entries. Codec ids are printable ASCII
// cut to 40 characters.
struct MatroskaTrackEntry {
  std::uint64_t type = 0;
  std::string codecId;
};
constexpr std::size_t kMaxTrackEntries = 1024;
constexpr int kMaxSteps = 4096;
constexpr std::uint64_t kMaxTrackListBytes = 1 << 20;

std::vector<MatroskaTrackEntry> matroskaTrackEntries(const std::string& path) {
  constexpr std::uint64_t kSegment = 0x18538067;
  constexpr std::uint64_t kTracks = 0x1654AE6B;
  constexpr std::uint64_t kCluster = 0x1F43B675;
  constexpr std::uint64_t kTrackEntry = 0xAE;
  constexpr std::uint64_t kTrackType = 0x83;
  constexpr std::uint64_t kCodecId = 0x86;
  // Never waits on a pipe: only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  const bool isFile = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const std::uint64_t fileSize = isFile ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The element at `at` of the file, read by its header alone.
  const auto fileElement = [&](std::uint64_t at, std::uint64_t limit, EbmlElement& out) {
    std::uint8_t header[12];
    const ssize_t got = at < fileSize ? ::pread(fd, header, sizeof header, static_cast<off_t>(at)) : -1;
    return got > 0 && parseEbmlElement(header, static_cast<std::size_t>(got), at, limit, out);
  };
  // The first child of [at, limit) with `id`, stepping over the others.
  const auto find = [&](std::uint64_t at, std::uint64_t limit, std::uint64_t id, EbmlElement& out) {
    EbmlElement e;
    for (int step = 0; step < kMaxSteps && fileElement(at, limit, e); ++step) {
      if (e.id == id) {
        out = e;
        return true;
      }
      if (e.id == kCluster || e.unknownSize) return false;
      at = e.end;
    }
    return false;
  };
  EbmlElement segment;
  EbmlElement tracks;
  std::vector<std::uint8_t> list;
  if (find(0, fileSize, kSegment, segment) && find(segment.body, segment.end, kTracks, tracks)) {
    list.resize(static_cast<std::size_t>(std::min(tracks.end - tracks.body, kMaxTrackListBytes)));
    const ssize_t got = ::pread(fd, list.data(), list.size(), static_cast<off_t>(tracks.body));
    list.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  // The track list, in memory from here: offsets count from its start.
  const auto listElement = [&](std::uint64_t at, std::uint64_t limit, EbmlElement& out) {
    return at < list.size() &&
           parseEbmlElement(list.data() + at, list.size() - static_cast<std::size_t>(at), at,
                            std::min<std::uint64_t>(limit, list.size()), out);
  };
  std::vector<MatroskaTrackEntry> entries;
  EbmlElement entry;
  for (std::uint64_t at = 0; entries.size() < kMaxTrackEntries &&
                             listElement(at, list.size(), entry) && !entry.unknownSize;
       at = entry.end) {
    if (entry.id != kTrackEntry) continue;
    MatroskaTrackEntry track;
    EbmlElement field;
    for (std::uint64_t in = entry.body; listElement(in, entry.end, field) && !field.unknownSize;
         in = field.end) {
      if (field.id == kTrackType && field.end - field.body <= 8) {
        for (std::uint64_t i = field.body; i < field.end; ++i) track.type = track.type << 8 | list[i];
      } else if (field.id == kCodecId) {
        track.codecId.clear();
        for (std::uint64_t i = field.body; i < field.end && track.codecId.size() < 40; ++i)
          if (list[i] > 0x20 && list[i] < 0x7F) track.codecId += static_cast<char>(list[i]);
      }
    }
    entries.push_back(std::move(track));
  }
  return entries;
}

// Where a Matroska file's segment ends as its header says, in bytes; 0 when
// it does not say (a segment of unknown size, written to a pipe).
std::int64_t matroskaSegmentEndBytes(const std::string& path) {
  constexpr std::uint64_t kSegment = 0x18538067;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  std::int64_t end = 0;
  EbmlElement e;
  std::uint64_t at = 0;
  // The EBML header, then the segment (at most a few elements between).
  for (int step = 0; step < 8; ++step) {
    std::uint8_t header[12];
    const ssize_t got = ::pread(fd, header, sizeof header, static_cast<off_t>(at));
    if (got <= 0 || !parseEbmlElement(header, static_cast<std::size_t>(got), at, UINT64_MAX, e))
      break;
    if (e.id == kSegment) {
      if (!e.unknownSize && e.declaredEnd <= static_cast<std::uint64_t>(INT64_MAX))
        end = static_cast<std::int64_t>(e.declaredEnd);
      break;
    }
    if (e.unknownSize) break;
    at = e.declaredEnd;
  }
  ::close(fd);
  return end;
}

// The codec id of the `nth` (from 0) track of `kind` that the demuxer made a
// stream of, from the file's entries; empty when the entries of that kind
// do not line up with the `streamsOfKind` streams (the demuxer leaves out
// entries it cannot use).
std::string matroskaCodecId(const std::vector<MatroskaTrackEntry>& entries, MediaKind kind,
                            std::size_t nth, std::size_t streamsOfKind) {
  const std::uint64_t type = kind == MediaKind::video ? 1 : kind == MediaKind::audio ? 2 : 0;
  if (type == 0) return {};
  std::vector<const MatroskaTrackEntry*> ofKind;
  for (const MatroskaTrackEntry& e : entries)
    if (e.type == type && !e.codecId.empty()) ofKind.push_back(&e);
  if (ofKind.size() != streamsOfKind || nth >= ofKind.size()) return {};
  return ofKind[nth]->codecId;
}

// A failure while reading or decoding: specific codes kept, the rest reported
// as a failed request, as a stream error flag would be.
HRESULT streamError(int err) {
  const HRESULT hr = hresultFromAv(err);
  return hr == E_FAIL || hr == MF_E_UNSUPPORTED_BYTESTREAM_TYPE ? MF_E_INVALIDREQUEST : hr;
}

// True when every plane of a decoded frame holds `width` x `height` pixels of
// its format inside the buffer that backs it, so reading it cannot overrun.
bool framePlanesFit(const AVFrame* frame) {
  const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return false;
  int rowBytes[4] = {};
  if (av_image_fill_linesizes(rowBytes, static_cast<AVPixelFormat>(frame->format), frame->width) <
      0) {
    return false;
  }
  const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format));
  for (int i = 0; i < planes; ++i) {
    const int rows = (i == 1 || i == 2) ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h)
                                        : frame->height;
    if (!frame->data[i] || frame->linesize[i] < rowBytes[i]) return false;
    const AVBufferRef* buf = av_frame_get_plane_buffer(const_cast<AVFrame*>(frame), i);
    if (!buf || frame->data[i] < buf->data) return false;
    const std::size_t need =
        static_cast<std::size_t>(frame->linesize[i]) * (rows - 1) + rowBytes[i];
    const std::size_t offset = static_cast<std::size_t>(frame->data[i] - buf->data);
    if (offset > buf->size || buf->size - offset < need) return false;
  }
  return true;
}

// An enum field's stored value as a plain number. A demuxer copies a
// file's colour codes into FFmpeg's enum fields unchecked (a WebM's primaries
// element of 69), and a value outside an enum's range must not be loaded
// through the enum's type.
template <typename Enum>
int storedCode(const Enum& field) {
  static_assert(sizeof(Enum) == sizeof(int));
  int value = 0;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

// Whether pictures hold 0-255 values (JPEG's range): as their range says,
// else as JPEG's own pixel formats do. `range` is the stored code.
bool fullRangeFormat(int range, AVPixelFormat format) {
  if (range == AVCOL_RANGE_JPEG) return true;
  if (range == AVCOL_RANGE_MPEG) return false;
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
         format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
         format == AV_PIX_FMT_YUVJ411P;
}

// The scaler's name for an H.273 matrix; BT.601 for one it does not know.
int swsMatrix(int matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
  }
}

// Tells the scaler which matrix and range the decoded picture uses, so that
// NV12 comes out in the 16-235 range with the values nv12ColourOf describes
// and BGRA with the right matrix (its default is BT.601 for every picture).
void setScalerColour(SwsContext* scaler, const AVFrame* frame, const MediaStreamInfo& info,
                     bool toRgb) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  const bool fromRgb = desc && (desc->flags & AV_PIX_FMT_FLAG_RGB);
  const int frameCode = storedCode(frame->colorspace);
  const int frameMatrix =
      frameCode != AVCOL_SPC_UNSPECIFIED && knownMatrix(frameCode) ? frameCode : info.colourMatrix;
  const PictureColour colour =
      nv12ColourOf(info.width, info.height, info.colourPrimaries, info.colourTransfer,
                   fromRgb ? AVCOL_SPC_UNSPECIFIED : frameMatrix);
  const int* table = sws_getCoefficients(swsMatrix(colour.matrix));
  const int frameRange = storedCode(frame->color_range);
  const bool fullRange = frameRange != AVCOL_RANGE_UNSPECIFIED
                            ? fullRangeFormat(frameRange, format)
                            : fullRangeFormat(AVCOL_RANGE_UNSPECIFIED, format) || info.fullRange;
  const int srcRange = fromRgb || fullRange ? 1 : 0;
  const int dstRange = toRgb ? 1 : 0;
  int* inv = nullptr;
  int* fwd = nullptr;
  int curSrc = 0, curDst = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler, &inv, &curSrc, &fwd, &curDst, &brightness, &contrast,
                               &saturation) >= 0 &&
      inv && fwd && std::memcmp(inv, table, 4 * sizeof(int)) == 0 &&
      std::memcmp(fwd, table, 4 * sizeof(int)) == 0 && curSrc == srcRange && curDst == dstRange)
    return;
  sws_setColorspaceDetails(scaler, table, srcRange, table, dstRange, 0, 1 << 16, 1 << 16);
}

template <typename Sample>
void interpolateRows(std::uint8_t* plane, int linesize, int rows, int rowBytes, int first) {
  const int count = rowBytes / static_cast<int>(sizeof(Sample));
  for (int r = first; r < rows; r += 2) {
    const int above = r > 0 ? r - 1 : r + 1;
    const int below = r + 1 < rows ? r + 1 : r - 1;
    if (above < 0 || above >= rows) continue;  // a picture one row high
    auto* out = reinterpret_cast<Sample*>(plane + static_cast<std::ptrdiff_t>(r) * linesize);
    const auto* a = reinterpret_cast<const Sample*>(plane + static_cast<std::ptrdiff_t>(above) * linesize);
    const auto* b = reinterpret_cast<const Sample*>(plane + static_cast<std::ptrdiff_t>(below) * linesize);
    for (int x = 0; x < count; ++x) out[x] = static_cast<Sample>((a[x] + b[x] + 1) >> 1);
  }
}

// Makes an interlaced picture progressive in place: the field shown first
// stays, each row of the other becomes the mean of its neighbours. Rows of
// every plane alternate fields (4:2:0 chroma is subsampled within each
// field), so the same rule holds for each. False when the format is not one
// whose samples can be averaged byte- or word-wise.
bool rebuildSecondField(AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM |
                               AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE)))
    return false;
  // Whole bytes or words per sample only: bit-packed pixels cannot be averaged so.
  const int depth = desc->comp[0].depth;
  if (depth < 8 || depth > 16) return false;
  if (depth > 8 && !(desc->flags & AV_PIX_FMT_FLAG_PLANAR)) return false;  // packed in words
  for (int c = 1; c < desc->nb_components; ++c)
    if (desc->comp[c].depth != depth) return false;
  if (av_frame_make_writable(frame) < 0) return false;
  int rowBytes[4] = {};
  if (av_image_fill_linesizes(rowBytes, format, frame->width) < 0) return false;
  const int first = frame->top_field_first ? 1 : 0;  // rows of the field rebuilt
  const int planes = av_pix_fmt_count_planes(format);
  for (int i = 0; i < planes; ++i) {
    const int rows = (i == 1 || i == 2) ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h)
                                        : frame->height;
    if (depth > 8)
      interpolateRows<std::uint16_t>(frame->data[i], frame->linesize[i], rows, rowBytes[i], first);
    else
      interpolateRows<std::uint8_t>(frame->data[i], frame->linesize[i], rows, rowBytes[i], first);
  }
  return true;
}

// Raw streams (an H.264 elementary stream) carry no times: a unit without one
// follows the one before it by that unit's duration, else by a frame at the
// stream's rate (its own timing, else the demuxer's 25 fps), as FFmpeg's own
// tools count them.
// Counted in the stream's own time base, so no rounding adds up.
struct SampleClock {
  AVRational base{1, 1000000};
  AVRational rate{25, 1};
  std::int64_t next = 0;  // in `base`

  void start(const AVStream* st) {
    base = st->time_base;
    rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
  }
  void restart(std::int64_t timeUs) { next = av_rescale_q(timeUs, kMicroseconds, base); }

  // `duration` in `base`; 0 when unknown.
  void stamp(std::int64_t ts, std::int64_t duration, MediaSample& out) {
    if (ts == AV_NOPTS_VALUE) ts = next;
    out.timeUs = av_rescale_q(ts, base, kMicroseconds);
    out.ticks = ts;
    out.tickNum = base.num;
    out.tickDen = base.den;
    out.durationUs = duration > 0 ? av_rescale_q(duration, base, kMicroseconds) : 0;
    std::int64_t step = duration > 0 ? duration : av_rescale_q(1, av_inv_q(rate), base);
    if (step < 1) step = 1;
    if (__builtin_add_overflow(ts, step, &next)) next = ts;
  }
};

void packetToSample(const AVPacket* pkt, int stream, SampleClock& clock, MediaSample& out) {
  out.stream = stream;
  out.kind = MediaSample::Kind::compressed;
  out.data.assign(pkt->data, pkt->data + pkt->size);
  const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  clock.stamp(ts, pkt->duration, out);
  out.keyframe = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  out.discard = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
  out.width = out.height = out.stride = out.uvStride = out.audioFrames = 0;
  out.storedWidth = out.storedHeight = 0;
  out.uvOffset = 0;
}

struct Selection {
  MediaSample::Kind kind = MediaSample::Kind::compressed;
  AVStream* stream = nullptr;
  AVBSFContext* bsf = nullptr;
  AVCodecContext* decoder = nullptr;
  SwsContext* scaler = nullptr;
  SwrContext* resampler = nullptr;
  VideoOutput output;
  AudioOutput audio;
  SampleClock clock;
  bool flushed = false;  // end of input handed on
  bool ended = false;    // nothing more comes out
  // Units fed to the decoder are numbered, and each picture carries its
  // unit's number out of the decoder: a picture is matched to its own unit,
  // never by time, which an edit list repeats at its junctions (the unit
  // hidden before a cut and the first one shown after it share one).
  std::int64_t fedUnits = 0;
  // Numbers of the fed units an edit list leaves out, oldest first: their
  // pictures are decoded for those after them and never handed out,
  // whatever the decoder does with the mark.
  std::deque<std::int64_t> hiddenUnits;
  MediaSample placed;  // a picture of another size, before it is placed in the frame
  int firstWidth = 0;  // the first picture's stored size
  int firstHeight = 0;
  // How far the track's units have reached (from the file's start), to
  // find where its data stops early, and what the reader failed on between
  // them.
  bool started = false;
  bool inOrder = true;       // false once a unit starts before the one before it
  std::int64_t lastUs = 0;   // where the last unit starts
  std::int64_t endUs = 0;    // the furthest any unit reached
  std::int64_t stepUs = 0;   // the last unit length the file gave
  // An H.264 track's own count of its pictures, which tells those lost
  // between two units read: how many since the last unit.
  bool countsPictures = false;
  H264FrameNumbers pictureCount;
  std::int64_t countedSinceUnit = 0;
  // A stretch the last unit skipped over data the reader failed on, counted
  // once the unit after it comes in order too: units stored out of order
  // (B-frames) skip ahead first.
  std::int64_t pendingFromUs = -1;
  std::int64_t pendingUs = 0;
  std::int64_t pendingStepUs = 0;
  std::int64_t pendingCounted = 0;  // of its units, those the count already said

  ~Selection() {
    av_bsf_free(&bsf);
    avcodec_free_context(&decoder);
    sws_freeContext(scaler);
    swr_free(&resampler);
  }
};

constexpr std::size_t kMaxHiddenUnits = 4096;

void countPictures(Selection& sel) {
  const AVCodecParameters* par = sel.stream->codecpar;
  sel.countsPictures = par->codec_id == AV_CODEC_ID_H264;
  if (sel.countsPictures && par->extradata)
    sel.pictureCount.configure(par->extradata, static_cast<std::size_t>(par->extradata_size));
}

// The number a unit is fed to the decoder under, and the one a decoded
// picture carries out of it (0 where the decoder carries none).
#if LIBAVCODEC_VERSION_MAJOR >= 60
void numberUnit(AVCodecContext*, AVPacket* pkt, std::int64_t number) {
  pkt->opaque = reinterpret_cast<void*>(static_cast<std::intptr_t>(number));
}
std::int64_t unitOf(const AVFrame* picture) {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(picture->opaque));
}
#else
void numberUnit(AVCodecContext* decoder, AVPacket*, std::int64_t number) {
  decoder->reordered_opaque = number;
}
std::int64_t unitOf(const AVFrame* picture) {
  return picture->reordered_opaque > 0 ? picture->reordered_opaque : 0;
}
#endif

// Whether a decoded picture is one an edit list leaves out: marked so by the
// decoder, or decoded from a unit the file marked.
bool hiddenPicture(Selection& sel, const AVFrame* picture) {
  if (picture->flags & AV_FRAME_FLAG_DISCARD) return true;
  const std::int64_t unit = unitOf(picture);
  const auto it = std::lower_bound(sel.hiddenUnits.begin(), sel.hiddenUnits.end(), unit);
  if (unit == 0 || it == sel.hiddenUnits.end() || *it != unit) return false;
  sel.hiddenUnits.erase(it);
  return true;
}

// What the library's log says of one open file (quietLog).
struct LogNotes {
  // The demuxer met more tracks than `max_streams` lets it make: it then
  // fails as if memory had run out.
  std::atomic<bool> streamLimitMet{false};
  std::atomic<std::int64_t> dataErrors{0};
};

class FfmpegMediaReader final : public MediaReaderBackend {
 public:
  ~FfmpegMediaReader() override {
    selected.clear();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avformat_close_input(&format);
  }

  const std::vector<MediaStreamInfo>& streams() const override { return streamInfo; }
  std::int64_t durationUs() const override;
  std::int64_t startUs() const override {
    const std::int64_t start = fileStartUs();
    return start == AV_NOPTS_VALUE ? 0 : start;
  }
  // The file's first presentation time; AV_NOPTS_VALUE when unknown.
  std::int64_t fileStartUs() const;
  HRESULT selectCompressed(int stream, bool annexB) override;
  HRESULT selectVideo(int stream, const VideoOutput& output) override;
  HRESULT selectAudio(int stream, const AudioOutput& output) override;
  void deselectAll() override;
  ReadStatus read(MediaSample& out) override;
  HRESULT lastError() const override { return error; }
  MediaDamage damage() const override { return damage_; }
  HRESULT seek(std::int64_t timeUs) override;
  DecoderInfo decoderInfo(int stream) const override;
  std::string formatName() const override {
    return format->iformat && format->iformat->name ? format->iformat->name : "";
  }
  bool canDecode(int stream) const override;

  AVFormatContext* format = nullptr;
  MediaReaderOptions options;
  std::vector<MediaStreamInfo> streamInfo;
  std::map<int, std::unique_ptr<Selection>> selected;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool demuxEnded = false;
  HRESULT error = S_OK;
  MediaDamage damage_;
  std::int64_t readEndUs = 0;  // the furthest any unit read reached, from the file's start
  std::int64_t failuresSinceUnit = 0;  // reads failed since the last unit read
  // Where the reading stood in the file (the furthest unit read, from the
  // file's start) at each failure, the latest kMaxFailuresKept: a stretch a
  // track's units skip is damage where one lies in it. Decoded units come
  // out after later ones were read, so the failures are placed by the units
  // read, not by those handed out.
  std::int64_t demuxedUs = 0;
  std::deque<std::int64_t> failureTimes;
  bool failedWithin(std::int64_t fromUs, std::int64_t toUs) const {
    return std::any_of(failureTimes.begin(), failureTimes.end(),
                       [&](std::int64_t at) { return at >= fromUs && at <= toUs; });
  }
  std::int64_t originUs = 0;   // startUs, kept
  LogNotes logNotes;           // what the library's log said of this file
  std::int64_t dataErrorsSeen = 0;
  // A format whose clock may jump or start again partway (a transport
  // stream: broadcast and recorder captures, recordings joined end to end)
  // plays on one continuous timeline, as FFmpeg's command line lays it: a
  // unit of any track that lands more than kMaxClockJumpUs from where its
  // track's next unit was due, or more than kMaxClockStepBackUs before the
  // last, moves every later unit of every track by what its time missed by.
  bool discontinuous = false;
  std::int64_t shiftUs = 0;  // what every unit's time has been moved by
  struct TrackClock {
    std::int64_t nextUs = AV_NOPTS_VALUE;  // where the track's next unit is due to be decoded
    std::int64_t lastUs = AV_NOPTS_VALUE;  // where its last unit was
  };
  std::vector<TrackClock> trackClocks;  // per stream

  static int interruptCallback(void* opaque) {
    auto* self = static_cast<FfmpegMediaReader*>(opaque);
    return self->options.interrupt && self->options.interrupt() ? 1 : 0;
  }

  HRESULT fail(HRESULT hr) {
    error = hr;
    return hr;
  }

  bool convertVideo(Selection& sel, MediaSample& out);
  bool convertAudio(Selection& sel, MediaSample& out);
  ReadStatus readNext(MediaSample& out);
  // The damage slot of `stream`: the first selected track of its kind's, else null.
  TrackDamage* damageOf(int stream);
  // Keeps the account of what reading finds missing (MediaDamage).
  void noteUnit(const MediaSample& unit);
  // Counts the pictures a unit's track says were lost before it. A gap in
  // time alone is none: a recording that wrote nothing while nothing moved,
  // a pause in the sound, and a timeline that skips on purpose all play as
  // they are; only where the reader failed on data (commitSkip) does the
  // time the units skip measure what was lost.
  void noteLostUnits(Selection& sel, const AVPacket* pkt);
  // Counts the stretch a track's last unit skipped over data the reader
  // failed on, now that it is known to be one.
  void commitSkip(int stream, Selection& sel);
  void noteFailure();
  void noteEnd();
  // Counts a decoded unit the decoder met errors in.
  void notePatched(int stream, const Selection& sel, const AVFrame* decoded);
  // The tracks that keep the continuous timeline: every picture and sound
  // track of the program that holds the picture marked to play (of the
  // whole file when it lists no programs), read whatever a reader selects,
  // so that which of them it hands out never moves where the others' units
  // land. Another program may run on a clock of its own.
  void chooseTimelineTracks();
  std::vector<bool> timelineTracks;  // per stream
  // Lays a unit just read on the continuous timeline.
  void keepContinuous(AVPacket* pkt);
  std::int64_t timelineShiftUs() const override { return shiftUs; }
  std::vector<IndexedUnit> indexedUnits(int stream) const override;
  // Takes one finished unit from a selection; false when it holds none now.
  bool drain(int index, Selection& sel, MediaSample& out, bool& failed);
  // Hands one packet to a selection; true when it was a passed-through sample.
  bool feed(Selection& sel, AVPacket* pkt, MediaSample& out, bool& failed);
};

}  // namespace

namespace {

// The library says nothing on the console; the two things the reader needs
// from what it would say are noted on the context of the file they concern
// (the LogNotes its `opaque` holds): that the stream limit was met while
// opening, and each error the demuxer names in data it reads (a block
// whose frames do not parse, which it steps over to the next cluster).
void quietLog(void* object, int level, const char* format, va_list) {
  static constexpr char kStreamLimit[] = "Number of streams exceeds max_streams";
  if (level > AV_LOG_WARNING || !object || !format) return;
  const AVClass* kind = *static_cast<const AVClass* const*>(object);
  if (kind != avformat_get_class()) return;
  auto* notes = static_cast<LogNotes*>(static_cast<AVFormatContext*>(object)->opaque);
  if (!notes) return;
  if (level <= AV_LOG_ERROR && std::strncmp(format, kStreamLimit, sizeof kStreamLimit - 1) == 0)
    notes->streamLimitMet = true;
  else if (std::strstr(format, "rror"))
    ++notes->dataErrors;
}

}  // namespace

void initFfmpegLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(&quietLog);
  });
}

HRESULT openFfmpegMediaReader(const std::string& path, MediaReaderOptions options,
                              std::unique_ptr<MediaReaderBackend>& out) {
  initFfmpegLibrary();
  out.reset();
  auto state = std::make_unique<FfmpegMediaReader>();
  state->options = std::move(options);
  state->format = avformat_alloc_context();
  if (!state->format || !state->packet || !state->frame) return E_OUTOFMEMORY;
  state->format->interrupt_callback = {&FfmpegMediaReader::interruptCallback, state.get()};
  // Local files only: the path through the file protocol, never read as a
  // URL ("http:clip.mp4" is a file name), and no other protocol for what the
  // file itself names (playlists, references).
  AVDictionary* openOptions = nullptr;
  av_dict_set(&openOptions, "protocol_whitelist", "file", 0);
  state->format->max_streams = kMaxFileStreams;
  LogNotes& notes = state->logNotes;
  state->format->opaque = &notes;
  int err = avformat_open_input(&state->format, ("file:" + path).c_str(), nullptr, &openOptions);
  av_dict_free(&openOptions);
  // The context was freed by a failed open.
  if (err < 0) return notes.streamLimitMet ? MF_E_TOO_MANY_STREAMS : hresultFromAv(err);
  err = avformat_find_stream_info(state->format, nullptr);
  if (err < 0) {
    const HRESULT hr = notes.streamLimitMet ? MF_E_TOO_MANY_STREAMS : hresultFromAv(err);
    return hr == E_FAIL ? MF_E_INVALID_FILE_FORMAT : hr;
  }
  // What the header's reading met is the open's to answer for.
  state->dataErrorsSeen = notes.dataErrors.load();
  const bool matroska = std::strstr(state->formatName().c_str(), "matroska") != nullptr;
  const std::int64_t segmentEndBytes = matroska ? matroskaSegmentEndBytes(path) : 0;
  const std::int64_t fileBytes = state->format->pb ? std::max<std::int64_t>(avio_size(state->format->pb), 0) : 0;
  if (state->format->nb_streams == 0) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  for (unsigned i = 0; i < state->format->nb_streams; ++i) {
    AVStream* st = state->format->streams[i];
    st->discard = AVDISCARD_ALL;
    const AVCodecParameters* par = st->codecpar;
    MediaStreamInfo info;
    info.index = static_cast<int>(i);
    info.kind = par->codec_type == AVMEDIA_TYPE_VIDEO   ? MediaKind::video
                : par->codec_type == AVMEDIA_TYPE_AUDIO ? MediaKind::audio
                                                        : MediaKind::other;
    // Cover art is a still picture, not a video track.
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) info.kind = MediaKind::other;
    info.isDefault = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
    // A codec the library does not know has no name of the library's: it is
    // named below by what the container says of it, or left empty.
    if (par->codec_id != AV_CODEC_ID_NONE) info.codec = avcodec_get_name(par->codec_id);
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id); desc && desc->long_name)
      info.codecLongName = desc->long_name;
    info.codecTag = par->codec_tag;
    if (par->extradata && par->extradata_size > 0) {
      info.codecPrivate.assign(par->extradata, par->extradata + par->extradata_size);
    }
    info.bitRate = par->bit_rate > 0 ? par->bit_rate : 0;
    // An MPEG-1/2 sequence header at a variable rate holds the field's
    // largest value, 0x3FFFF units of 400 bit/s, in place of a rate.
    if ((par->codec_id == AV_CODEC_ID_MPEG1VIDEO || par->codec_id == AV_CODEC_ID_MPEG2VIDEO) &&
        info.bitRate == std::int64_t{0x3FFFF} * 400)
      info.bitRate = 0;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
      info.durationUs = toMicroseconds(st->duration, st->time_base);
    } else if (st->start_time != AV_NOPTS_VALUE) {
      const std::int64_t end = matroskaTrackEndUs(state->format, st);
      const std::int64_t start = toMicroseconds(st->start_time, st->time_base);
      if (end != AV_NOPTS_VALUE && end > start) info.durationUs = end - start;
    }
    for (int e = 0, n = avformat_index_get_entries_count(st); e < n; ++e) {
      const AVIndexEntry* entry = avformat_index_get_entry(st, e);
      if (entry && entry->pos >= 0 && entry->size > 0 &&
          entry->pos <= INT64_MAX - entry->size)
        info.declaredEndBytes = std::max(info.declaredEndBytes, entry->pos + entry->size);
    }
    info.declaredEndBytes = std::max(info.declaredEndBytes, segmentEndBytes);
    info.fileBytes = fileBytes;
    if (info.kind == MediaKind::video) {
      info.width = par->width;
      info.height = par->height;
      AVRational rate = st->avg_frame_rate;
      if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
      if (rate.num > 0 && rate.den > 0) info.frameRate = av_q2d(rate);
      const AVRational base = av_guess_frame_rate(state->format, st, nullptr);
      if (base.num > 0 && base.den > 0) info.baseFrameRate = av_q2d(base);
      orientationOf(st, &info.rotation, &info.mirrored);
      const AVRational sar = av_guess_sample_aspect_ratio(state->format, st, nullptr);
      if (sar.num > 0 && sar.den > 0) {
        AVRational reduced{};
        av_reduce(&reduced.num, &reduced.den, sar.num, sar.den, 1 << 16);
        if (reduced.num > 0 && reduced.den > 0) {
          info.pixelAspectNum = reduced.num;
          info.pixelAspectDen = reduced.den;
        }
      }
      info.interlaced = par->field_order == AV_FIELD_TT || par->field_order == AV_FIELD_BB ||
                        par->field_order == AV_FIELD_TB || par->field_order == AV_FIELD_BT;
      const int primaries = storedCode(par->color_primaries);
      const int transfer = storedCode(par->color_trc);
      const int matrix = storedCode(par->color_space);
      info.colourPrimaries = knownPrimaries(primaries) ? primaries : AVCOL_PRI_UNSPECIFIED;
      info.colourTransfer = knownTransfer(transfer) ? transfer : AVCOL_TRC_UNSPECIFIED;
      info.colourMatrix = knownMatrix(matrix) ? matrix : AVCOL_SPC_UNSPECIFIED;
      info.fullRange =
          fullRangeFormat(storedCode(par->color_range), static_cast<AVPixelFormat>(par->format));
    } else if (info.kind == MediaKind::audio) {
      info.sampleRate = par->sample_rate;
      info.channels = par->ch_layout.nb_channels;
    }
    state->streamInfo.push_back(std::move(info));
  }
  // Matroska names a codec the library does not know by its id, in the
  // track entry the stream was made of.
  if (matroska) {
    std::vector<MatroskaTrackEntry> entries;
    bool entriesRead = false;
    std::map<MediaKind, std::size_t> streamsOfKind;
    for (const MediaStreamInfo& info : state->streamInfo) ++streamsOfKind[info.kind];
    std::map<MediaKind, std::size_t> seen;
    for (unsigned i = 0; i < state->format->nb_streams; ++i) {
      MediaStreamInfo& info = state->streamInfo[i];
      const std::size_t nth = seen[info.kind]++;
      const AVCodecParameters* par = state->format->streams[i]->codecpar;
      if (par->codec_id != AV_CODEC_ID_NONE || par->codec_tag != 0) continue;
      if (!entriesRead) {
        entries = matroskaTrackEntries(path);
        entriesRead = true;
      }
      info.codec = matroskaCodecId(entries, info.kind, nth, streamsOfKind[info.kind]);
    }
  }
  const std::int64_t fileStart = state->startUs();
  state->originUs = fileStart;
  state->discontinuous =
      state->format->iformat && (state->format->iformat->flags & AVFMT_TS_DISCONT);
  state->trackClocks.resize(state->format->nb_streams);
  if (state->discontinuous) state->chooseTimelineTracks();
  for (unsigned i = 0; i < state->format->nb_streams; ++i) {
    const std::int64_t end = trackEndUs(state->format, state->format->streams[i]);
    if (end != AV_NOPTS_VALUE && end > fileStart) state->streamInfo[i].endUs = end - fileStart;
  }
  out = std::move(state);
  return S_OK;
}

namespace {

// Where the stream's last indexed sample starts, in microseconds on the
// file's clock; INT64_MIN without an index.
std::int64_t lastIndexedUs(AVStream* st) {
  std::int64_t last = INT64_MIN;
  for (int e = 0, n = avformat_index_get_entries_count(st); e < n; ++e) {
    const AVIndexEntry* entry = avformat_index_get_entry(st, e);
    if (entry && entry->timestamp != AV_NOPTS_VALUE)
      last = std::max(last, av_rescale_q(entry->timestamp, st->time_base, kMicroseconds));
  }
  return last;
}

}  // namespace

std::int64_t FfmpegMediaReader::fileStartUs() const {
  if (format->start_time != AV_NOPTS_VALUE) return format->start_time;
  // The demuxer leaves it unset for some files whose clock starts late (a
  // Matroska file 10^12 s in); the streams' own starts, or else the first
  // samples their index lists, still say it.
  std::int64_t start = AV_NOPTS_VALUE;
  std::int64_t firstIndexed = AV_NOPTS_VALUE;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* st = format->streams[i];
    if (streamInfo[i].kind == MediaKind::other) continue;
    if (st->start_time != AV_NOPTS_VALUE) {
      const std::int64_t us = toMicroseconds(st->start_time, st->time_base);
      if (start == AV_NOPTS_VALUE || us < start) start = us;
    }
    const AVIndexEntry* entry = avformat_index_get_entry(st, 0);
    if (entry && entry->timestamp != AV_NOPTS_VALUE) {
      const std::int64_t us = av_rescale_q(entry->timestamp, st->time_base, kMicroseconds);
      if (firstIndexed == AV_NOPTS_VALUE || us < firstIndexed) firstIndexed = us;
    }
  }
  return start != AV_NOPTS_VALUE ? start : firstIndexed;
}

std::int64_t FfmpegMediaReader::durationUs() const {
  const std::int64_t d = format->duration;
  if (d == AV_NOPTS_VALUE || d < 0) return 0;
  const std::int64_t start = fileStartUs();
  // Some muxers write the time the file ends where its length belongs (an
  // empty edit before a late start, a segment length counted from 0): a 3 s
  // file whose clock starts at 10^12 s then claims 10^12 s. A start beyond
  // half the claim is checked against the streams: their own lengths when
  // each gives one, else an index that ends before the claim.
  if (start == AV_NOPTS_VALUE || start <= 0 || d <= start || d - start >= start) return d;
  std::int64_t end = INT64_MIN;
  bool everyLength = true;
  std::int64_t lastIndexed = INT64_MIN;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* st = format->streams[i];
    if (streamInfo[i].kind == MediaKind::other) continue;
    lastIndexed = std::max(lastIndexed, lastIndexedUs(st));
    if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || st->start_time == AV_NOPTS_VALUE) {
      everyLength = false;
      continue;
    }
    std::int64_t streamEnd = 0;
    if (__builtin_add_overflow(toMicroseconds(st->start_time, st->time_base),
                               toMicroseconds(st->duration, st->time_base), &streamEnd)) {
      everyLength = false;
      continue;
    }
    end = std::max(end, streamEnd);
  }
  if (everyLength && end > start) return end - start;
  if (lastIndexed != INT64_MIN && lastIndexed >= start && lastIndexed <= d) return d - start;
  return d;
}

HRESULT FfmpegMediaReader::selectCompressed(int stream, bool annexB) {
  if (stream < 0 || stream >= static_cast<int>(streamInfo.size())) {
    return fail(MF_E_INVALIDSTREAMNUMBER);
  }
  AVStream* st = format->streams[stream];
  auto sel = std::make_unique<Selection>();
  sel->kind = MediaSample::Kind::compressed;
  sel->stream = st;
  sel->clock.start(st);
  countPictures(*sel);
  const char* filter = nullptr;
  if (annexB && st->codecpar->codec_id == AV_CODEC_ID_H264) filter = "h264_mp4toannexb";
  if (annexB && st->codecpar->codec_id == AV_CODEC_ID_HEVC) filter = "hevc_mp4toannexb";
  if (filter) {
    const AVBitStreamFilter* bsf = av_bsf_get_by_name(filter);
    if (!bsf || av_bsf_alloc(bsf, &sel->bsf) < 0) return fail(MF_E_TOPO_CODEC_NOT_FOUND);
    avcodec_parameters_copy(sel->bsf->par_in, st->codecpar);
    sel->bsf->time_base_in = st->time_base;
    const int err = av_bsf_init(sel->bsf);
    if (err < 0) return fail(MF_E_INVALIDMEDIATYPE);
  }
  st->discard = AVDISCARD_DEFAULT;
  selected[stream] = std::move(sel);
  return S_OK;
}

namespace {

const AVCodec* findDecoder(AVCodecID id) {
  // The built-in AV1 decoder only drives hardware; dav1d decodes in software.
  if (id == AV_CODEC_ID_AV1) {
    if (const AVCodec* dav1d = avcodec_find_decoder_by_name("libdav1d")) return dav1d;
  }
  return avcodec_find_decoder(id);
}

HRESULT openDecoder(AVStream* st, int threads, AVCodecContext*& out) {
  const AVCodec* codec = findDecoder(st->codecpar->codec_id);
  if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return E_OUTOFMEMORY;
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
    avcodec_free_context(&ctx);
    return MF_E_INVALIDMEDIATYPE;
  }
  ctx->pkt_timebase = st->time_base;
  ctx->thread_count = threads;
#if LIBAVCODEC_VERSION_MAJOR >= 60
  ctx->flags |= AV_CODEC_FLAG_COPY_OPAQUE;  // a picture carries its unit's number
#endif
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return MF_E_TOPO_CODEC_NOT_FOUND;
  }
  out = ctx;
  return S_OK;
}

}  // namespace

bool FfmpegMediaReader::canDecode(int stream) const {
  if (stream < 0 || stream >= static_cast<int>(streamInfo.size())) return false;
  AVCodecContext* ctx = nullptr;
  const HRESULT hr = openDecoder(format->streams[stream], 1, ctx);
  avcodec_free_context(&ctx);
  return succeeded(hr);
}

HRESULT FfmpegMediaReader::selectVideo(int stream, const VideoOutput& output) {
  if (stream < 0 || stream >= static_cast<int>(streamInfo.size()) ||
      streamInfo[stream].kind != MediaKind::video) {
    return fail(MF_E_INVALIDSTREAMNUMBER);
  }
  if (output.width < 0 || output.height < 0) return fail(E_INVALIDARG);
  AVStream* st = format->streams[stream];
  auto sel = std::make_unique<Selection>();
  sel->kind = MediaSample::Kind::video;
  sel->stream = st;
  sel->clock.start(st);
  sel->output = output;
  countPictures(*sel);
  const HRESULT hr = openDecoder(st, output.decoderThreads, sel->decoder);
  if (failed(hr)) return fail(hr);
  st->discard = AVDISCARD_DEFAULT;
  selected[stream] = std::move(sel);
  return S_OK;
}

HRESULT FfmpegMediaReader::selectAudio(int stream, const AudioOutput& output) {
  if (stream < 0 || stream >= static_cast<int>(streamInfo.size()) ||
      streamInfo[stream].kind != MediaKind::audio) {
    return fail(MF_E_INVALIDSTREAMNUMBER);
  }
  if (output.channels < 1 || output.channels > 2 || output.sampleRate < 8000 ||
      output.sampleRate > 192000) {
    return fail(MF_E_INVALIDMEDIATYPE);
  }
  AVStream* st = format->streams[stream];
  auto sel = std::make_unique<Selection>();
  sel->kind = MediaSample::Kind::audio;
  sel->stream = st;
  sel->clock.start(st);
  sel->audio = output;
  HRESULT hr = openDecoder(st, 1, sel->decoder);
  if (failed(hr)) return fail(hr);
  AVChannelLayout outLayout{};
  av_channel_layout_default(&outLayout, output.channels);
  AVChannelLayout inLayout{};
  if (av_channel_layout_check(&sel->decoder->ch_layout)) {
    av_channel_layout_copy(&inLayout, &sel->decoder->ch_layout);
  } else {
    av_channel_layout_default(&inLayout, std::max(1, sel->decoder->ch_layout.nb_channels));
  }
  int err = swr_alloc_set_opts2(&sel->resampler, &outLayout, AV_SAMPLE_FMT_S16,
                                output.sampleRate, &inLayout, sel->decoder->sample_fmt,
                                sel->decoder->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (err >= 0) {
    // The resampler's own mix divides every channel by the sum of its
    // weights, which puts a 5.1 file's centre some 8 dB below the same sound
    // in a stereo file; the -3 dB weights are kept as they are instead, and
    // the mix is made in floating point so that only the final conversion
    // clips.
    err = av_opt_set_double(sel->resampler, "center_mix_level", M_SQRT1_2, 0);
    if (err >= 0) err = av_opt_set_double(sel->resampler, "surround_mix_level", M_SQRT1_2, 0);
    if (err >= 0) err = av_opt_set_double(sel->resampler, "rematrix_maxval", 1000.0, 0);
    if (err >= 0)
      err = av_opt_set_sample_fmt(sel->resampler, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
  }
  if (err < 0 || sel->decoder->sample_rate <= 0 || swr_init(sel->resampler) < 0) {
    return fail(MF_E_INVALIDMEDIATYPE);
  }
  st->discard = AVDISCARD_DEFAULT;
  selected[stream] = std::move(sel);
  return S_OK;
}

void FfmpegMediaReader::deselectAll() {
  selected.clear();
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (!discontinuous || !timelineTracks[i]) format->streams[i]->discard = AVDISCARD_ALL;
}

bool FfmpegMediaReader::convertVideo(Selection& sel, MediaSample& out) {
  AVFrame* f = frame;
  if (f->width <= 0 || f->height <= 0 || !framePlanesFit(f)) {
    fail(MF_E_BUFFERTOOSMALL);
    return false;
  }
  // Before the scaler, which would blend the two fields' rows together.
  if (sel.output.progressive && f->interlaced_frame) rebuildSecondField(f);
  const MediaStreamInfo& info = streamInfo[static_cast<std::size_t>(sel.stream->index)];
  int w = sel.output.width > 0 ? sel.output.width : f->width;
  int h = sel.output.height > 0 ? sel.output.height : f->height;
  const bool nv12 = sel.output.format == PixelFormat::nv12;
  if (nv12) {
    w = nv12Side(w);
    h = nv12Side(h);
  }
  // The output's size is the first picture's; a picture of another size
  // keeps its own shape in it, with black around it.
  PictureInFrame place{w, h, 0, 0};
  if (sel.firstWidth == 0) {
    sel.firstWidth = f->width;
    sel.firstHeight = f->height;
  }
  const bool resized = sel.output.width > 0 && sel.output.height > 0 &&
                       (f->width != sel.firstWidth || f->height != sel.firstHeight);
  if (resized) {
    const AVRational sar = f->sample_aspect_ratio.num > 0 && f->sample_aspect_ratio.den > 0
                               ? f->sample_aspect_ratio
                               : AVRational{info.pixelAspectNum, info.pixelAspectDen};
    place = placeInFrame(f->width, f->height, sar.num, sar.den, w, h);
  }
  const AVPixelFormat target = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
  sel.scaler = sws_getCachedContext(sel.scaler, f->width, f->height,
                                    static_cast<AVPixelFormat>(f->format), place.width,
                                    place.height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sel.scaler) {
    fail(MF_E_INVALIDMEDIATYPE);
    return false;
  }
  setScalerColour(sel.scaler, f, info, !nv12);
  // Laid out for the scaler, which writes rows in whole blocks past their
  // last pixel: a picture placed inside a frame is scaled apart and copied
  // in, so those blocks never land on the black around it.
  const auto layOut = [nv12](int width, int height, MediaSample& into, std::uint8_t** dst,
                             int* dstStride) {
    into.width = width;
    into.height = height;
    if (nv12) {
      const Nv12Layout layout = scaledNv12(width, height);
      into.stride = layout.stride;
      into.uvStride = layout.uvStride;
      into.uvOffset = layout.uvOffset;
      into.data.resize(layout.bytes);
      dst[1] = into.data.data() + into.uvOffset;
      dstStride[1] = into.uvStride;
    } else {
      const BgraLayout layout = scaledBgra(width, height);
      into.stride = layout.stride;
      into.uvStride = 0;
      into.uvOffset = 0;
      into.data.resize(layout.bytes);
    }
    dst[0] = into.data.data();
    dstStride[0] = into.stride;
  };
  uint8_t* dst[4] = {};
  int dstStride[4] = {};
  MediaSample& scaled = resized ? sel.placed : out;
  layOut(place.width, place.height, scaled, dst, dstStride);
  sws_scale(sel.scaler, f->data, f->linesize, 0, f->height, dst, dstStride);
  if (resized) {
    uint8_t* frameDst[4] = {};
    int frameStride[4] = {};
    layOut(w, h, out, frameDst, frameStride);
    if (nv12) {
      std::memset(out.data.data(), 16, out.uvOffset);
      std::memset(out.data.data() + out.uvOffset, 128, out.data.size() - out.uvOffset);
      for (int r = 0; r < place.height; ++r)
        std::memcpy(out.data.data() + static_cast<std::size_t>(place.top + r) * out.stride + place.left,
                    scaled.data.data() + static_cast<std::size_t>(r) * scaled.stride, place.width);
      for (int r = 0; r < place.height / 2; ++r)
        std::memcpy(out.data.data() + out.uvOffset +
                        static_cast<std::size_t>(place.top / 2 + r) * out.uvStride + place.left,
                    scaled.data.data() + scaled.uvOffset + static_cast<std::size_t>(r) * scaled.uvStride,
                    place.width);
    } else {
      std::memset(out.data.data(), 0, out.data.size());
      for (int r = 0; r < place.height; ++r)
        std::memcpy(out.data.data() + static_cast<std::size_t>(place.top + r) * out.stride +
                        static_cast<std::size_t>(place.left) * 4,
                    scaled.data.data() + static_cast<std::size_t>(r) * scaled.stride,
                    static_cast<std::size_t>(place.width) * 4);
    }
  }
  if (!nv12) {
    // Decoded video is opaque whatever the converter leaves in the fourth byte.
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = out.data.data() + static_cast<std::size_t>(y) * out.stride;
      for (int x = 0; x < w; ++x) row[x * 4 + 3] = 0xFF;
    }
  }
  out.storedWidth = f->width;
  out.storedHeight = f->height;
  sel.clock.stamp(f->best_effort_timestamp, f->pkt_duration, out);
  out.keyframe = f->key_frame != 0;
  out.discard = false;
  out.audioFrames = 0;
  return true;
}

bool FfmpegMediaReader::convertAudio(Selection& sel, MediaSample& out) {
  AVFrame* f = frame;
  const int capacity = swr_get_out_samples(sel.resampler, f->nb_samples);
  if (capacity < 0) {
    fail(MF_E_INVALIDMEDIATYPE);
    return false;
  }
  const int channels = sel.audio.channels;
  const int rate = sel.audio.sampleRate;
  out.data.resize(static_cast<std::size_t>(capacity) * channels * 2);
  uint8_t* dst = out.data.data();
  const int frames = swr_convert(sel.resampler, &dst, capacity,
                                 const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (frames < 0) {
    fail(MF_E_INVALIDMEDIATYPE);
    return false;
  }
  out.data.resize(static_cast<std::size_t>(frames) * channels * 2);
  out.audioFrames = frames;
  sel.clock.stamp(f->best_effort_timestamp,
                  av_rescale_q(frames, AVRational{1, rate}, sel.stream->time_base), out);
  out.durationUs = static_cast<std::int64_t>(frames) * 1000000 / rate;
  out.keyframe = false;
  out.discard = false;
  out.width = out.height = out.stride = out.uvStride = 0;
  out.storedWidth = out.storedHeight = 0;
  out.uvOffset = 0;
  return true;
}

bool FfmpegMediaReader::drain(int index, Selection& sel, MediaSample& out, bool& failed) {
  if (sel.ended) return false;
  const bool compressed = sel.kind == MediaSample::Kind::compressed;
  if (compressed && !sel.bsf) return false;  // passed through as read
  for (;;) {
    const int err = compressed ? av_bsf_receive_packet(sel.bsf, packet)
                               : avcodec_receive_frame(sel.decoder, frame);
    if (err == AVERROR(EAGAIN)) return false;
    if (err == AVERROR_EOF) {
      sel.ended = true;
      return false;
    }
    if (err < 0) {
      failed = true;
      fail(streamError(err));
      return false;
    }
    if (compressed) {
      packetToSample(packet, index, sel.clock, out);
      av_packet_unref(packet);
      return true;
    }
    if (sel.kind == MediaSample::Kind::video && hiddenPicture(sel, frame)) {
      av_frame_unref(frame);
      continue;
    }
    if (frame->decode_error_flags != 0) notePatched(index, sel, frame);
    out.stream = index;
    out.kind = sel.kind;
    const bool ok = sel.kind == MediaSample::Kind::video ? convertVideo(sel, out)
                                                         : convertAudio(sel, out);
    av_frame_unref(frame);
    if (!ok) failed = true;
    return ok;
  }
}

bool FfmpegMediaReader::feed(Selection& sel, AVPacket* pkt, MediaSample& out, bool& failed) {
  int err = 0;
  if (sel.kind == MediaSample::Kind::compressed) {
    if (!sel.bsf) {
      if (!pkt) {
        sel.ended = true;
        return false;
      }
      packetToSample(pkt, pkt->stream_index, sel.clock, out);
      return true;
    }
    err = av_bsf_send_packet(sel.bsf, pkt);
  } else {
    if (pkt && sel.kind == MediaSample::Kind::video) {
      numberUnit(sel.decoder, pkt, ++sel.fedUnits);
      if (pkt->flags & AV_PKT_FLAG_DISCARD) {
        // Bounded: a decoder that drops such pictures itself never hands
        // their numbers back.
        if (sel.hiddenUnits.size() >= kMaxHiddenUnits) sel.hiddenUnits.pop_front();
        sel.hiddenUnits.push_back(sel.fedUnits);
      }
    }
    err = avcodec_send_packet(sel.decoder, pkt);
  }
  if (err < 0 && err != AVERROR_EOF) {
    failed = true;
    fail(streamError(err));
  }
  return false;
}

ReadStatus FfmpegMediaReader::readNext(MediaSample& out) {
  if (selected.empty()) {
    fail(MF_E_INVALIDREQUEST);
    return ReadStatus::failed;
  }
  bool failedNow = false;
  for (;;) {
    for (auto& [index, sel] : selected) {
      if (drain(index, *sel, out, failedNow)) return ReadStatus::sample;
      if (failedNow) return ReadStatus::failed;
    }
    if (demuxEnded) {
      bool handedOn = false;
      for (auto& [index, sel] : selected) {
        if (sel->flushed) continue;
        sel->flushed = true;
        handedOn = true;
        feed(*sel, nullptr, out, failedNow);
        if (failedNow) return ReadStatus::failed;
      }
      if (handedOn) continue;
      for (auto& [index, sel] : selected) {
        if (!sel->ended) return ReadStatus::noSample;  // unreachable: drained above
      }
      return ReadStatus::endOfStream;
    }
    const int err = av_read_frame(format, packet);
    // Data the demuxer named an error in and stepped over could not be read.
    for (const std::int64_t errors = logNotes.dataErrors.load(); dataErrorsSeen < errors;
         ++dataErrorsSeen)
      noteFailure();
    if (err == AVERROR_EOF) {
      demuxEnded = true;
      continue;
    }
    if (err < 0) {
      fail(streamError(err));
      return ReadStatus::failed;
    }
    if (discontinuous) keepContinuous(packet);
    auto it = selected.find(packet->stream_index);
    if (it != selected.end()) {
      const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      const AVRational base = it->second->stream->time_base;
      if (ts != AV_NOPTS_VALUE)
        demuxedUs = std::max(demuxedUs, saturatingDifference(toMicroseconds(ts, base), originUs));
    }
    if (it == selected.end()) {
      av_packet_unref(packet);
      continue;
    }
    Selection& sel = *it->second;
    noteLostUnits(sel, packet);
    const bool passed = feed(sel, packet, out, failedNow);
    av_packet_unref(packet);
    if (passed) return ReadStatus::sample;
    if (failedNow) return ReadStatus::failed;
    if (drain(it->first, sel, out, failedNow)) return ReadStatus::sample;
    if (failedNow) return ReadStatus::failed;
    return ReadStatus::noSample;
  }
}

ReadStatus FfmpegMediaReader::read(MediaSample& out) {
  const ReadStatus status = readNext(out);
  if (status == ReadStatus::sample) noteUnit(out);
  if (status == ReadStatus::failed && error == MF_E_INVALIDREQUEST) noteFailure();
  if (status == ReadStatus::endOfStream) noteEnd();
  return status;
}

TrackDamage* FfmpegMediaReader::damageOf(int stream) {
  const MediaKind kind = streamInfo[static_cast<std::size_t>(stream)].kind;
  if (kind != MediaKind::video && kind != MediaKind::audio) return nullptr;
  for (const auto& [index, sel] : selected) {
    if (streamInfo[static_cast<std::size_t>(index)].kind != kind) continue;
    if (index != stream) return nullptr;
    return kind == MediaKind::video ? &damage_.video : &damage_.audio;
  }
  return nullptr;
}

void FfmpegMediaReader::noteUnit(const MediaSample& unit) {
  auto it = selected.find(unit.stream);
  if (it == selected.end() || unit.discard) return;
  Selection& sel = *it->second;
  if (TrackDamage* track = damageOf(unit.stream)) track->read = true;
  const std::int64_t at = std::max<std::int64_t>(0, saturatingDifference(unit.timeUs, originUs));
  const std::int64_t length = std::max<std::int64_t>(0, unit.durationUs);
  if (sel.started && sel.inOrder) {
    if (at < sel.lastUs) {
      // Stored out of order (B-frames): no stretch can be told from the times.
      sel.inOrder = false;
      sel.pendingFromUs = -1;
    } else {
      commitSkip(unit.stream, sel);
      // Read ahead of it (another track's units, a decoder's delay) up to a
      // second: the failure may be placed that far before the stretch.
      constexpr std::int64_t kFailureLeadUs = 1000000;
      if (sel.stepUs > 0 && at - sel.endUs > std::max<std::int64_t>(sel.stepUs / 2, 1000) &&
          failedWithin(sel.endUs - kFailureLeadUs, at)) {
        sel.pendingFromUs = sel.endUs;
        sel.pendingUs = at - sel.endUs;
        sel.pendingStepUs = sel.stepUs;
        sel.pendingCounted = sel.countedSinceUnit;
      }
    }
  }
  sel.countedSinceUnit = 0;
  sel.started = true;
  sel.lastUs = at;
  if (length > 0) sel.stepUs = length;
  if (at <= INT64_MAX - length) sel.endUs = std::max(sel.endUs, at + length);
  readEndUs = std::max(readEndUs, sel.endUs);
  failuresSinceUnit = 0;
}

void FfmpegMediaReader::noteLostUnits(Selection& sel, const AVPacket* pkt) {
  // Hidden units are counted too: they are the pictures the count runs over.
  if (!sel.countsPictures) return;
  const std::int64_t lost =
      sel.pictureCount.missingBefore(pkt->data, static_cast<std::size_t>(pkt->size));
  TrackDamage* track = lost > 0 ? damageOf(sel.stream->index) : nullptr;
  if (!track) return;
  const MediaStreamInfo& info = streamInfo[static_cast<std::size_t>(sel.stream->index)];
  const AVRational base = sel.stream->time_base;
  std::int64_t frameUs = pkt->duration > 0 ? toMicroseconds(pkt->duration, base) : 0;
  if (frameUs <= 0 && info.frameRate > 0) frameUs = static_cast<std::int64_t>(1e6 / info.frameRate);
  const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  const std::int64_t at =
      ts == AV_NOPTS_VALUE ? readEndUs : saturatingDifference(toMicroseconds(ts, base), originUs);
  const std::int64_t lostUs =
      lost <= INT64_MAX / std::max<std::int64_t>(frameUs, 1) ? lost * frameUs : INT64_MAX;
  sel.countedSinceUnit = saturatingDifference(sel.countedSinceUnit, -lost);
  track->skippedUnits = saturatingDifference(track->skippedUnits, -lost);
  track->skippedUs = saturatingDifference(track->skippedUs, -lostUs);
  if (track->firstSkipUs < 0)
    track->firstSkipUs = std::max<std::int64_t>(0, saturatingDifference(at, lostUs));
}

void FfmpegMediaReader::commitSkip(int stream, Selection& sel) {
  const std::int64_t from = sel.pendingFromUs;
  if (from < 0) return;
  sel.pendingFromUs = -1;
  TrackDamage* track = damageOf(stream);
  const std::int64_t units = std::max<std::int64_t>(
      1, (sel.pendingUs + sel.pendingStepUs / 2) / sel.pendingStepUs) - sel.pendingCounted;
  if (!track || units <= 0) return;
  track->skippedUnits = saturatingDifference(track->skippedUnits, -units);
  track->skippedUs = saturatingDifference(
      track->skippedUs, -(sel.pendingCounted > 0 ? units * sel.pendingStepUs : sel.pendingUs));
  if (track->firstSkipUs < 0) track->firstSkipUs = from;
}

void FfmpegMediaReader::chooseTimelineTracks() {
  const unsigned streams = format->nb_streams;
  timelineTracks.assign(streams, false);
  int picture = -1;
  for (unsigned i = 0; i < streams; ++i) {
    if (streamInfo[i].kind != MediaKind::video) continue;
    if (picture < 0) picture = static_cast<int>(i);
    if (streamInfo[i].isDefault) {
      picture = static_cast<int>(i);
      break;
    }
  }
  bool inProgram = false;
  for (unsigned p = 0; picture >= 0 && p < format->nb_programs; ++p) {
    const AVProgram* program = format->programs[p];
    const unsigned* const first = program->stream_index;
    const unsigned* const last = first + program->nb_stream_indexes;
    if (std::find(first, last, static_cast<unsigned>(picture)) == last) continue;
    inProgram = true;
    for (const unsigned* i = first; i != last; ++i)
      if (*i < streams) timelineTracks[*i] = true;
  }
  for (unsigned i = 0; i < streams; ++i) {
    if (!inProgram) timelineTracks[i] = true;
    timelineTracks[i] = timelineTracks[i] && streamInfo[i].kind != MediaKind::other;
    if (timelineTracks[i]) format->streams[i]->discard = AVDISCARD_DEFAULT;
  }
}

void FfmpegMediaReader::keepContinuous(AVPacket* pkt) {
  constexpr std::int64_t kMaxClockJumpUs = 10000000;
  constexpr std::int64_t kMaxClockStepBackUs = 100000;
  const auto index = static_cast<std::size_t>(pkt->stream_index);
  if (index >= trackClocks.size()) return;
  const AVStream* st = format->streams[index];
  // Moves the unit's times by `us`; false, leaving them, where a time would
  // leave the type's range.
  const auto move = [&](std::int64_t us) {
    const std::int64_t ticks = av_rescale_q(us, kMicroseconds, st->time_base);
    std::int64_t pts = pkt->pts;
    std::int64_t dts = pkt->dts;
    if ((pts != AV_NOPTS_VALUE && __builtin_add_overflow(pts, ticks, &pts)) ||
        (dts != AV_NOPTS_VALUE && __builtin_add_overflow(dts, ticks, &dts)))
      return false;
    pkt->pts = pts;
    pkt->dts = dts;
    return true;
  };
  if (shiftUs != 0 && !move(shiftUs)) return;
  if (!timelineTracks[index]) return;
  const MediaStreamInfo& info = streamInfo[index];
  const std::int64_t decodeTs = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  if (decodeTs == AV_NOPTS_VALUE) return;
  std::int64_t atUs = av_rescale_q(decodeTs, st->time_base, kMicroseconds);
  TrackClock& clock = trackClocks[index];
  if (clock.nextUs != AV_NOPTS_VALUE) {
    const std::int64_t missedUs = saturatingDifference(atUs, clock.nextUs);
    const bool jumped = missedUs > kMaxClockJumpUs || missedUs < -kMaxClockJumpUs ||
                        saturatingDifference(clock.lastUs, atUs) > kMaxClockStepBackUs;
    std::int64_t shifted = 0;
    if (jumped && missedUs != INT64_MIN && !__builtin_sub_overflow(shiftUs, missedUs, &shifted) &&
        move(-missedUs)) {
      shiftUs = shifted;
      atUs = clock.nextUs;
    }
  }
  // Where the next unit is due: this one's length, else a frame or a sound
  // frame of the track.
  std::int64_t lengthUs = pkt->duration > 0 ? toMicroseconds(pkt->duration, st->time_base) : 0;
  if (lengthUs <= 0 && info.kind == MediaKind::video && info.frameRate > 0)
    lengthUs = static_cast<std::int64_t>(1e6 / info.frameRate);
  if (lengthUs <= 0 && info.kind == MediaKind::audio && st->codecpar->frame_size > 0 &&
      st->codecpar->sample_rate > 0)
    lengthUs = std::int64_t{st->codecpar->frame_size} * 1000000 / st->codecpar->sample_rate;
  clock.nextUs = saturatingDifference(atUs, -std::max<std::int64_t>(lengthUs, 0));
  clock.lastUs = atUs;
}

void FfmpegMediaReader::notePatched(int stream, const Selection& sel, const AVFrame* decoded) {
  TrackDamage* track = damageOf(stream);
  if (!track) return;
  if (track->patchedUnits++ == 0) {
    const std::int64_t ts = decoded->best_effort_timestamp != AV_NOPTS_VALUE
                                ? decoded->best_effort_timestamp
                                : decoded->pts;
    track->firstPatchedUs =
        ts == AV_NOPTS_VALUE
            ? readEndUs
            : std::max<std::int64_t>(
                  0, saturatingDifference(toMicroseconds(ts, sel.stream->time_base), originUs));
  }
}

void FfmpegMediaReader::noteFailure() {
  // Decoded units lag those read by the decoder's delay: where the reading
  // stood is the furthest of the two.
  if (damage_.failedReads++ == 0) damage_.firstFailureUs = std::max(readEndUs, demuxedUs);
  ++failuresSinceUnit;
  constexpr std::size_t kMaxFailuresKept = 256;
  if (failureTimes.size() == kMaxFailuresKept) failureTimes.pop_front();
  failureTimes.push_back(demuxedUs);
}

void FfmpegMediaReader::noteEnd() {
  for (auto& [index, sel] : selected) {
    if (sel->inOrder) commitSkip(index, *sel);
    TrackDamage* track = damageOf(index);
    if (!track || !sel->started) continue;
    const MediaStreamInfo& info = streamInfo[static_cast<std::size_t>(index)];
    // The end the file gives the track: its own, else the file's where the
    // file's bytes are cut (a cut Matroska file keeps only its segment's).
    const bool cut = info.declaredEndBytes > info.fileBytes && info.fileBytes > 0;
    // A clock that jumped measures nothing the continuous timeline can be
    // held against.
    std::int64_t declared = shiftUs == 0 ? info.endUs : 0;
    if (declared <= 0 && cut) declared = durationUs();
    std::int64_t step = sel->stepUs;
    if (step <= 0 && info.kind == MediaKind::video && info.frameRate > 0)
      step = static_cast<std::int64_t>(1e6 / info.frameRate);
    // A last picture whose length the file does not give ends a unit early.
    const std::int64_t end = sel->endUs > sel->lastUs ? sel->endUs : sel->endUs + step;
    // Where the bytes say the file was cut, any unit missing is; else a
    // length may be rounded by a little more than a unit.
    const std::int64_t slack = cut ? step / 2 : std::max<std::int64_t>(2 * step, 100000);
    if (declared <= 0 || declared - end <= slack) continue;
    track->stoppedUs = end;
    track->declaredEndUs = declared;
    track->missingUnits = step > 0 ? (declared - end + step / 2) / step : 0;
  }
  // Reads that failed where the data stopped (a unit cut in two) are part
  // of what is missing at the end, not damage before it.
  if ((damage_.video.stoppedUs >= 0 || damage_.audio.stoppedUs >= 0) && failuresSinceUnit > 0) {
    damage_.failedReads -= failuresSinceUnit;
    if (damage_.failedReads == 0) damage_.firstFailureUs = -1;
    failuresSinceUnit = 0;
  }
}

HRESULT FfmpegMediaReader::seek(std::int64_t timeUs) {
  std::int64_t target = timeUs;
  if (const std::int64_t start = fileStartUs(); start != AV_NOPTS_VALUE) target += start;
  int err = av_seek_frame(format, -1, target, AVSEEK_FLAG_BACKWARD);
  if (err < 0 && timeUs <= 0 && format->pb && !(format->iformat->flags & AVFMT_NOFILE)) {
    // A raw stream has no index to seek in; its start is its first byte.
    err = avio_seek(format->pb, 0, SEEK_SET) < 0 ? err : avformat_flush(format);
  }
  if (err < 0) return fail(hresultFromAv(err));
  demuxEnded = false;
  shiftUs = 0;
  for (TrackClock& clock : trackClocks) clock = {};
  damage_ = {};
  readEndUs = 0;
  failuresSinceUnit = 0;
  demuxedUs = 0;
  failureTimes.clear();
  for (auto& [index, sel] : selected) {
    if (sel->bsf) av_bsf_flush(sel->bsf);
    if (sel->decoder) avcodec_flush_buffers(sel->decoder);
    sel->flushed = false;
    sel->ended = false;
    sel->clock.restart(timeUs > 0 ? timeUs : 0);
    sel->hiddenUnits.clear();
    sel->pictureCount.restart();
    sel->started = false;
    sel->inOrder = true;
    sel->lastUs = sel->endUs = sel->stepUs = 0;
    sel->countedSinceUnit = 0;
    sel->pendingFromUs = -1;
  }
  return S_OK;
}

std::vector<IndexedUnit> FfmpegMediaReader::indexedUnits(int stream) const {
  std::vector<IndexedUnit> units;
  if (stream < 0 || stream >= static_cast<int>(format->nb_streams)) return units;
  AVStream* st = format->streams[stream];
  const int count = avformat_index_get_entries_count(st);
  units.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int e = 0; e < count; ++e) {
    const AVIndexEntry* entry = avformat_index_get_entry(st, e);
    if (!entry) break;
    IndexedUnit unit;
    unit.timeUs = saturatingDifference(toMicroseconds(entry->timestamp, st->time_base), originUs);
    unit.keyframe = (entry->flags & AVINDEX_KEYFRAME) != 0;
    unit.hidden = (entry->flags & AVINDEX_DISCARD_FRAME) != 0;
    units.push_back(unit);
  }
  return units;
}

DecoderInfo FfmpegMediaReader::decoderInfo(int stream) const {
  DecoderInfo info;
  auto it = selected.find(stream);
  if (it == selected.end() || !it->second->decoder) return info;
  const AVCodec* codec = it->second->decoder->codec;
  if (!codec) return info;
  info.name = codec->long_name ? codec->long_name : codec->name;
  Dl_info where{};
  if (dladdr(codec, &where) && where.dli_fname) info.modulePath = where.dli_fname;
  return info;
}

}  // namespace halvit::os
