#include "media_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

extern char** environ;

namespace halvit::mediatest {
namespace {

namespace fs = std::filesystem;

struct Recipe {
  std::string fileName;
  // Encoders that can make it, in order of preference; empty when none is needed.
  std::vector<std::string> encoders;
};

// Test pictures with motion, so encoders make real inter frames.
const std::vector<std::string> kPicture = {"-f", "lavfi", "-i",
                                           "testsrc2=size=320x240:rate=30:duration=2"};
const std::vector<std::string> kSmallPicture = {"-f", "lavfi", "-i",
                                                "testsrc2=size=160x120:rate=30:duration=1"};

// Black, with a white square in the top-left corner: shows which way a picture turned.
const std::vector<std::string> kMarkedPicture = {
    "-f", "lavfi", "-i",
    "color=c=black:size=160x120:rate=30:duration=1,drawbox=x=0:y=0:w=32:h=32:color=white:t=fill"};

std::vector<std::string> tinyPicture(int fps, int seconds) {
  return {"-f", "lavfi", "-i",
          "testsrc2=size=64x64:rate=" + std::to_string(fps) + ":duration=" +
              std::to_string(seconds)};
}

const std::map<std::string, Recipe>& recipes() {
  static const std::map<std::string, Recipe> table = {
      // H.264 High without B-frames, with 44.1 kHz mono AAC.
      {"h264_aac", {"h264_aac.mp4", {"libx264"}}},
      {"h264_bframes", {"h264_bframes.mp4", {"libx264"}}},
      {"h264_interlaced", {"h264_interlaced.mp4", {"libx264"}}},
      {"h264_rotated", {"h264_rotated.mp4", {"libx264"}}},
      // 640x360 stored, asking to be shown turned 90 degrees clockwise: red,
      // green, blue and white quadrants (top left, top right, bottom left,
      // bottom right as stored), 2 s at 30 fps.
      {"h264_quadrants_rotated", {"h264_quadrants_rotated.mp4", {"libx264"}}},
      // The same quadrants, unturned, with display matrices that mirror
      // (this ffmpeg cannot write one, so the header is patched): mirrored
      // left to right, flipped upside down, transposed (top left stays,
      // shown 360x640), and transposed about the other diagonal.
      {"h264_quadrants_hflip", {"h264_quadrants_hflip.mp4", {"libx264"}}},
      {"h264_quadrants_vflip", {"h264_quadrants_vflip.mp4", {"libx264"}}},
      {"h264_quadrants_transpose", {"h264_quadrants_transpose.mp4", {"libx264"}}},
      {"h264_quadrants_antitranspose", {"h264_quadrants_antitranspose.mp4", {"libx264"}}},
      // 75% PAL colour bars at 720x576 with no colour description, as most
      // standard-definition files are: 2 s at 25 fps.
      {"h264_pal_bars", {"h264_pal_bars.mp4", {"libx264"}}},
      // 75% green at 1280x720 made with the BT.709 matrix, not saying so:
      // what an HD picture without a colour description means by convention.
      {"h264_hd_green", {"h264_hd_green.mp4", {"libx264"}}},
      // 720x576 PAL described with the BT.470 B/G transfer (gamma 2.8): 50%
      // grey on the left half, 75% white on the right, 2 s at 25 fps.
      {"h264_pal_gamma28", {"h264_pal_gamma28.mp4", {"libx264"}}},
      // 1 s of 160x120 VP8 in WebM whose colour primaries element holds 69,
      // or 77: codes no standard defines.
      {"webm_primaries_69", {"primaries_69.webm", {"libvpx"}}},
      {"webm_primaries_77", {"primaries_77.webm", {"libvpx"}}},
      {"h264_444", {"h264_444.mp4", {"libx264"}}},
      {"h264_high10", {"h264_high10.mp4", {"libx264"}}},
      // One keyframe in 7 s; keyframes 6 s apart; one keyframe in 35 s.
      {"h264_one_key", {"h264_one_key.mp4", {"libx264"}}},
      {"h264_keys_6s", {"h264_keys_6s.mp4", {"libx264"}}},
      // 8 s of 320x240 at 30 fps, white for its first second and black
      // after, with keyframes at 0 and 5 s, and a 440 Hz tone.
      {"h264_white_start_keys_5s", {"h264_white_start_keys_5s.mp4", {"libx264"}}},
      // Keyframes 5.001 s apart: 1 fps, the pictures from the sixth on 1 ms late.
      {"h264_keys_5s001_mkv", {"keys_5s001.mkv", {"libx264"}}},
      // Two keyframes 5.0000003 s apart, in an MP4 counting 10^7 ticks a second.
      {"h264_keys_5s_300ns", {"keys_5s_300ns.mp4", {"libx264"}}},
      {"h264_long_gop", {"h264_long_gop.mp4", {"libx264"}}},
      {"h264_61fps", {"h264_61fps.mp4", {"libx264"}}},
      {"h264_ts", {"h264.ts", {"libx264"}}},
      // A transport stream cut in its first group of pictures.
      {"h264_cut_ts", {"h264_cut.ts", {"libx264"}}},
      // Transport streams whose clock starts at 602 s, and just before the
      // 33-bit wrap (which comes 0.3 s in); 1 s of picture and 440 Hz tone.
      {"ts_late_start", {"late_start.ts", {"libx264"}}},
      {"ts_pts_wrap", {"pts_wrap.ts", {"libx264"}}},
      // 1 s of 60 fps picture and 48 kHz tone in a transport stream whose
      // clock starts at 11.4 s: the sound leads by the AAC priming (21 ms),
      // while the picture's first 19 packets come before the sound's first
      // (at a low rate the sound's packets are gathered into large ones),
      // more than a decoder holds back.
      {"ts_audio_lead", {"audio_lead.ts", {"libx264"}}},
      // 1.5 s of 440 Hz tone; 1 s of picture that starts 0.52 s after it
      // (0.5 s, and the AAC priming the muxer moves the picture by).
      {"late_video", {"late_video.mkv", {"libx264"}}},
      // Interlaced H.264 (top field first), 160x120 at 30 frames, whose two
      // fields come from different moments: a white box crossing a black
      // picture at 480 pixels a second, so the woven frames are combed.
      {"interlaced_motion", {"interlaced_motion.mp4", {"libx264"}}},
      {"h264_noext", {"h264_matroska", {"libx264"}}},
      {"red_h264", {"red.mp4", {"libx264"}}},
      // Red frames 2 s apart: a wait for the next frame that a test can see.
      {"red_h264_slow", {"red_slow.mp4", {"libx264"}}},
      // White left half, black right half, 2 s at 30 fps with a 48 kHz tone:
      // a picture and a sound that survive the trip to the wall checkably.
      {"h264_halves", {"h264_halves.mp4", {"libx264"}}},
      {"av1_halves", {"av1_halves.mp4", {"libaom-av1", "libsvtav1", "librav1e"}}},
      {"av1", {"av1.mp4", {"libaom-av1", "libsvtav1", "librav1e"}}},
      {"av1_10bit", {"av1_10bit.mp4", {"libaom-av1", "libsvtav1"}}},
      {"av1_ivf", {"av1.ivf", {"libaom-av1", "libsvtav1", "librav1e"}}},
      // An offline encode with alt-ref frames: coded ahead hidden, shown
      // later by 3-byte units.
      {"av1_alt_ref", {"av1_alt_ref.mp4", {"libaom-av1"}}},
      {"vp9_opus", {"vp9_opus.webm", {"libvpx-vp9"}}},
      // VP8 and 2 s of 440 Hz Opus as a recorder writes WebM to a pipe: no
      // duration and no cues.
      {"webm_piped", {"piped.webm", {"libvpx"}}},
      {"hevc", {"hevc.mp4", {"libx265"}}},
      // A keyframe every 10 frames (VP8, raw HEVC with B-frames) or every 12
      // (MPEG-2 in a program stream and MPEG-4 Part 2 in AVI, with B-frames
      // or without).
      {"vp8_webm", {"vp8.webm", {"libvpx"}}},
      {"hevc_raw_bframes", {"hevc_bframes.hevc", {"libx265"}}},
      {"mpeg2_bframes", {"mpeg2_bframes.mpg", {"mpeg2video"}}},
      {"mpeg4_bframes", {"mpeg4_bframes.avi", {"mpeg4"}}},
      {"mpeg4_no_bframes", {"mpeg4.avi", {"mpeg4"}}},
      {"audio_only", {"audio_only.m4a", {}}},
      // Two tracks of each kind, the first of each not the default: a 160x90
      // preview picture before the 1280x720 one, and a near-silent 48 kHz
      // mono 220 Hz tone before a 44.1 kHz stereo 440 Hz one.
      {"default_tracks_mkv", {"default_tracks.mkv", {"libx264"}}},
      // A 1x1 picture (H.264 4:4:4, re-encoded live).
      {"tiny_1x1", {"tiny_1x1.mp4", {"libx264"}}},
      // A red picture 80 wide and 1 high (H.264 4:4:4).
      {"thin_80x1", {"thin_80x1.mp4", {"libx264"}}},
      // MPEG-1 at a variable rate, whose header says the 0x3FFFF placeholder.
      {"mpeg1_vbr", {"mpeg1_vbr.mpg", {"mpeg1video"}}},
      // Codecs whose containers give codes, or nothing, for their names.
      {"prores_422", {"prores_422.mov", {"prores_ks"}}},
      {"png_mov", {"png.mov", {"png"}}},
      {"gif", {"animation.gif", {"gif"}}},
      // A WebP picture, still (one picture) and animated (1 s at 10 fps).
      {"webp_still", {"still.webp", {"libwebp"}}},
      {"webp_animated", {"animated.webp", {"libwebp_anim"}}},
      {"theora_vorbis", {"theora_vorbis.ogv", {"libtheora"}}},
      {"default_tracks_mp4", {"default_tracks.mp4", {"libx264"}}},
      // Two tracks of each kind, the first of each the default and of a
      // codec no decoder knows ("V_MPEG4/ISO/QQQ", "A_QQQ"): a 160x90 picture
      // then a 320x180 one, a 220 Hz tone then a 440 Hz one, 1 s each.
      // Lengths that lie short: an MP4 of 4 s of picture and 5 s of tone
      // whose movie header says half that; 4 s of Matroska picture whose
      // segment says 2 s (its track's tag says 4 s); and whose track's tag
      // says 2 s (its segment says 4 s).
      {"mp4_short_movie_header", {"short_movie_header.mp4", {"libx264"}}},
      {"mkv_short_segment", {"short_segment.mkv", {"libx264"}}},
      {"mkv_short_track_tag", {"short_track_tag.mkv", {"libx264"}}},
      // 1 s of 64x64 picture at 10 fps with 3 s of 440 Hz tone; the same in
      // Matroska without the tracks' own lengths (as many muxers write it:
      // only the segment's, which counts the sound).
      {"short_picture_long_sound", {"short_picture_long_sound.mp4", {"libx264"}}},
      {"mkv_no_track_lengths", {"no_track_lengths.mkv", {"libx264"}}},
      // 2 s of 64x64 picture at 10 fps with 1 s of 440 Hz tone.
      {"long_picture_short_sound", {"long_picture_short_sound.mp4", {"libx264"}}},
      // 3 s of 320x240 picture at 30 fps with 6.5 s of 440 Hz tone, in MP4
      // and in Matroska without the tracks' own lengths.
      {"picture_3s_sound_6s5_mp4", {"picture_3s_sound_6s5.mp4", {"libx264"}}},
      {"picture_3s_sound_6s5_mkv", {"picture_3s_sound_6s5.mkv", {"libx264"}}},
      {"undecodable_defaults_mkv", {"undecodable_defaults.mkv", {"libx264"}}},
      // The same shape, the first of each kind the default and damaged where
      // its decoder opens: H.264 whose configuration holds no parameter sets
      // (160x90, then a 320x180 track that decodes), and MP3 (220 Hz) whose
      // frame headers are wiped, then AAC (440 Hz).
      {"damaged_defaults_mkv", {"damaged_defaults.mkv", {"libx264"}}},
      // One H.264 track, without its parameter sets.
      {"h264_no_parameter_sets_mkv", {"no_parameter_sets.mkv", {"libx264"}}},
      // One 440 Hz tone as AC-3 twice: only in the centre of a 5.1 track,
      // then on both sides of a stereo track.
      {"centre_and_stereo_tone", {"centre_and_stereo.mka", {"ac3"}}},
      {"garbage", {"garbage.mp4", {}}},
      {"empty", {"empty.mp4", {}}},
      {"truncated", {"truncated.mp4", {"libx264"}}},
      // Missing only the last 1 % of its samples (index first).
      // Long enough to be stopped partway through a transcode.
      {"h264_long", {"h264_long.mp4", {"libx264"}}},
      {"truncated_tail", {"truncated_tail.mp4", {"libx264"}}},
      // 4 s of Matroska at 30 fps cut in half: no index, the header's length.
      {"mkv_cut", {"cut.mkv", {"libx264"}}},
      // Timestamps from 1e12 s on; two big frames 1 us apart: file data that
      // drives the time and rate arithmetic to the ends of its types.
      {"timestamp_1e12s", {"timestamp_1e12s.mkv", {"libx264"}}},
      {"timestamp_1e12s_mp4", {"timestamp_1e12s.mp4", {"libx264"}}},
      // An MP4 whose edit list starts past the end of its only track.
      {"h264_no_pictures", {"no_pictures.mp4", {"libx264"}}},
      // 4 s whose edit list is one empty edit: no sample is ever shown.
      {"h264_empty_edit", {"empty_edit.mp4", {"libx264"}}},
      {"two_frames_1us", {"two_frames_1us.mp4", {"libx264"}}},
      // A raw H.264 elementary stream: no container, no timestamps; and one
      // whose SPS says 50 fields a second (25 fps) apart from ffmpeg's default.
      {"h264_raw", {"h264_raw.h264", {"libx264"}}},
      {"h264_raw_timed", {"h264_raw_timed.264", {"libx264"}}},
      // B-frames in a raw stream, whose times come out in decode order; and in
      // an MP4 whose first composition offset (0x7FFFFFF0) makes the reader
      // drop them all.
      {"h264_raw_bframes", {"h264_raw_bframes.264", {"libx264"}}},
      {"h264_bframes_bad_ctts", {"h264_bframes_bad_ctts.mp4", {"libx264"}}},
      // 2 s of a detailed still picture under a moving one: 320x240 with a
      // keyframe every 6 frames (some 80 kB each, 3.2 Mbit/s of keyframes),
      // and 640x480 with one a second (some 300 kB each, 2.4 Mbit/s).
      {"h264_heavy_keys", {"h264_heavy_keys.mp4", {"libx264"}}},
      {"h264_heavy_keys_1s", {"h264_heavy_keys_1s.mp4", {"libx264"}}},
      // 720x576 stored, shown 16:9 (pixels 64:45).
      {"h264_anamorphic", {"h264_anamorphic.mp4", {"libx264"}}},
      // 720x480 stored, shown 16:9 (pixels 32:27, 853.3 wide).
      {"h264_ntsc_wide", {"h264_ntsc_wide.mp4", {"libx264"}}},
      {"no_index", {"no_index.mp4", {"libx264"}}},
      // 20 s of 1280x720 at 59.94 fps, a detailed still picture under a
      // moving one: the IDRs carry most of the bits (some 250 kB each at
      // 9.9 Mbit/s with an IDR every 20 frames; 4 Mbit/s with one every second).
      {"h264_720p60_dense_idr", {"h264_720p60_dense_idr.mp4", {"libx264"}}},
      {"h264_720p60_gop1s", {"h264_720p60_gop1s.mp4", {"libx264"}}},
      // Camera-like footage: 2 s of 320x240 at 30 fps under heavy noise,
      // where an encoder's scene-cut detection finds a cut in most frames.
      {"h264_noisy", {"h264_noisy.mp4", {"libx264"}}},
      // 1 s of picture (10 fps) and tone in a complete Matroska file whose
      // subtitle cue runs to 3 s: the file is longer than what it plays.
      {"mkv_long_subtitle", {"long_subtitle.mkv", {"libx264"}}},
      // A minute of 1080p H.264 with AAC: the probe benchmark's long file.
      {"h264_1080p_60s", {"h264_1080p_60s.mp4", {"libx264"}}},
      // Sparse pictures, as a screen recorder that drops unchanged frames
      // writes them: a picture lasting 3 s then one lasting 1/30 s (with 6 s
      // of tone); and a picture of 0.5 s then a slide held for 5 s.
      {"vfr_two_frames", {"vfr_two_frames.mp4", {"libx264"}}},
      {"vfr_held_slide", {"vfr_held_slide.mp4", {"libx264"}}},
      // A picture that changes size partway: 1 s of blue at 160x90, then
      // 1 s of red at 16x160 (H.264 streams joined, as a camera that turns
      // or a stream that switches resolution writes them), at 25 fps.
      {"size_change_mkv", {"size_change.mkv", {"libx264"}}},
      // Four sizes, 0.6 s each: 160x90 of blue, 320x180 of green (the same
      // shape), 16x160 of red, and 160x90 of blue again.
      {"size_changes_mkv", {"size_changes.mkv", {"libx264"}}},
      // Edit lists of more than one part, over 5 s of 160x120 at 25 fps with
      // a keyframe a second (the edits rewritten, as an editor cuts without
      // re-encoding): 0-2 s then 3-5 s (the cut lands on a keyframe), 0-2 s
      // then 3.5-5 s (between keyframes), 0-1 s, 2.5-3 s and 4-5 s, and 0-2 s,
      // a dwell on the picture at 2 s for 1 s (played on, as FFmpeg plays
      // it), then 2-5 s.
      {"edits_two_key", {"edits_two_key.mp4", {"libx264"}}},
      {"edits_two_between", {"edits_two_between.mp4", {"libx264"}}},
      {"edits_three", {"edits_three.mp4", {"libx264"}}},
      {"edits_dwell", {"edits_dwell.mp4", {"libx264"}}},
      // 36 s of 64x64 at 10 fps, a keyframe a second: 0-32 s then 33.5-36 s,
      // a cut between keyframes past what a probe reads of the pictures.
      {"edits_join_late", {"edits_join_late.mp4", {"libx264"}}},
      // Two 2 s transport stream recordings (160x120 at 25 fps, a keyframe
      // a second, a 440 then an 880 Hz tone) joined end to end: the second's
      // clock 100 s on, starting again where the first's did, and 50 s back.
      {"ts_jump_forward", {"ts_jump_forward.ts", {"libx264"}}},
      {"ts_restart", {"ts_restart.ts", {"libx264"}}},
      {"ts_jump_back", {"ts_jump_back.ts", {"libx264"}}},
      // Timelines that skip on purpose: 5 s of 160x120 at 25 fps and a tone
      // with no picture from 1.5 to 3.5 s, as a screen recorder writes
      // nothing while nothing moves, in Matroska and (VP8, to a pipe, as a
      // browser records) in WebM; the same picture whole with its Opus
      // sound paused from 1.5 to 3.5 s; and 4 s with sound as a fragmented MP4.
      {"screen_pause_mkv", {"screen_pause.mkv", {"libx264"}}},
      {"screen_pause_webm", {"screen_pause.webm", {"libvpx"}}},
      {"sound_pause_mkv", {"sound_pause.mkv", {"libx264"}}},
      {"fragmented_mp4", {"fragmented.mp4", {"libx264"}}},
      // A slideshow: pictures shown 2, 3, 1.52 and 10 s, then one for a
      // frame (16.56 s, a keyframe only at the start), with 16.5 s of sound
      // in MP4 and without in Matroska; and one still picture held 6 s
      // under 6 s of sound.
      {"slideshow_mp4", {"slideshow.mp4", {"libx264"}}},
      {"slideshow_mkv", {"slideshow.mkv", {"libx264"}}},
      {"still_with_sound", {"still_with_sound.mp4", {"libx264"}}},
  };
  return table;
}

std::vector<std::string> av1Args(const std::string& encoder, bool tenBit) {
  std::vector<std::string> args = {"-c:v", encoder, "-g", "30"};
  if (encoder == "libaom-av1") {
    args.insert(args.end(), {"-cpu-used", "8", "-row-mt", "1", "-usage", "realtime", "-lag-in-frames", "0"});
  } else if (encoder == "libsvtav1") {
    args.insert(args.end(), {"-preset", "12"});
  } else {
    args.insert(args.end(), {"-speed", "10"});
  }
  args.insert(args.end(), {"-pix_fmt", tenBit ? "yuv420p10le" : "yuv420p", "-b:v", "200k"});
  return args;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Writes a display matrix (a, b, c, d of its 2x2 part, 16.16 fixed point)
// into the first track header of an MP4 file, as a phone's muxer stores it.
bool patchTrackMatrix(const std::string& path, std::int32_t a, std::int32_t b, std::int32_t c,
                      std::int32_t d) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find("tkhd");
  if (!file || at == std::string::npos || at + 5 > bytes.size()) return false;
  // Version 0 and 1 headers differ in the width of their times.
  const std::size_t matrix = at + 4 + (bytes[at + 4] == 1 ? 52 : 40);
  if (matrix + 36 > bytes.size()) return false;
  const std::int32_t values[9] = {a, b, 0, c, d, 0, 0, 0, 0x40000000};
  std::string packed;
  for (const std::int32_t v : values) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) packed += static_cast<char>((u >> shift) & 0xFF);
  }
  file.clear();
  file.seekp(static_cast<std::streamoff>(matrix));
  file.write(packed.data(), static_cast<std::streamsize>(packed.size()));
  return static_cast<bool>(file.flush());
}

