#pragma once
// Reading media files (FFmpeg's demuxers, decoders, scaler and resampler):
// the streams and their types, the duration, compressed samples, decoded
// NV12 or BGRA video, 16-bit audio and seeking. FFmpeg is
// reached through the media module (media_io.h), loaded by the first open.
//
// One reader serves one thread: every call on a reader comes from the thread
// that owns it. Any number of readers may be open at once. Failures come back
// as HRESULTs with the documented media-error values, so callers' texts keep
// their form; nothing here logs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/hresult.h"

namespace halvit::os {

// Documented media-error values the reader answers with.
constexpr HRESULT MF_E_INVALIDREQUEST = static_cast<HRESULT>(0xC00D36B2u);
constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = static_cast<HRESULT>(0xC00D36B3u);
constexpr HRESULT MF_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0xC00D36B4u);
constexpr HRESULT MF_E_UNSUPPORTED_BYTESTREAM_TYPE = static_cast<HRESULT>(0xC00D36C4u);
constexpr HRESULT MF_E_INVALID_FILE_FORMAT = static_cast<HRESULT>(0xC00D3E8Cu);
constexpr HRESULT MF_E_TOPO_CODEC_NOT_FOUND = static_cast<HRESULT>(0xC00D5212u);
constexpr HRESULT MF_E_OPERATION_CANCELLED = static_cast<HRESULT>(0xC00D4E85u);
constexpr HRESULT HRESULT_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);
// More tracks than the media library reads from one file (kMaxFileStreams).
constexpr HRESULT MF_E_TOO_MANY_STREAMS = static_cast<HRESULT>(0x8000000Bu);  // E_BOUNDS
constexpr int kMaxFileStreams = 1000;

enum class MediaKind { video, audio, other };

// One stream as the container describes it.
struct MediaStreamInfo {
  int index = -1;
  MediaKind kind = MediaKind::other;
  // The decoder library's short name: "h264", "av1", "aac", ...; for a
  // codec the library does not know, the container's own id for it where
  // the container gives one as text (Matroska's "V_..."), else empty.
  std::string codec;
  std::uint32_t codecTag = 0;        // the container's four-character code, lowest byte first; 0 when none
  std::string codecLongName;         // the library's descriptive name ("Theora"); empty when none
  std::vector<std::uint8_t> codecPrivate;  // decoder configuration as stored (avcC, av1C, Annex B, ...)
  std::int64_t bitRate = 0;          // bit/s; 0 when the container gives none
  std::int64_t durationUs = 0;       // 0 when unknown
  // Where the track's last sample ends, counted from the file's start
  // (`MediaReader::startUs`); 0 when the file does not say. The file's own
  // duration is that of its longest track, a subtitle that runs on included.
  std::int64_t endUs = 0;
  // Where the file says the track's data ends, in bytes from the start: the
  // end of the last sample its index lists, or of the segment that holds the
  // track (Matroska). Past the file's size when the file was cut; 0 when the
  // file says neither.
  std::int64_t declaredEndBytes = 0;
  // The file's size in bytes when the reader opened it.
  std::int64_t fileBytes = 0;
  // Video.
  int width = 0;                     // stored (unrotated) frame size
  int height = 0;
  double frameRate = 0;              // 0 when unknown
  // The rate the track's times are laid on, as FFmpeg guesses it for a copy
  // at a constant rate: a slideshow's 25 where its average is 0.3; 0 when
  // unknown.
  double baseFrameRate = 0;
  int rotation = 0;                  // clockwise degrees the file asks for: 0, 90, 180 or 270
  // The turned picture is then shown mirrored left to right (a display
  // matrix with a flip): a vertical flip is 180 degrees and a mirror, a
  // transpose 90 degrees and a mirror.
  bool mirrored = false;
  // The shape of one stored pixel, width:height (64:45 for 16:9 PAL); 1:1
  // when the file gives none.
  int pixelAspectNum = 1;
  int pixelAspectDen = 1;
  bool interlaced = false;           // the container or stream header says fields
  // The container marks it as the track of its kind to play (a default or
  // enabled track); a file may mark none, or several.
  bool isDefault = false;
  // How the stored YUV values are meant, as the stream header or container
  // says: ITU-T H.273 code points, 2 where it says nothing or gives a code
  // H.273 does not define.
  int colourPrimaries = 2;
  int colourTransfer = 2;
  int colourMatrix = 2;
  bool fullRange = false;            // 0-255 values (JPEG range) rather than 16-235
  // Audio.
  int sampleRate = 0;
  int channels = 0;
};

