#include "media/source_reader.h"

#include <algorithm>
#include <atomic>

#include "diagnostics/log.h"
#include "media/file_figures.h"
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
  if (!told.exchange(true))
    logLine("error", "media files: the media library did not load - " + reason);
}

os::HRESULT openSourceReader(const std::string& path, std::unique_ptr<os::MediaReader>& reader,
                             std::function<bool()> interrupt) {
  reader.reset();
  os::MediaReaderOptions options;
  options.interrupt = std::move(interrupt);
  return os::MediaReader::open(path, reader, std::move(options));
}

std::int64_t mediaDurationHns(const os::MediaReader& reader) {
  return microsecondsToHns(reader.durationUs());
}

std::int64_t tracksLengthHns(const os::MediaReader& reader, std::initializer_list<int> tracks) {
  std::int64_t end = 0;
  for (const int track : tracks) {
    if (track < 0 || track >= static_cast<int>(reader.streams().size())) continue;
    const std::int64_t trackEnd = reader.streams()[static_cast<std::size_t>(track)].endUs;
    if (trackEnd <= 0) return mediaDurationHns(reader);
    end = std::max(end, trackEnd);
  }
  return end > 0 ? microsecondsToHns(end) : mediaDurationHns(reader);
}

}  // namespace halvit
