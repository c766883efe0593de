#pragma once
// Included by one source file of a test program: every allocation of the
// program (the media module's included) then carries guard bytes after the
// caller's, checked when it is freed. A library writing past the end of a
// buffer it was handed (vector code that writes whole blocks past a row's
// end) aborts the test at the free, with the plain allocator and under
// AddressSanitizer alike, which sees only the program's own code write.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Each block: its size in a 16-byte head, the caller's bytes, then guard
// bytes that must be intact when it is freed.
constexpr std::size_t kHead = 16;
constexpr std::size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

void* guardedAlloc(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(kHead + size + kGuard));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  std::memset(block + kHead + size, kGuardByte, kGuard);
  return block + kHead;
}

void guardedFree(void* p) noexcept {
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p) - kHead;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  for (std::size_t i = 0; i < kGuard; ++i) {
    if (block[kHead + size + i] != kGuardByte) {
      std::fprintf(stderr, "written past the end of a %zu-byte allocation (at +%zu)\n", size, i);
      std::abort();
    }
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = guardedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return guardedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return guardedAlloc(size);
}
void operator delete(void* p) noexcept { guardedFree(p); }
void operator delete[](void* p) noexcept { guardedFree(p); }
void operator delete(void* p, std::size_t) noexcept { guardedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { guardedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { guardedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { guardedFree(p); }
