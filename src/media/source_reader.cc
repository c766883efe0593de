#include "media/source_reader.h"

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

}  // namespace halvit
