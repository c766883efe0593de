/*
 * Hands out I420 and NV12 pictures for reuse, treating one as free once the pool's own reference
 * is the last. Each request first drops pictures of another size or format, then takes a free one
 * or allocates. Callers give nothing back explicitly; releasing their reference is enough.
 */
#include "capture/frame_buffer_pool.h"

#include <algorithm>

namespace halvit {

// Dropping a picture gives up only the pool's reference, so one still held elsewhere lives until
// its holder releases it.
void FrameBufferPool::keepOnly(int width, int height, bool nv12) {
  auto otherSize = [&](const auto& buffer) {
    return buffer->width() != width || buffer->height() != height;
  };
  if (nv12) {
    i420_.clear();
    std::erase_if(nv12_, otherSize);
  } else {
    nv12_.clear();
    std::erase_if(i420_, otherSize);
  }
}

template <typename Buffer>
rtc::scoped_refptr<Buffer> FrameBufferPool::take(std::vector<Kept<Buffer>>& kept, int width,
                                                 int height) {
  // Held only by the pool: whoever had it is done with it.
  for (const auto& buffer : kept) {
    if (buffer->HasOneRef()) return rtc::scoped_refptr<Buffer>(buffer.get());
  }
  Kept<Buffer> buffer(new rtc::RefCountedObject<Buffer>(width, height));
  // With capacity 3 and all three in use, a fourth picture is not kept: its last release frees it
  // and made_ stays at 3.
  if (kept.size() < capacity_) {
    kept.push_back(buffer);
    ++made_;
  }
  return rtc::scoped_refptr<Buffer>(buffer.get());
}

template <typename Buffer>
void FrameBufferPool::fill(std::vector<Kept<Buffer>>& kept, int width, int height,
                           std::size_t count) {
  // Pictures already kept count towards the target, so a repeated call adds nothing.
  while (kept.size() < std::min(count, capacity_)) {
    kept.emplace_back(new rtc::RefCountedObject<Buffer>(width, height));
    kept.back()->InitializeData();  // touched now, not in the first conversion
    ++made_;
  }
}

rtc::scoped_refptr<webrtc::I420Buffer> FrameBufferPool::i420(int width, int height) {
  keepOnly(width, height, false);
  return take(i420_, width, height);
}

rtc::scoped_refptr<webrtc::NV12Buffer> FrameBufferPool::nv12(int width, int height) {
  keepOnly(width, height, true);
  return take(nv12_, width, height);
}

void FrameBufferPool::ready(int width, int height, bool nv12, std::size_t count) {
  keepOnly(width, height, nv12);
  if (nv12) {
    fill(nv12_, width, height, count);
  } else {
    fill(i420_, width, height, count);
  }
}

}  // namespace halvit