// Renames the tracks' DURATION tags of a Matroska file (TagName elements),
// so the file says only its segment's length.
bool dropTrackLengths(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string tag("\x45\xA3\x88" "DURATION", 11);
  int renamed = 0;
  for (std::size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at + 1)) {
    bytes[at + 3] = 'X';
    ++renamed;
  }
  if (!file || renamed == 0) return false;
  file.clear();
  file.seekp(0);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file.flush());
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// Empties the list of parameter sets in the first H.264 configuration
// (avcC) of a Matroska file: its SPS count becomes 0, and the byte after it
// (the high byte of the SPS's length, 0) reads as no PPS. The decoder still
// opens; no picture decodes.
bool dropFirstParameterSets(const std::string& path) {
  std::string bytes = readWhole(path);
  // CodecPrivate (63 A2), a one- or two-byte size, then the record's version 1.
  const std::size_t at = bytes.find("\x63\xA2");
  if (at == std::string::npos || at + 4 >= bytes.size()) return false;
  const std::size_t record = at + ((bytes[at + 2] & 0x80) ? 3 : 4);
  if (record + 7 > bytes.size() || bytes[record] != 1) return false;
  bytes[record + 5] = static_cast<char>(0xE0);
  return writeWhole(path, bytes);
}

// Wipes the MP3 frame header that repeats in every frame (a constant rate
// at 48 kHz needs no padding): the decoder opens, and finds no frame.
bool wipeMp3FrameHeaders(const std::string& path) {
  std::string bytes = readWhole(path);
  std::map<std::string, int> seen;
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at)
    if (bytes[at] == '\xFF' && (static_cast<unsigned char>(bytes[at + 1]) & 0xFE) == 0xFA)
      ++seen[bytes.substr(at, 4)];
  const auto most = std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  });
  if (most == seen.end() || most->second < 10) return false;
  const std::string header = most->first;
  for (std::size_t h = bytes.find(header); h != std::string::npos; h = bytes.find(header, h + 4))
    bytes.replace(h, 4, 4, '\0');
  return writeWhole(path, bytes);
}