// What the YUV values of a stream's decoded NV12 pictures mean, as H.273
// code points: the stream's own description where it gives one; where it is
// silent the convention every player follows, BT.601 for standard
// definition (narrower than 1280 and at most 576 lines; 625-line primaries
// for 576 lines, 525-line ones otherwise) and BT.709 above. Always the
// 16-235 range, which NV12 output is converted to. RGB streams are made
// YUV with the convention's matrix.
struct PictureColour {
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  bool fullRange = false;
};

// Whether a code point is one H.273 defines for colour primaries, transfer
// characteristics or matrix coefficients; any other (reserved, or beyond
// the tables) means nothing and is never written.
inline bool knownPrimaries(int code) {
  return (code >= 1 && code <= 12 && code != 3) || code == 22;
}
inline bool knownTransfer(int code) { return code >= 1 && code <= 18 && code != 3; }
inline bool knownMatrix(int code) { return code >= 0 && code <= 14 && code != 3; }

inline PictureColour nv12ColourOf(int width, int height, int primaries, int transfer,
                                  int matrix) {
  if (!knownPrimaries(primaries)) primaries = 2;
  if (!knownTransfer(transfer)) transfer = 2;
  if (!knownMatrix(matrix)) matrix = 2;
  const bool hd = width >= 1280 || height > 576;
  const bool pal = !hd && height > 480;
  PictureColour c;
  c.matrix = matrix != 2 && matrix != 0 ? matrix : hd ? 1 : pal ? 5 : 6;
  c.primaries = primaries != 2 ? primaries : hd ? 1 : pal ? 5 : 6;
  c.transfer = transfer != 2 ? transfer : hd ? 1 : 6;
  return c;
}

inline PictureColour nv12ColourOf(const MediaStreamInfo& info) {
  return nv12ColourOf(info.width, info.height, info.colourPrimaries, info.colourTransfer,
                      info.colourMatrix);
}

enum class PixelFormat { nv12, bgra };

// What a selected video stream is decoded to. A size of 0 keeps the stored
// frame size; NV12 sides are made even as `nv12Side` says (picture_geometry.h)
// and laid out as `scaledNv12` says, BGRA as `scaledBgra` says. NV12 keeps the
// stream's YUV values (its matrix) in the 16-235 range; BGRA is made with
// the stream's matrix, or BT.601 up to 576 lines and BT.709 above where the
// stream names none.
struct VideoOutput {
  PixelFormat format = PixelFormat::nv12;
  int width = 0;
  int height = 0;
  int decoderThreads = 0;  // 0 lets the decoder choose
  // Interlaced pictures come out as whole frames: the field shown first is
  // kept and the other rebuilt from it, so no combing reaches an encoder.
  // False hands the fields on woven, as stored.
  bool progressive = true;
};

// The format decoded audio comes in unless a select asks for another.
constexpr int kReaderAudioRate = 48000;
constexpr int kReaderAudioChannels = 2;

// What a selected audio stream is decoded to: interleaved 16-bit samples at
// `sampleRate` with `channels` (1 or 2). More channels are mixed down with
// the centre and the surrounds at -3 dB and without scaling the whole mix
// down (a level that would overflow is clipped), so speech in the centre
// keeps its level against stereo sources.
struct AudioOutput {
  int sampleRate = kReaderAudioRate;
  int channels = kReaderAudioChannels;
};

