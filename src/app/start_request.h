#pragma once
// The keys of a UI request that starts or frames a source, read into the
// options the source is started with. Every key is read with its JSON type:
// a member of another type counts as absent and gives the default.
#include <string>

#include <nlohmann/json.hpp>

#include "stream/source_options.h"

namespace halvit {

// The six start and area commands; each reads its own subset of the keys.
enum class StartCommand {
  startDisplay,
  startWindow,
  startDevice,
  selectDisplayArea,
  selectWindowArea,
  selectDeviceArea,
};

SourceOptions readStartRequest(const nlohmann::json& request, StartCommand command);

// The "crop" object's "x", "y", "w", "h" (each 0 when absent); all 0 when
// the request has no "crop" object.
CropRegion readCrop(const nlohmann::json& request);

// At most 64 code points and 512 bytes, cut at a character boundary; bytes
// that are not UTF-8 become U+FFFD first.
std::string clampLabel(const std::string& label);

}  // namespace halvit