// An MP4 file's bytes, with what editing its boxes takes.
struct Mp4Boxes {
  std::string bytes;

  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  }
  static std::string be32(std::uint32_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    return out;
  }
  void put32(std::size_t at, std::uint32_t v) { bytes.replace(at, 4, be32(v)); }
  // The first child box of [from, to) of `type`: its start, or npos.
  std::size_t child(std::size_t from, std::size_t to, const char* type) const {
    for (std::size_t at = from; at + 8 <= to;) {
      const std::uint32_t size = u32(at);
      if (size < 8 || at + size > to) break;
      if (bytes.compare(at + 4, 4, type) == 0) return at;
      at += size;
    }
    return std::string::npos;
  }
};

// Moves the start of every track's edit list `seconds` later, as an editor
// that trims a file without re-encoding it does: what lies before is kept
// in the file and hidden. The movie's and tracks' lengths shrink alike.
bool hideFileStart(const std::string& path, double seconds) {
  Mp4Boxes file{readWhole(path)};
  std::string& bytes = file.bytes;
  const auto u32 = [&file](std::size_t at) { return file.u32(at); };
  const auto put32 = [&file](std::size_t at, std::uint32_t v) { file.put32(at, v); };
  const auto child = [&file](std::size_t from, std::size_t to, const char* type) {
    return file.child(from, to, type);
  };
  const std::size_t moov = child(0, bytes.size(), "moov");
  if (moov == std::string::npos) return false;
  const std::size_t moovEnd = moov + u32(moov);
  const std::size_t mvhd = child(moov + 8, moovEnd, "mvhd");
  if (mvhd == std::string::npos || bytes[mvhd + 8] != 0) return false;  // version 0 only
  const std::uint32_t movieScale = u32(mvhd + 20);
  const auto movieCut = static_cast<std::uint32_t>(seconds * movieScale);
  put32(mvhd + 24, u32(mvhd + 24) - movieCut);
  int tracks = 0;
  for (std::size_t trak = child(moov + 8, moovEnd, "trak"); trak != std::string::npos;
       trak = child(trak + u32(trak), moovEnd, "trak")) {
    const std::size_t trakEnd = trak + u32(trak);
    const std::size_t tkhd = child(trak + 8, trakEnd, "tkhd");
    const std::size_t edts = child(trak + 8, trakEnd, "edts");
    const std::size_t mdia = child(trak + 8, trakEnd, "mdia");
    if (tkhd == std::string::npos || edts == std::string::npos || mdia == std::string::npos)
      return false;
    const std::size_t elst = child(edts + 8, edts + u32(edts), "elst");
    const std::size_t mdhd = child(mdia + 8, mdia + u32(mdia), "mdhd");
    if (elst == std::string::npos || mdhd == std::string::npos || bytes[elst + 8] != 0 ||
        bytes[mdhd + 8] != 0 || bytes[tkhd + 8] != 0 || u32(elst + 12) != 1)
      return false;
    const std::uint32_t trackScale = u32(mdhd + 20);
    put32(tkhd + 28, u32(tkhd + 28) - movieCut);
    put32(elst + 16, u32(elst + 16) - movieCut);
    put32(elst + 20, u32(elst + 20) + static_cast<std::uint32_t>(seconds * trackScale));
    ++tracks;
  }
  return tracks > 0 && writeWhole(path, bytes);
}

// Makes the last sample of an MP4's first track (written without edit
// lists) last `ticks` of its time scale, the track's and movie's lengths
// with it: a slide held to the end.
bool holdLastSample(const std::string& path, std::uint32_t ticks) {
  Mp4Boxes file{readWhole(path)};
  std::string& bytes = file.bytes;
  const auto u32 = [&file](std::size_t at) { return file.u32(at); };
  const auto put32 = [&file](std::size_t at, std::uint32_t v) { file.put32(at, v); };
  const std::size_t stts = bytes.find("stts");
  const std::size_t mdhd = bytes.find("mdhd");
  const std::size_t tkhd = bytes.find("tkhd");
  const std::size_t mvhd = bytes.find("mvhd");
  if (stts == std::string::npos || mdhd == std::string::npos || tkhd == std::string::npos ||
      mvhd == std::string::npos || bytes.find("elst") != std::string::npos)
    return false;
  const std::uint32_t entries = u32(stts + 8);
  if (entries == 0 || u32(stts + 12 + 8 * (entries - 1)) != 1) return false;
  const std::size_t last = stts + 12 + 8 * (entries - 1) + 4;
  const std::uint32_t added = ticks - u32(last);
  put32(last, ticks);
  put32(mdhd + 20, u32(mdhd + 20) + added);
  const std::uint32_t movie = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(u32(mdhd + 20)) * u32(mvhd + 16) / u32(mdhd + 16));
  put32(tkhd + 24, movie);
  put32(mvhd + 20, movie);
  return writeWhole(path, bytes);
}

// One edit of an MP4 track's edit list: how long it plays (seconds), where
// in the track's media it starts (seconds), and at what rate (1, or 0 for
// a dwell on one picture).
struct Edit {
  double seconds;
  double media;
  int rate;
};

// Replaces the edit list of an MP4's video track (written with its index
// last, so that the index may grow) with `edits`; the movie's and track's
// lengths become their sum.
bool rewriteVideoEdits(const std::string& path, const std::vector<Edit>& edits) {
  Mp4Boxes file{readWhole(path)};
  std::string& bytes = file.bytes;
  const auto u32 = [&file](std::size_t at) { return file.u32(at); };
  const auto put32 = [&file](std::size_t at, std::uint32_t v) { file.put32(at, v); };
  const auto be32 = &Mp4Boxes::be32;
  const auto child = [&file](std::size_t from, std::size_t to, const char* type) {
    return file.child(from, to, type);
  };
  const std::size_t moov = child(0, bytes.size(), "moov");
  const std::size_t mdat = child(0, bytes.size(), "mdat");
  if (moov == std::string::npos || mdat == std::string::npos || mdat > moov) return false;
  const std::size_t mvhd = child(moov + 8, moov + u32(moov), "mvhd");
  if (mvhd == std::string::npos || bytes[mvhd + 8] != 0) return false;
  const std::uint32_t movieScale = u32(mvhd + 20);
  for (std::size_t trak = child(moov + 8, moov + u32(moov), "trak"); trak != std::string::npos;
       trak = child(trak + u32(trak), moov + u32(moov), "trak")) {
    const std::size_t trakEnd = trak + u32(trak);
    const std::size_t mdia = child(trak + 8, trakEnd, "mdia");
    const std::size_t tkhd = child(trak + 8, trakEnd, "tkhd");
    if (mdia == std::string::npos || tkhd == std::string::npos || bytes[tkhd + 8] != 0)
      return false;
    const std::size_t hdlr = child(mdia + 8, mdia + u32(mdia), "hdlr");
    const std::size_t mdhd = child(mdia + 8, mdia + u32(mdia), "mdhd");
    if (hdlr == std::string::npos || mdhd == std::string::npos || bytes[mdhd + 8] != 0)
      return false;
    if (bytes.compare(hdlr + 16, 4, "vide") != 0) continue;
    const std::uint32_t trackScale = u32(mdhd + 20);
    std::string list = std::string(4, '\0') + be32(static_cast<std::uint32_t>(edits.size()));
    std::uint32_t total = 0;
    for (const Edit& e : edits) {
      const auto length = static_cast<std::uint32_t>(e.seconds * movieScale + 0.5);
      total += length;
      list += be32(length) + be32(static_cast<std::uint32_t>(std::lround(e.media * trackScale))) +
              std::string(1, '\0') + static_cast<char>(e.rate) + std::string(2, '\0');
    }
    const std::string elst = be32(static_cast<std::uint32_t>(list.size() + 8)) + "elst" + list;
    const std::string edts = be32(static_cast<std::uint32_t>(elst.size() + 8)) + "edts" + elst;
    const std::size_t old = child(trak + 8, trakEnd, "edts");
    const std::size_t at = old != std::string::npos ? old : tkhd + u32(tkhd);
    const std::size_t removed = old != std::string::npos ? u32(old) : 0;
    put32(tkhd + 28, total);
    put32(mvhd + 24, total);
    const std::uint32_t grown = static_cast<std::uint32_t>(edts.size() - removed);
    put32(trak, u32(trak) + grown);
    put32(moov, u32(moov) + grown);
    bytes.replace(at, removed, edts);
    return writeWhole(path, bytes);
  }
  return false;
}

const std::vector<std::string> kX264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                        "yuv420p"};

// A Matroska element: its id, its size as an 8-byte number, its body.
std::string ebmlElement(std::uint32_t id, const std::string& body) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) != 0) out += static_cast<char>((id >> shift) & 0xFF);
  out += '\x01';
  for (int shift = 48; shift >= 0; shift -= 8)
    out += static_cast<char>((static_cast<std::uint64_t>(body.size()) >> shift) & 0xFF);
  return out + body;
}

std::string ebmlUint(std::uint32_t id, std::uint64_t value) {
  std::string body;
  for (int shift = 56; shift >= 0; shift -= 8)
    if (!body.empty() || (value >> shift) != 0 || shift == 0)
      body += static_cast<char>((value >> shift) & 0xFF);
  return ebmlElement(id, body);
}

// A Matroska file made by hand: one 64x64 video track of a codec nothing
// knows ("V_ZZZZ") and 10 frames of it, its segment opened by an element of
// a track entry's id holding `nested` more of them, nested (each of unknown
// size). With `leftOut`, an entry the demuxer makes no stream of (a track of
// a type it does not take) comes before the video's.
std::string unknownCodecMatroska(std::size_t nested, bool leftOut) {
  const std::string header = ebmlElement(
      0x1A45DFA3, ebmlUint(0x4286, 1) + ebmlUint(0x42F7, 1) + ebmlUint(0x42F2, 4) +
                      ebmlUint(0x42F3, 8) + ebmlElement(0x4282, "matroska") +
                      ebmlUint(0x4287, 4) + ebmlUint(0x4285, 2));
  std::string junk;
  junk.reserve(nested * 2);
  for (std::size_t i = 0; i < nested; ++i) junk += "\xAE\xFF";
  const std::string info = ebmlElement(
      0x1549A966, ebmlUint(0x2AD7B1, 1000000) + ebmlElement(0x4D80, "t") + ebmlElement(0x5741, "t"));
  std::string entries;
  if (leftOut)
    entries += ebmlElement(0xAE, ebmlUint(0xD7, 2) + ebmlUint(0x73C5, 2) + ebmlUint(0x83, 0x10) +
                                     ebmlElement(0x86, "Z_LOGO"));
  entries += ebmlElement(0xAE, ebmlUint(0xD7, 1) + ebmlUint(0x73C5, 1) + ebmlUint(0x83, 1) +
                                   ebmlElement(0x86, "V_ZZZZ") +
                                   ebmlElement(0xE0, ebmlUint(0xB0, 64) + ebmlUint(0xBA, 64)));
  std::string blocks = ebmlUint(0xE7, 0);
  for (int i = 0; i < 10; ++i) {
    const int ms = i * 40;
    const std::string frame = std::string("\x81") + static_cast<char>(ms >> 8) +
                              static_cast<char>(ms & 0xFF) + "\x80" + std::string(64, 'z');
    blocks += ebmlElement(0xA3, frame);
  }
  return header + ebmlElement(0x18538067, ebmlElement(0xAE, junk) + info +
                                              ebmlElement(0x1654AE6B, entries) +
                                              ebmlElement(0x1F43B675, blocks));
}

