#pragma once
// Text built in a fixed buffer without allocating, for code that runs inside
// a signal handler (the crash report). What does not fit is cut.
#include <cstddef>

namespace halvit {

template <std::size_t Capacity>
class FixedText {
 public:
  FixedText& add(const char* s) {
    while (s && *s && n_ < Capacity) buf_[n_++] = *s++;
    return *this;
  }
  FixedText& add(const char* s, std::size_t n) {
    for (std::size_t i = 0; s && i < n && n_ < Capacity; ++i) buf_[n_++] = s[i];
    return *this;
  }
  FixedText& dec(long long v) {
    char tmp[24];
    int i = 0;
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do tmp[i++] = static_cast<char>('0' + u % 10); while ((u /= 10) != 0);
    if (v < 0) tmp[i++] = '-';
    while (i > 0 && n_ < Capacity) buf_[n_++] = tmp[--i];
    return *this;
  }
  // Upper-case digits, at least `minDigits` of them.
  FixedText& hex(unsigned long long v, int minDigits = 1) {
    char tmp[16];
    int i = 0;
    do tmp[i++] = "0123456789ABCDEF"[v & 15]; while ((v >>= 4) != 0 || i < minDigits);
    while (i > 0 && n_ < Capacity) buf_[n_++] = tmp[--i];
    return *this;
  }
  FixedText& pad(long long v, int digits) {
    long long limit = 1;
    for (int i = 1; i < digits; ++i) limit *= 10;
    for (; limit > 1 && v < limit; limit /= 10) add("0");
    return dec(v);
  }
  const char* c_str() {
    buf_[n_] = '\0';
    return buf_;
  }
  const char* data() const { return buf_; }
  std::size_t size() const { return n_; }
  bool full() const { return n_ >= Capacity; }
  void clear() { n_ = 0; }

 private:
  char buf_[Capacity + 1];
  std::size_t n_ = 0;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian): the time
// functions of the C library may lock or allocate.
inline void civilFromDays(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

}  // namespace halvit
