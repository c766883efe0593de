/*
 * Scans JSON text once, tracking only strings and brackets, and returns at the first limit passed,
 * without building a tree.
 */
#include "diagnostics/json_shape.h"

namespace halvit {

std::string jsonShapeProblem(std::string_view text) {
  int depth = 0;
  std::size_t values = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    // Brackets and commas inside a string are plain text and must not count.
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth)
          return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        // Counts opening brackets and commas, so [1,2,3] gives 3.
        ++values;
        break;
      case ']':
      case '}': --depth; break;
      case ',': ++values; break;
      default: break;
    }
    if (values > kMaxJsonValues) return "more than " + std::to_string(kMaxJsonValues) + " values";
  }
  return {};
}

}  // namespace halvit
