#pragma once
// Texts shared by the video-file messages and log lines. Pure functions.
#include <cstdint>
#include <string>
#include <vector>

#include "media/picture_size_changes.h"
#include "os/hresult.h"
#include "os/media_reader.h"

namespace halvit {

// The text after the last '/' or '\'; the whole path when it holds neither.
std::string fileBaseName(const std::string& path);
// The file name's extension in upper case ("MP4"); empty without a dot or
// when the name ends in one.
std::string fileExtension(const std::string& path);
// The container the demuxer `format` (the library's name for it) read: the
// file's extension when that names a member of the demuxer's family (MOV,
// M4V, WEBM, M2TS), else the family's usual name (MP4, MKV, TS); a demuxer
// outside the families known here gives its own name in upper case.
std::string containerName(const std::string& path, const std::string& format);
// "0x" and eight upper-case hexadecimal digits.
std::string hresultText(os::HRESULT hr);
// What a file or media failure means, in words, with its code beside them:
// "permission denied, 0x80070005". Just the code when it has no words here.
std::string mediaErrorText(os::HRESULT hr);
// `value` with `decimals` digits after the point.
std::string formatFixed(double value, int decimals);
// A figure said beside the limit it is held to: `value` with `decimals`
// digits after the point, or with as many more as it takes to read on the
// same side of `limit` as the value itself. 5.00001 against 5 reads 5.00001,
// never 5.0 or 5.0000; 2.04 against 2 reads 2.04; 4.9999 stays 5.0.
std::string formatAgainst(double value, double limit, int decimals);
// Whole rates plainly (within 0.005), others with two decimals: 30, 29.97.
std::string formatFps(double fps);
// Why a path that is not a regular file is not read as a video file (a
// pipe or a device could keep a reader waiting for ever).
std::string notAVideoFileText(bool folder);
// Why a file of 0 bytes is not read.
std::string emptyFileText();
// Why a video track whose decoder opened gave no picture: its data, named
// by its codec, not this machine.
std::string damagedTrackText(const std::string& codec);
// What reading a file found damaged or missing after its header, in words,
// with where and how much: the picture's stretches that could not be read
// (their frames counted at `fps`, the track's rate), the sound's where the
// picture lacks nothing, pictures damaged inside that decode with errors,
// and data that stops before the end the file gives.
// Empty when nothing was found. Every mode that reads a file says these.
std::vector<std::string> damageTexts(const os::MediaDamage& damage, double fps);
// A change of the pictures' size `atSeconds` into the file, in the
// `frameWidth` x `frameHeight` frame the first size set: filling it, or
// keeping its shape with black around it.
std::string sizeChangeText(const PictureSizeChanges::Change& change, double atSeconds,
                           int frameWidth, int frameHeight);
// The file has more tracks than the media library reads from one.
std::string tooManyTracksText();
// A four-character code, lowest byte first; bytes outside 0x20..0x7E show as '?'.
std::string fourccText(std::uint32_t code);

}  // namespace halvit