// A Matroska file made by hand with `tracks` video tracks of a codec
// nothing knows ("V_ZZZZ"), 64x64, and a few frames of the first.
std::string manyTracksMatroska(int tracks) {
  const std::string header = ebmlElement(
      0x1A45DFA3, ebmlUint(0x4286, 1) + ebmlUint(0x42F7, 1) + ebmlUint(0x42F2, 4) +
                      ebmlUint(0x42F3, 8) + ebmlElement(0x4282, "matroska") +
                      ebmlUint(0x4287, 4) + ebmlUint(0x4285, 2));
  const std::string info = ebmlElement(
      0x1549A966, ebmlUint(0x2AD7B1, 1000000) + ebmlElement(0x4D80, "t") + ebmlElement(0x5741, "t"));
  std::string entries;
  for (int t = 1; t <= tracks; ++t)
    entries += ebmlElement(0xAE, ebmlUint(0xD7, static_cast<std::uint64_t>(t)) +
                                     ebmlUint(0x73C5, static_cast<std::uint64_t>(t)) +
                                     ebmlUint(0x83, 1) + ebmlElement(0x86, "V_ZZZZ") +
                                     ebmlElement(0xE0, ebmlUint(0xB0, 64) + ebmlUint(0xBA, 64)));
  std::string blocks = ebmlUint(0xE7, 0);
  for (int i = 0; i < 3; ++i) {
    const int ms = i * 40;
    blocks += ebmlElement(0xA3, std::string("\x81") + static_cast<char>(ms >> 8) +
                                    static_cast<char>(ms & 0xFF) + "\x80" + std::string(64, 'z'));
  }
  return header + ebmlElement(0x18538067, info + ebmlElement(0x1654AE6B, entries) +
                                              ebmlElement(0x1F43B675, blocks));
}

// One packet of a file's stream as ffprobe lists it.
struct ListedPacket {
  double at = 0;  // its presentation time, in seconds
  std::size_t size = 0;
  std::size_t pos = 0;  // where its data starts in the file
  bool keyframe = false;
};

// The packets of `stream` ("v:0", "a:0") of the file at `path`, in file order.
bool listPackets(const std::string& path, const std::string& stream,
                 std::vector<ListedPacket>& packets) {
  std::string listing;
  if (runProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                  "packet=pts_time,size,pos,flags", "-of", "csv=p=0", path},
                 &listing) != 0)
    return false;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    ListedPacket p;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%lf,%zu,%zu,%7s", &p.at, &p.size, &p.pos, flags) != 4) continue;
    p.keyframe = std::strchr(flags, 'K') != nullptr;
    packets.push_back(p);
  }
  return true;
}

class Fixtures {
 public:
  Fixtures() {
    std::string pattern = (fs::temp_directory_path() / "halvit-media-XXXXXX").string();
    if (::mkdtemp(pattern.data())) folder_ = pattern;
  }
  ~Fixtures() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  std::string path(const std::string& name, std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto done = made_.find(name);
    if (done != made_.end()) {
      if (why) *why = done->second.second;
      return done->second.first;
    }
    std::string reason;
    std::string made = make(name, reason);
    made_[name] = {made, reason};
    if (why) *why = reason;
    return made;
  }

  const std::string& folder() const { return folder_; }

