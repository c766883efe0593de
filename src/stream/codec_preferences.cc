/*
 * Works out the order in which to offer video codecs, as indices into the caller's list, from a
 * requested name and an optional lock to that codec.
 */
#include "stream/codec_preferences.h"

#include "encode/video_encoder_factory.h"

namespace halvit {

std::string requestedVideoCodec(const std::string& codec) {
  std::string upper = upperCase(codec);
  if (upper.empty() || upper == "AUTO") return "VP9";
  return upper;
}

bool isAuxiliaryCodec(const std::string& name) {
  return name == "rtx" || name == "red" || name == "ulpfec" || name == "flexfec-03";
}

// For VP8, VP9, rtx, H264 and a request of "h264", the result is 3, 1, 0, 2, or 3, 2 when locked.
// A lock on a codec not in the list has no effect.
CodecOrder orderVideoCodecs(const std::vector<std::string>& names, const std::string& codec,
                            bool codecLocked) {
  CodecOrder result;
  result.requested = requestedVideoCodec(codec);
  std::vector<bool> used(names.size(), false);
  auto appendNamed = [&](const std::string& name) {
    bool any = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (used[i] || names[i] != name) continue;
      used[i] = true;
      result.indices.push_back(i);
      any = true;
    }
    return any;
  };
  result.available = appendNamed(result.requested);
  if (codecLocked && result.available) {
    result.locked = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!isAuxiliaryCodec(names[i])) used[i] = true;
    }
  } else {
    for (const char* name : {"VP9", "AV1", "H264", "VP8"}) appendNamed(name);
  }
  // Whatever remains follows in its original order; under a lock that is only the auxiliary
  // entries.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!used[i]) result.indices.push_back(i);
  }
  return result;
}

}  // namespace halvit