// One unit handed out by `MediaReader::read`. Buffers are reused between reads.
struct MediaSample {
  enum class Kind { compressed, video, audio };
  int stream = -1;
  Kind kind = Kind::compressed;
  std::int64_t timeUs = 0;      // presentation time; the decode time when the file gives none
  std::int64_t durationUs = 0;  // 0 when unknown
  // `timeUs` as the file holds it, exactly: `ticks` of `tickNum`/`tickDen`
  // seconds (the stream's own time base), so that times can be compared
  // without the microseconds' rounding.
  std::int64_t ticks = 0;
  int tickNum = 1;
  int tickDen = 1000000;
  bool keyframe = false;        // the container's sync flag (compressed samples)
  // A compressed sample the file's timing leaves out (before an edit list's
  // start): needed to decode what follows, never shown.
  bool discard = false;
  // Compressed bytes; a video frame's pixels (BGRA rows, or the Y plane then
  // the interleaved UV plane); or interleaved 16-bit audio as bytes.
  std::vector<std::uint8_t> data;
  // Video layout: `stride` bytes per row of the first plane; NV12's UV plane
  // starts at `uvOffset` with `uvStride` bytes per row.
  int width = 0;
  int height = 0;
  // A decoded picture's own stored size, before it was scaled to the output:
  // a file may change its picture's size partway, and each size after the
  // first is then fitted into the output keeping its shape.
  int storedWidth = 0;
  int storedHeight = 0;
  int stride = 0;
  std::size_t uvOffset = 0;
  int uvStride = 0;
  int audioFrames = 0;  // samples per channel
};

enum class ReadStatus {
  sample,       // `out` holds a sample
  noSample,     // input was consumed without output yet (decoder delay); read again
  endOfStream,  // every selected stream has ended
  failed,       // see `lastError`
};

// What one selected track's reading found missing. Times count from the
// file's start (`MediaReader::startUs`).
struct TrackDamage {
  bool read = false;  // a unit of the track was read
  // Units lost between two read, as the track's own count of them says (an
  // H.264 stream numbers its reference pictures): how many, the time they
  // held at the track's pace, and where the first run of them starts (-1
  // for none). A gap in time is none: a timeline may skip on purpose.
  std::int64_t skippedUs = 0;
  std::int64_t skippedUnits = 0;
  std::int64_t firstSkipUs = -1;
  // Data that stops before the end the file gives the track (its own length,
  // or the file's where the file's bytes are cut): where it stopped, that
  // end, and the units missing; -1 and 0 when it did not stop early.
  std::int64_t stoppedUs = -1;
  std::int64_t declaredEndUs = 0;
  std::int64_t missingUnits = 0;
  // Units whose data is damaged inside (the decoder met errors in it and
  // patched over them): handed out as decoded, counted, and where the first
  // starts; -1 for none. Only a decoded track finds these.
  std::int64_t patchedUnits = 0;
  std::int64_t firstPatchedUs = -1;

  bool any() const {
    return skippedUnits > 0 || skippedUs > 0 || stoppedUs >= 0 || patchedUnits > 0;
  }
};

// What reading found damaged or missing after the file's header, since the
// reader opened or last sought: reads that failed (each drops the unit it
// was on) and, for the first selected video and audio track, the units
// they lack.
struct MediaDamage {
  std::int64_t failedReads = 0;
  std::int64_t firstFailureUs = -1;  // the end of the last unit read before the first; -1 for none
  TrackDamage video;
  TrackDamage audio;

  bool any() const { return failedReads > 0 || video.any() || audio.any(); }
};

// One unit a file's index lists, as `MediaReader::read` hands it out in
// compressed form.
struct IndexedUnit {
  std::int64_t timeUs = 0;  // from the file's start (`MediaReader::startUs`)
  bool keyframe = false;
  bool hidden = false;      // an edit list leaves it out (`MediaSample::discard`)
};

// The decoder a stream uses: its name and the library file its code lives in.
struct DecoderInfo {
  std::string name;
  std::string modulePath;
};

struct MediaReaderOptions {
  // Asked while the reader waits on the file; true abandons the wait, and
  // the pending call fails with MF_E_OPERATION_CANCELLED.
  std::function<bool()> interrupt;
};

class MediaReader {
 public:
  // Silences the library's own console output; once per process, any thread.
  // Nothing while the media module does not load.
  static void initLibrary();

