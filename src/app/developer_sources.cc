/*
 * Builds the options of one numbered synthetic source from its index, size, rate, codec and sound
 * choice.
 */
#include "app/developer_sources.h"

namespace halvit {

SourceOptions syntheticPatternOptions(int n, int width, int height, int fps,
                                      const std::string& codec, const std::string& audio) {
  SourceOptions options;
  options.kind = kSourceSynthetic;
  options.syntheticIndex = n;
  options.syntheticWidth = width;
  options.syntheticHeight = height;
  options.syntheticAudio = audio;
  options.fps = fps;
  options.cursor = false;
  // Capture audio stays off; the pattern's own sound choice travels in syntheticAudio.
  options.audio = false;
  options.codec = codec;
  options.label = "Synth " + std::to_string(n + 1);
  return options;
}

}  // namespace halvit
