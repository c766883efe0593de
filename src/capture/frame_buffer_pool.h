#pragma once
// Picture buffers handed to the encoder and taken back once it lets them go.
// Memory the process touches for the first time costs a page fault per
// 4 KiB page: a freshly allocated 1080p picture made a conversion ten to
// fifty times slower on a busy machine, and the first pictures of a new
// stream all came in fresh memory. The pool keeps the pictures of one size
// and format, and can ready them (touched) before the first one is wanted.
//
// Threads: one caller at a time; the buffers it hands out may be released
// on any thread.
#include <cstddef>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "rtc_base/ref_counted_object.h"

namespace halvit {

class FrameBufferPool {
 public:
  // At most `capacity` buffers are kept; beyond that a caller gets a buffer
  // of its own, never none.
  explicit FrameBufferPool(std::size_t capacity) : capacity_(capacity) {}

  // A buffer nobody else holds; contents undefined.
  rtc::scoped_refptr<webrtc::I420Buffer> i420(int width, int height);
  rtc::scoped_refptr<webrtc::NV12Buffer> nv12(int width, int height);

  // Makes and touches buffers of this size and format until `count` (at
  // most the capacity) are kept.
  void ready(int width, int height, bool nv12, std::size_t count);

  // Buffers this pool has allocated to keep; for tests and reports.
  std::size_t made() const { return made_; }

 private:
  // The concrete type, whose reference count can be read.
  template <typename Buffer>
  using Kept = rtc::scoped_refptr<rtc::RefCountedObject<Buffer>>;

  template <typename Buffer>
  rtc::scoped_refptr<Buffer> take(std::vector<Kept<Buffer>>& kept, int width, int height);
  template <typename Buffer>
  void fill(std::vector<Kept<Buffer>>& kept, int width, int height, std::size_t count);
  // Forgets buffers of another size or format than the one now asked for.
  void keepOnly(int width, int height, bool nv12);

  const std::size_t capacity_;
  std::vector<Kept<webrtc::I420Buffer>> i420_;
  std::vector<Kept<webrtc::NV12Buffer>> nv12_;
  std::size_t made_ = 0;
};

}  // namespace halvit
