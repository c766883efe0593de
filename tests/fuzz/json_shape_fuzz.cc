// Text from the wall (signaling messages, API answers) passes the shape
// check before it is parsed: whatever passes must parse into a tree no
// deeper than the check allows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/json_shape.h"
#include "fuzz/fuzz_check.h"

namespace {
int depthOf(const nlohmann::json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, depthOf(e));
  return deepest + 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!halvit::jsonShapeProblem(text).empty()) return 0;
  const nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return 0;
  FUZZ_CHECK(depthOf(v) <= halvit::kMaxJsonDepth);
  return 0;
}
