#include "os/media_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "os/media_io_loader.h"

namespace halvit::os {

namespace {

// Reads a trial decode gives a stream to show its first picture or sound:
// enough for a decoder's delay and a file that starts between keyframes.
constexpr int kTrialReads = 120;
// Files whose trials are kept: a file is opened by several readers in turn
// (probe, first picture, playback, sound), each asking the same.
constexpr std::size_t kFilesKept = 32;

// A file's identity: one replaced under the same path is tried afresh.
std::string fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return path + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
         std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec);
}

// Trial results of the files opened lately, per stream: 0 not tried, 1
// plays, -1 does not.
struct TriedFiles {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::vector<int>>> files;  // newest last

  int find(const std::string& identity, int stream) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [key, plays] : files)
      if (key == identity && stream < static_cast<int>(plays.size())) return plays[stream];
    return 0;
  }
  void keep(const std::string& identity, int stream, std::size_t streams, int result) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const auto& file) { return file.first == identity; });
    if (it == files.end()) {
      if (files.size() == kFilesKept) files.pop_front();
      files.emplace_back(identity, std::vector<int>(streams, 0));
      it = std::prev(files.end());
    }
    if (stream < static_cast<int>(it->second.size())) it->second[stream] = result;
  }
};

TriedFiles& triedFiles() {
  static auto* tried = new TriedFiles;  // never destroyed: readers may outlive main
  return *tried;
}

// Opens the file again and decodes `stream` alone until its first picture
// or sound: 1 when one comes, -1 when none does within the bound, 0 when
// nothing was learnt (the file no longer opens, the wait was abandoned).
int firstUnitDecodes(const std::string& path, const MediaReaderOptions& options,
                     const MediaStreamInfo& info) {
  std::unique_ptr<MediaReader> trial;
  if (failed(MediaReader::open(path, trial, options))) return 0;
  const bool video = info.kind == MediaKind::video;
  VideoOutput picture;
  picture.decoderThreads = 1;  // the first picture comes soonest without frame threads
  if (failed(video ? trial->selectVideo(info.index, picture) : trial->selectAudio(info.index)))
    return -1;
  const MediaSample::Kind wanted = video ? MediaSample::Kind::video : MediaSample::Kind::audio;
  MediaSample sample;
  for (int i = 0; i < kTrialReads; ++i) {
    if (options.interrupt && options.interrupt()) return 0;
    switch (trial->read(sample)) {
      case ReadStatus::sample:
        if (sample.kind == wanted) return 1;
        break;
      case ReadStatus::endOfStream:
        return -1;
      case ReadStatus::failed:  // the unit is dropped; the next may decode
      case ReadStatus::noSample:
        break;
    }
  }
  return -1;
}

}  // namespace

struct MediaReader::State {
  std::unique_ptr<MediaReaderBackend> backend;
  std::string path;
  MediaReaderOptions options;
  // Per stream: 0 not asked yet, 1 decodes, -1 does not.
  mutable std::vector<int> decodes;
  // Per stream, the same for `plays`.
  mutable std::vector<int> plays;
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
  state->path = path;
  state->options = options;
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

bool MediaReader::plays(int stream) const {
  if (!canDecode(stream)) return false;
  const MediaStreamInfo& info = streams()[static_cast<std::size_t>(stream)];
  // With no other stream of its kind to give way to, there is nothing to try for.
  const auto sameKind = std::count_if(streams().begin(), streams().end(),
                                      [&](const MediaStreamInfo& s) { return s.kind == info.kind; });
  if (sameKind < 2 || (info.kind != MediaKind::video && info.kind != MediaKind::audio)) return true;
  std::vector<int>& known = state_->plays;
  if (known.size() < streams().size()) known.resize(streams().size(), 0);
  int& plays = known[static_cast<std::size_t>(stream)];
  if (plays != 0) return plays > 0;
  const std::string identity = fileIdentity(state_->path);
  plays = identity.empty() ? 0 : triedFiles().find(identity, stream);
  if (plays == 0) {
    plays = firstUnitDecodes(state_->path, state_->options, info);
    if (plays == 0) return true;  // asked again next time
    if (!identity.empty()) triedFiles().keep(identity, stream, streams().size(), plays);
  }
  return plays > 0;
}

int MediaReader::defaultStream(MediaKind kind) const {
  const int marked = markedStream(kind);
  if (marked < 0 || plays(marked)) return marked;
  for (const auto& s : streams())
    if (s.kind == kind && plays(s.index)) return s.index;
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

MediaDamage MediaReader::damage() const { return state_->backend->damage(); }

std::int64_t MediaReader::timelineShiftUs() const { return state_->backend->timelineShiftUs(); }

std::vector<IndexedUnit> MediaReader::indexedUnits(int stream) const {
  return state_->backend->indexedUnits(stream);
}

HRESULT MediaReader::seek(std::int64_t timeUs) { return state_->backend->seek(timeUs); }

DecoderInfo MediaReader::decoderInfo(int stream) const { return state_->backend->decoderInfo(stream); }

}  // namespace halvit::os
