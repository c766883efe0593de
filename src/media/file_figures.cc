/*
 * Overflow is caught by the compiler's checked-arithmetic builtins, and the sign of an operand
 * then picks which end to return.
 */
#include "media/file_figures.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace halvit {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

std::int64_t microsecondsToHns(std::int64_t us) {
  std::int64_t hns = 0;
  if (__builtin_mul_overflow(us, std::int64_t{10}, &hns)) return us < 0 ? kMin : kMax;
  return hns;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  // Overflow needs operands of opposite signs, so b alone gives the direction: 0 - INT64_MIN
  // yields kMax.
  if (__builtin_sub_overflow(a, b, &d)) return b < 0 ? kMax : kMin;
  return d;
}

int kbpsFigure(double kbps) {
  if (!(kbps > 0)) return 0;
  if (kbps >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(kbps);
}

}  // namespace halvit
