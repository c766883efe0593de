#pragma once
// A check of JSON text from a peer before a tree is built from it. A parsed
// tree costs several times its text per level and value, so text nested
// deeper or holding more values than any message of the wall's is refused
// unparsed.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvit {

// Far above anything the wall sends.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonValues = 10000;

// What is wrong with the shape of `text` ("nested deeper than 64 levels",
// "more than 10000 values"), or empty when it is within the limits. One pass
// over the text; says nothing about whether the text parses.
std::string jsonShapeProblem(std::string_view text);

}  // namespace halvit
