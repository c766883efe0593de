#pragma once
// Which codecs and encoders the UI offers: the codecs this machine encodes
// that the wall decodes (marked where the wall decodes only in software),
// with a proposed default, and the machine's encoders. Pure functions; the
// controller feeds them its caches and the wall's configuration.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encode/video_encoder_factory.h"
#include "wall/wall_api_records.h"

namespace halvit {

// The "codecs" event. `encodable` holds upper-case names ("AV1", "H264");
// `wallDecodeKnown` false means no decoder list: nothing is filtered.
nlohmann::json codecsEvent(const std::vector<std::string>& encodable, bool wallDecodeKnown,
                           const std::vector<WallDecoder>& wallDecoders,
                           const std::string& wallDefault);

// The "encoders" event, one item per entry in order.
nlohmann::json encodersEvent(const std::vector<EncoderInventoryEntry>& encoders);

// The log lines written when the caches are filled.
std::string encodableCodecsLogLine(const std::vector<std::string>& encodable);
std::string selectableEncodersLogLine(const std::vector<EncoderInventoryEntry>& encoders);

}  // namespace halvit
