#pragma once
// Small process services: UTF-16 conversion for peers that count UTF-16
// units, and the apartment guard for threads that use media or device APIs.
#include <string>

namespace halvit {

// UTF-8 to UTF-16; malformed input becomes replacement characters, embedded
// NULs are kept, empty input gives an empty result.
std::u16string utf8ToWide(const std::string& text);

// Joins the calling thread to the multithreaded apartment for its lifetime.
// When the thread already sits in a single-threaded apartment the guard does
// nothing and the thread stays there.
class ScopedComInit {
 public:
  ScopedComInit();
  ~ScopedComInit();
  ScopedComInit(const ScopedComInit&) = delete;
  ScopedComInit& operator=(const ScopedComInit&) = delete;

  bool initialized() const { return initialized_; }

 private:
  bool initialized_ = false;
};

}  // namespace halvit
