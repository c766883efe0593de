#include "os/media_reader.h"

#include <utility>

#include "os/media_io_loader.h"

namespace halvit::os {

struct MediaReader::State {
  std::unique_ptr<MediaReaderBackend> backend;
  // Per stream: 0 not asked yet, 1 decodes, -1 does not.
  mutable std::vector<int> decodes;
};

void MediaReader::initLibrary() {
  if (const MediaIoModule* module = loadMediaIoModule(nullptr)) module->initLibrary();
}

HRESULT MediaReader::open(const std::string& path, std::unique_ptr<MediaReader>& out,
                          MediaReaderOptions options) {
  out.reset();
  // Without the module no format or decoder is there to read the file with.
  const MediaIoModule* module = loadMediaIoModule(nullptr);
  if (!module) return MF_E_TOPO_CODEC_NOT_FOUND;
  auto state = std::make_unique<State>();
  const HRESULT hr = module->openReader(path, std::move(options), state->backend);
  if (failed(hr)) return hr;
  out.reset(new MediaReader(std::move(state)));
  return S_OK;
}

MediaReader::MediaReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
MediaReader::~MediaReader() = default;

const std::vector<MediaStreamInfo>& MediaReader::streams() const { return state_->backend->streams(); }

int MediaReader::markedStream(MediaKind kind) const {
  int first = -1;
  for (const auto& s : streams()) {
    if (s.kind != kind) continue;
    if (s.isDefault) return s.index;
    if (first < 0) first = s.index;
  }
  return first;
}

bool MediaReader::canDecode(int stream) const {
  if (stream < 0 || stream >= static_cast<int>(streams().size())) return false;
  std::vector<int>& known = state_->decodes;
  if (known.size() < streams().size()) known.resize(streams().size(), 0);
  int& decodes = known[static_cast<std::size_t>(stream)];
  if (decodes == 0) decodes = state_->backend->canDecode(stream) ? 1 : -1;
  return decodes > 0;
}

int MediaReader::defaultStream(MediaKind kind) const {
  const int marked = markedStream(kind);
  if (marked < 0 || canDecode(marked)) return marked;
  for (const auto& s : streams())
    if (s.kind == kind && canDecode(s.index)) return s.index;
  return marked;
}

std::string MediaReader::formatName() const { return state_->backend->formatName(); }

std::int64_t MediaReader::durationUs() const { return state_->backend->durationUs(); }

std::int64_t MediaReader::startUs() const { return state_->backend->startUs(); }

HRESULT MediaReader::selectCompressed(int stream, bool annexB) {
  return state_->backend->selectCompressed(stream, annexB);
}

HRESULT MediaReader::selectVideo(int stream, const VideoOutput& output) {
  return state_->backend->selectVideo(stream, output);
}

HRESULT MediaReader::selectAudio(int stream, const AudioOutput& output) {
  return state_->backend->selectAudio(stream, output);
}

void MediaReader::deselectAll() { state_->backend->deselectAll(); }

ReadStatus MediaReader::read(MediaSample& out) { return state_->backend->read(out); }

HRESULT MediaReader::lastError() const { return state_->backend->lastError(); }

HRESULT MediaReader::seek(std::int64_t timeUs) { return state_->backend->seek(timeUs); }

DecoderInfo MediaReader::decoderInfo(int stream) const { return state_->backend->decoderInfo(stream); }

}  // namespace halvit::os
