/*
 * Looks a key up in a JSON value and converts what it finds to a plain C++ type, handing back the
 * caller's fallback when the member is absent or of another type. The readers share one lookup and
 * differ in how they treat numbers out of range: some fall back, one clamps.
 */
#include "wall/json_fields.h"

#include <cmath>
#include <limits>

namespace halvit::json_fields {
namespace {

// The pointer leads into `obj`, so it is good only while `obj` lives unchanged.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string text(const nlohmann::json& obj, const char* key, const std::string& fallback) {
  const auto* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

bool flag(const nlohmann::json& obj, const char* key, bool fallback) {
  const auto* v = member(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::int64_t integer64(const nlohmann::json& obj, const char* key, std::int64_t fallback) {
  const auto* v = member(obj, key);
  if (!v) return fallback;
  // The library keeps unsigned values apart; one above the int64 maximum would turn negative in
  // the cast, so it falls back. A value written 1.0 is a float and falls back too.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : fallback;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return fallback;
}

int integer(const nlohmann::json& obj, const char* key, int fallback) {
  // The marker lies outside the int range, so a member that really holds it falls back just as an
  // absent one does.
  constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
  const std::int64_t v = integer64(obj, key, kMissing);
  if (v == kMissing || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return fallback;
  return static_cast<int>(v);
}

int number(const nlohmann::json& obj, const char* key, int fallback) {
  const auto* v = member(obj, key);
  if (!v || !v->is_number()) return fallback;
  if (!v->is_number_float()) {
    // Compared as unsigned before any narrowing: 3000000000 gives 2147483647.
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                 ? std::numeric_limits<int>::max()
                 : static_cast<int>(u);
    }
    const auto i = v->get<std::int64_t>();
    if (i > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (i < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(i);
  }
  const double d = std::trunc(v->get<double>());
  // NaN fails both comparisons below and would reach the cast, which is undefined for it. A
  // fraction such as -2.7 has become -2 by here.
  if (std::isnan(d)) return fallback;
  if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

double real(const nlohmann::json& obj, const char* key, double fallback) {
  const auto* v = member(obj, key);
  if (!v || !v->is_number()) return fallback;
  const double d = v->get<double>();
  return std::isfinite(d) ? d : fallback;
}

}  // namespace halvit::json_fields
