/*
 * Opens media files through the os reader, words the failures for the page and measures how long
 * chosen tracks play. The probe starts the library first, then opens a reader, and passes a
 * failing code to openFailureText. That function asks the loader again, so a missing library is
 * not reported as a damaged file. The only state kept here is the flag that limits the load error
 * to one log line.
 */
#include "media/source_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "media/file_figures.h"
#include "media/video_file_text.h"
#include "os/media_io_loader.h"

namespace halvit {

void ensureMediaFoundation() {
  // Tried at every call until it loads, so installing the library later is noticed.
  std::string reason;
  if (const os::MediaIoModule* module = os::loadMediaIoModule(&reason)) {
    module->initLibrary();
    return;
  }
  static std::atomic<bool> told{false};
  // exchange sets the flag and returns its old value in one step, so of several threads failing
  // together only one logs.
  if (!told.exchange(true))
    logLine("error", "media files: the media library did not load - " + reason);
}

os::HRESULT openSourceReader(const std::string& path, std::unique_ptr<os::MediaReader>& reader,
                             std::function<bool()> interrupt) {
  // The caller's old reader is released before the open, so it is gone even when opening fails.
  reader.reset();
  os::MediaReaderOptions options;
  options.interrupt = std::move(interrupt);
  return os::MediaReader::open(path, reader, std::move(options));
}

std::string openFailureText(os::HRESULT hr) {
  switch (static_cast<std::uint32_t>(hr)) {
    case static_cast<std::uint32_t>(os::E_ACCESSDENIED):
      return fillPageText("Permission to read this file was denied ({detail}).",
                          {{"detail", hresultText(hr)}});
    case static_cast<std::uint32_t>(os::HRESULT_FILE_NOT_FOUND):
    case static_cast<std::uint32_t>(os::hresultFromWin32(3)):  // a folder on the way is missing
      return pageText("The file could not be found or opened.");
    case static_cast<std::uint32_t>(os::MF_E_TOO_MANY_STREAMS):
      return tooManyTracksText();
    case static_cast<std::uint32_t>(os::E_OUTOFMEMORY):
    case static_cast<std::uint32_t>(os::MF_E_OPERATION_CANCELLED):
      return fillPageText("The file could not be opened ({detail}).",
                          {{"detail", mediaErrorText(hr)}});
    default:
      break;
  }
  // The remaining codes do not tell a bad file from an absent library, so the loader is asked
  // before the file is blamed.
  std::string reason;
  if (!os::loadMediaIoModule(&reason)) {
    return fillPageText("The media library (FFmpeg) did not load, so no video file can be read: "
                        "{reason}",
                        {{"reason", printableExcerpt(reason.empty() ? "no reason given" : reason)}});
  }
  return fillPageText("This file cannot be played: it looks damaged or incomplete ({detail}).",
                      {{"detail", hresultText(hr)}});
}

bool animatedWebp(const std::string& path) {
  // "RIFF", the size, "WEBP", then the "VP8X" chunk: its size, and the
  // flags byte whose second bit marks an animation.
  char header[21] = {};
  std::ifstream file(path, std::ios::binary);
  // A file shorter than 21 bytes fails this read and counts as not animated.
  if (!file.read(header, sizeof header)) return false;
  // Bytes 4 to 7 hold the RIFF size and are not compared; the flags byte is at 20, after 12 bytes
  // of RIFF header and 8 of chunk header.
  return std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "WEBPVP8X", 8) == 0 &&
         (header[20] & 0x02) != 0;
}

std::string animatedWebpText() {
  return pageText(
      "This is an animated WebP picture: FFmpeg here decodes still WebP pictures only, so it can "
      "be neither streamed nor re-encoded here.");
}

std::int64_t mediaDurationHns(const os::MediaReader& reader) {
  return microsecondsToHns(reader.durationUs());
}

std::int64_t tracksLengthHns(const os::MediaReader& reader, std::initializer_list<int> tracks) {
  std::int64_t end = 0;
  for (const int track : tracks) {
    if (track < 0 || track >= static_cast<int>(reader.streams().size())) continue;
    const std::int64_t trackEnd = reader.streams()[static_cast<std::size_t>(track)].endUs;
    // One unknown end could be the latest, so the whole answer falls back to the file's duration.
    // With ends of 10 s and 12 s known, the result is 120,000,000 units.
    if (trackEnd <= 0) return mediaDurationHns(reader);
    end = std::max(end, trackEnd);
  }
  // end is still 0 when every index was skipped, as with {-1, -1}.
  return end > 0 ? microsecondsToHns(end) : mediaDurationHns(reader);
}

}  // namespace halvit
