#include "media/source_reader.h"

namespace halvit {

void ensureMediaFoundation() {
  static const bool started = [] {
    os::MediaReader::initLibrary();
    return true;
  }();
  (void)started;
}

os::HRESULT openSourceReader(const std::string& path, std::unique_ptr<os::MediaReader>& reader,
                             std::function<bool()> interrupt) {
  reader.reset();
  os::MediaReaderOptions options;
  options.interrupt = std::move(interrupt);
  return os::MediaReader::open(path, reader, std::move(options));
}

std::int64_t mediaDurationHns(const os::MediaReader& reader) { return reader.durationUs() * 10; }

}  // namespace halvit
