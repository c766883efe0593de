#pragma once
// The luma of the latest picture the test wall decoded, at three points:
// left and right of the middle and near the top-left corner. Fed from the
// answerer's onLuma on the library's decoding thread; read from any thread.
#include <cstdint>
#include <mutex>

namespace halvit::test {

class LumaProbe {
 public:
  void take(const std::uint8_t* y, int stride, int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    left_ = y[stride * (height / 2) + width / 4];
    right_ = y[stride * (height / 2) + width * 3 / 4];
    corner_ = y[stride * 4 + 4];
  }
  // -1 each before the first picture.
  void read(int& left, int& right, int& corner) const {
    std::lock_guard<std::mutex> lock(mutex_);
    left = left_;
    right = right_;
    corner = corner_;
  }

 private:
  mutable std::mutex mutex_;
  int left_ = -1, right_ = -1, corner_ = -1;
};

}  // namespace halvit::test