 private:
  std::string make(const std::string& name, std::string& why) {
    // "gradients_<width>x<height>": a third of a second of moving gradients
    // at that size, for tables of picture sizes.
    int gradientWidth = 0;
    int gradientHeight = 0;
    char tail = 0;
    if (std::sscanf(name.c_str(), "gradients_%dx%d%c", &gradientWidth, &gradientHeight, &tail) ==
        2) {
      if (folder_.empty() || !hasEncoder("libx264")) {
        why = folder_.empty() ? "no scratch folder" : "this ffmpeg has no libx264";
        return {};
      }
      const std::string out = (fs::path(folder_) / (name + ".mp4")).string();
      const std::string size = std::to_string(gradientWidth) + "x" + std::to_string(gradientHeight);
      if (!ffmpeg(concat({{"-f", "lavfi", "-i", "gradients=size=" + size + ":rate=30:duration=0.3"},
                          kX264, {"-bf", "0"}}),
                  out)) {
        why = "ffmpeg failed to make it";
        return {};
      }
      return out;
    }
    // "tracks_<count>": manyTracksMatroska as a file.
    int trackCount = 0;
    if (std::sscanf(name.c_str(), "tracks_%d%c", &trackCount, &tail) == 1 && trackCount > 0 &&
        trackCount <= 100000) {
      if (folder_.empty()) {
        why = "no scratch folder";
        return {};
      }
      const std::string out = (fs::path(folder_) / (name + ".mkv")).string();
      std::ofstream(out, std::ios::binary) << manyTracksMatroska(trackCount);
      return out;
    }
    // "unknown_codec_<nested>[_left_out]": unknownCodecMatroska as a file.
    std::size_t nested = 0;
    int used = 0;
    if (std::sscanf(name.c_str(), "unknown_codec_%zu%n", &nested, &used) == 1 &&
        (name.substr(static_cast<std::size_t>(used)).empty() ||
         name.substr(static_cast<std::size_t>(used)) == "_left_out")) {
      if (folder_.empty()) {
        why = "no scratch folder";
        return {};
      }
      const std::string out = (fs::path(folder_) / (name + ".mkv")).string();
      std::ofstream(out, std::ios::binary)
          << unknownCodecMatroska(nested, static_cast<std::size_t>(used) < name.size());
      return out;
    }
    // "red_<vp9|ffv1|h264>_<width>x<height>[_turned]": one second of red at
    // any size (4:2:0, odd sides as the codec stores them), at 10 fps; H.264
    // sides are even, and "_turned" asks for a quarter turn.
    char codec[8] = {};
    int redWidth = 0;
    int redHeight = 0;
    used = 0;
    if (std::sscanf(name.c_str(), "red_%7[a-z0-9]_%dx%d%n", codec, &redWidth, &redHeight, &used) ==
            3 &&
        (name.substr(static_cast<std::size_t>(used)).empty() ||
         name.substr(static_cast<std::size_t>(used)) == "_turned")) {
      const std::string kind = codec;
      const bool turned = static_cast<std::size_t>(used) < name.size();
      const std::string encoder = kind == "vp9" ? "libvpx-vp9" : kind == "h264" ? "libx264" : kind;
      if (folder_.empty() || (kind != "vp9" && kind != "ffv1" && kind != "h264") ||
          !hasEncoder(encoder)) {
        why = folder_.empty() ? "no scratch folder" : "no encoder for " + kind;
        return {};
      }
      const std::string out = (fs::path(folder_) / (name + (kind == "vp9"    ? ".webm"
                                                            : kind == "ffv1" ? ".mkv"
                                                                             : ".mp4")))
                                  .string();
      // Scaled to its size: the colour source makes even sides only.
      const std::string size = std::to_string(redWidth) + ":" + std::to_string(redHeight);
      const std::vector<std::string> red = {"-f", "lavfi", "-i",
                                            "color=c=red:size=64x64:rate=10:duration=1,scale=" +
                                                size + ",setsar=1",
                                            "-c:v", encoder, "-pix_fmt", "yuv420p"};
      const bool made = turned ? ffmpeg(red, out + ".plain.mp4") &&
                                     ffmpeg({"-i", out + ".plain.mp4", "-c", "copy",
                                             "-metadata:s:v:0", "rotate=90"},
                                            out)
                               : ffmpeg(red, out);
      if (!made) {
        why = "ffmpeg failed to make it";
        return {};
      }
      return out;
    }
    // "edit_<h264|av1>_<key|after|between>": an MP4 of red then blue, 2.5 s
    // at 25 fps with keyframes at 0 and 1 s and a 440 Hz tone, trimmed by an
    // edit list where the red ends, as an editor trims without re-encoding:
    // on the keyframe at 1 s (what lies before is hidden whole), a frame
    // after it at 1.04 s, and between keyframes at 1.5 s (the frames from
    // the keyframe before are kept, hidden, for the decoder).
    char editCodec[8] = {};
    char editCut[8] = {};
    const bool edit = std::sscanf(name.c_str(), "edit_%7[a-z0-9]_%7[a-z]", editCodec, editCut) == 2 &&
                      (std::string(editCodec) == "h264" || std::string(editCodec) == "av1") &&
                      (std::string(editCut) == "key" || std::string(editCut) == "after" ||
                       std::string(editCut) == "between");
    if (edit) {
      const std::string kind = editCodec;
      const std::string cutName = editCut;
      const double cut = cutName == "key" ? 1.0 : cutName == "after" ? 1.04 : 1.5;
      const std::string encoder = kind == "av1" ? "libaom-av1" : "libx264";
      if (folder_.empty() || !hasEncoder(encoder)) {
        why = folder_.empty() ? "no scratch folder" : "this ffmpeg has no " + encoder;
        return {};
      }
      const std::string out = (fs::path(folder_) / (name + ".mp4")).string();
      const std::string colours =
          "color=c=red:size=160x120:rate=25:duration=" + std::to_string(cut) +
          "[r];color=c=blue:size=160x120:rate=25:duration=" + std::to_string(2.5 - cut) +
          "[b];[r][b]concat=n=2:v=1:a=0";
      // Keyframes at 0 and 1 s alone: whatever the cut, a pass holds at most one.
      std::vector<std::string> video = {"-c:v", encoder, "-g", "1000", "-force_key_frames", "0,1",
                                        "-pix_fmt", "yuv420p"};
      if (kind == "av1")
        video.insert(video.end(), {"-cpu-used", "8", "-row-mt", "1", "-usage", "realtime",
                                   "-lag-in-frames", "0", "-b:v", "200k"});
      else
        video.insert(video.end(), {"-preset", "ultrafast", "-sc_threshold", "0", "-bf", "0"});
      const std::string whole = out + ".whole.mp4";
      const bool made =
          ffmpeg(concat({{"-f", "lavfi", "-i", colours, "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=48000:duration=2.5"},
                         video,
                         {"-c:a", "aac", "-shortest", "-use_editlist", "1", "-movflags",
                          "+faststart"}}),
                 whole) &&
          (cutName == "key"
               ? fs::copy_file(whole, out, fs::copy_options::overwrite_existing) &&
                     hideFileStart(out, cut)
               : ffmpeg({"-i", whole, "-c", "copy", "-output_ts_offset",
                         "-" + std::to_string(cut)},
                        out));
      if (!made) {
        why = "ffmpeg failed to make it";
        return {};
      }
      return out;
    }
    // "damaged_<cluster_cut|box_cut|bad_lace|lost_run>": 3 s of 160x120
    // H.264 at 25 fps (a keyframe a second) with a 440 Hz tone, damaged
    // after its header: a Matroska file cut at 60 % of its bytes, inside a
    // cluster; an MP4 (index first) cut there, inside its data box; a
    // Matroska block at 1.1 s whose lace sizes run past it (the demuxer gives
    // up the rest of its cluster); and ten Matroska picture blocks from 1.22 s
    // lost (made void, which the demuxer steps over); "flipped_bits", bits
    // flipped inside five Matroska picture blocks from 1.5 s (none a
    // keyframe): every unit reads, and those decode with errors; and
    // "sound_units", an MP4 (index first) whose ten sound units from 1.2 s
    // are zeroed: they read and do not decode, the picture is whole.
    const std::string kind = name.rfind("damaged_", 0) == 0 ? name.substr(8) : std::string();
    if (kind == "cluster_cut" || kind == "box_cut" || kind == "bad_lace" || kind == "lost_run" ||
        kind == "flipped_bits" || kind == "sound_units") {
      if (folder_.empty() || !hasEncoder("libx264")) {
        why = folder_.empty() ? "no scratch folder" : "this ffmpeg has no libx264";
        return {};
      }
      const bool mp4 = kind == "box_cut" || kind == "sound_units";
      const std::string out = (fs::path(folder_) / (name + (mp4 ? ".mp4" : ".mkv"))).string();
      const std::string whole = out + ".whole" + (mp4 ? ".mp4" : ".mkv");
      if (!ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=3", "-f",
                           "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3"},
                          kX264,
                          {"-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bf", "0",
                           "-c:a", "aac"},
                          mp4 ? std::vector<std::string>{"-movflags", "+faststart"}
                              : std::vector<std::string>{}}),
                  whole)) {
        why = "ffmpeg failed to make it";
        return {};
      }
      std::string bytes = readWhole(whole);
      if (kind == "cluster_cut" || kind == "box_cut") {
        bytes.resize(bytes.size() * 6 / 10);
      } else {
        // Where each unit of the track to damage lies, by time.
        std::vector<ListedPacket> packets;
        if (!listPackets(whole, kind == "sound_units" ? "a:0" : "v:0", packets)) {
          why = "ffprobe failed on it";
          return {};
        }
        int changed = 0;
        for (const ListedPacket& p : packets) {
          const double at = p.at;
          const std::size_t pos = p.pos;
          if (kind == "sound_units") {
            if (at < 1.2 || changed >= 10 || pos + p.size > bytes.size()) continue;
            bytes.replace(pos, p.size, p.size, '\0');
            ++changed;
          } else if (kind == "flipped_bits") {
            if (at < 1.5 || changed >= 5 || p.keyframe || p.size < 64 ||
                pos + p.size > bytes.size())
              continue;
            for (std::size_t i = 0; i < 8; ++i) bytes[pos + p.size / 2 + i] ^= '\x5A';
            ++changed;
          } else if (pos + 8 > bytes.size() || bytes[pos] != '\x81') {
            // Not where a picture block's header starts (its track number).
            continue;
          } else if (kind == "bad_lace" && changed == 0 && at > 1.08) {
            // EBML lacing, two frames, the first 8191 bytes long.
            bytes[pos + 3] = static_cast<char>(bytes[pos + 3] | 0x06);
            bytes[pos + 4] = '\x01';
            bytes[pos + 5] = '\x5F';
            bytes[pos + 6] = '\xFF';
            ++changed;
          } else if (kind == "lost_run" && at > 1.2 && changed < 10) {
            // The block's id sits before its size, whose length its first byte says.
            for (std::size_t length = 1; length <= 8 && length + 1 <= pos; ++length) {
              const auto first = static_cast<unsigned char>(bytes[pos - length]);
              if (bytes[pos - length - 1] == '\xA3' && (first & (0x80 >> (length - 1))) &&
                  (first >> (8 - length + 1)) == 0) {
                bytes[pos - length - 1] = '\xEC';  // Void
                ++changed;
                break;
              }
            }
          }
        }
        if (changed != (kind == "bad_lace" ? 1 : kind == "flipped_bits" ? 5 : 10)) {
          why = "the units to damage were not found";
          return {};
        }
      }
      if (!writeWhole(out, bytes)) {
        why = "could not write it";
        return {};
      }
      return out;
    }
    // Sound to be heard at its times: a quiet 440 Hz tone under a 1 kHz
    // beep in the first 0.1 s of every second, with a picture at 25 fps (a
    // keyframe a second). "sound_gap_<opus|aac>": 6 s of 160x120 Matroska
    // whose sound has nothing from 2 to 4 s (its units skip the time, as a
    // recorder's do in a pause). "sound_damaged_zeroed": 6 s of 320x240 MP4
    // (index first) with 64 KiB zeroed at 40 % of its data, picture and
    // sound. "sound_damaged_ts": 4 s of 160x120 transport stream that lost
    // every 20th packet over 40 to 60 % of it.
    if (name == "sound_gap_opus" || name == "sound_gap_aac" || name == "sound_damaged_zeroed" ||
        name == "sound_damaged_ts") {
      const bool opus = name == "sound_gap_opus";
      if (folder_.empty() || !hasEncoder("libx264") || (opus && !hasEncoder("libopus"))) {
        why = folder_.empty() ? "no scratch folder" : "this ffmpeg has no encoder for it";
        return {};
      }
      const bool gap = name.rfind("sound_gap_", 0) == 0;
      const bool zeroed = name == "sound_damaged_zeroed";
      const std::string seconds = name == "sound_damaged_ts" ? "4" : "6";
      const std::string out =
          (fs::path(folder_) / (name + (gap ? ".mkv" : zeroed ? ".mp4" : ".ts"))).string();
      const std::string whole = gap ? out : out + ".whole" + (zeroed ? ".mp4" : ".ts");
      std::string sound = "aevalsrc='0.25*sin(2*PI*440*t)+0.5*lt(mod(t\\,1)\\,0.1)*sin(2*PI*1000*t)'"
                          ":s=48000:d=" + seconds;
      if (gap) sound += ",aselect='not(between(t\\,2\\,4))'";
      if (!ffmpeg(concat({{"-f", "lavfi", "-i",
                           "testsrc2=size=" + std::string(zeroed ? "320x240" : "160x120") +
                               ":rate=25:duration=" + seconds,
                           "-f", "lavfi", "-i", sound},
                          kX264,
                          {"-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bf", "0",
                           "-c:a", opus ? "libopus" : "aac"},
                          zeroed ? std::vector<std::string>{"-movflags", "+faststart"}
                                 : std::vector<std::string>{}}),
                  whole)) {
        why = "ffmpeg failed to make it";
        return {};
      }
      if (gap) return out;
      std::string bytes = readWhole(whole);
      if (zeroed) {
        const std::size_t mdat = bytes.find("mdat");
        if (mdat == std::string::npos || bytes.size() - mdat < 200000) {
          why = "no media data to damage";
          return {};
        }
        bytes.replace(mdat + (bytes.size() - mdat) * 4 / 10, 65536, 65536, '\0');
      } else {
        const std::size_t packets = bytes.size() / 188;
        std::string kept;
        for (std::size_t i = 0; i < packets; ++i)
          if (i < packets * 4 / 10 || i >= packets * 6 / 10 || i % 20 != 0)
            kept += bytes.substr(i * 188, 188);
        bytes = kept;
      }
      if (!writeWhole(out, bytes)) {
        why = "could not write it";
        return {};
      }
      return out;
    }
    auto it = recipes().find(name);
    if (it == recipes().end()) {
      why = "no such fixture";
      return {};
    }
    if (folder_.empty()) {
      why = "no scratch folder";
      return {};
    }
    const Recipe& recipe = it->second;
    std::string encoder;
    for (const auto& e : recipe.encoders) {
      if (hasEncoder(e)) {
        encoder = e;
        break;
      }
    }
    if (!recipe.encoders.empty() && encoder.empty()) {
      why = "this ffmpeg has no encoder for it (wanted one of";
      for (const auto& e : recipe.encoders) why += " " + e;
      why += ")";
      return {};
    }
    const std::string out = (fs::path(folder_) / recipe.fileName).string();
    if (!build(name, encoder, out, why)) {
      if (why.empty()) why = "ffmpeg failed to make it";
      return {};
    }
    return out;
  }

  bool ffmpeg(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> all = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                    "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(out);
    return runProgram(all) == 0 && fs::exists(out);
  }

  bool build(const std::string& name, const std::string& encoder, const std::string& out,
             std::string& why) {
    const std::vector<std::string> noB = {"-bf", "0", "-g", "30"};
    const std::vector<std::string> tone44 = {"-f", "lavfi", "-i",
                                             "sine=frequency=440:sample_rate=44100:duration=2"};
    if (name == "vfr_two_frames" || name == "vfr_held_slide") {
      const bool held = name == "vfr_held_slide";
      const std::string second = held ? "15" : "90";
      std::vector<std::string> args = {
          "-f", "lavfi", "-i", std::string("color=c=blue:size=160x120:r=30:d=") + (held ? "1" : "3.1")};
      if (!held) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:a", "aac"});
      args.insert(args.end(), {"-vf", "select='eq(n\\,0)+eq(n\\," + second + ")'", "-fps_mode", "vfr",
                               "-video_track_timescale", "30", "-use_editlist", "0"});
      args.insert(args.end(), kX264.begin(), kX264.end());
      args.insert(args.end(), {"-bf", "0"});
      return ffmpeg(args, out) && (!held || holdLastSample(out, 150));
    }
    if (name.rfind("edits_", 0) == 0) {
      const bool late = name == "edits_join_late";
      std::vector<Edit> edits = {{2, 0, 1}, {2, 3, 1}};
      if (name == "edits_two_between") edits = {{2, 0, 1}, {1.5, 3.5, 1}};
      if (name == "edits_three") edits = {{1, 0, 1}, {0.5, 2.5, 1}, {1, 4, 1}};
      if (name == "edits_dwell") edits = {{2, 0, 1}, {1, 2, 0}, {3, 2, 1}};
      if (late) edits = {{32, 0, 1}, {2.5, 33.5, 1}};
      const std::vector<std::string> picture =
          late ? tinyPicture(10, 36)
               : std::vector<std::string>{"-f", "lavfi", "-i",
                                          "testsrc2=size=160x120:rate=25:duration=5"};
      return ffmpeg(concat({picture, kX264,
                            {"-bf", "0", "-g", late ? "10" : "25", "-sc_threshold", "0"}}),
                    out) &&
             rewriteVideoEdits(out, edits);
    }
    if (name.rfind("ts_", 0) == 0 && name != "ts_late_start" && name != "ts_pts_wrap" &&
        name != "ts_audio_lead") {
      // Where each recording's clock starts.
      const bool back = name == "ts_jump_back";
      const std::string first = back ? "100" : "0";
      const std::string second = back ? "50" : name == "ts_restart" ? "0" : "100";
      const auto part = [&](const std::string& offset, const char* tone, const std::string& file) {
        return ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f",
                       "lavfi", "-i",
                       std::string("sine=frequency=") + tone + ":sample_rate=48000:duration=2",
                       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf",
                       "0", "-g", "25", "-c:a", "aac", "-output_ts_offset", offset, "-f", "mpegts"},
                      file);
      };
      return part(first, "440", out + ".first.ts") && part(second, "880", out + ".second.ts") &&
             writeWhole(out, readWhole(out + ".first.ts") + readWhole(out + ".second.ts"));
    }
    if (name == "screen_pause_mkv" || name == "screen_pause_webm") {
      const bool webm = name == "screen_pause_webm";
      const std::vector<std::string> input = {
          "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=5", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=48000:duration=5", "-vf",
          "select='not(between(t,1.5,3.5))'", "-fps_mode", "vfr"};
      if (!webm)
        return ffmpeg(concat({input, kX264, {"-bf", "0", "-g", "25", "-c:a", "aac"}}), out);
      std::string bytes;
      const int code = runProgram(
          concat({{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"}, input,
                  {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k",
                   "-c:a", hasEncoder("libopus") ? "libopus" : "opus", "-strict", "-2", "-f",
                   "webm", "-"}}),
          &bytes);
      return code == 0 && !bytes.empty() && writeWhole(out, bytes);
    }
    if (name == "sound_pause_mkv") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=5", "-f",
                             "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5",
                             "-af", "aselect='not(between(t,1.5,3.5))'"},
                            kX264,
                            {"-bf", "0", "-g", "25", "-c:a",
                             hasEncoder("libopus") ? "libopus" : "opus", "-strict", "-2"}}),
                    out);
    }
    if (name == "fragmented_mp4") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=4", "-f",
                             "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4"},
                            kX264,
                            {"-bf", "0", "-g", "25", "-c:a", "aac", "-movflags",
                             "frag_keyframe+empty_moov+default_base_moof"}}),
                    out);
    }
    if (name == "slideshow_mp4" || name == "slideshow_mkv") {
      const bool sound = name == "slideshow_mp4";
      std::vector<std::string> args = {"-f", "lavfi", "-i",
                                       "testsrc2=size=160x120:rate=25:duration=16.56"};
      if (sound)
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000:duration=16.5", "-c:a", "aac"});
      args.insert(args.end(),
                  {"-vf", "select='eq(n\\,0)+eq(n\\,50)+eq(n\\,125)+eq(n\\,163)+eq(n\\,413)'",
                   "-fps_mode", "vfr"});
      return ffmpeg(concat({args, kX264, {"-bf", "0", "-g", "1000", "-sc_threshold", "0"}}), out);
    }
    if (name == "still_with_sound") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "color=c=blue:size=160x120:r=25:d=1", "-f",
                             "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6",
                             "-vf", "select='eq(n\\,0)'", "-fps_mode", "vfr",
                             "-video_track_timescale", "25", "-use_editlist", "0", "-c:a", "aac"},
                            kX264, {"-bf", "0"}}),
                    out) &&
             holdLastSample(out, 150);
    }
    if (name == "size_change_mkv" || name == "size_changes_mkv") {
      // H.264 streams of each colour and size joined, each `seconds` long.
      const std::vector<std::string> parts =
          name == "size_change_mkv"
              ? std::vector<std::string>{"blue:size=160x90:rate=25:duration=1",
                                         "red:size=16x160:rate=25:duration=1"}
              : std::vector<std::string>{"blue:size=160x90:rate=25:duration=0.6",
                                         "green:size=320x180:rate=25:duration=0.6",
                                         "red:size=16x160:rate=25:duration=0.6",
                                         "blue:size=160x90:rate=25:duration=0.6"};
      const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast",
                                             "-pix_fmt", "yuv420p", "-bf", "0", "-g", "25"};
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string part = out + ".part" + std::to_string(i) + ".h264";
        if (!ffmpeg(concat({{"-f", "lavfi", "-i", "color=c=" + parts[i]}, h264}), part))
          return false;
        joined += readWhole(part);
      }
      if (!writeWhole(out + ".joined.h264", joined)) return false;
      return ffmpeg({"-f", "h264", "-r", "25", "-i", out + ".joined.h264", "-c", "copy"}, out);
    }
    if (name == "h264_aac") {
      return ffmpeg(concat({kPicture, tone44,
                            {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}, noB,
                            {"-c:a", "aac", "-b:a", "96k", "-shortest", "-movflags", "+faststart"}}),
                    out);
    }
    if (name == "h264_bframes") {
      return ffmpeg(concat({kSmallPicture,
                            {"-c:v", "libx264", "-preset", "medium", "-bf", "3", "-g", "30",
                             "-pix_fmt", "yuv420p"}}),
                    out);
    }
    if (name == "h264_interlaced") {
      return ffmpeg(concat({kSmallPicture, kX264, noB,
                            {"-flags", "+ildct+ilme", "-x264-params", "interlaced=1"}}),
                    out);
    }
    if (name == "h264_rotated") {
      const std::string plain = out + ".plain.mp4";
      // The container's rotate tag counts the other way round in this ffmpeg:
      // 270 stores a display matrix that turns the picture 90 degrees clockwise.
      return ffmpeg(concat({kMarkedPicture, kX264, noB}), plain) &&
             ffmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=270"}, out);
    }
    const std::vector<std::string> quadrants = {
        "-f", "lavfi", "-i",
        "color=c=red:size=640x360:rate=30:duration=2,"
        "drawbox=x=320:y=0:w=320:h=180:color=lime:t=fill,"
        "drawbox=x=0:y=180:w=320:h=180:color=blue:t=fill,"
        "drawbox=x=320:y=180:w=320:h=180:color=white:t=fill"};
    if (name == "h264_quadrants_rotated") {
      const std::string plain = out + ".plain.mp4";
      return ffmpeg(concat({quadrants, kX264, noB}), plain) &&
             ffmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=270"}, out);
    }
    if (name.rfind("h264_quadrants_", 0) == 0 && name.find("flip") != std::string::npos) {
      constexpr std::int32_t one = 0x10000;
      const bool h = name == "h264_quadrants_hflip";
      return ffmpeg(concat({quadrants, kX264, noB}), out) &&
             patchTrackMatrix(out, h ? -one : one, 0, 0, h ? one : -one);
    }
    if (name == "h264_quadrants_transpose" || name == "h264_quadrants_antitranspose") {
      constexpr std::int32_t one = 0x10000;
      const std::int32_t s = name == "h264_quadrants_transpose" ? one : -one;
      return ffmpeg(concat({quadrants, kX264, noB}), out) && patchTrackMatrix(out, 0, s, s, 0);
    }
    if (name == "h264_pal_bars") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "pal75bars=size=720x576:rate=25:duration=2"},
                            kX264, noB}),
                    out);
    }
    if (name == "h264_pal_gamma28") {
      return ffmpeg(concat({{"-f", "lavfi", "-i",
                             "color=c=0x808080:size=720x576:rate=25:duration=2,"
                             "drawbox=x=360:y=0:w=360:h=576:color=0xBFBFBF:t=fill"},
                            kX264, noB,
                            {"-color_primaries", "bt470bg", "-color_trc", "gamma28",
                             "-colorspace", "bt470bg"}}),
                    out);
    }
    if (name == "webm_primaries_69" || name == "webm_primaries_77") {
      if (!ffmpeg(concat({kSmallPicture, {"-t", "1", "-c:v", "libvpx", "-deadline", "realtime",
                                          "-cpu-used", "8", "-b:v", "200k", "-color_primaries",
                                          "bt709"}}),
                  out))
        return false;
      // The primaries element (id 55 BB, one byte, BT.709's 1) made 69 or 77.
      std::fstream file(out, std::ios::in | std::ios::out | std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const std::size_t at = bytes.find(std::string("\x55\xBB\x81\x01", 4));
      if (at == std::string::npos) return false;
      file.clear();
      file.seekp(static_cast<std::streamoff>(at + 3));
      file.put(static_cast<char>(name == "webm_primaries_69" ? 69 : 77));
      return static_cast<bool>(file.flush());
    }
    if (name == "h264_hd_green") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "color=c=0x00BF00:size=1280x720:rate=30:duration=1",
                             "-vf",
                             "format=rgb24,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p"},
                            kX264, noB}),
                    out);
    }
    if (name == "h264_444") {
      return ffmpeg(concat({kSmallPicture, tone44,
                            {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p",
                             "-c:a", "aac", "-shortest"},
                            noB}),
                    out);
    }
    if (name == "h264_high10") {
      return ffmpeg(concat({kSmallPicture, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                            "yuv420p10le"},
                            noB}),
                    out);
    }
    const std::vector<std::string> oneKey = {"-bf", "0", "-g", "10000", "-keyint_min", "10000",
                                             "-sc_threshold", "0"};
    if (name == "h264_one_key") {
      return ffmpeg(concat({tinyPicture(10, 7), kX264, oneKey}), out);
    }
    if (name == "h264_keys_6s") {
      return ffmpeg(concat({tinyPicture(10, 8), kX264, oneKey, {"-force_key_frames", "0,6"}}),
                    out);
    }
    if (name == "h264_white_start_keys_5s") {
      return ffmpeg(concat({{"-f", "lavfi", "-i",
                             "color=c=black:size=320x240:rate=30:duration=8,"
                             "drawbox=x=0:y=0:w=320:h=240:color=white:t=fill:enable='lt(t,1)'",
                             "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=8"},
                            kX264, oneKey, {"-force_key_frames", "0,5", "-c:a", "aac", "-shortest"}}),
                    out);
    }
    if (name == "h264_keys_5s001_mkv") {
      return ffmpeg(concat({tinyPicture(1, 7),
                            {"-vf", "settb=1/1000,setpts='if(gte(N,5),(N+0.001)/TB,N/TB)'",
                             "-fps_mode", "passthrough", "-enc_time_base:v", "1:1000"},
                            kX264, oneKey, {"-force_key_frames", "0,5"}}),
                    out);
    }
    if (name == "h264_keys_5s_300ns") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "color=c=blue:size=64x64:r=1:d=2", "-vf",
                             "settb=1/10000000,setpts=N*50000003", "-fps_mode", "passthrough",
                             "-enc_time_base:v", "1:10000000", "-video_track_timescale",
                             "10000000"},
                            kX264, {"-g", "1", "-bf", "0"}}),
                    out);
    }
    if (name == "h264_long_gop") {
      return ffmpeg(concat({tinyPicture(5, 35), kX264, oneKey}), out);
    }
    if (name == "h264_61fps") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=61:duration=1"}, kX264,
                            noB}),
                    out);
    }
    if (name == "h264_ts") {
      return ffmpeg(concat({kSmallPicture, kX264, noB, {"-f", "mpegts"}}), out);
    }
    if (name == "ts_late_start" || name == "ts_pts_wrap") {
      return ffmpeg(concat({kSmallPicture,
                            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"},
                            kX264, noB,
                            {"-c:a", "aac", "-output_ts_offset",
                             name == "ts_late_start" ? "601" : "95442", "-f", "mpegts"}}),
                    out);
    }
    if (name == "ts_audio_lead") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=60:duration=1", "-f",
                             "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"},
                            kX264,
                            {"-bf", "0", "-g", "60", "-c:a", "aac", "-b:a", "32k",
                             "-pes_payload_size", "8000", "-output_ts_offset", "10", "-f",
                             "mpegts"}}),
                    out);
    }
    if (name == "av1_alt_ref") {
      return ffmpeg(concat({kSmallPicture,
                            {"-c:v", "libaom-av1", "-cpu-used", "8", "-row-mt", "1",
                             "-lag-in-frames", "19", "-auto-alt-ref", "1", "-g", "30", "-b:v",
                             "200k", "-pix_fmt", "yuv420p"}}),
                    out);
    }
    if (name == "interlaced_motion") {
      return ffmpeg({"-f", "lavfi", "-i",
                     "color=black:s=160x120:r=60:d=1[bg];color=white:s=40x80:r=60[box];"
                     "[bg][box]overlay=x='mod(t*480,120)':y=20:shortest=1",
                     "-vf", "tinterlace=mode=interleave_top,setfield=tff", "-c:v", "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "30",
                     "-flags", "+ildct+ilme", "-x264-params", "interlaced=1:tff=1"},
                    out);
    }
    if (name == "late_video") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1.5"},
                            kSmallPicture,
                            {"-filter_complex", "[1:v]setpts=PTS+0.5/TB[v]", "-map", "[v]", "-map",
                             "0:a"},
                            kX264, noB, {"-c:a", "aac"}}),
                    out);
    }
    if (name == "h264_cut_ts") {
      const std::string whole = out + ".whole.ts";
      if (!ffmpeg(concat({tinyPicture(10, 4), kX264, {"-bf", "0", "-g", "20", "-f", "mpegts"}}),
                  whole)) {
        return false;
      }
      // Cut at the sixth video packet, on a transport packet boundary.
      std::string text;
      runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "packet=pos", "-of", "csv=p=0", whole},
                 &text);
      std::istringstream lines(text);
      std::string line;
      long long pos = -1;
      for (int n = 0; std::getline(lines, line);) {
        if (line.find_first_of("0123456789") == std::string::npos) continue;
        if (++n == 6) pos = std::stoll(line);
      }
      if (pos < 0) {
        why = "no packet positions from ffprobe";
        return false;
      }
      std::ifstream in(whole, std::ios::binary);
      in.seekg(pos / 188 * 188);
      std::ofstream file(out, std::ios::binary);
      file << in.rdbuf();
      return static_cast<bool>(file);
    }
    if (name == "h264_noext") {
      return ffmpeg(concat({kSmallPicture, kX264, noB, {"-f", "matroska"}}), out);
    }
    if (name == "h264_halves" || name == "av1_halves") {
      const std::vector<std::string> halves = {
          "-f", "lavfi", "-i",
          "color=c=black:size=320x240:rate=30:duration=2,"
          "drawbox=x=0:y=0:w=160:h=240:color=white:t=fill",
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"};
      const std::vector<std::string> video =
          name == "av1_halves" ? av1Args(encoder, false) : concat({kX264, noB});
      return ffmpeg(concat({halves, video, {"-c:a", "aac", "-b:a", "96k", "-shortest"}}), out);
    }
    if (name == "red_h264") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "color=c=red:size=64x48:rate=10:duration=1"},
                            kX264, noB}),
                    out);
    }
    if (name == "red_h264_slow") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "color=c=red:size=64x48:rate=1/2:duration=6"},
                            kX264, noB}),
                    out);
    }
    if (name == "av1" || name == "av1_ivf") {
      return ffmpeg(concat({kSmallPicture, av1Args(encoder, false)}), out);
    }
    if (name == "av1_10bit") {
      return ffmpeg(concat({kSmallPicture, av1Args(encoder, true)}), out);
    }
    if (name == "vp9_opus") {
      return ffmpeg(concat({kSmallPicture,
                            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"},
                            {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                             "-b:v", "200k", "-c:a", hasEncoder("libopus") ? "libopus" : "opus",
                             "-strict", "-2", "-shortest"}}),
                    out);
    }
    if (name == "webm_piped") {
      std::string bytes;
      const int code = runProgram(
          {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
           "testsrc2=size=160x120:rate=30:duration=2", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libvpx", "-deadline",
           "realtime", "-cpu-used", "8", "-b:v", "200k", "-c:a",
           hasEncoder("libopus") ? "libopus" : "opus", "-strict", "-2", "-f", "webm", "-"},
          &bytes);
      if (code != 0 || bytes.empty()) return false;
      std::ofstream file(out, std::ios::binary);
      file << bytes;
      return static_cast<bool>(file);
    }
    if (name == "hevc") {
      return ffmpeg(concat({kSmallPicture,
                            {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                             "log-level=none:bframes=0", "-tag:v", "hvc1"}}),
                    out);
    }
    if (name == "vp8_webm") {
      return ffmpeg(concat({kSmallPicture,
                            {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v",
                             "200k", "-g", "10", "-keyint_min", "10"}}),
                    out);
    }
    if (name == "hevc_raw_bframes") {
      return ffmpeg(concat({kSmallPicture,
                            {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                             "log-level=none:bframes=3:keyint=10:min-keyint=10:scenecut=0", "-f",
                             "hevc"}}),
                    out);
    }
    if (name == "mpeg2_bframes") {
      return ffmpeg(concat({kSmallPicture, {"-c:v", "mpeg2video", "-bf", "2", "-g", "12"}}), out);
    }
    if (name == "mpeg4_bframes" || name == "mpeg4_no_bframes") {
      return ffmpeg(concat({kSmallPicture,
                            {"-c:v", "mpeg4", "-bf", name == "mpeg4_bframes" ? "2" : "0", "-g",
                             "12"}}),
                    out);
    }
    if (name == "audio_only") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                             "-c:a", "aac"}}),
                    out);
    }
    if (name == "default_tracks_mkv" || name == "default_tracks_mp4") {
      return ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=1",
                     "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=1",
                     "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=1,volume=0.005",
                     "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=44100:duration=1,pan=stereo|c0=c0|c1=c0",
                     "-map", "0:v", "-map", "1:v", "-map", "2:a", "-map", "3:a",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0",
                     "-g", "30", "-c:a", "aac", "-disposition:v:0", "0", "-disposition:v:1",
                     "default", "-disposition:a:0", "0", "-disposition:a:1", "default"},
                    out);
    }
    if (name == "mp4_short_movie_header" || name == "mkv_short_segment" ||
        name == "mkv_short_track_tag") {
      const bool mp4 = name == "mp4_short_movie_header";
      std::vector<std::string> args = tinyPicture(10, 4);
      if (mp4)
        args = concat({args,
                       {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5",
                        "-c:a", "aac"}});
      if (!ffmpeg(concat({args, kX264, noB}), out)) return false;
      std::fstream file(out, std::ios::in | std::ios::out | std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      std::size_t at = std::string::npos;
      std::string patch;
      if (mp4) {
        // Version 0: four bytes each of times, the time scale, then the duration.
        at = bytes.find("mvhd");
        if (at == std::string::npos || bytes[at + 4] != 0) return false;
        at += 4 + 4 + 8 + 4;
        std::uint32_t duration = 0;
        for (int i = 0; i < 4; ++i) duration = duration << 8 | static_cast<unsigned char>(bytes[at + i]);
        duration /= 2;
        for (int shift = 24; shift >= 0; shift -= 8) patch += static_cast<char>(duration >> shift);
      } else if (name == "mkv_short_segment") {
        // The segment's Duration element, 4000.0 ms as an 8-byte float, made 2000.0.
        at = bytes.find(std::string("\x44\x89\x88\x40\xAF\x40", 6));
        if (at != std::string::npos) at += 3;
        patch = std::string("\x40\x9F\x40\x00\x00\x00\x00\x00", 8);
      } else {
        at = bytes.find("00:00:04.");
        patch = "00:00:02.";
      }
      if (at == std::string::npos) return false;
      file.clear();
      file.seekp(static_cast<std::streamoff>(at));
      file.write(patch.data(), static_cast<std::streamsize>(patch.size()));
      return static_cast<bool>(file.flush());
    }
    if (name == "short_picture_long_sound" || name == "mkv_no_track_lengths") {
      return ffmpeg(concat({tinyPicture(10, 1),
                            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3"},
                            kX264, noB, {"-c:a", "aac"}}),
                    out) &&
             (name != "mkv_no_track_lengths" || dropTrackLengths(out));
    }
    if (name == "long_picture_short_sound") {
      return ffmpeg(concat({tinyPicture(10, 2),
                            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"},
                            kX264, noB, {"-c:a", "aac"}}),
                    out);
    }
    if (name == "picture_3s_sound_6s5_mp4" || name == "picture_3s_sound_6s5_mkv") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-f",
                             "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6.5"},
                            kX264, noB, {"-c:a", "aac"}}),
                    out) &&
             (name != "picture_3s_sound_6s5_mkv" || dropTrackLengths(out));
    }
    if (name == "damaged_defaults_mkv") {
      const std::string mp3 = hasEncoder("libmp3lame") ? "libmp3lame" : "libshine";
      if (!hasEncoder(mp3)) {
        why = "this ffmpeg has no MP3 encoder (libmp3lame or libshine)";
        return false;
      }
      return ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=1", "-f", "lavfi",
                     "-i", "testsrc2=size=320x180:rate=30:duration=1", "-f", "lavfi", "-i",
                     "sine=frequency=220:sample_rate=48000:duration=1", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=1", "-map", "0:v", "-map",
                     "1:v", "-map", "2:a", "-map", "3:a", "-c:v", "libx264", "-preset",
                     "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "30", "-c:a:0", mp3,
                     "-b:a:0", "64k", "-c:a:1", "aac", "-disposition:v:0", "default",
                     "-disposition:v:1", "0", "-disposition:a:0", "default",
                     "-disposition:a:1", "0"},
                    out) &&
             dropFirstParameterSets(out) && wipeMp3FrameHeaders(out);
    }
    if (name == "h264_no_parameter_sets_mkv") {
      return ffmpeg(concat({kSmallPicture, kX264, noB}), out) && dropFirstParameterSets(out);
    }
    if (name == "undecodable_defaults_mkv") {
      if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=1", "-f", "lavfi",
                   "-i", "testsrc2=size=320x180:rate=30:duration=1", "-f", "lavfi", "-i",
                   "sine=frequency=220:sample_rate=48000:duration=1", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=48000:duration=1", "-map", "0:v", "-map",
                   "1:v", "-map", "2:a", "-map", "3:a", "-c:v", "libx264", "-preset", "ultrafast",
                   "-pix_fmt", "yuv420p", "-bf", "0", "-g", "30", "-c:a", "aac",
                   "-disposition:v:0", "default", "-disposition:v:1", "0", "-disposition:a:0",
                   "default", "-disposition:a:1", "0"},
                  out))
        return false;
      // The first of each kind's codec id, renamed to one no decoder knows.
      std::fstream file(out, std::ios::in | std::ios::out | std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"V_MPEG4/ISO/AVC",
                                                                         "V_MPEG4/ISO/QQQ"},
                                     {"A_AAC", "A_QQQ"}}) {
        const std::size_t at = bytes.find(from);
        if (at == std::string::npos) return false;
        bytes.replace(at, to.size(), to);
      }
      file.clear();
      file.seekp(0);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return static_cast<bool>(file.flush());
    }
    if (name == "thin_80x1") {
      return ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=80x16:rate=10:duration=1,scale=80:1,setsar=1",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"},
                    out);
    }
    if (name == "tiny_1x1") {
      return ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=16x16:rate=10:duration=1,scale=1:1",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"},
                    out);
    }
    if (name == "mpeg1_vbr" || name == "prores_422" || name == "png_mov" || name == "gif") {
      std::vector<std::string> codec = {"-c:v", encoder};
      if (name == "prores_422") codec.insert(codec.end(), {"-profile:v", "2"});
      return ffmpeg(concat({kSmallPicture, codec}), out);
    }
    if (name == "webp_still" || name == "webp_animated") {
      std::vector<std::string> args = concat({kSmallPicture, {"-c:v", encoder}});
      if (name == "webp_still") args.insert(args.end(), {"-frames:v", "1"});
      return ffmpeg(args, out);
    }
    if (name == "theora_vorbis") {
      return ffmpeg(concat({kSmallPicture,
                            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                             "-c:v", "libtheora", "-c:a",
                             hasEncoder("libvorbis") ? "libvorbis" : "vorbis", "-ac", "2", "-strict", "-2",
                             "-shortest"}}),
                    out);
    }
    if (name == "centre_and_stereo_tone") {
      return ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                     "-filter_complex",
                     "[0:a]asplit[a][b];[a]pan=5.1|FC=c0[six];[b]pan=stereo|FL=c0|FR=c0[two]",
                     "-map", "[six]", "-map", "[two]", "-c:a", "ac3", "-b:a", "448k"},
                    out);
    }
    if (name == "h264_1080p_60s") {
      return ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=60", "-f",
                     "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60", "-c:v",
                     "libx264", "-preset", "ultrafast", "-crf", "30", "-g", "60", "-bf", "0",
                     "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                    out);
    }
    if (name == "h264_720p60_dense_idr" || name == "h264_720p60_gop1s") {
      const bool dense = name == "h264_720p60_dense_idr";
      const std::string rate = dense ? "9900k" : "4000k";
      return ffmpeg({"-f", "lavfi", "-i",
                     "testsrc2=size=1280x720:rate=60000/1001:duration=20,noise=alls=30:allf=u",
                     "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g",
                     dense ? "20" : "60", "-sc_threshold", "0", "-b:v", rate, "-maxrate", rate,
                     "-bufsize", rate, "-pix_fmt", "yuv420p"},
                    out);
    }
    if (name == "h264_noisy") {
      return ffmpeg({"-f", "lavfi", "-i",
                     "testsrc2=size=320x240:rate=30:duration=2,noise=alls=60:allf=t+u", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0", "-g",
                     "60", "-sc_threshold", "0", "-qp", "20"},
                    out);
    }
    if (name == "mkv_long_subtitle") {
      const std::string cues = out + ".srt";
      {
        std::ofstream file(cues);
        file << "1\n00:00:00,200 --> 00:00:03,000\nStill showing\n";
        if (!file) return false;
      }
      return ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-f",
                             "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                             "-i", cues, "-map", "0:v", "-map", "1:a", "-map", "2:s"},
                            kX264, noB, {"-c:a", "aac", "-c:s", "srt"}}),
                    out);
    }
    if (name == "garbage") {
      std::mt19937 random(7);
      std::ofstream file(out, std::ios::binary);
      for (int i = 0; i < 8192; ++i) file.put(static_cast<char>(random() & 0xFF));
      return static_cast<bool>(file);
    }
    if (name == "empty") {
      std::ofstream file(out, std::ios::binary);
      return static_cast<bool>(file);
    }
    if (name == "timestamp_1e12s" || name == "timestamp_1e12s_mp4") {
      return ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v",
                     name == "timestamp_1e12s" ? "4" : "30",
                     "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "2", "-bf", "0",
                     "-output_ts_offset", "1000000000000"},
                    out);
    }
    if (name == "h264_no_pictures" || name == "h264_empty_edit") {
      const bool empty = name == "h264_empty_edit";
      const std::string plain = out + ".plain.mp4";
      if (!ffmpeg(concat({empty ? tinyPicture(30, 4) : kSmallPicture, kX264, noB,
                          {"-movflags", "+faststart"}}),
                  plain))
        return false;
      std::ifstream in(plain, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // elst: version and flags, entry count, then (version 0) the first
      // entry's duration and media time, which moves to about 68 s in.
      const auto at = bytes.find("elst");
      if (at == std::string::npos || at + 20 > bytes.size() || bytes[at + 4] != 0) {
        why = "no version 0 edit list to change";
        return false;
      }
      // Or -1: an empty edit, time without any sample.
      bytes.replace(at + 16, 4,
                    empty ? std::string(4, '\xFF') : std::string("\x00\x10\x00\x00", 4));
      std::ofstream file(out, std::ios::binary);
      file << bytes;
      return static_cast<bool>(file);
    }
    if (name == "two_frames_1us") {
      return ffmpeg({"-f", "lavfi", "-i",
                     "nullsrc=s=480x270:r=1000000,geq=lum='random(1)*255':cb=128:cr=128",
                     "-frames:v", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-qp", "0",
                     "-g", "1", "-bf", "0", "-video_track_timescale", "1000000"},
                    out);
    }
    if (name == "h264_raw") {
      return ffmpeg(concat({tinyPicture(30, 2), kX264, noB, {"-f", "h264"}}), out);
    }
    if (name == "h264_raw_timed") {
      // 50 fps with its timing in the SPS: ffmpeg reads the rate from there.
      return ffmpeg(concat({tinyPicture(50, 2), kX264, noB, {"-f", "h264"}}), out);
    }
    const std::vector<std::string> bFrames = {"-bf", "3", "-x264-params", "b-adapt=0", "-g",
                                              "48"};
    if (name == "h264_raw_bframes") {
      return ffmpeg(concat({tinyPicture(24, 2), kX264, bFrames, {"-f", "h264"}}), out);
    }
    if (name == "h264_bframes_bad_ctts") {
      const std::string whole = out + ".whole.mp4";
      if (!ffmpeg(concat({tinyPicture(24, 2), kX264, bFrames}), whole)) return false;
      std::ifstream in(whole, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // size, "ctts", version and flags, entry count, then the first entry:
      // its sample count and offset.
      const std::size_t box = bytes.find("ctts");
      if (box == std::string::npos || box + 20 > bytes.size()) {
        why = "no ctts box in the encoded file";
        return false;
      }
      const char offset[4] = {0x7F, static_cast<char>(0xFF), static_cast<char>(0xFF),
                              static_cast<char>(0xF0)};
      bytes.replace(box + 16, 4, offset, 4);
      std::ofstream file(out, std::ios::binary);
      file << bytes;
      return static_cast<bool>(file);
    }
    if (name == "h264_heavy_keys" || name == "h264_heavy_keys_1s") {
      const bool dense = name == "h264_heavy_keys";
      return ffmpeg({"-f", "lavfi", "-i",
                     std::string("testsrc2=size=") + (dense ? "320x240" : "640x480") +
                         ":rate=30:duration=2,noise=alls=30:allf=u",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0",
                     "-g", dense ? "6" : "30", "-sc_threshold", "0", "-qp", "12"},
                    out);
    }
    if (name == "h264_anamorphic") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:duration=1"},
                            kX264, noB, {"-vf", "setsar=64/45"}}),
                    out);
    }
    if (name == "h264_ntsc_wide") {
      return ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30:duration=0.5"},
                            kX264, noB, {"-vf", "setsar=32/27"}}),
                    out);
    }
    if (name == "h264_long") {
      return ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=40", "-f",
                     "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=40", "-c:v",
                     "libx264", "-preset", "ultrafast", "-g", "30", "-bf", "0", "-pix_fmt",
                     "yuv420p", "-c:a", "aac", "-shortest"},
                    out);
    }
    if (name == "truncated_tail") {
      const std::string whole = out + ".whole.mp4";
      if (!ffmpeg(concat({tinyPicture(30, 4), kX264, noB, {"-movflags", "+faststart"}}), whole))
        return false;
      const auto size = fs::file_size(whole);
      fs::copy_file(whole, out, fs::copy_options::overwrite_existing);
      fs::resize_file(out, size * 99 / 100);
      return true;
    }
    if (name == "mkv_cut") {
      const std::string whole = out + ".whole.mkv";
      if (!ffmpeg(concat({tinyPicture(30, 4), kX264, noB}), whole)) return false;
      const auto size = fs::file_size(whole);
      fs::copy_file(whole, out, fs::copy_options::overwrite_existing);
      fs::resize_file(out, size / 2);
      return true;
    }
    if (name == "truncated" || name == "no_index") {
      // The index first, then cut inside the samples; or the index last, and cut away.
      const std::string whole = out + ".whole.mp4";
      std::vector<std::string> args = concat({kPicture, kX264, noB});
      if (name == "truncated") args.insert(args.end(), {"-movflags", "+faststart"});
      if (!ffmpeg(args, whole)) return false;
      const auto size = fs::file_size(whole);
      fs::copy_file(whole, out, fs::copy_options::overwrite_existing);
      fs::resize_file(out, name == "truncated" ? size * 6 / 10 : size / 2);
      return true;
    }
    why = "no recipe";
    return false;
  }

  std::mutex mutex_;
  std::string folder_;
  std::map<std::string, std::pair<std::string, std::string>> made_;
};

