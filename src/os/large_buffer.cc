#include "os/large_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace halvit::os {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void* allocateLargeBuffer(std::size_t bytes) {
  if (bytes < kHugePage) {
    if (void* block = std::malloc(bytes ? bytes : 1)) return block;
    throw std::bad_alloc();
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded < bytes) throw std::bad_alloc();
  void* block = std::aligned_alloc(kHugePage, rounded);
  if (!block) throw std::bad_alloc();
  // Only advice: where huge pages are off the block still works page by page.
  madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

void freeLargeBuffer(void* block) noexcept { std::free(block); }

}  // namespace halvit::os
