#pragma once
// Memory for large sample buffers that are filled once, such as a rendered
// song. Every fresh page faults on first touch, and under this platform's
// virtual machines 4 KiB faults cost so much that zeroing tens of megabytes
// took longer than computing their contents; blocks of 2 MiB and more are
// therefore aligned to and advised as transparent huge pages.
#include <cstddef>
#include <new>
#include <vector>

namespace halvit::os {

// Throws std::bad_alloc. Free with freeLargeBuffer.
void* allocateLargeBuffer(std::size_t bytes);
void freeLargeBuffer(void* block) noexcept;

template <typename T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocateLargeBuffer(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) noexcept { freeLargeBuffer(block); }
  template <typename U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using LargeVector = std::vector<T, LargeBufferAllocator<T>>;

}  // namespace halvit::os