  // Opens `path` (UTF-8) and reads its stream headers. No stream is selected.
  // MF_E_TOPO_CODEC_NOT_FOUND when the media module does not load;
  // MF_E_TOO_MANY_STREAMS for a file with more tracks than the library reads.
  static HRESULT open(const std::string& path, std::unique_ptr<MediaReader>& out,
                      MediaReaderOptions options = {});

  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  const std::vector<MediaStreamInfo>& streams() const;
  // The stream of `kind` that plays: the one the container marks to play
  // (`markedStream`) when it gives pictures or sound here (`plays`), else the
  // first of that kind that does, else the marked one all the same; -1 when
  // there is none. A stream passed through undecoded plays the same choice.
  int defaultStream(MediaKind kind) const;
  // The stream of `kind` the container marks to play: the first it marks as
  // its default, else the first of that kind; -1 when there is none.
  int markedStream(MediaKind kind) const;
  // Whether a decoder here opens for `stream` (known once asked, then kept).
  bool canDecode(int stream) const;
  // Whether `stream` gives a picture or sound here: a decoder opens for it
  // and, where another stream of its kind could play instead, decodes a
  // first unit from its data (on a reader of its own, within a bound of
  // reads). A damaged stream (H.264 without its parameter sets, sound whose
  // frames do not parse) fails this where its decoder opens. Known once
  // asked, for this file as long as it is unchanged.
  bool plays(int stream) const;
  // The demuxer that read the file, as the library names it: one name, or a
  // family's names ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "mpegts").
  std::string formatName() const;
  // The file's duration; 0 when the container gives none.
  std::int64_t durationUs() const;
  // The file's first presentation time over all its streams, on the clock of
  // the samples' `timeUs` (a transport stream starts where its clock stood;
  // seek positions count from here); 0 when the container gives none.
  std::int64_t startUs() const;

  // Each select adds one stream to what `read` returns, in one of three forms.
  // Compressed samples as stored, or with `annexB` H.264 and HEVC as Annex B
  // byte streams (start codes, parameter sets before keyframes).
  HRESULT selectCompressed(int stream, bool annexB);
  // Decoded pictures. MF_E_TOPO_CODEC_NOT_FOUND when no decoder takes the stream.
  HRESULT selectVideo(int stream, const VideoOutput& output);
  // Decoded audio, 16-bit, in the format asked for (48 kHz stereo unless told).
  // MF_E_INVALIDMEDIATYPE for a rate or channel count the reader cannot make.
  HRESULT selectAudio(int stream, const AudioOutput& output = {});
  // Stops reading every stream.
  void deselectAll();

  // The next unit of any selected stream, in file order. A failed read drops
  // the unit it was on; reading may go on with the next one. Units an edit
  // list leaves out are decoded where the pictures after them need them and
  // never handed out decoded; compressed, they come marked `discard`.
  ReadStatus read(MediaSample& out);
  HRESULT lastError() const;
  // What reading has found damaged or missing since the open or the last seek.
  MediaDamage damage() const;
  // A file whose clock jumps or starts again partway (a transport stream's
  // recordings joined, a broadcast capture) is read on one continuous
  // timeline: each unit's time continues from where its track's units had
  // reached, and every later one moves with it. This is how far the units
  // read since the open or the last seek have been moved. The lengths and
  // ends the file gives (`durationUs`, `MediaStreamInfo::endUs`) are on its
  // own clock, which such a file measures from its first time to its last:
  // moved by this much, they are those of the continuous timeline, as far
  // as it has been read.
  std::int64_t timelineShiftUs() const;
  // The units the file's index lists for `stream`, in the order `read`
  // hands them out from the start: every unit of an MP4 track, only the
  // keyframes of a Matroska one, none where the file keeps no index.
  std::vector<IndexedUnit> indexedUnits(int stream) const;

  // Moves to the keyframe at or before `timeUs` and drops what decoders hold.
  HRESULT seek(std::int64_t timeUs);

  // The decoder of a stream selected with `selectVideo` or `selectAudio`.
  DecoderInfo decoderInfo(int stream) const;

 private:
  struct State;
  explicit MediaReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace halvit::os