Fixtures& fixtures() {
  static Fixtures instance;
  return instance;
}

}  // namespace

int runProgram(const std::vector<std::string>& args, std::string* output) {
  if (args.empty()) return -1;
  std::string outFile;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) {
    char pattern[] = "/tmp/halvit-run-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) return -1;
    ::close(fd);
    outFile = pattern;
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_TRUNC, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int code = -1;
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
  }
  if (output) {
    std::ifstream in(outFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    *output = text.str();
    std::error_code ec;
    fs::remove(outFile, ec);
  }
  return code;
}

bool hasEncoder(const std::string& encoder) {
  static const std::string list = [] {
    std::string text;
    runProgram({"ffmpeg", "-hide_banner", "-encoders"}, &text);
    return text;
  }();
  return list.find(" " + encoder + " ") != std::string::npos;
}

std::string fixturePath(const std::string& name, std::string* why) {
  return fixtures().path(name, why);
}

std::vector<int> ShownPicture::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  if (x < 0 || y < 0 || x >= width || y >= height || i + 3 > rgb.size()) return {};
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

ShownPicture ffmpegShownPicture(const std::string& path) {
  ShownPicture shown;
  std::string ppm;
  if (runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-f",
                  "image2pipe", "-c:v", "ppm", "-pix_fmt", "rgb24", "-"},
                 &ppm) != 0)
    return shown;
  std::istringstream in(ppm);
  std::string magic;
  int maxValue = 0;
  in >> magic >> shown.width >> shown.height >> maxValue;
  in.get();
  const std::size_t size = static_cast<std::size_t>(shown.width) * shown.height * 3;
  if (magic != "P6" || maxValue != 255 || !in || shown.width <= 0 || shown.height <= 0) return {};
  const auto start = static_cast<std::size_t>(in.tellg());
  if (ppm.size() < start + size) return {};
  shown.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(start),
                   ppm.begin() + static_cast<std::ptrdiff_t>(start + size));
  return shown;
}

