/*
 * Translates the options of one source into the transport's terms: a type name, a passthrough
 * decision with its codec, and the configuration fields that follow from them.
 */
#include "stream/source_options.h"

#include <algorithm>
#include <climits>

namespace halvit {

std::string sourceTypeForKind(int kind) {
  if (kind == kSourceWindow) return "window";
  if (kind == kSourceDevice) return "camera";
  return "screen";
}

bool isPassthroughFile(const SourceOptions& options) {
  return options.kind == kSourceSynthetic && !options.file.empty() && options.passthrough;
}

std::string passthroughCodecFor(const SourceOptions& options) {
  if (!isPassthroughFile(options)) return {};
  return options.codec == "av1" ? "av1" : "h264";
}

void completeTransportConfig(TransportConfig& config, const SourceOptions& options,
                             const std::string& streamId) {
  config.streamId = streamId;
  config.streamLabel = options.label;
  config.sourceType = sourceTypeForKind(options.kind);
  const bool passthroughFile = isPassthroughFile(options);
  // For other sources the codec and passthrough fields stay as the caller set them. In the clamp
  // below, 3000000 kbps would be 3000000000 bps and becomes 2147483647.
  if (passthroughFile) {
    config.passthrough = true;
    config.codec = passthroughCodecFor(options) == "av1" ? "AV1" : "H264";
    config.codecLocked = true;
    // Clamped: a file claiming an absurd rate must not overflow.
    config.passthroughBitrateBps =
        options.fileKbps > 0
            ? static_cast<int>(std::min<long long>(options.fileKbps * 1000LL, INT_MAX))
            : 0;
  }
  // Overwrites the caller's value; a passthrough file gets no link fallback even when its options
  // ask for it.
  config.linkFallback = options.linkFallback && !passthroughFile;
}

}  // namespace halvit
