#pragma once
// One H.264 pass: the input decoded once and fed to every output's encoders,
// with the encoders' queues bounded, progress reported and the cancel flag
// honoured; then the writers are finalized and each file put in place.
// Runs entirely on the calling thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "media/transcode_h264_output.h"
#include "media/transcode_records.h"
#include "os/dxgi_device_manager.h"

namespace halvit {

// Frames an encoder may hold before the pass waits for it.
constexpr std::uint64_t kEncoderQueueFrames = 24;

// True when every output was finalized (each result says whether it took its
// final name); false with every result filled from the pass's failure.
bool runH264Pass(const std::vector<TranscodeJob>& jobs, std::vector<TranscodeResult>& results,
                 const std::string& input, int maxLongSide, bool audio,
                 const TranscodeProgress& progress, const std::atomic<bool>* cancel,
                 os::DxgiDeviceManager* deviceManager);

// Releases the writers, deletes the partial files and copies the failure into
// every result. Always false.
bool failH264Pass(std::vector<TranscodeOutput>& outputs, TranscodeResult& passResult,
                  std::vector<TranscodeResult>& results);

// Reads the selected streams to their end into every output. False on cancel
// or failure (the reason is in `passResult`).
bool pumpTranscodeSamples(TranscodeContext& context, const TranscodeProgress& progress,
                          const std::atomic<bool>* cancel, TranscodeResult& passResult,
                          std::vector<TranscodeOutput>& outputs, std::uint64_t& frames);

}  // namespace halvit