FfprobeShown ffprobeShown(const std::string& path) {
  FfprobeShown shown;
  std::string packets;
  std::string length;
  if (runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "packet=flags", "-of", "csv=p=0", path},
                 &packets) != 0 ||
      runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                  path},
                 &length) != 0)
    return shown;
  std::istringstream lines(packets);
  for (std::string flags; std::getline(lines, flags);)
    if (!flags.empty() && flags.find('D') == std::string::npos) ++shown.frames;
  shown.seconds = std::atof(length.c_str());
  return shown;
}

std::vector<double> ffmpegSoundOnsets(const std::string& path, int level) {
  constexpr int kRate = 48000;
  std::string pcm;
  if (runProgram({"ffmpeg", "-nostdin", "-v", "quiet", "-i", path, "-map", "0:a:0", "-af",
                  "aresample=async=1:min_hard_comp=0.01:first_pts=0", "-ac", "1", "-ar",
                  std::to_string(kRate), "-f", "s16le", "-"},
                 &pcm) != 0)
    return {};
  std::vector<double> onsets;
  int quiet = kRate / 10;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) |
                                             static_cast<unsigned char>(pcm[i + 1]) << 8);
    if (std::abs(v) <= level) {
      ++quiet;
      continue;
    }
    if (quiet >= kRate / 10) onsets.push_back(static_cast<double>(i / 2) / kRate);
    quiet = 0;
  }
  return onsets;
}

std::vector<double> ffmpegPictureTimes(const std::string& path, double* end) {
  std::vector<double> times;
  std::string listing;
  // One line a decoded picture: stream, decode time, time (microseconds), ...
  if (runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                  "passthrough", "-enc_time_base:v", "1:1000000", "-c:v", "rawvideo", "-f",
                  "framecrc", "-"},
                 &listing) != 0)
    return times;
  std::istringstream lines(listing);
  double lastEnd = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string stream, decoded, shown, length;
    if (std::getline(fields, stream, ',') && std::getline(fields, decoded, ',') &&
        std::getline(fields, shown, ',') && std::getline(fields, length, ',')) {
      times.push_back(std::atof(shown.c_str()) / 1e6);
      lastEnd = std::max(lastEnd, times.back() + std::atof(length.c_str()) / 1e6);
    }
  }
  if (!times.empty()) {
    const double first = times.front();
    for (double& t : times) t -= first;
    lastEnd -= first;
  }
  if (end) *end = lastEnd;
  return times;
}

std::string fixtureFolder() { return fixtures().folder(); }

double combing(const unsigned char* luma, int stride, int width, int height) {
  if (height < 3 || width < 1) return 0;
  double sum = 0;
  for (int r = 1; r + 1 < height; ++r)
    for (int x = 0; x < width; ++x)
      sum += std::abs(2 * luma[r * stride + x] - luma[(r - 1) * stride + x] -
                      luma[(r + 1) * stride + x]);
  return sum / (static_cast<double>(height - 2) * width);
}

}  // namespace halvit::mediatest
